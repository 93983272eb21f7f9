/*
 * Parses semantic version texts and assembles the application context from which the shell starts.
 * Parsing has two stages: split_version cuts the text into views and applies the syntax rules,
 * then parse_version converts the three core parts to integers and copies the optional texts into
 * strings. build_app_context runs the program's own version text through the same parser and fills
 * the other fields from constants, the plugin settings and the asset set it takes over. No state
 * is kept between calls.
 */
#include "app_config/app_context.hpp"

#include <cassert>
#include <charconv>

#include "app_config/plugin_config.hpp"

namespace olvarn::app_config {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero unless it is "0".
constexpr bool is_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros (pre-release).
constexpr bool is_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.size() - start : dot - start);
    // Rejects the empty part in "a..b", ".a" and "a."; after a trailing dot `start` equals
    // s.size(), for which substr gives an empty view instead of throwing.
    if (part.empty()) return false;
    bool all_digits = true;
    for (const char c : part) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    // Under the numeric rule "beta.01" fails but "beta.01a" passes, because only all-digit parts
    // count as numbers. Build texts are checked without the rule, so "+001" is accepted.
    if (numeric_rule && all_digits && !is_number(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The pieces are views into the parsed text and must not outlive it. Some may already be filled
// when `ok` is false, so `ok` has to be tested before they are used.
struct VersionParts {
  std::string_view major, minor, patch, pre, build;
  bool ok = false;
};

constexpr VersionParts split_version(std::string_view text) {
  VersionParts p;
  std::string_view rest = text;
  // The build text comes off first because it may contain hyphens: in "1.0.0+a-b" the hyphen
  // belongs to the build text and must not start a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    p.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!is_identifiers(p.build, false)) return p;
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    p.pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!is_identifiers(p.pre, true)) return p;
  }
  const auto d1 = rest.find('.');
  if (d1 == std::string_view::npos) return p;
  const auto d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return p;
  p.major = rest.substr(0, d1);
  p.minor = rest.substr(d1 + 1, d2 - d1 - 1);
  p.patch = rest.substr(d2 + 1);
  p.ok = is_number(p.major) && is_number(p.minor) && is_number(p.patch);
  return p;
}

constexpr std::string_view kDevServerPath = "/";

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

tl::expected<Version, std::string> parse_version(std::string_view text) {
  const VersionParts p = split_version(text);
  const auto number = [](std::string_view s, std::uint64_t& out) {
    const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
  };
  Version v;
  // is_number sets no upper limit, so it is from_chars that rejects a part too large for 64 bits.
  if (!p.ok || !number(p.major, v.major) || !number(p.minor, v.minor) || !number(p.patch, v.patch)) {
    return tl::unexpected("The version \"" + std::string(text) + "\" is not a semantic version.");
  }
  v.pre_release = std::string(p.pre);
  v.build = std::string(p.build);
  return v;
}


AppContext build_app_context(EmbeddedAssetSet assets) {
  AppContext context;
  context.config.identity.version = std::string(app_version());
  context.config.build.dev_url =
      "http://" + std::string(kDevServerHost) + ":" + std::to_string(kDevServerPort) + std::string(kDevServerPath);
  context.config.windows.emplace_back();
  context.config.plugins = plugin_settings();
  context.assets = std::move(assets);
  context.default_window_icon = default_window_icon();
  // The version text is checked when the program is configured, so it always parses.
  auto version = parse_version(app_version());
  assert(version.has_value());
  // Where asserts are compiled out, a failed parse would leave the default version 0.0.0 here.
  if (version) context.package_info.version = std::move(*version);
  return context;
}

}  // namespace olvarn::app_config
