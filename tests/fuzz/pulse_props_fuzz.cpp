// The sound server's client property lists: a stream's process is read from
// "application.process.id" only when that value is a text of decimal digits naming 1 to
// 4294967295, whatever else the list holds.
#include "platform/pulse/pulse_connection.hpp"

#include <pulse/proplist.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn;

// What the value must read as, written out by hand.
std::optional<std::uint32_t> expected_pid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = fuzz::split_messages(data, size);
  FUZZ_CHECK(!platform::pulse::client_process_id(nullptr));

  // The first part as the list's text form, the way the server's lists print.
  pa_proplist* props = pa_proplist_from_string(std::string(parts.front()).c_str());
  if (props == nullptr) props = pa_proplist_new();
  // Each further part as the raw bytes of one value (text or not).
  if (parts.size() >= 2) {
    pa_proplist_set(props, PA_PROP_APPLICATION_PROCESS_ID, parts[1].data(), parts[1].size());
  }
  for (std::size_t i = 2; i + 1 < parts.size(); i += 2) {
    const std::string key(parts[i]);
    pa_proplist_set(props, key.c_str(), parts[i + 1].data(), parts[i + 1].size());
  }
  const auto pid = platform::pulse::client_process_id(props);
  FUZZ_CHECK(pid == expected_pid(pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID)));
  pa_proplist_free(props);
  return 0;
}
