/*
 * Holds the listening status, works out its overall phase, message and warning from the two
 * channels, and writes it as JSON. Setters describe a change as a function given to
 * StatusCell::update. finish_update then recomputes the derived fields, and publish_if_changed
 * raises the revision and calls the sink only if something differs. Reports about a channel carry
 * an epoch, so those from an earlier run of that channel are ignored. derive_listening_status
 * depends on its arguments alone.
 */
#include "listening/status/status.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace olvarn::listening {
namespace {

constexpr std::string_view kEitherDevice = "Olvarn can't hear either device. Check that both are connected and allowed.";
constexpr std::string_view kEchoWarning =
    "Olvarn can't hear the system audio, so echo from your speakers may reach the transcript. A headset avoids it.";

// Shared by all cells of the process, so no two published statuses carry the same revision,
// whichever cell they come from.
std::atomic<std::uint64_t> status_revision_counter{0};

// Two absent values are equal. A NaN makes a status differ even from its own copy, so
// publish_if_changed would then publish at every update.
bool stats_eq(const std::optional<SessionStats>& a, const std::optional<SessionStats>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // Doubles compare as numbers: NaN never equals anything.
  return a->startedAtMs == b->startedAtMs && a->turns_them == b->turns_them && a->turns_you == b->turns_you &&
         a->lagMsAvg == b->lagMsAvg && a->connectedS == b->connectedS && a->estCostUsd == b->estCostUsd;
}

// Absent values are left out and not written as null. captureIssueText is not written either: it
// reaches the reader only when derive_listening_status picks it as the warning.
nlohmann::ordered_json channel_json(const ChannelStatus& ch) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = channel_phase_word(ch.state);
  if (ch.latencyMs) j["latencyMs"] = *ch.latencyMs;
  j["dropsCount"] = ch.dropsCount;
  if (ch.captureIssue) j["captureIssue"] = audio::json_word(*ch.captureIssue);
  if (ch.referenceIssue) j["referenceIssue"] = audio::json_word(*ch.referenceIssue);
  if (ch.message) j["message"] = *ch.message;
  return j;
}

}  // namespace

// The switch has no default, so compilers can warn when a new phase lacks a word; the return after
// it covers values outside the enumeration. The other word functions with a switch work the same
// way. The words end up in the JSON, so changing one changes what its readers see.
std::string_view phase_word(ListeningPhase phase) {
  switch (phase) {
    case ListeningPhase::idle: return "idle";
    case ListeningPhase::paused: return "paused";
    case ListeningPhase::starting: return "starting";
    case ListeningPhase::listening: return "listening";
    case ListeningPhase::reconnecting: return "reconnecting";
    case ListeningPhase::stopping: return "stopping";
    case ListeningPhase::error: return "error";
  }
  return "idle";
}

std::string_view channel_phase_word(ChannelPhase phase) {
  switch (phase) {
    case ChannelPhase::Idle: return "idle";
    case ChannelPhase::Connecting: return "connecting";
    case ChannelPhase::Streaming: return "streaming";
    case ChannelPhase::Reconnecting: return "reconnecting";
    case ChannelPhase::Waiting: return "waiting";
    case ChannelPhase::Stopped: return "stopped";
    case ChannelPhase::Failed: return "failed";
    case ChannelPhase::Off: return "off";
  }
  return "idle";
}

std::string_view pause_reason_word(PauseReason reason) {
  switch (reason) {
    case PauseReason::user: return "user";
    case PauseReason::silence: return "silence";
    case PauseReason::limit: return "limit";
  }
  return "user";
}

// Every reason other than SpendingCapReached takes the second word, and limit_message splits the
// same way, so a new reason needs a case in both.
std::string_view limit_reason_word(LimitReason reason) {
  return reason == LimitReason::SpendingCapReached ? "spending-cap-reached" : "transcription-used-up";
}

std::string_view aec_mode_word(AecMode mode) {
  switch (mode) {
    case AecMode::none: return "none";
    case AecMode::native: return "native";
    case AecMode::software: return "software";
  }
  return "none";
}

std::string_view stop_reason_word(StopReason reason) {
  switch (reason) {
    case StopReason::user: return "user";
    case StopReason::window: return "window";
    case StopReason::exit: return "exit";
    case StopReason::signOut: return "signOut";
    case StopReason::replay: return "replay";
  }
  return "user";
}

std::string_view limit_message(LimitReason reason) {
  if (reason == LimitReason::SpendingCapReached) {
    return "You've reached your extra-usage limit. Raise it in Plan and usage, or wait for your hours to reset.";
  }
  return "Your transcription time is used up. Buy hours or change your plan to keep transcribing.";
}

// A field missing from this comparison could change without being published. The revision is part
// of it, which works because publish_if_changed compares before it raises the number.
bool listening_status_eq(const ListeningStatus& a, const ListeningStatus& b) {
  return a.state == b.state && a.transcribe == b.transcribe && a.pauseReason == b.pauseReason && a.limit == b.limit &&
         a.revision == b.revision && a.channels == b.channels && a.aec == b.aec && a.aecMode == b.aecMode &&
         a.source == b.source && a.message == b.message && a.warning == b.warning && a.stopReason == b.stopReason &&
         stats_eq(a.session, b.session);
}

// The ending comes first, then the warning, the message and last the phase. Warning and message do
// not depend on the phase, so a status can be listening and still carry both.
DerivedStatus derive_listening_status(const ListeningStatus& status, ChannelPair transcribe, AecMode mode,
                                      StatusSource::Kind source, StatusEnding ending) {
  DerivedStatus out;
  // While stopping or after the end, channel troubles no longer matter: both returns leave message
  // and warning empty.
  if (ending == StatusEnding::stopping) {
    out.state = ListeningPhase::stopping;
    return out;
  }
  if (ending == StatusEnding::ended) {
    out.state = ListeningPhase::idle;
    return out;
  }
  const ChannelStatus& them = status.channel(Speaker::Them);
  const ChannelStatus& you = status.channel(Speaker::You);
  // A capture issue counts as trouble of its own only on a channel that is being transcribed.
  const bool them_troubled = transcribe.them && them.captureIssue.has_value();
  const bool you_issue = transcribe.you && you.captureIssue.has_value();
  // With the system as source, the Them channel captures the system audio itself, so its capture
  // issue is the one that counts. With an app as source, the system audio is only the echo
  // reference, whose trouble is in referenceIssue.
  const bool system_issue =
      source == StatusSource::Kind::system ? them.captureIssue.has_value() : them.referenceIssue.has_value();
  // Native echo handling is exempt; both none and software count as exposed. Them need not be
  // transcribed for this.
  const bool echo_exposed = transcribe.you && mode != AecMode::native && system_issue;

  // The order decides which single warning is shown. If only You is transcribed, the source is the
  // system and both captures fail, them_troubled is false, yet echo_exposed and the microphone's
  // issue together still give the text about both devices. If Them is transcribed and fails alone,
  // its own text wins over the echo warning.
  if (them_troubled && you_issue) {
    out.warning = std::string(kEitherDevice);
  } else if (them_troubled) {
    out.warning = them.captureIssueText;
  } else if (echo_exposed && you.captureIssue) {
    out.warning = std::string(kEitherDevice);
  } else if (echo_exposed) {
    out.warning = std::string(kEchoWarning);
  } else if (you_issue) {
    out.warning = you.captureIssueText;
  }

  // Only one message fits, so Them goes first when both channels have one.
  if (transcribe.them && them.message) {
    out.message = "System audio stopped transcribing. " + *them.message;
  } else if (transcribe.you && you.message) {
    out.message = "Your microphone stopped transcribing. " + *you.message;
  }

  // Must come before the loop: with no channel to look at, all_failed would stay true and the
  // result would be error. The texts are empty here in any case, since each condition above needs
  // a transcribed channel.
  if (!transcribe.them && !transcribe.you) {
    return DerivedStatus{ListeningPhase::paused, std::nullopt, std::nullopt};
  }
  bool all_failed = true;
  bool any_reconnecting = false;
  bool any_streaming = false;
  bool any_starting = false;
  for (Speaker s : {Speaker::Them, Speaker::You}) {
    if (!transcribe[s]) continue;
    const ChannelPhase p = status.channel(s).state;
    all_failed = all_failed && p == ChannelPhase::Failed;
    any_reconnecting = any_reconnecting || p == ChannelPhase::Reconnecting;
    any_streaming = any_streaming || p == ChannelPhase::Streaming;
    // A transcribed channel that is Stopped or Off counts as not yet running, like Idle.
    any_starting = any_starting || p == ChannelPhase::Idle || p == ChannelPhase::Connecting ||
                   p == ChannelPhase::Stopped || p == ChannelPhase::Off;
  }
  // One working channel keeps the whole out of error: Failed with Streaming gives listening.
  // Reconnecting outranks Streaming, so that pair gives reconnecting.
  if (all_failed) {
    out.state = ListeningPhase::error;
  } else if (any_reconnecting) {
    out.state = ListeningPhase::reconnecting;
  } else if (any_streaming) {
    out.state = ListeningPhase::listening;
  } else if (any_starting) {
    out.state = ListeningPhase::starting;
  } else {
    // Reached when at least one channel is Waiting and the other, if transcribed, is Waiting or
    // Failed.
    out.state = ListeningPhase::reconnecting;
  }
  return out;
}

std::string listening_status_json(const ListeningStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = phase_word(status.state);
  // Each inner list is a pair that starts with a string, so the library builds an object and not
  // an array.
  j["transcribe"] = {{"them", status.transcribe.them}, {"you", status.transcribe.you}};
  if (status.pauseReason) j["pauseReason"] = pause_reason_word(*status.pauseReason);
  if (status.limit) j["limit"] = limit_reason_word(*status.limit);
  j["revision"] = status.revision;
  nlohmann::ordered_json channels = nlohmann::ordered_json::object();
  channels["them"] = channel_json(status.channel(Speaker::Them));
  channels["you"] = channel_json(status.channel(Speaker::You));
  j["channels"] = std::move(channels);
  j["aec"] = status.aec;
  j["aecMode"] = aec_mode_word(status.aecMode);
  nlohmann::ordered_json source = nlohmann::ordered_json::object();
  source["kind"] = status.source.kind == StatusSource::Kind::app ? "app" : "system";
  if (status.source.id) source["id"] = *status.source.id;
  if (status.source.name) source["name"] = *status.source.name;
  // Written only when true; readers take its absence as false.
  if (status.source.gone) source["gone"] = true;
  j["source"] = std::move(source);
  if (status.message) j["message"] = *status.message;
  if (status.warning) j["warning"] = *status.warning;
  if (status.stopReason) j["stopReason"] = stop_reason_word(*status.stopReason);
  if (status.session) {
    const SessionStats& s = *status.session;
    nlohmann::ordered_json session = nlohmann::ordered_json::object();
    session["startedAtMs"] = s.startedAtMs;
    session["turns"] = {{"them", s.turns_them}, {"you", s.turns_you}};
    if (s.lagMsAvg) session["lagMsAvg"] = *s.lagMsAvg;
    session["connectedS"] = s.connectedS;
    session["estCostUsd"] = s.estCostUsd;
    j["session"] = std::move(session);
  }
  // With this handler, invalid UTF-8 in a name or message becomes a replacement character; the
  // default would throw. The output is compact and keeps non-ASCII text as it is.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// fetch_add returns the old value, so the first revision handed out is 1.
std::uint64_t next_status_revision() { return status_revision_counter.fetch_add(1) + 1; }

ListeningStatus StatusCell::snapshot() const {
  // The copy is made while the lock is held, so its fields all belong to the same update.
  std::lock_guard lock(mutex_);
  return status_;
}

std::uint64_t StatusCell::epoch(Speaker channel) const {
  std::lock_guard lock(mutex_);
  // A producer passes this number back with its reports, and the setters below compare it with the
  // current one.
  return internals_.epochs[static_cast<std::size_t>(channel)];
}

StatusEnding StatusCell::ending() const {
  std::lock_guard lock(mutex_);
  return internals_.ending;
}

// Overwrites state, message and warning every time, so an update that sets them directly has no
// effect. It takes no lock itself, and neither does publish_if_changed, so the caller must hold
// mutex_.
bool StatusCell::finish_update(const ListeningStatus& before) {
  const DerivedStatus derived = derive_listening_status(status_, status_.transcribe, status_.aecMode,
                                                        status_.source.kind, internals_.ending);
  status_.state = derived.state;
  // The limit text replaces the message only while paused. If a limit is set while a channel is
  // still transcribed, that channel's message stays.
  if (derived.state == ListeningPhase::paused && status_.limit) {
    status_.message = std::string(limit_message(*status_.limit));
  } else {
    status_.message = derived.message;
  }
  status_.warning = derived.warning;
  return publish_if_changed(before);
}

bool StatusCell::publish_if_changed(const ListeningStatus& before) {
  if (listening_status_eq(status_, before)) return false;
  // Raised before the sink runs, so the receiver gets the new number with the new content. Without
  // a sink the revision still rises and the result is still true.
  status_.revision = next_status_revision();
  if (sink_) sink_(status_);
  return true;
}

void StatusCell::set_channel_state(std::uint64_t epoch, Speaker channel, ChannelPhase phase,
                                   std::optional<std::string> message) {
  update([&](ListeningStatus& s, Internals& in) {
    // A report with an old epoch changes nothing, so by itself it causes no publication.
    if (in.epochs[static_cast<std::size_t>(channel)] != epoch) return;
    s.channel(channel).state = phase;
    // Replaces the message even when none is given, so a later phase clears the text of an earlier
    // failure.
    s.channel(channel).message = std::move(message);
  });
}

void StatusCell::set_capture_issue(std::uint64_t epoch, Speaker channel, std::optional<audio::CaptureIssue> issue) {
  update([&](ListeningStatus& s, Internals& in) {
    if (in.epochs[static_cast<std::size_t>(channel)] != epoch) return;
    ChannelStatus& ch = s.channel(channel);
    // Kind and text are set and cleared together, because derive_listening_status tests the kind
    // and then shows the text.
    if (issue) {
      ch.captureIssue = issue->kind;
      ch.captureIssueText = std::move(issue->message);
    } else {
      ch.captureIssue.reset();
      ch.captureIssueText.reset();
    }
  });
}

void StatusCell::add_drops(std::uint64_t epoch, Speaker channel, std::uint64_t samples) {
  update([&](ListeningStatus& s, Internals& in) {
    if (in.epochs[static_cast<std::size_t>(channel)] != epoch) return;
    // Adds to the running total: reports of 480 and then 20 samples give 500.
    s.channel(channel).dropsCount += samples;
  });
}

// Records only the reason. The paused phase itself follows from neither channel being transcribed.
void set_pause_reason(StatusCell& cell, std::optional<PauseReason> reason) {
  cell.update([&](ListeningStatus& s, StatusCell::Internals&) { s.pauseReason = reason; });
}

// Passing none clears the limit. finish_update puts its text in the message once the phase is
// paused.
void set_limit_reason(StatusCell& cell, std::optional<LimitReason> reason) {
  cell.update([&](ListeningStatus& s, StatusCell::Internals&) { s.limit = reason; });
}

void set_status_source(StatusCell& cell, const std::optional<std::pair<std::string, std::string>>& source) {
  cell.update([&](ListeningStatus& s, StatusCell::Internals&) {
    if (source) {
      // A newly chosen app starts as not gone, whatever was recorded for the one before. The kind
      // also decides which issue derive_listening_status reads as trouble with the system audio.
      s.source = StatusSource{StatusSource::Kind::app, source->first, source->second, false};
    } else {
      s.source = StatusSource{};
    }
  });
}

void set_source_gone(StatusCell& cell, bool gone) {
  cell.update([&](ListeningStatus& s, StatusCell::Internals&) {
    // Ignored unless an app is the source, so a late report cannot mark the system audio as gone.
    if (s.source.kind == StatusSource::Kind::app) s.source.gone = gone;
  });
}

void set_echo_mode_status(StatusCell& cell, AecMode mode) {
  cell.update([&](ListeningStatus& s, StatusCell::Internals&) {
    s.aecMode = mode;
    // Derived from the mode in the same update, so the flag and the mode cannot disagree.
    s.aec = mode != AecMode::none;
  });
}

void set_session_stats(StatusCell& cell, const SessionStats& stats) {
  // Replaces the whole record, so the caller passes totals and not increments.
  cell.update([&](ListeningStatus& s, StatusCell::Internals&) { s.session = stats; });
}

}  // namespace olvarn::listening
