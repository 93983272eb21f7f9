// Another X client that holds one global shortcut until it is ended:
//   olvarn_key_holder "Ctrl+Alt+K"   prints "held" once the grab is in place
#include <unistd.h>

#include <cstdio>

#include "platform/x11/x11.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto keys = olvarn::platform::x11::GlobalKeys::start();
  if (!keys) return 1;
  if (auto held = (*keys)->register_key(argv[1], [](bool) {}); !held) {
    std::fprintf(stderr, "%s\n", held.error().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
