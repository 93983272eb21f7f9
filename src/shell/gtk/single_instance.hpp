// Single instance: the first copy of the program listens on a UNIX socket in the user's runtime
// folder; a later copy hands its arguments and working folder to it and exits with code 0
// before it opens any window or writes any log line.
//
// The instance is the copy that holds an exclusive `flock` on "instance.lock" beside the socket,
// for as long as its process runs; copies started together therefore never both run, and a
// socket file left by a copy that crashed is replaced by the next holder of the lock.
//
// The socket's folder is private to the user (0700) and the listener accepts only peers that run
// as the same user.
//
// Threads: the listener runs on a thread of its own and hands each second launch to the main
// thread through `Shell::post`; `on_second_launch` therefore runs on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/shell.hpp"

namespace olvarn::shell::gtk {

using SecondLaunchHandler =
    std::function<void(Shell& shell, const std::vector<std::string>& args, const std::string& working_folder)>;

struct SingleInstanceOptions {
  // Empty: "instance.sock" in the application's folder of the user's runtime folder.
  std::filesystem::path socket_path;
  SecondLaunchHandler on_second_launch;
};

[[nodiscard]] std::unique_ptr<Plugin> make_single_instance_plugin(SingleInstanceOptions options);

// What a later copy hands over, one line of JSON: {"args":[text, ...],"cwd":text}.
struct HandOver {
  std::vector<std::string> args;
  std::string working_folder;  // "" when the line has no "cwd" text
};
// The line a later copy sends (without its line feed); text that is not UTF-8 is replaced.
[[nodiscard]] std::string write_hand_over(const HandOver& hand_over);
// The hand-over of a line (without its line feed); none unless it is an object whose "args" is an
// array of texts.
[[nodiscard]] std::optional<HandOver> read_hand_over(std::string_view line);

}  // namespace olvarn::shell::gtk
