// What the sound server says about itself and its devices: the default sink and source names,
// a source's name and driver and a sink's name and monitor source are kept byte for byte (none
// becomes empty) with every index and format as they came; a default device moves only when its
// name was known and changes; a source cancels echo when its driver says module-echo-cancel or
// its owner module is named exactly that, and the module's name is asked for only when the
// driver does not say and the source has an owner module.
//
// Input: parts cut at 0x1E, each a name (an empty part is a name the server leaves out): the
// default sink, the default source, a source, its driver, a sink, its monitor source, the owner
// module's name (empty: the lookup fails); then the numbers (little-endian 32-bit: the source's
// index, the sink it monitors, its owner module, the sink's index and owner module, and the
// sample formats); then the default sink names of later answers, one a part.
#include "platform/pulse/pulse_connection.hpp"

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn;
namespace pulse = olvarn::platform::pulse;

// A name as the server hands it over: a C string, or none.
struct Name {
  std::optional<std::string> text;
  [[nodiscard]] const char* c_str() const { return text ? text->c_str() : nullptr; }
  // What the reader must make of it: the text up to its first NUL, or empty.
  [[nodiscard]] std::string expected() const { return text ? std::string(text->c_str()) : std::string(); }
};

Name name_of(std::string_view part) {
  if (part.empty()) return {};
  return {std::string(part)};
}

// Little-endian 32-bit numbers read from a part, zero past its end.
class Numbers {
 public:
  explicit Numbers(std::string_view part) : part_(part) {}
  std::uint32_t next() {
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    for (std::uint8_t& b : bytes) {
      if (at_ < part_.size()) b = static_cast<std::uint8_t>(part_[at_]);
      ++at_;
    }
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
  }

 private:
  std::string_view part_;
  std::size_t at_ = 0;
};

// A sample format and channel map with whatever the numbers say (the reader copies them whole).
void fill(Numbers& n, pa_sample_spec& spec, pa_channel_map& map) {
  spec.format = static_cast<pa_sample_format_t>(n.next() % (PA_SAMPLE_MAX + 1));
  spec.rate = n.next();
  spec.channels = static_cast<std::uint8_t>(n.next());
  map.channels = static_cast<std::uint8_t>(n.next() % (PA_CHANNELS_MAX + 1));
  for (std::uint8_t c = 0; c < map.channels; ++c) {
    map.map[c] = static_cast<pa_channel_position_t>(n.next() % PA_CHANNEL_POSITION_MAX);
  }
}

bool same(const pa_sample_spec& a, const pa_sample_spec& b) {
  return a.format == b.format && a.rate == b.rate && a.channels == b.channels;
}

bool same(const pa_channel_map& a, const pa_channel_map& b) {
  if (a.channels != b.channels) return false;
  for (std::uint8_t c = 0; c < a.channels; ++c) {
    if (a.map[c] != b.map[c]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts = fuzz::split_messages(data, size);
  const std::size_t given = parts.size();
  if (parts.size() < 8) parts.resize(8);
  const Name default_sink = name_of(parts[0]);
  const Name default_source = name_of(parts[1]);
  const Name source_name = name_of(parts[2]);
  const Name driver = name_of(parts[3]);
  const Name sink_name = name_of(parts[4]);
  const Name monitor = name_of(parts[5]);
  const Name module = name_of(parts[6]);
  Numbers numbers(parts[7]);

  // The server's own answer.
  pa_server_info server{};
  server.default_sink_name = default_sink.c_str();
  server.default_source_name = default_source.c_str();
  const pulse::ServerDefaults defaults = pulse::describe(server);
  FUZZ_CHECK(defaults.sink == default_sink.expected());
  FUZZ_CHECK(defaults.source == default_source.expected());

  // A source.
  pa_source_info source_info{};
  source_info.name = source_name.c_str();
  source_info.driver = driver.c_str();
  source_info.index = numbers.next();
  source_info.monitor_of_sink = numbers.next();
  source_info.owner_module = numbers.next();
  fill(numbers, source_info.sample_spec, source_info.channel_map);
  const pulse::SourceDesc source = pulse::describe(source_info);
  FUZZ_CHECK(source.name == source_name.expected());
  FUZZ_CHECK(source.driver == driver.expected());
  FUZZ_CHECK(source.index == source_info.index);
  FUZZ_CHECK(source.monitor_of_sink == source_info.monitor_of_sink);
  FUZZ_CHECK(source.owner_module == source_info.owner_module);
  FUZZ_CHECK(same(source.spec, source_info.sample_spec));
  FUZZ_CHECK(same(source.map, source_info.channel_map));

  // A sink.
  pa_sink_info sink_info{};
  sink_info.name = sink_name.c_str();
  sink_info.monitor_source_name = monitor.c_str();
  sink_info.index = numbers.next();
  sink_info.owner_module = numbers.next();
  fill(numbers, sink_info.sample_spec, sink_info.channel_map);
  const pulse::SinkDesc sink = pulse::describe(sink_info);
  FUZZ_CHECK(sink.name == sink_name.expected());
  FUZZ_CHECK(sink.monitor_source == monitor.expected());
  FUZZ_CHECK(sink.index == sink_info.index);
  FUZZ_CHECK(sink.owner_module == sink_info.owner_module);
  FUZZ_CHECK(same(sink.spec, sink_info.sample_spec));
  FUZZ_CHECK(same(sink.map, sink_info.channel_map));

  // The echo canceller.
  std::vector<std::uint32_t> asked;
  const bool cancels = pulse::is_echo_canceller(source, [&](std::uint32_t index) -> std::optional<std::string> {
    asked.push_back(index);
    if (!module.text) return std::nullopt;
    return module.expected();
  });
  const bool by_driver = source.driver.find("echo-cancel") != std::string::npos;
  const bool may_ask = !by_driver && source.owner_module != PA_INVALID_INDEX;
  FUZZ_CHECK(asked.size() == (may_ask ? 1U : 0U));
  if (may_ask) FUZZ_CHECK(asked.front() == source.owner_module);
  FUZZ_CHECK(cancels == (by_driver || (may_ask && module.text && module.expected() == "module-echo-cancel")));

  // Later answers: the default sink moves only when a known name changes.
  std::optional<std::string> known;
  for (std::size_t i = 8; i < given; ++i) {
    pa_server_info later{};
    const Name sink_now = name_of(parts[i]);
    later.default_sink_name = sink_now.c_str();
    const std::string now = pulse::describe(later).sink;
    FUZZ_CHECK(pulse::default_moved(known, now) == (known && *known != sink_now.expected()));
    FUZZ_CHECK(!pulse::default_moved(now, now));
    known = now;
  }
  return 0;
}
