/*
 * Turns the raw bytes of an event-stream reply into named events. next_server_event loops over
 * three steps: hand out a queued event, report a recorded end, or read another chunk and feed it
 * to the parser. feed collects bytes in pending_, cuts off each block closed by a blank line and
 * passes it to parse_block, which queues at most one event for take. Text is decoded per whole
 * block, so a character split across two chunks is joined before decoding.
 */
#include "server_stream/event_stream.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace olvarn::server_stream {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool in_range(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// UTF-8 with every invalid sequence replaced by U+FFFD, one per maximal invalid subpart (the usual
// "lossy" decoding: a truncated sequence counts once, a stray continuation byte once each).
std::string decode_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Special bounds apply to the second byte alone: the raised lower ones after E0 and F0 exclude
    // overlong forms, 9F after ED excludes surrogates, and 8F after F4 stops at U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
      width = 2;
    } else if (lead == 0xE0) {
      width = 3;
      low = 0xA0;
    } else if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) {
      width = 3;
    } else if (lead == 0xED) {
      width = 3;
      high = 0x9F;
    } else if (lead == 0xF0) {
      width = 4;
      low = 0x90;
    } else if (in_range(lead, 0xF1, 0xF3)) {
      width = 4;
    } else if (lead == 0xF4) {
      width = 4;
      high = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = j < in.size() && in_range(static_cast<unsigned char>(in[j]), low, high);
    if (valid) {
      ++j;
      while (j < i + width) {
        if (j >= in.size() || !in_range(static_cast<unsigned char>(in[j]), 0x80, 0xBF)) {
          valid = false;
          break;
        }
        ++j;
      }
    }
    if (valid) {
      out.append(in.substr(i, width));
    } else {
      out.append(kReplacement);
    }
    // j stands at the first byte not consumed. For E2 82 41 the second byte fits and the third
    // does not, so one U+FFFD replaces the first two and decoding resumes at 41, "A".
    i = j;
  }
  return out;
}

// The code point at the start of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits. For E2 82 AC the width is 3, the mask 0x0F and
  // the start value 2; the next bytes give 0x82 and then 0x20AC.
  char32_t value = lead & (0xFFu >> (width + 1));
  for (std::size_t k = 1; k < width && k < text.size(); ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[k]) & 0x3Fu);
  }
  return {value, width};
}

// Unicode White_Space.
bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_leading_whitespace(std::string_view text) {
  while (!text.empty()) {
    const auto [code_point, width] = first_code_point(text);
    if (!is_whitespace(code_point)) break;
    text.remove_prefix(std::min(width, text.size()));
  }
  return text;
}

}  // namespace

bool EventStreamParser::feed(std::span<const std::uint8_t> chunk) {
  pending_.reserve(pending_.size() + chunk.size());
  for (const std::uint8_t byte : chunk) {
    // Dropping carriage returns byte by byte lets "\r\n\r\n" match the "\n\n" search even when a
    // chunk ends inside it.
    if (byte != '\r') pending_.push_back(static_cast<char>(byte));
  }
  std::size_t start = 0;
  for (;;) {
    const auto at = pending_.find("\n\n", std::max(scanned_, start));
    if (at == std::string::npos) break;
    parse_block(std::string_view(pending_).substr(start, at + 2 - start));
    start = at + 2;
  }
  pending_.erase(0, start);
  // Only the last byte may still begin a pair of line feeds.
  scanned_ = pending_.empty() ? 0 : pending_.size() - 1;
  // The limit applies to the unfinished rest, after complete blocks were cut off; events queued by
  // this call stay available when it returns false.
  return pending_.size() <= limit_;
}

std::optional<ServerEvent> EventStreamParser::take() {
  if (queue_.empty()) return std::nullopt;
  ServerEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void EventStreamParser::parse_block(std::string_view raw) {
  const std::string block = decode_lossy(raw);
  std::string name = "message";
  std::vector<std::string_view> data;
  std::string_view rest(block);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with("event:")) {
      name = std::string(trim_leading_whitespace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      data.push_back(value);
    }
  }
  // A block without data lines, such as a lone event name, yields nothing; an empty "data:" line
  // still yields an event with empty text.
  if (data.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(data[i]);
  }
  queue_.push_back(ServerEvent{std::move(name), std::move(joined)});
}

asio::awaitable<tl::expected<ServerEvent, EventStreamEnd>> next_server_event(ServerEventStream& stream) {
  for (;;) {
    // Queued events go out before a recorded end, so those parsed from the chunk that broke the
    // limit are still delivered. Once end_ is set and the queue is empty, later calls return it
    // without another read.
    if (auto event = stream.parser_.take()) co_return std::move(*event);
    if (stream.end_) co_return tl::unexpected(*stream.end_);
    auto chunk = co_await stream.reply_.next_chunk();
    if (!chunk) {
      stream.end_ = EventStreamEnd::readFailed;
      stream.failure_ = std::move(chunk.error());
    } else if (!*chunk) {
      stream.end_ = EventStreamEnd::ended;  // a last block without its blank line is dropped
    } else if (!stream.parser_.feed(**chunk)) {
      stream.end_ = EventStreamEnd::tooLarge;
      stream.reply_.cancel();  // nothing more is read
    }
  }
}

}  // namespace olvarn::server_stream
