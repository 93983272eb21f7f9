// The meeting requests' replies: the outcome follows the status alone (409 looks at the reason),
// and a created meeting's id is taken only as a UUID v4 inside {"meeting":{"id":...}}.
#include "meetings/meeting_sync.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/json_read.hpp"
#include "server_api/api_reply.hpp"

namespace {

using namespace olvarn::meetings;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(100U + ((data[0] << 8U) | data[1]) % 500U);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  // As a server reply is read: an empty body is null, a body that is not JSON is no body.
  const nlohmann::json body = text.empty() ? nlohmann::json(nullptr) : olvarn::platform::parse_json(text);
  if (body.is_discarded()) return 0;

  const MeetingSyncOutcome outcome = classify_meeting_reply(status, body);
  FUZZ_CHECK(!outcome_word(outcome).empty());
  if (status != 409) FUZZ_CHECK(outcome == classify_meeting_reply(status, nullptr));
  if (status == 409) {
    FUZZ_CHECK(outcome == MeetingSyncOutcome::Full || outcome == MeetingSyncOutcome::Ended);
  }
  if (status >= 200 && status <= 299) FUZZ_CHECK(outcome == MeetingSyncOutcome::Ok);

  if (const auto id = created_meeting_id(body)) {
    FUZZ_CHECK(olvarn::server_api::is_uuid_v4(*id));
    FUZZ_CHECK(id->size() == 36 && (*id)[14] == '4');
    FUZZ_CHECK(body.at("meeting").at("id") == *id);
  }
  return 0;
}
