// The stand-in server for the window tests, as a process of its own: prints one JSON line
// {"origin": ..., "ca": ...} once it listens, serves the account routes, a scripted assistant and an update feed without updates, and stops when its
// standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/chat_script.hpp"
#include "support/stand_in_accounts.hpp"
#include "support/stand_in_server.hpp"
#include "support/update_routes.hpp"

int main() {
  using namespace olvarn::test_support;
  StandInServer server;
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "stand-in did not start: %s\n", started.error().c_str());
    return 1;
  }
  AccountFixture fixture;
  fixture.agents = {
      {"3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d", "Interview coach", "Keeps answers short and on topic.", "auto"},
      {"9b2d4e6f-1a3c-4d5e-8f70-a1b2c3d4e5f6", "Sales call", "Pricing and objections.", "assist"},
  };
  add_account_routes(server, fixture);
  // The assistant answers chat questions and keeps a conversation memory.
  add_scripted_chat(server);
  // The program's background update check finds it is up to date.
  serve_update_feed(server, {}, 204);
  std::cout << nlohmann::json{{"origin", server.base_url()}, {"ca", server.ca_file().string()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
