// The event-stream reader: any bytes, cut into chunks anywhere, give the same events as when they
// come whole; nothing more than the limit is ever left pending; every event's name and data are
// clean UTF-8 without carriage returns, and a name is one line.
#include "server_stream/event_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using olvarn::server_stream::EventStreamParser;
using olvarn::server_stream::ServerEvent;

struct Read {
  std::vector<ServerEvent> events;
  bool too_large = false;
};

Read read_all(std::span<const std::uint8_t> body, std::size_t limit, std::size_t chunk) {
  EventStreamParser parser(limit);
  Read read;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const bool kept = parser.feed(body.subspan(at, std::min(chunk, body.size() - at)));
    // The events the chunk completed come first, even when it ends the stream.
    while (auto event = parser.take()) read.events.push_back(std::move(*event));
    if (!kept) {
      FUZZ_CHECK(parser.pending_bytes() > limit);
      read.too_large = true;
      return read;
    }
    FUZZ_CHECK(parser.pending_bytes() <= limit);
  }
  FUZZ_CHECK(parser.queued() == 0);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: a small pending limit (reaching the too-large end) or the reader's own; second:
  // the chunk size.
  const std::size_t limit = data[0] < 0x80 ? olvarn::server_stream::kEventStreamPendingLimit : 8U + (data[0] & 0x7FU);
  const std::size_t chunk = 1U + data[1];
  const std::span<const std::uint8_t> body(data + 2, size - 2);

  const Read whole = read_all(body, limit, std::max<std::size_t>(body.size(), 1));
  const Read chunked = read_all(body, limit, chunk);
  for (const Read* read : {&whole, &chunked}) {
    for (const ServerEvent& event : read->events) {
      FUZZ_CHECK(event.event.find('\r') == std::string::npos && event.event.find('\n') == std::string::npos);
      FUZZ_CHECK(event.data.find('\r') == std::string::npos);
      FUZZ_CHECK(olvarn::fuzz::is_utf8_text(event.event) && olvarn::fuzz::is_utf8_text(event.data));
    }
  }
  if (!whole.too_large && !chunked.too_large) {
    FUZZ_CHECK(whole.events == chunked.events);
  } else {
    // Cut short: what came before the end is the same as the whole read's start.
    const std::size_t n = std::min(whole.events.size(), chunked.events.size());
    FUZZ_CHECK(std::equal(chunked.events.begin(), chunked.events.begin() + static_cast<std::ptrdiff_t>(n),
                          whole.events.begin()));
  }
  return 0;
}
