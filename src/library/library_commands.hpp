// The library commands' bodies as the command table runs them: each one takes its kind's folder,
// runs its work on the blocking pool and ends with `finish_library_command`, which writes the
// command's log line and turns a failure into the user's sentence.
//
//   co_return co_await run_library_command(app.runtime(), LibraryOperation::Read, kind,
//                                          [folder, custom, path] { return read_library_file(...); });
//
// Thread safety: the folder commands (`library_reset_folder`, `library_open_folder`) run on the
// caller's thread; the others are coroutines whose file work runs on the blocking pool.
#pragma once

#include "runtime/runtime.hpp"  // before any other Asio header

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "library/library.hpp"
#include "shell/ipc.hpp"

namespace olvarn::library {

inline constexpr std::string_view kLogTarget = "vyr_lib::library";

// The common ending: logs "library.{op} kind={kind} ms={ms}{suffix}" (success, at the
// operation's level) or "library.{op} kind={kind} status={error} ms={ms}" (Warn), and gives the
// result's JSON text or the sentence.
[[nodiscard]] tl::expected<std::string, std::string> finish_library_command(LibraryOperation operation,
                                                                            LibraryKind kind,
                                                                            std::chrono::steady_clock::time_point start,
                                                                            Work outcome);

// Runs `work` on the blocking pool; a failure that escapes it counts as Io.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::string, std::string>> run_library_command(
    runtime::Runtime& runtime, LibraryOperation operation, LibraryKind kind, std::function<Work()> work);

// The bodies of the folder commands.
[[nodiscard]] tl::expected<std::string, std::string> reset_library_folder(LibraryState& state, LibraryKind kind);
[[nodiscard]] tl::expected<void, std::string> open_library_folder(LibraryState& state, LibraryKind kind,
                                                                  shell::AppHandle& app);
// The folders after the user's choice, or none when the picker was cancelled.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::optional<std::string>, std::string>> choose_library_folder(
    std::shared_ptr<LibraryState> state, LibraryKind kind, std::string owner_window);

}  // namespace olvarn::library
