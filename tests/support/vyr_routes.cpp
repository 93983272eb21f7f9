/*
 * Plays a scripted reply onto one HTTP exchange and builds the event-stream text and error replies
 * that such scripts hold. The serving functions move a script into shared ownership and register a
 * POST handler, which passes it to write_reply on each request. There the head, pieces, hold and
 * end go out in that order, and the first step that fails ends the reply.
 */
#include "support/vyr_routes.hpp"

#include <atomic>
#include <memory>

namespace olvarn::test_support {

namespace {

void write_reply(const VyrReply& reply, Exchange& out) {
  if (reply.never_reply) {
    out.wait_for_peer_close(std::chrono::seconds(90));
    return;
  }
  if (reply.head_delay.count() > 0 && !out.pause(reply.head_delay)) return;
  bool open = false;
  if (reply.chunked) {
    open = out.begin_chunked(reply.status, reply.headers);
  } else {
    // Content-Length goes out before the body, so the pieces are summed first: "ab" and "cde"
    // announce 5.
    std::size_t length = 0;
    for (const auto& piece : reply.pieces) length += piece.size();
    open = out.begin_raw(reply.status, reply.headers, length);
  }
  if (!open) return;
  if (reply.first_piece_delay.count() > 0 && !out.pause(reply.first_piece_delay)) return;
  for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
    if (i > 0 && reply.pause_between.count() > 0 && !out.pause(reply.pause_between)) return;
    if (!(reply.chunked ? out.send_chunk(reply.pieces[i]) : out.write_raw(reply.pieces[i]))) return;
  }
  if (reply.hold_until_hang_up) {
    // A client that hangs up during the hold gets no closing chunk.
    if (out.wait_for_peer_close(reply.hold_open)) return;
  } else if (reply.hold_open.count() > 0 && !out.pause(reply.hold_open)) {
    return;
  }
  if (reply.chunked) out.end_chunked();
}

}  // namespace

void write_scripted_reply(const VyrReply& reply, Exchange& out) { write_reply(reply, out); }

// Data "a\nb" becomes two "data:" lines, and empty data still yields one.
std::string sse_event(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out += name;
  out += '\n';
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = data.find('\n', begin);
    out += "data: ";
    out += data.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    out += '\n';
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  out += '\n';
  return out;
}

// Cuts that are zero, repeated, descending or past the end are skipped: "abcdef" with {2, 2, 9, 4}
// gives "ab", "cd", "ef".
std::vector<std::string> split_at(std::string_view text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t cut : cuts) {
    if (cut <= begin || cut >= text.size()) continue;
    out.emplace_back(text.substr(begin, cut - begin));
    begin = cut;
  }
  out.emplace_back(text.substr(begin));
  return out;
}

VyrReply vyr_error(int status, std::string body, std::optional<std::string> retry_after) {
  VyrReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  if (retry_after) reply.headers.push_back({"Retry-After", *retry_after});
  reply.pieces = {std::move(body)};
  reply.chunked = false;
  return reply;
}

void serve_vyrs(StandInServer& server, VyrReply reply) {
  server.on("POST", std::string(kVyrsRoute),
            [reply = std::make_shared<const VyrReply>(std::move(reply))](const RecordedRequest&, Exchange& out) {
              write_reply(*reply, out);
            });
}

void serve_vyrs_in_turn(StandInServer& server, std::vector<VyrReply> replies) {
  auto shared = std::make_shared<const std::vector<VyrReply>>(std::move(replies));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  server.on("POST", std::string(kVyrsRoute), [shared, next](const RecordedRequest&, Exchange& out) {
    // With no replies, size() - 1 below would wrap around.
    if (shared->empty()) return;
    // The atomic counter gives concurrent requests different turns; two replies serve indexes 0,
    // 1, 1 and so on.
    const std::size_t n = std::min(next->fetch_add(1), shared->size() - 1);
    write_reply((*shared)[n], out);
  });
}

}  // namespace olvarn::test_support
