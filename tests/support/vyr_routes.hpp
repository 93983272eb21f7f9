// The card endpoint of the stand-in server, POST "/api/agents/vyrs": scripted event-stream replies
// cut at any byte boundaries with pauses between the pieces, error replies with a status, a
// Retry-After header and a JSON body, and replies that never come.
//
//   VyrReply reply;                                        // 200, text/event-stream, chunked
//   reply.pieces = split_at(sse_event("detected", R"({...})") + sse_event("done", done), {7, 30});
//   reply.pause_between = std::chrono::milliseconds(5);
//   serve_vyrs(server, reply);                             // every later request gets this reply
//   serve_vyrs(server, vyr_error(429, R"({"reason":"slow-down"})", "30"));
//
// Thread safety: as StandInServer::on; the script is copied into the route.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in_server.hpp"

namespace olvarn::test_support {

inline constexpr std::string_view kVyrsRoute = "/api/agents/vyrs";

struct VyrReply {
  int status = 200;
  StandInHeaders headers{{"Content-Type", "text/event-stream"}};
  std::chrono::milliseconds head_delay{0};      // before the head is written
  std::vector<std::string> pieces;              // body pieces, each sent as it stands
  std::chrono::milliseconds pause_between{0};   // between two pieces
  std::chrono::milliseconds first_piece_delay{0};  // between the head and the first piece
  bool chunked = true;                           // false: Content-Length of the whole body
  // After the last piece: keep the body open this long (the client's deadlines run), then end it.
  std::chrono::milliseconds hold_open{0};
  bool hold_until_hang_up = false;  // end the hold early when the client hangs up (abort tests)
  bool never_reply = false;                      // read the request, then wait for the client to hang up
};

// One event-stream block: "event: <name>\n", the data as "data:" lines, then a blank line.
[[nodiscard]] std::string sse_event(std::string_view name, std::string_view data);
// The text cut at these byte offsets (ascending, inside the text), in order.
[[nodiscard]] std::vector<std::string> split_at(std::string_view text, const std::vector<std::size_t>& cuts);
// An error reply with a JSON (or any) body and, when given, a Retry-After header.
[[nodiscard]] VyrReply vyr_error(int status, std::string body, std::optional<std::string> retry_after = std::nullopt);

// Writes the reply to one exchange (for routes of other endpoints that script their replies alike).
void write_scripted_reply(const VyrReply& reply, Exchange& out);

// Answers every later POST "/api/agents/vyrs" with the reply.
void serve_vyrs(StandInServer& server, VyrReply reply);
// Answers the n-th later request (0 first) with replies[n], the last one again after that.
void serve_vyrs_in_turn(StandInServer& server, std::vector<VyrReply> replies);

}  // namespace olvarn::test_support
