// The stand-in server for the window tests, as a process of its own: prints one JSON line
// {"origin": ..., "ca": ...} once it listens, serves the account routes and an update feed without updates, and stops when its
// standard input closes. With "--road" it also serves the session's routes and a speech-to-text
// peer, and answers commands on standard input (road_stand_in.cpp).
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/road_stand_in.hpp"
#include "support/stand_in_accounts.hpp"
#include "support/stand_in_server.hpp"
#include "support/update_routes.hpp"

int main(int argc, char** argv) {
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
  // The program's background update check finds it is up to date.
  serve_update_feed(server, {}, 204);
  const nlohmann::json announced{{"origin", server.base_url()}, {"ca", server.ca_file().string()}};
  if (argc > 1 && std::string(argv[1]) == "--road") {
    const int code = run_road_stand_in(server, announced);
    server.stop();
    return code;
  }
  std::cout << announced.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
