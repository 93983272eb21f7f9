// The reading of a reply's head, one line at a time as libcurl hands the lines over (each with
// its line end): the status line starts a head afresh (an interim 1xx head is dropped that way),
// "Name: value" lines become headers in order, an obsolete folded line (one that starts with a
// space or tab) continues the header before it, and the blank line ends the head.
//
//   ReplyHeadReader head;
//   switch (head.feed(line)) {
//     case HeadLine::TooLarge: return refuse();            // the head is over 256 KiB
//     case HeadLine::End: deliver(std::move(head.headers)); break;
//     default: break;
//   }
//
// A header's name is an HTTP token (no white space before its colon); a line with no colon, an
// empty name or a name that is no token is skipped, and so is a folded line with no header before
// it. Names and values lose the spaces and tabs at their ends (values their line end too); the
// bytes in between are kept as they came, so readers of a value still check it themselves.
//
// Thread safety: one reader per reply, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http.hpp"

namespace olvarn::http {

// A head beyond this many bytes is refused (libcurl itself only limits single lines).
inline constexpr std::size_t kMaxHeadBytes = 262'144;

enum class HeadLine : std::uint8_t {
  Status,    // a status line: the headers so far are dropped
  Field,     // a header was added
  Folded,    // the last header's value was continued
  Skipped,   // a line that carries no header
  End,       // the blank line that ends a head
  TooLarge,  // the head went over its limit (kMaxHeadBytes); nothing more is taken
};

struct ReplyHeadReader {
  Headers headers;
  std::size_t bytes = 0;  // of every line fed since the reader was made
  bool too_large = false;
  std::size_t limit = kMaxHeadBytes;  // the most bytes a head may have

  HeadLine feed(std::string_view line);
  // Drops the headers (as a status line does), keeping the byte count.
  void clear_headers() { headers.clear(); }
};

// Whether `text` is an HTTP token (the characters of a method or a header name), not empty.
[[nodiscard]] bool is_http_token(std::string_view text);

}  // namespace olvarn::http
