// The update package's executable check: any bytes either pass as an ELF executable of the running
// program's class, byte order and machine, or are refused with one finished sentence; a file that
// passes begins with the ELF magic and holds at least its header.
#include "updater/package.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto checked = olvarn::updater::check_executable(bytes);
  if (!checked) {
    FUZZ_CHECK(olvarn::fuzz::is_sentence(checked.error()));
    return 0;
  }
  FUZZ_CHECK(size >= 64 && std::memcmp(data, "\x7f" "ELF", 4) == 0);
  // The same bytes pass again: the check reads nothing but them.
  FUZZ_CHECK(olvarn::updater::check_executable(bytes).has_value());
  return 0;
}
