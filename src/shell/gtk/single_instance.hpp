// Single instance: the first copy of the program listens on a UNIX socket in the user's runtime
// folder; a later copy hands its arguments and working folder to it and exits with code 0
// before it opens any window or writes any log line.
//
// The instance is the copy that holds an exclusive `flock` on "instance.lock" beside the socket,
// for as long as its process runs; copies started together therefore never both run, and a
// socket file left by a copy that crashed is replaced by the next holder of the lock.
//
// Once the event loop has ended the instance stops listening and removes its socket: a copy started
// then waits for the lock (kept until the process ends) and becomes the next instance.
//
// The socket's folder is private to the user (0700) and the listener accepts only peers that run
// as the same user.
//
// The listener serves up to kMaxHandOverClients clients at once, each with its own buffer and a
// bound on its whole line (`client_line_limit`, at most kMaxHandOverLine bytes): a client that is
// slow, or never finishes its line, is dropped at its bound and holds no other client meanwhile.
// Further clients wait in the socket's backlog until a place is free.
//
// Threads: the listener runs on a thread of its own and hands each second launch to the main
// thread through `Shell::post`; `on_second_launch` therefore runs on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // How long a client may take, from its connection, to send its whole line.
  std::chrono::milliseconds client_line_limit{2'000};
};

// The longest hand-over line the instance reads, and how many clients it serves at once.
inline constexpr std::size_t kMaxHandOverLine = 1 << 20;
inline constexpr std::size_t kMaxHandOverClients = 8;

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

// One message of the socket as its bytes arrive, in pieces of any size: the bytes before the first
// line feed, refused once more than `max_bytes` of them came. Bytes after the line feed are not
// kept. Plain value; one per connection.
class HandOverLine {
 public:
  enum class Status : std::uint8_t { Partial, Complete, TooLong };
  explicit HandOverLine(std::size_t max_bytes = kMaxHandOverLine) : max_bytes_(max_bytes) {}
  // Takes the next bytes and returns the status after them; once the line is complete or too
  // long, further bytes change nothing.
  Status add(std::string_view bytes);
  [[nodiscard]] Status status() const { return status_; }
  // The bytes so far (at most `max_bytes`); the whole line, without its line feed, once complete;
  // empty once too long.
  [[nodiscard]] const std::string& line() const { return line_; }

 private:
  std::size_t max_bytes_;
  std::string line_;
  Status status_ = Status::Partial;
};

}  // namespace olvarn::shell::gtk
