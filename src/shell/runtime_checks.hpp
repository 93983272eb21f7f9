// The rule that window work runs on the main thread, checked at run time where checks are on:
// in debug builds, and wherever OLVARN_RUNTIME_CHECKS=1 is in the environment (the test command
// sets it, so every suite and the real program under the window tests run with them). A call from
// another thread then logs what was called and where, and aborts, instead of racing the toolkit.
//
//   mark_main_thread();                          // once, by the shell, on the event loop's thread
//   check_main_thread("window_ops::show");       // first thing in a main-thread-only call
//
// Thread safety: `mark_main_thread` before any other thread calls the checks; the rest any thread.
#pragma once

#include <source_location>
#include <string_view>

namespace olvarn::shell {

// Makes the calling thread the main thread.
void mark_main_thread();
// Whether the caller is the main thread (also true before any thread was marked: nothing to check
// against yet, as in the tests of window rules without a shell).
[[nodiscard]] bool on_main_thread();
// Whether the checks are on.
[[nodiscard]] bool runtime_checks_on();
// With the checks on, a call from another thread than the main one is logged and aborts.
void check_main_thread(std::string_view what, std::source_location where = std::source_location::current());

}  // namespace olvarn::shell
