// The framing of the single-instance socket: a client's bytes, in pieces of any size, make one
// line (the bytes before the first line feed) or are refused once longer than the bound. The
// input's first byte is the bound (so the fuzzer reaches it), the rest the pieces as they arrive,
// cut at record separators. Whatever the pieces, the framer's answer is the same as for the bytes
// taken at once or one at a time, and it never keeps more than the bound; a complete line that
// reads as a hand-over, written again by a later copy, frames back as that same line.
#include "shell/gtk/single_instance.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn;
using shell::gtk::HandOverLine;

// What the framer must say of `bytes`, worked out from the whole of them.
void check_against(const HandOverLine& framed, std::string_view bytes, std::size_t bound) {
  FUZZ_CHECK(framed.line().size() <= bound);
  const std::size_t end = bytes.find('\n');
  const std::size_t line_size = end == std::string_view::npos ? bytes.size() : end;
  if (line_size > bound) {
    FUZZ_CHECK(framed.status() == HandOverLine::Status::TooLong);
    FUZZ_CHECK(framed.line().empty());
  } else if (end != std::string_view::npos) {
    FUZZ_CHECK(framed.status() == HandOverLine::Status::Complete);
    FUZZ_CHECK(framed.line() == bytes.substr(0, end));
  } else {
    FUZZ_CHECK(framed.status() == HandOverLine::Status::Partial);
    FUZZ_CHECK(framed.line() == bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = data[0];
  const std::vector<std::string_view> pieces = fuzz::split_messages(data + 1, size - 1);

  HandOverLine in_pieces(bound);
  std::string so_far;
  for (const std::string_view piece : pieces) {
    const auto status = in_pieces.add(piece);
    FUZZ_CHECK(status == in_pieces.status());
    so_far.append(piece);
    check_against(in_pieces, so_far, bound);
  }

  HandOverLine at_once(bound);
  at_once.add(so_far);
  FUZZ_CHECK(at_once.status() == in_pieces.status());
  FUZZ_CHECK(at_once.line() == in_pieces.line());
  HandOverLine byte_by_byte(bound);
  for (const char c : so_far) byte_by_byte.add(std::string_view(&c, 1));
  FUZZ_CHECK(byte_by_byte.status() == in_pieces.status());
  FUZZ_CHECK(byte_by_byte.line() == in_pieces.line());

  // The instance's own bound: the same bytes, and the line a later copy writes for what they say.
  HandOverLine served;
  served.add(so_far);
  check_against(served, so_far, shell::gtk::kMaxHandOverLine);
  if (served.status() != HandOverLine::Status::Complete) return 0;
  const auto read = shell::gtk::read_hand_over(served.line());
  if (!read) return 0;
  const std::string written = shell::gtk::write_hand_over(*read);
  HandOverLine again;
  again.add(written + "\n");
  check_against(again, written + "\n", shell::gtk::kMaxHandOverLine);
  if (written.size() <= shell::gtk::kMaxHandOverLine) FUZZ_CHECK(again.line() == written);
  return 0;
}
