// The event-stream line parser on its own: line ends, field rules, splits and the pending limit.
#include "server_stream/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olvarn::server_stream {
namespace {

// Feeds text to EventStreamParser in chosen chunks and compares the events that come out, each a
// name and its data. This helper drains the queue after each chunk and leaves feed's result aside,
// while the second helper returns that result for the limit tests and leaves events queued.
// Unfinished bytes stay in the parser between calls, so every scenario builds its own.
std::vector<ServerEvent> feed_all(EventStreamParser& parser, const std::vector<std::string>& chunks) {
  std::vector<ServerEvent> out;
  for (const auto& chunk : chunks) {
    parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    while (auto event = parser.take()) out.push_back(std::move(*event));
  }
  return out;
}

// False means that the bytes left pending exceed the limit. Events finished by the same chunk can
// still be taken afterwards.
bool feed(EventStreamParser& parser, const std::string& chunk) {
  return parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
}

TEST(EventStreamParser, BlocksLinesAndFields) {
  struct Case {
    std::string what;
    std::vector<std::string> chunks;
    std::vector<ServerEvent> events;
  };
  // Data lines are joined with a line feed and get none at the end, so a and b give "a\nb". A
  // block without an event line is named "message", but an empty event line gives an empty name.
  // Carriage returns are dropped wherever they stand, which is why a CRLF split over two chunks
  // needs no special case.
  const std::vector<Case> cases = {
      {"one data line", {"data: hello\n\n"}, {{"message", "hello"}}},
      {"named event, two data lines", {"event: delta\ndata: a\ndata: b\n\n"}, {{"delta", "a\nb"}}},
      {"only one leading space is dropped", {"data:  two\n\n"}, {{"message", " two"}}},
      {"a tab after the colon stays", {"data:\tx\n\n"}, {{"message", "\tx"}}},
      {"no space after the colon", {"data:x\n\n"}, {{"message", "x"}}},
      {"CRLF line ends", {"event: x\r\ndata: y\r\n\r\n"}, {{"x", "y"}}},
      {"a lone CR inside a line is removed", {"data: a\rb\n\n"}, {{"message", "ab"}}},
      {"event without data gives nothing", {"event: x\n\n"}, {}},
      {"the name does not carry over to the next block", {"event: x\n\n", "data: z\n\n"}, {{"message", "z"}}},
      {"empty name", {"event:\ndata: d\n\n"}, {{"", "d"}}},
      {"leading whitespace of a name is dropped, trailing kept", {"event: \t delta \ndata: x\n\n"}, {{"delta ", "x"}}},
      {"Unicode whitespace before a name", {"event:\xC2\xA0\xE3\x80\x80x\ndata: y\n\n"}, {{"x", "y"}}},
      {"a later event line wins", {"event: a\nevent: b\ndata: x\n\n"}, {{"b", "x"}}},
      {"comment only", {": keep-alive\n\n"}, {}},
      {"other fields are ignored",
       {"id: 7\nretry: 100\ndata\nevent\nData: no\ndata : no\n data: no\ndata: yes\n\n"},
       {{"message", "yes"}}},
      {"bare data line", {"data:\n\n"}, {{"message", ""}}},
      {"two bare data lines", {"data:\ndata:\n\n"}, {{"message", "\n"}}},
      {"two events in one chunk", {"data: 1\n\ndata: 2\n\n"}, {{"message", "1"}, {"message", "2"}}},
      {"a third line feed begins the next block", {"data: a\n\n\ndata: b\n\n"}, {{"message", "a"}, {"message", "b"}}},
      {"split inside a field name", {"da", "ta: sp", "lit\n\n"}, {{"message", "split"}}},
      {"split between the two line feeds", {"data: a\n", "\n"}, {{"message", "a"}}},
      {"split between CR and LF", {"data: a\r", "\n\r", "\n"}, {{"message", "a"}}},
      {"one byte at a time",
       {"e", "v", "e", "n", "t", ":", "q", "\r", "\n", "d", "a", "t", "a", ":", "1", "\n", "\n"},
       {{"q", "1"}}},
      {"a block without its blank line stays pending", {"data: a\n"}, {}},
      {"invalid UTF-8 becomes U+FFFD",
       {"data: a\xFF"
        "b\n\n"},
       {{"message",
         "a\xEF\xBF\xBD"
         "b"}}},
      {"a truncated sequence counts once", {"data: \xE2\x82\n\n"}, {{"message", "\xEF\xBF\xBD"}}},
      {"a surrogate is invalid", {"data: \xED\xA0\x80\n\n"}, {{"message", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"valid multi-byte text passes",
       {"data: \xF0\x9F\x98\x80 \xC3\xA9\n\n"},
       {{"message", "\xF0\x9F\x98\x80 \xC3\xA9"}}},
      {"multi-byte text split across chunks", {"data: \xF0\x9F", "\x98\x80\n\n"}, {{"message", "\xF0\x9F\x98\x80"}}},
  };
  // The UTF-8 cases differ in how many U+FFFD they give: E2 82 is the start of a valid sequence
  // and counts once, while ED cannot be followed by A0, so the three bytes of ED A0 80 are
  // replaced one by one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventStreamParser parser;
    EXPECT_EQ(feed_all(parser, c.chunks), c.events);
  }
}

TEST(EventStreamParser, PendingBytesAndTheirLimit) {
  {
    SCOPED_TRACE("exactly the limit is allowed, one byte more is not");
    EventStreamParser parser;
    // Without a line feed nothing completes, so the whole chunk counts as pending.
    EXPECT_TRUE(feed(parser, std::string(kEventStreamPendingLimit, 'a')));
    EXPECT_EQ(parser.pending_bytes(), kEventStreamPendingLimit);
    EXPECT_FALSE(feed(parser, "a"));
  }
  {
    SCOPED_TRACE("one chunk over the limit");
    EventStreamParser parser;
    // The six bytes of "data: " take this chunk over the limit.
    EXPECT_FALSE(feed(parser, "data: " + std::string(kEventStreamPendingLimit, 'a')));
  }
  {
    SCOPED_TRACE("carriage returns do not count");
    EventStreamParser parser;
    // The chunk is 1000 bytes longer than the limit, but the count is taken after carriage returns
    // are removed.
    EXPECT_TRUE(feed(parser, std::string(kEventStreamPendingLimit, 'a') + std::string(1000, '\r')));
  }
  {
    SCOPED_TRACE("events completed by the chunk are queued even when the rest is too large");
    EventStreamParser parser;
    // The first block is complete and must not be lost when the remainder, one byte too long, is
    // refused.
    EXPECT_FALSE(feed(parser, "data: first\n\n" + std::string(kEventStreamPendingLimit + 1, 'a')));
    ASSERT_EQ(parser.queued(), 1u);
    EXPECT_EQ(parser.take(), (ServerEvent{"message", "first"}));
  }
  {
    SCOPED_TRACE("a large event that completes leaves nothing pending");
    EventStreamParser parser;
    // Six bytes less leaves room for "data: ", so the pending text is exactly at the limit. The
    // two line feeds are still accepted, because they finish the block and the limit applies to
    // what remains.
    const std::string data(kEventStreamPendingLimit - 6, 'x');
    EXPECT_TRUE(feed(parser, "data: " + data));
    EXPECT_TRUE(feed(parser, "\n\n"));
    EXPECT_EQ(parser.pending_bytes(), 0u);
    EXPECT_EQ(parser.take(), (ServerEvent{"message", data}));
  }
  {
    SCOPED_TRACE("a smaller limit");
    EventStreamParser parser(8);
    // "data: ab" is exactly eight bytes, so the next one is refused.
    EXPECT_TRUE(feed(parser, "data: ab"));
    EXPECT_FALSE(feed(parser, "c"));
  }
}

TEST(EventStreamParser, ManySmallChunksOfOneLongBlock) {
  // Scanning resumes where it stopped, so a long block fed byte by byte still parses once.
  EventStreamParser parser;
  // That is 100,008 bytes in as many calls. Searching from the start of the block on each call
  // would make the work grow with the square of its length.
  const std::string block = "data: " + std::string(100'000, 'z') + "\n\n";
  for (char c : block) ASSERT_TRUE(feed(parser, std::string(1, c)));
  auto event = parser.take();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data.size(), 100'000u);
  // One block gives one event, however many chunks it came in.
  EXPECT_FALSE(parser.take());
}

}  // namespace
}  // namespace olvarn::server_stream
