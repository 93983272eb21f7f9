/*
 * Decides once whether updates can run in this build, then keeps the status record that later
 * events change. decide_updates gives either an endpoint or a reason for being off, and the
 * UpdateState constructor turns that into the first record. After that, apply_update_event runs
 * the pure transition under the status mutex, drops results that change nothing, numbers and
 * stores the rest, and hands their JSON to the callback. The word functions supply fixed strings
 * for enum values, and the sentence functions supply text for the record's message.
 */
#include "updater/update_state.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>

#include <chrono>

#include "logging/log.hpp"
#include "updater/minisign.hpp"

namespace olvarn::updater {
namespace {
constexpr std::string_view kStateTarget = "vyr_lib::updater";

// Logs the reason and returns it as the endpoint's other alternative, so a caller can refuse in
// one return statement.
UpdateEndpoint off(UpdateDisabledReason reason) {
  OLVARN_INFO(kStateTarget, "update.check status=disabled reason={}", reason_word(reason));
  return reason;
}
// Whether a new file can be made in the folder of `program`, as an install makes the new program
// there before renaming it over the old one: tried with a file that is removed at once.
bool can_make_files_beside(const std::filesystem::path& program) {
  // A relative path would be tried against the working directory, which says nothing about where
  // the program sits.
  if (program.empty() || !program.is_absolute()) return false;
  // mkstemp writes the name it chose over the six X's, so the string must be writable, and the
  // unlink below relies on it holding the final name.
  std::string probe = (program.parent_path() / ".olvarn-update-probe-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}
}  // namespace

std::string_view reason_word(UpdateDisabledReason reason) {
  switch (reason) {
    case UpdateDisabledReason::Development: return "development";
    case UpdateDisabledReason::Platform: return "platform";
    case UpdateDisabledReason::InsecureEndpoint: return "insecure-endpoint";
    case UpdateDisabledReason::InvalidEndpoint: return "invalid-endpoint";
    case UpdateDisabledReason::SecondApp: return "second-app";
    case UpdateDisabledReason::ProgramFolder: return "program-folder";
  }
  // Reached only by a value that has no case above.
  return "invalid-endpoint";
}

std::string_view reason_sentence(UpdateDisabledReason reason) {
  switch (reason) {
    case UpdateDisabledReason::Development: return "Updates are off in development builds.";
    case UpdateDisabledReason::Platform: return "Automatic updates aren't available on this system yet.";
    case UpdateDisabledReason::InsecureEndpoint:
    case UpdateDisabledReason::InvalidEndpoint: return "Updates are off in this build.";
    case UpdateDisabledReason::SecondApp: return "Updates are off in mavrel+. Download new versions from the website.";
    case UpdateDisabledReason::ProgramFolder:
      return "Olvarn can't update itself in the folder it is installed in. Download new versions from the website.";
  }
  return "Updates are off in this build.";
}

std::string_view phase_word(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Disabled: return "disabled";
    case UpdatePhase::Idle: return "idle";
    case UpdatePhase::Checking: return "checking";
    case UpdatePhase::UpToDate: return "upToDate";
    case UpdatePhase::Available: return "available";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Downloaded: return "downloaded";
    case UpdatePhase::Installing: return "installing";
    case UpdatePhase::Error: return "error";
  }
  return "error";
}

// The order of the checks decides which reason is reported when several apply: a foreign
// identifier with a malformed origin gives SecondApp, not InvalidEndpoint.
UpdateEndpoint decide_updates(std::string_view identifier, const std::optional<std::string>& origin,
                              const UpdateBuild& build) {
  if (identifier != "com.vyr.app" && identifier != "com.vyr.app.dev") return off(UpdateDisabledReason::SecondApp);
  if (!origin) return off(UpdateDisabledReason::InvalidEndpoint);
  auto parsed = boost::urls::parse_uri(*origin);
  if (!parsed) return off(UpdateDisabledReason::InvalidEndpoint);
  const auto& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty() || !url.encoded_user().empty() || url.has_password() ||
      url.has_query() || url.has_fragment()) {
    return off(UpdateDisabledReason::InvalidEndpoint);
  }
  // Plain http is told apart from other unusable schemes only so that the log names it; both end
  // with updates off.
  if (url.scheme_id() == boost::urls::scheme::http) return off(UpdateDisabledReason::InsecureEndpoint);
  if (url.scheme_id() != boost::urls::scheme::https) return off(UpdateDisabledReason::InvalidEndpoint);
  // The origin has no path, query or fragment, so resolving the template against it is the origin's
  // scheme and authority followed by the template; the placeholders stay unencoded for the updater.
  std::string endpoint(url.scheme());
  endpoint += "://";
  endpoint += url.encoded_authority();
  endpoint += kUpdateEndpointTemplate;
  // The key is only tried here and the parsed value dropped; a build whose key does not parse
  // counts as a development build.
  if (!parse_public_key(build.pubkey)) return off(UpdateDisabledReason::Development);
  // Comes last because it touches the disk: the probe file is made only when nothing else has
  // already turned updates off.
  if (!can_make_files_beside(build.program)) return off(UpdateDisabledReason::ProgramFolder);
  return endpoint;
}

// Keys keep the order they are assigned in, and an absent optional is written as null instead of
// being left out, so a reader finds the same top-level keys in every record.
nlohmann::ordered_json update_status_json(const UpdateStatus& s) {
  nlohmann::ordered_json j;
  j["revision"] = s.revision;
  j["state"] = phase_word(s.state);
  j["currentVersion"] = s.currentVersion;
  j["buildCommit"] = s.buildCommit;
  if (s.available) {
    nlohmann::ordered_json a;
    a["version"] = s.available->version;
    a["notes"] = s.available->notes ? nlohmann::ordered_json(*s.available->notes) : nlohmann::ordered_json(nullptr);
    a["date"] = s.available->date ? nlohmann::ordered_json(*s.available->date) : nlohmann::ordered_json(nullptr);
    j["available"] = std::move(a);
  } else {
    j["available"] = nullptr;
  }
  if (s.progress) {
    nlohmann::ordered_json p;
    p["downloaded"] = s.progress->downloaded;
    p["total"] = s.progress->total ? nlohmann::ordered_json(*s.progress->total) : nlohmann::ordered_json(nullptr);
    j["progress"] = std::move(p);
  } else {
    j["progress"] = nullptr;
  }
  j["message"] = s.message ? nlohmann::ordered_json(*s.message) : nlohmann::ordered_json(nullptr);
  j["checkedAt"] = s.checkedAt ? nlohmann::ordered_json(*s.checkedAt) : nlohmann::ordered_json(nullptr);
  j["retry"] = s.retry;
  return j;
}

std::string_view failure_word(UpdateCheckFailure failure) {
  switch (failure) {
    case UpdateCheckFailure::Offline: return "offline";
    case UpdateCheckFailure::Timeout: return "timeout";
    case UpdateCheckFailure::Server: return "server";
    case UpdateCheckFailure::BadResponse: return "bad-response";
    case UpdateCheckFailure::InsecureUrl: return "insecure-url";
    case UpdateCheckFailure::Failed: return "failed";
  }
  return "failed";
}

std::string_view failure_word(UpdateDownloadFailure failure) {
  switch (failure) {
    case UpdateDownloadFailure::Network: return "network";
    case UpdateDownloadFailure::Timeout: return "timeout";
    case UpdateDownloadFailure::BadSignature: return "bad-signature";
    case UpdateDownloadFailure::TooLarge: return "too-large";
    case UpdateDownloadFailure::Failed: return "failed";
  }
  return "failed";
}

std::string_view refusal_word(UpdateInstallRefusal refusal) {
  return refusal == UpdateInstallRefusal::Session ? "session" : "saving";
}

std::string_view refusal_sentence(UpdateInstallRefusal refusal) {
  return refusal == UpdateInstallRefusal::Session ? kFinishSessionSentence
                                                  : "Olvarn is still saving your last session. Try again in a moment.";
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into an enormous
  // time; it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

using P = UpdatePhase;

// One handler per event: each reads the current record through `s` and writes to `out`, which
// starts as a copy of it. A handler that returns early therefore means "no change". `s` is a
// reference, so the current record must outlive the visit.
struct Transition {
  const UpdateStatus& s;
  std::uint64_t now;
  UpdateStatus out;

  [[nodiscard]] bool busy() const { return s.state == P::Downloading || s.state == P::Installing; }

  void operator()(const events::CheckStarted&) {
    // With an update already on offer, a new check leaves the state alone, so the offer stays
    // visible while the check runs.
    if (s.state == P::Idle || s.state == P::UpToDate || (s.state == P::Error && !s.available)) {
      out.state = P::Checking;
      out.message.reset();
    }
  }
  void operator()(const events::Available& e) {
    if (busy()) return;
    // Hearing again of the version already downloaded keeps it Downloaded. If 1.5.3 is downloaded
    // and 1.5.4 is announced, the state falls back to Available and the new version has to be
    // downloaded.
    const bool stays = s.state == P::Downloaded && s.available && s.available->version == e.info.version;
    if (!stays) {
      out.state = P::Available;
      out.message.reset();
      out.progress.reset();
    }
    // Refreshed even when the state stays, since notes or date may differ for the same version.
    out.available = e.info;
    out.checkedAt = now;
  }
  void operator()(const events::UpToDate&) {
    if (busy()) return;
    out.state = P::UpToDate;
    out.available.reset();
    out.progress.reset();
    out.message.reset();
    out.checkedAt = now;
  }
  void operator()(const events::CheckFailed& e) {
    // A failed check is not shown over a known update, and checkedAt keeps the time of the last
    // check that got an answer.
    if (busy() || s.available) return;
    out.state = P::Error;
    out.progress.reset();
    out.message = e.kind == UpdateCheckFailure::Offline || e.kind == UpdateCheckFailure::Timeout
                      ? "Couldn't check for updates. Check your internet connection and try again."
                      : "Couldn't check for updates right now. Try again later.";
  }
  void operator()(const events::DownloadStarted&) {
    // Error is accepted as well, so a failed download can be started again; the failure handlers
    // leave `available` set for this.
    if (!s.available || (s.state != P::Available && s.state != P::Error)) return;
    out.state = P::Downloading;
    out.progress = DownloadProgress{0, std::nullopt};
    out.message.reset();
  }
  void operator()(const events::DownloadProgress& e) {
    // Progress that arrives late, after the download failed or finished, must not bring the
    // progress back.
    if (s.state != P::Downloading) return;
    out.progress = DownloadProgress{e.downloaded, e.total};
  }
  void operator()(const events::Downloaded&) {
    if (!s.available || (s.state != P::Available && s.state != P::Downloading && s.state != P::Error)) return;
    out.state = P::Downloaded;
    out.progress.reset();
    out.message.reset();
  }
  void operator()(const events::DownloadFailed& e) {
    if (s.state != P::Downloading) return;
    out.state = P::Error;
    out.progress.reset();
    out.message = e.kind == UpdateDownloadFailure::BadSignature
                      ? "The update couldn't be verified, so Olvarn didn't install it."
                      : "The update didn't finish downloading. Check your internet connection and try again.";
  }
  void operator()(const events::InstallStarted&) {
    if (s.state != P::Downloaded) return;
    out.state = P::Installing;
    out.message = "Installing the update. Olvarn will close and reopen in a moment.";
  }
  void operator()(const events::InstallRefused& e) {
    // A refusal can come before or after InstallStarted; either way the package stays Downloaded
    // and can be installed later.
    if (s.state != P::Downloaded && s.state != P::Installing) return;
    out.state = P::Downloaded;
    out.message = std::string(refusal_sentence(e.reason));
  }
  void operator()(const events::InstallFailed& e) {
    if (s.state != P::Installing) return;
    out.state = P::Error;
    // A program that cannot run here would fail the same way again, so retry is cleared.
    // cannot_run also takes precedence over hung in the choice of message.
    out.retry = !e.cannot_run;
    out.message = e.cannot_run ? std::string(kCannotRunSentence)
                  : e.hung     ? "The update took too long to install. Try again, or download Olvarn again from the website."
                               : "Olvarn couldn't start the installer. Try again, or download Olvarn again from the website.";
  }
};

bool same_available(const std::optional<AvailableUpdate>& a, const std::optional<AvailableUpdate>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->version == b->version && a->notes == b->notes && a->date == b->date);
}

bool same_progress(const std::optional<DownloadProgress>& a, const std::optional<DownloadProgress>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->downloaded == b->downloaded && a->total == b->total);
}

// A field added to UpdateStatus must be compared here too, or apply_update_event will discard a
// change to that field alone.
bool same_record(const UpdateStatus& a, const UpdateStatus& b) {
  return a.revision == b.revision && a.state == b.state && a.currentVersion == b.currentVersion &&
         a.buildCommit == b.buildCommit && same_available(a.available, b.available) &&
         same_progress(a.progress, b.progress) && a.message == b.message && a.checkedAt == b.checkedAt &&
         a.retry == b.retry;
}

}  // namespace

UpdateStatus transition(const UpdateStatus& current, const UpdateEvent& event, std::uint64_t now_ms) {
  Transition t{current, now_ms, current};
  std::visit(t, event);
  // Any later step the record takes makes trying again sensible again.
  const bool moved = t.out.state != current.state || t.out.message != current.message;
  // InstallFailed is left out because it has just set retry itself. Progress alone changes neither
  // state nor message, so it does not touch retry.
  if (moved && !std::holds_alternative<events::InstallFailed>(event)) t.out.retry = true;
  return std::move(t.out);
}

UpdateStatus apply_update_event(UpdateState& state, const UpdateEvent& event,
                                const std::function<void(std::string json_text)>& emit) {
  UpdateStatus stored;
  {
    // Held from reading the record to storing it, so two events at once cannot start from the same
    // record or take the same revision.
    std::lock_guard lock(state.status_mutex);
    auto next = transition(state.status, event, wall_clock_ms());
    // No new revision and no emit for an event that was ignored.
    if (same_record(next, state.status)) return state.status;
    next.revision = state.status.revision + 1;
    state.status = next;
    stored = std::move(next);
  }
  // Called after the lock is released, so the callback may take the mutex itself. Two threads can
  // then emit out of order; the higher revision is the newer record.
  if (emit) {
    try {
      // The replace handler swaps invalid UTF-8, in release notes for instance, for a replacement
      // character; the default handler would throw and the record would not be sent.
      emit(update_status_json(stored).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } catch (...) {
      // The record is stored and returned even when it could not be sent.
    }
  }
  return stored;
}

UpdateState::UpdateState(UpdateEndpoint endpoint_, std::string current_version, std::string build_commit)
    : endpoint(std::move(endpoint_)) {
  status.revision = 0;
  status.currentVersion = std::move(current_version);
  status.buildCommit = std::move(build_commit);
  // Reads the member, because the parameter `endpoint_` has already been moved from.
  if (const auto* reason = std::get_if<UpdateDisabledReason>(&endpoint)) {
    status.state = UpdatePhase::Disabled;
    status.message = std::string(reason_sentence(*reason));
  } else {
    status.state = UpdatePhase::Idle;
  }
}

}  // namespace olvarn::updater
