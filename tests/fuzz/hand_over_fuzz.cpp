// A second launch's hand-over line over the single-instance socket: read only as an object whose
// "args" is an array of texts; whatever it reads, written again, reads back the same; and the
// line a later copy writes for any arguments (UTF-8 or not) reads back with every argument.
#include "shell/gtk/single_instance.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn;
using shell::gtk::HandOver;

void check_read(std::string_view line) {
  const auto read = shell::gtk::read_hand_over(line);
  if (!read) return;
  for (const auto& arg : read->args) FUZZ_CHECK(fuzz::is_utf8_text(arg));
  FUZZ_CHECK(fuzz::is_utf8_text(read->working_folder));
  const auto again = shell::gtk::read_hand_over(shell::gtk::write_hand_over(*read));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->args == read->args);
  FUZZ_CHECK(again->working_folder == read->working_folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = fuzz::split_messages(data, size);
  // The first part as a line that came over the socket.
  check_read(parts.front());

  // The others as a later copy's working folder and arguments.
  if (parts.size() < 2) return 0;
  HandOver sent{{}, std::string(parts[1])};
  bool utf8 = fuzz::is_utf8_text(sent.working_folder);
  for (std::size_t i = 2; i < parts.size(); ++i) {
    sent.args.emplace_back(parts[i]);
    utf8 = utf8 && fuzz::is_utf8_text(parts[i]);
  }
  const std::string line = shell::gtk::write_hand_over(sent);
  FUZZ_CHECK(line.find('\n') == std::string::npos);  // the line feed ends the message
  const auto received = shell::gtk::read_hand_over(line);
  FUZZ_CHECK(received.has_value());
  FUZZ_CHECK(received->args.size() == sent.args.size());
  if (utf8) {
    FUZZ_CHECK(received->args == sent.args);
    FUZZ_CHECK(received->working_folder == sent.working_folder);
  }
  return 0;
}
