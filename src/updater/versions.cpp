// Semantic versions and RFC 3339 dates, as the update feed writes them.
#include "updater/versions.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <vector>

#include "updater/updater.hpp"

namespace olvarn::updater {
namespace {

// The identifiers in `pre` are views into the parsed text, so a SemVer must not outlive it. An
// empty `pre` means a release; build metadata is checked during parsing but not kept.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

// Takes the whole text or nothing. "0" passes; empty text, "01", "1a" and a value over 64 bits do
// not. `from_chars` succeeds on a numeric prefix alone, hence the comparison of the end pointer.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_identifier(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty parts are kept, so "1..2" gives three parts and the callers can refuse the empty one.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  // The build part is cut off first because it may hold hyphens: in "1.0.0+a-b" the hyphen would
  // otherwise be taken for the start of a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return std::nullopt;
  }
  return v;
}

int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // A release ranks above its pre-releases: for 1.0.0 against 1.0.0-rc.1, `a` is empty and the
  // result is 1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    std::uint64_t na = 0, nb = 0;
    const bool da = parse_number(a[i], na), db = parse_number(b[i], nb);
    // Numbers compare by value, so rc.9 is below rc.10 although "9" sorts after "10" as text. A
    // number ranks below a word.
    if (da && db && na != nb) return na < nb ? -1 : 1;
    if (da != db) return da ? -1 : 1;
    if (!da && a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // With all shared identifiers equal, the longer list is newer: rc is below rc.1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Days since 1970-01-01. Years run from March, which puts the leap day last. 1970-01-01 becomes
// year 1969: era 4, year 369 of the era, day 306, so 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  const auto digits = [&t](std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test comes first: it makes every fixed index up to 19 valid, and 20 characters is
  // the shortest form, ending in "Z".
  if (t.size() < 20 || !digits(0, 4, y) || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) ||
      t[16] != ':' || !digits(17, 2, s)) {
    return std::nullopt;
  }
  // The month is checked before `days_in_month` uses it as an index. Second 60 is accepted for
  // leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (t[at] == '.') {
    ++at;
    int scale = 100, count = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      // `scale` goes 100, 10, 1, 0, so digits after the third are read but add nothing: ".1239"
      // gives 123.
      millis += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
      ++count;
    }
    if (count == 0) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh = 0, om = 0;
    if (!digits(at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below to reach UTC: 12:00+02:00 has 120 minutes and becomes 10:00.
    offset_min = (t[at] == '+' ? 1 : -1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  const auto days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset_min * 60;
  return secs * 1000 + millis;
}

std::optional<bool> is_newer_version(std::string_view a, std::string_view b) {
  const auto va = parse_semver(a), vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  if (va->patch != vb->patch) return va->patch > vb->patch;
  return compare_pre(va->pre, vb->pre) > 0;
}

}  // namespace olvarn::updater
