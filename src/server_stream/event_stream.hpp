// The event-stream reader: turns a streamed server reply (server-sent-events text) into events.
//
//   auto reply = co_await build_server_request(client, *auth, "POST", path)
//                    .header("Accept", "text/event-stream").set_json_body(body).send();
//   if (!reply) ...;
//   ServerEventStream stream(std::move(*reply));
//   for (;;) {
//     auto event = co_await next_server_event(stream);   // ServerEvent, or why the stream ended
//     if (!event) { handle_end(event.error()); break; }  // ended / readFailed / tooLarge
//     if (event->event == "delta") append(event->data);
//   }
//
// The rules, which callers rely on: carriage returns are dropped wherever they occur (so CRLF and
// LF line ends are the same and a lone CR inside a line disappears); a block ends at two line feeds
// in a row; "event:" sets the name (leading whitespace dropped, "message" when absent, a later one
// wins); "data:" adds a data line (one leading space dropped); every other line is ignored; a block
// without data lines gives no event; data lines are joined with "\n". Invalid UTF-8 becomes U+FFFD.
// More than 262,144 bytes pending without a complete block ends the stream with tooLarge, after the
// events that chunk completed. A last block with no blank line after it is discarded at the end.
//
// Thread safety: a ServerEventStream (and an EventStreamParser) belongs to one task at a time.
// next_server_event may be cancelled between chunks without losing bytes.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "http/http.hpp"

namespace olvarn::server_stream {

namespace asio = boost::asio;

struct ServerEvent {
  std::string event;  // the name; "message" when the block has none
  std::string data;   // the data lines joined with "\n"
  friend bool operator==(const ServerEvent&, const ServerEvent&) = default;
};

// Why no further event comes.
enum class EventStreamEnd : std::uint8_t {
  ended,       // the body finished normally
  readFailed,  // a body read failed (connection dropped, client time limit, protocol error)
  tooLarge,    // more than the pending limit arrived without a complete event
};

inline constexpr std::size_t kEventStreamPendingLimit = 262'144;

// The line parser on its own, without any I/O.
class EventStreamParser {
 public:
  explicit EventStreamParser(std::size_t pending_limit = kEventStreamPendingLimit) : limit_(pending_limit) {}

  // Appends a chunk (carriage returns dropped), queues the events of every block it completes and
  // returns false when more than the limit is left pending afterwards. Never blocks.
  bool feed(std::span<const std::uint8_t> chunk);
  // The oldest queued event, or none.
  std::optional<ServerEvent> take();

  [[nodiscard]] std::size_t pending_bytes() const { return pending_.size(); }
  [[nodiscard]] std::size_t queued() const { return queue_.size(); }

 private:
  void parse_block(std::string_view block);

  std::size_t limit_;
  std::string pending_;
  std::size_t scanned_ = 0;  // no "\n\n" starts before this offset of pending_
  std::deque<ServerEvent> queue_;
};

// The reader state of one streamed reply; owns the reply (dropping it closes the stream).
class ServerEventStream {
 public:
  explicit ServerEventStream(http::ReplyStream reply) : reply_(std::move(reply)) {}

  [[nodiscard]] std::uint16_t status() const { return reply_.status(); }
  [[nodiscard]] const http::Headers& headers() const { return reply_.headers(); }
  // Once the stream ended with readFailed: what failed, for logs.
  [[nodiscard]] const std::optional<http::Error>& failure() const { return failure_; }

 private:
  friend asio::awaitable<tl::expected<ServerEvent, EventStreamEnd>> next_server_event(ServerEventStream& stream);

  http::ReplyStream reply_;
  EventStreamParser parser_;
  std::optional<EventStreamEnd> end_;
  std::optional<http::Error> failure_;
};

// The next event, or the end kind (the same one again on every later call). Queued events always
// come first; otherwise it waits for body chunks until an event is complete or the stream ends.
asio::awaitable<tl::expected<ServerEvent, EventStreamEnd>> next_server_event(ServerEventStream& stream);

}  // namespace olvarn::server_stream
