// The page channel's framing: a message the page posts is taken only as the five-item array
// [id, command, argsText, base64Body | null, headers]; its id and command are the array's, a body
// given as text makes a bytes payload and otherwise the arguments text is read (or refused for
// its depth), and exactly the headers that are pairs of texts come through, in order.
#include "shell/gtk/page_channel.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_support.hpp"
#include "platform/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto message = olvarn::shell::gtk::read_page_message(text);
  const nlohmann::json value = olvarn::platform::parse_json(text);
  const bool framed = value.is_array() && value.size() == 5 && value[0].is_number_unsigned() && value[1].is_string();
  FUZZ_CHECK(message.has_value() == framed);
  if (!message) return 0;
  FUZZ_CHECK(message->id == value[0].get<std::uint64_t>() && message->command == value[1].get<std::string>());
  if (value[3].is_string()) {
    FUZZ_CHECK(std::holds_alternative<olvarn::shell::Bytes>(message->payload));
  } else {
    const auto* args = std::get_if<olvarn::shell::ArgsPayload>(&message->payload);
    FUZZ_CHECK(args != nullptr);
    const std::string args_text = value[2].is_string() ? value[2].get<std::string>() : "{}";
    FUZZ_CHECK(args->too_deep() == !olvarn::platform::json_depth_within(args_text));
    if (args->too_deep()) FUZZ_CHECK(args->value().is_null());
  }
  std::size_t next = 0;
  for (const auto& h : value[4].is_array() ? value[4] : nlohmann::json::array()) {
    if (!(h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())) continue;
    FUZZ_CHECK(next < message->headers.size());
    FUZZ_CHECK(message->headers[next].name == h[0].get<std::string>() && message->headers[next].value == h[1].get<std::string>());
    ++next;
  }
  FUZZ_CHECK(next == message->headers.size());
  return 0;
}
