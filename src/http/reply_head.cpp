/*
 * Sorts each line of a reply's head into a HeadLine and gathers headers as it goes. The byte limit
 * comes first and stays in force once passed; then the status line, the blank line, folding and
 * fields are tried in that order. A status line clears the headers but not the byte count, so
 * interim heads use up the same limit.
 */
#include "http/reply_head.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace olvarn::http {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // `strchr` also finds the string's closing zero, so a zero byte has to be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_http_token(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

HeadLine ReplyHeadReader::feed(std::string_view raw) {
  if (too_large) return HeadLine::TooLarge;
  bytes += raw.size();
  if (bytes > limit) {
    too_large = true;
    headers.clear();
    return HeadLine::TooLarge;
  }
  if (raw.starts_with("HTTP/")) {
    headers.clear();
    return HeadLine::Status;
  }
  const std::string_view line = trim(raw);
  if (line.empty()) return HeadLine::End;
  // Looks at `raw` because `trim` has already taken the leading blank from `line`; a non-empty
  // `line` means `raw` has a front.
  if (is_blank(raw.front())) {
    if (headers.empty()) return HeadLine::Skipped;
    std::string& value = headers.back().value;
    if (!value.empty()) value.push_back(' ');
    value.append(line);
    return HeadLine::Folded;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return HeadLine::Skipped;
  const std::string_view name = line.substr(0, colon);
  if (!is_http_token(name)) return HeadLine::Skipped;
  headers.push_back(Header{std::string(name), std::string(trim(line.substr(colon + 1)))});
  return HeadLine::Field;
}

}  // namespace olvarn::http
