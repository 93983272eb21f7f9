// The child of the kill test: writes the settings file given as its only argument over and over,
// each time with the next generation's content, until it is killed. Writes its first generation's
// number to standard output once the file holds it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/atomic_write.hpp"
#include "settings_generation.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path target = argv[1];
  std::uint64_t generation = std::strtoull(argv[2], nullptr, 10);
  bool told = false;
  for (;;) {
    if (!olvarn::settings::write_settings_file(target, olvarn::settings::testing::generation_text(generation))) return 1;
    if (!told) {
      std::printf("%llu\n", static_cast<unsigned long long>(generation));
      std::fflush(stdout);
      told = true;
    }
    ++generation;
  }
}
