#include "updater/update_state.hpp"

#include <boost/url/parse.hpp>

#include "logging/log.hpp"

namespace olvarn::updater {
namespace {
constexpr std::string_view kTarget = "vyr_lib::updater";

UpdateEndpoint off(UpdateDisabledReason reason) {
  OLVARN_INFO(kTarget, "update.check status=disabled reason={}", reason_word(reason));
  return reason;
}
}  // namespace

std::string_view reason_word(UpdateDisabledReason reason) {
  switch (reason) {
    case UpdateDisabledReason::Development: return "development";
    case UpdateDisabledReason::Platform: return "platform";
    case UpdateDisabledReason::InsecureEndpoint: return "insecure-endpoint";
    case UpdateDisabledReason::InvalidEndpoint: return "invalid-endpoint";
    case UpdateDisabledReason::SecondApp: return "second-app";
  }
  return "invalid-endpoint";
}

std::string_view reason_sentence(UpdateDisabledReason reason) {
  switch (reason) {
    case UpdateDisabledReason::Development: return "Updates are off in development builds.";
    case UpdateDisabledReason::Platform: return "Automatic updates aren't available on this system yet.";
    case UpdateDisabledReason::InsecureEndpoint:
    case UpdateDisabledReason::InvalidEndpoint: return "Updates are off in this build.";
    case UpdateDisabledReason::SecondApp: return "Updates are off in mavrel+. Download new versions from the website.";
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

UpdateEndpoint decide_updates(std::string_view identifier, const std::optional<std::string>& origin) {
  if (identifier != "com.vyr.app" && identifier != "com.vyr.app.dev") return off(UpdateDisabledReason::SecondApp);
  if (!origin) return off(UpdateDisabledReason::InvalidEndpoint);
  auto parsed = boost::urls::parse_uri(*origin);
  if (!parsed) return off(UpdateDisabledReason::InvalidEndpoint);
  const auto& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty() || !url.encoded_user().empty() || url.has_password() ||
      url.has_query() || url.has_fragment()) {
    return off(UpdateDisabledReason::InvalidEndpoint);
  }
  if (url.scheme_id() == boost::urls::scheme::http) return off(UpdateDisabledReason::InsecureEndpoint);
  if (url.scheme_id() != boost::urls::scheme::https) return off(UpdateDisabledReason::InvalidEndpoint);
  // The origin has no path, query or fragment, so resolving the template against it is the origin's
  // scheme and authority followed by the template; the placeholders stay unencoded for the updater.
  std::string endpoint(url.scheme());
  endpoint += "://";
  endpoint += url.encoded_authority();
  endpoint += kUpdateEndpointTemplate;
  return endpoint;
}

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
  return j;
}

UpdateState::UpdateState(UpdateEndpoint endpoint_, std::string current_version, std::string build_commit)
    : endpoint(std::move(endpoint_)) {
  status.revision = 0;
  status.currentVersion = std::move(current_version);
  status.buildCommit = std::move(build_commit);
  if (const auto* reason = std::get_if<UpdateDisabledReason>(&endpoint)) {
    status.state = UpdatePhase::Disabled;
    status.message = std::string(reason_sentence(*reason));
  } else {
    status.state = UpdatePhase::Idle;
  }
}

}  // namespace olvarn::updater
