/*
 * Keeps the links that reach the program through its arguments. `initialize` must run first: it
 * fills the scheme list from the settings, and `claims` tests each later argument against that
 * list. A second launch passes through `launch_link`, becomes the current link and is announced to
 * the listeners, while `restart_args` uses the same test to swap old links for the new one.
 */
#include "shell/gtk/deep_link.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace olvarn::shell::gtk {

tl::expected<void, std::string> DeepLinkPlugin::initialize(Shell& shell) {
  identifier_ = shell.context().identifier;
  const auto& settings = shell.context().plugin_settings;
  const auto it = settings.find("deep-link");
  if (it != settings.end() && it->is_object() && it->contains("desktop") && (*it)["desktop"].contains("schemes") &&
      (*it)["desktop"]["schemes"].is_array()) {
    for (const auto& scheme : (*it)["desktop"]["schemes"]) {
      if (!scheme.is_string()) continue;
      std::string s = scheme.get<std::string>();
      // `claims` lowers its side too, so the comparison ignores case. The cast to unsigned char
      // matters because `tolower` is undefined for negative values.
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      schemes_.push_back(std::move(s));
    }
  }
  const auto& args = shell.args();
  args_ = args;
  // Index 0 is the program itself. With several links all are kept, and the last becomes the
  // current one.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (claims(args[i])) start_links_.push_back(args[i]);
  }
  if (!start_links_.empty()) current_ = start_links_.back();
  return {};
}

bool DeepLinkPlugin::claims(std::string_view url) const {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end();
}

platform::SchemeHandler DeepLinkPlugin::desktop_handler() const {
  std::error_code ec;
  // If the link cannot be read, the handler carries an empty executable path.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return {.desktop_id = identifier_ + ".desktop",
          .entry_template = std::string(entry_template()),
          .executable = ec ? std::filesystem::path() : std::move(executable),
          .schemes = schemes_};
}

std::optional<std::string> DeepLinkPlugin::launch_link(const std::vector<std::string>& args) const {
  if (args.size() != 2 || !claims(args[1])) return std::nullopt;
  return args[1];
}

std::vector<std::string> DeepLinkPlugin::restart_args(const std::vector<std::string>& launch) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (i == 0 || !claims(args_[i])) out.push_back(args_[i]);
  }
  if (out.empty()) out.emplace_back("/proc/self/exe");
  if (auto link = launch_link(launch)) out.push_back(std::move(*link));
  return out;
}

bool DeepLinkPlugin::offer_second_launch(const std::vector<std::string>& args) {
  auto link = launch_link(args);
  if (!link) return false;
  // Set before the listeners run, so one that asks for `current()` gets the new link.
  current_ = std::move(*link);
  const nlohmann::json urls = nlohmann::json::array({current_});
  for (const auto& listener : listeners_) listener(urls);
  return true;
}

}  // namespace olvarn::shell::gtk
