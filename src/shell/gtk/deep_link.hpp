// Deep links: addresses of the application's own scheme ("com.vyr.app://...") handed to the
// program on its command line, at start-up or through a second launch.
//
// The plugin takes its schemes from the "deep-link" section of the plugin settings
// ({"desktop": {"schemes": [...]}}). It keeps the links the process was started with and the
// current link, and announces each new link to its listeners as the event "deep-link://new-url"
// with a JSON array of URL texts.
//
// It also names what makes the running program the desktop's handler of those schemes
// (`desktop_handler`): the desktop entry installed with the program, with its Exec naming this
// executable; setup has it written into the user's folder of programs at start-up.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/scheme_handler.hpp"
#include "shell/gtk/shell.hpp"

namespace olvarn::shell::gtk {

class DeepLinkPlugin final : public Plugin {
 public:
  static constexpr std::string_view kName = "deep-link";
  static constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
  using Listener = std::function<void(const nlohmann::json& urls)>;

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] tl::expected<void, std::string> initialize(Shell& shell) override;

  // The schemes this plugin claims, lower-case.
  [[nodiscard]] const std::vector<std::string>& schemes() const { return schemes_; }
  // The links among the start-up arguments.
  [[nodiscard]] const std::vector<std::string>& start_links() const { return start_links_; }
  [[nodiscard]] const std::string& current() const { return current_; }
  // Adds a listener of "deep-link://new-url".
  void listen(Listener listener) { listeners_.push_back(std::move(listener)); }
  // A second launch's arguments: exactly the program and one link of a known scheme become the
  // current link and are announced. Returns whether they were.
  bool offer_second_launch(const std::vector<std::string>& args);
  // The link a second launch carries: exactly the program and one link of a known scheme.
  [[nodiscard]] std::optional<std::string> launch_link(const std::vector<std::string>& args) const;
  // What the program restarts with for a launch that came while it was ending: its own start-up
  // arguments without their links, then the launch's link when it carries one.
  [[nodiscard]] std::vector<std::string> restart_args(const std::vector<std::string>& launch) const;
  // Whether the text is an address of one of the plugin's schemes.
  [[nodiscard]] bool claims(std::string_view url) const;
  // The desktop entry installed with the program.
  [[nodiscard]] static std::string_view entry_template();
  // The entry, executable and schemes that make this running program the schemes' handler.
  [[nodiscard]] platform::SchemeHandler desktop_handler() const;

 private:
  std::string identifier_;
  std::vector<std::string> args_;
  std::vector<std::string> schemes_;
  std::vector<std::string> start_links_;
  std::string current_;
  std::vector<Listener> listeners_;
};

}  // namespace olvarn::shell::gtk
