/*
 * Wraps the library's blocking work and its folder choice for callers that need a JSON text or a
 * sentence to show. A command runs on the blocking pool through `run_library_command`, which hands
 * the outcome to `finish_library_command` for its log line and reply. The folder functions skip
 * that path: they work on the shared `LibraryState`, and a changed choice is saved before it is
 * logged and the folders are reported back.
 */
#include "library/library_commands.hpp"

#include <sys/stat.h>

#include "logging/log.hpp"
#include "runtime/oneshot.hpp"

namespace olvarn::library {

namespace fs = std::filesystem;

// Logs the kind, duration and error word, but not the error sentence, which goes to the caller
// alone. The outcome is consumed: its JSON is moved out.
tl::expected<std::string, std::string> finish_library_command(LibraryOperation operation, LibraryKind kind,
                                                              std::chrono::steady_clock::time_point start, Work outcome) {
  const auto now = std::chrono::steady_clock::now();
  // A start later than now counts as 0 ms, never negative; part milliseconds are cut, so 1.9 ms
  // logs as 1.
  const long long ms = now < start ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  if (outcome) {
    const auto level = logs_success_at_info(operation) ? log::Level::Info : log::Level::Debug;
    OLVARN_LOG_AT(level, kLogTarget, "library.{} kind={} ms={}{}", operation_word(operation), kind_word(kind), ms,
                  outcome->suffix);
    return std::move(outcome->json);
  }
  OLVARN_WARN(kLogTarget, "library.{} kind={} status={} ms={}", operation_word(operation), kind_word(kind),
              error_word(outcome.error()), ms);
  return tl::make_unexpected(std::string(error_text(outcome.error(), operation)));
}

namespace {

// Turns any exception from the work into Io, so a throw is logged and answered like other failures
// instead of leaving the coroutine.
Work guarded(const std::function<Work()>& work) {
  try {
    return work();
  } catch (...) {
    return tl::make_unexpected(LibraryError::Io);
  }
}

}  // namespace

boost::asio::awaitable<tl::expected<std::string, std::string>> run_library_command(runtime::Runtime& runtime,
                                                                                   LibraryOperation operation,
                                                                                   LibraryKind kind,
                                                                                   std::function<Work()> work) {
  // Taken before the hand-over to the pool, so the logged time includes any wait for a free
  // thread.
  const auto start = std::chrono::steady_clock::now();
  Work outcome = co_await runtime.run_blocking(&guarded, std::move(work));
  co_return finish_library_command(operation, kind, start, std::move(outcome));
}

tl::expected<std::string, std::string> reset_library_folder(LibraryState& state, LibraryKind kind) {
  if (auto saved = save_folder_choice(state, kind, std::nullopt); !saved) return tl::make_unexpected(saved.error());
  OLVARN_INFO(kLogTarget, "library.folder kind={} status=default", kind_word(kind));
  return library_folders_json(state);
}

tl::expected<void, std::string> open_library_folder(LibraryState& state, LibraryKind kind, shell::AppHandle& app) {
  auto [folder, custom] = library_folder(state, kind);
  if (!ensure_kind_folder(folder, custom)) return tl::make_unexpected(std::string("Could not read the folder. Check it and retry."));
  // A chosen folder is not created above, so one that has gone missing is caught here, before the
  // desktop is asked to open it.
  if (!is_real_folder(folder)) {
    return tl::make_unexpected(std::string(error_text(LibraryError::FolderMissing, LibraryOperation::List)));
  }
  if (!app.open_path(folder)) return tl::make_unexpected(std::string("Could not open the folder."));
  return {};
}

boost::asio::awaitable<tl::expected<std::optional<std::string>, std::string>> choose_library_folder(
    std::shared_ptr<LibraryState> state, LibraryKind kind, std::string owner_window) {
  using Result = tl::expected<std::optional<std::string>, std::string>;
  const auto picker_failed = [] { return Result(tl::unexpect, "Could not open the folder picker. Please retry."); };
  auto [current, custom] = library_folder(*state, kind);
  shell::FolderPickRequest request;
  request.title = kind == LibraryKind::Notes ? "Choose a folder for your notes" : "Choose a folder for your scripts";
  request.owner_window = std::move(owner_window);
  struct ::stat st {};
  // `lstat` does not follow links: a current folder that is missing or is itself a link leaves the
  // picker without a start folder.
  if (::lstat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) request.start = current;

  auto [sender, receiver] = runtime::make_oneshot<std::optional<fs::path>>();
  // Shared ownership keeps the callback copyable although the sender is moved in.
  auto shared_sender = std::make_shared<runtime::OneShotSender<std::optional<fs::path>>>(std::move(sender));
  shell::FolderPicked done = [shared_sender](std::optional<fs::path> picked) { shared_sender->send(std::move(picked)); };
  if (!state->picker || !state->picker(std::move(request), std::move(done))) co_return picker_failed();
  shared_sender.reset();  // the picker's copy is now the only sender
  auto answer = co_await receiver.get();
  // The outer level is empty when no answer came at all, the inner one when the user cancelled.
  if (!answer) co_return picker_failed();
  if (!*answer) co_return Result(std::nullopt);  // cancelled: nothing changes

  const fs::path picked = std::move(**answer);
  // Checked before saving, so a refused pick leaves the earlier choice in place.
  if (!picked.is_absolute() || !is_real_folder(picked)) co_return Result(tl::unexpect, "Choose a folder on this computer.");
  if (auto saved = save_folder_choice(*state, kind, picked); !saved) co_return Result(tl::unexpect, saved.error());
  OLVARN_INFO(kLogTarget, "library.folder kind={} status=chosen", kind_word(kind));
  co_return Result(library_folders_json(*state));
}

}  // namespace olvarn::library
