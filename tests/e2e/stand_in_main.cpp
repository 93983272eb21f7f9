// The stand-in server for the window tests, as a process of its own: prints one JSON line
// {"origin": ..., "ca": ...} once it listens, serves the account routes, the agents, knowledge-base
// and meeting routes (with one saved meeting), a scripted assistant and an update feed without
// updates, and stops when its standard input closes. With "--road" it also serves the session's
// routes and a speech-to-text peer, and answers commands on standard input (road_stand_in.cpp).
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/road_stand_in.hpp"
#include "support/chat_script.hpp"
#include "support/meeting_routes.hpp"
#include "support/stand_in_accounts.hpp"
#include "support/stand_in_server.hpp"
#include "support/update_routes.hpp"
#include "support/workspace_routes.hpp"

namespace {

// A saved call: you and two voices the server matched to persons 1 and 2, who sound alike.
nlohmann::json saved_meeting() {
  using nlohmann::json;
  auto turn = [](const char* id, const char* speaker, const char* text, int start, json voice, json person) {
    return json{{"turnId", id}, {"speaker", speaker}, {"text", text}, {"startMs", start}, {"endMs", start + 2500},
                {"voice", voice}, {"person", person}};
  };
  return json{
      {"id", "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d"},
      {"title", "Renewal call"},
      {"status", "ended"},
      {"notesStatus", "ready"},
      {"startedAt", "2026-12-14T15:00:00.000Z"},
      {"endedAt", "2026-12-14T15:32:00.000Z"},
      {"agentName", "Sales call"},
      {"notes",
       {{"status", "ready"}, {"failure", nullptr}, {"overview", "The renewal goes ahead at the new price."},
        {"topics", json::array({{{"title", "Pricing"}, {"startMs", 4000}, {"points", {"Ten percent off for two years."}}}})},
        {"actionItems", json::array({{{"owner", "You"}, {"task", "Send the contract"}, {"due", "Friday"}}})},
        {"truncated", false}, {"writtenAt", "2026-12-14T15:33:00.000Z"}, {"instructions", nullptr}}},
      {"speakerSimilarity", {{"persons", {1, 2}}, {"scores", {{1.0, 0.82}, {0.82, 1.0}}}}},
      {"turns", json::array({turn("t-1765724400-1", "them", "Thanks for joining. Shall we talk about the renewal?", 0, 1, 1),
                             turn("t-1765724400-2", "you", "Yes, I have the new numbers here.", 3000, nullptr, nullptr),
                             turn("t-1765724400-3", "them", "What discount can you offer for two years?", 6000, 2, 2),
                             turn("t-1765724400-4", "you", "Ten percent off for a two-year term.", 9000, nullptr, nullptr)})},
  };
}

// For the meetings pages' benchmark: 998 more saved meetings and one of an hour (1,000 in all), a turn every
// 3 s shared by you and four matched voices.
void store_bench_meetings(olvarn::test_support::MeetingRoutes& meetings) {
  using nlohmann::json;
  const long long start = 1764579600000;  // 2025-12-01T09:00:00Z
  auto id = [](unsigned n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "0a1b2c3d-4e5f-4a6b-8c7d-%012x", n);
    return std::string(buffer);
  };
  auto iso = [](long long ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return std::string(buffer);
  };
  for (unsigned i = 1; i <= 998; ++i) {
    const long long at = start - static_cast<long long>(i) * 3'600'000;
    meetings.store(json{{"id", id(i)}, {"title", "Call number " + std::to_string(i)}, {"startedAt", iso(at)},
                        {"endedAt", iso(at + 1'800'000)}, {"namedSpeakers", i % 5}}
                       .dump());
  }
  json turns = json::array();
  for (int i = 0; i < 1200; ++i) {
    const bool them = i % 2 == 0;
    const int voice = (i % 8) / 2 + 1;
    turns.push_back(json{{"turnId", "t-1764579600-" + std::to_string(i)}, {"speaker", them ? "them" : "you"},
                         {"text", "Line " + std::to_string(i) + " of the call, about pricing, the roadmap and who does what next."},
                         {"startMs", i * 3000}, {"endMs", i * 3000 + 2800}, {"voice", them ? json(voice) : json()},
                         {"person", them ? json(voice) : json()}});
  }
  meetings.store(json{{"id", id(9999)}, {"title", "An hour with the board"}, {"startedAt", iso(start)},
                      {"endedAt", iso(start + 3'600'000)}, {"turns", turns},
                      {"speakerSimilarity", {{"persons", {1, 2, 3, 4}},
                                             {"scores", {{1.0, 0.5, 0.1, 0.2}, {0.5, 1.0, 0.1, 0.1}, {0.1, 0.1, 1.0, 0.3}, {0.2, 0.1, 0.3, 1.0}}}}}}
                     .dump());
}

}  // namespace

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
  auto accounts = add_account_routes(server, fixture);
  add_workspace_routes(server, accounts);
  MeetingRoutes meetings(server);
  meetings.store(saved_meeting().dump());
  // The assistant answers chat questions and keeps a conversation memory.
  add_scripted_chat(server);
  if (argc > 1 && std::string(argv[1]) == "--bench-meetings") store_bench_meetings(meetings);
  // The program's background update check finds it is up to date.
  serve_update_feed(server, {}, 204);
  const nlohmann::json announced{{"origin", server.base_url()}, {"ca", server.ca_file().string()}};
  if (argc > 1 && std::string(argv[1]) == "--road") {
    const int code = run_road_stand_in(server, *accounts, meetings, announced);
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
