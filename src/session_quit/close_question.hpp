// The page's say in a window close the user asks for.
//
//   session_quit::close_question().page_unsaved.store(true);     // the page reports its state
//   if (hold_close(app, close_question(), "main", clock)) prevent_close = true;
//   answer_close(app, close_question(), "main", true);           // the page's answer: close now
//
// While the page reports text that is not on disk yet, a close of its window is held back and the
// page is asked with "vyr:close-requested": it writes what it can, then answers. `true` closes the
// window at once; `false` keeps it while the page asks the user, whose next close is asked again.
// A page that gives no answer within kCloseAnswerLimit is taken as gone and the window closes.
//
// Thread safety: the flags are atomics and every member may be used from any thread; windows are
// closed through the main thread. The clock must outlive the wait started with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::session_quit {

inline constexpr std::chrono::seconds kCloseAnswerLimit{8};

// Bounds on the page's unsaved text kept here: documents, and bytes of one path, text and version.
inline constexpr std::size_t kMaxKeptDocuments = 32;
inline constexpr std::size_t kMaxKeptPathBytes = 4096;
inline constexpr std::size_t kMaxKeptTextBytes = 8u * 1024u * 1024u;
inline constexpr std::size_t kMaxKeptVersionBytes = 256;

// A library file's text that the page holds and has not written yet, with the version it was
// read at (empty when none is known).
struct KeptDocument {
  std::string kind;
  std::string path;
  std::string text;
  std::string version;
};

struct CloseQuestion {
  // The page holds text that is not on disk yet.
  std::atomic<bool> page_unsaved{false};
  // The next close passes without asking (the page answered, or gave no answer in time).
  std::atomic<bool> close_allowed{false};
  // Moves on with every answer of the page.
  runtime::Watch<std::uint64_t> answers{0};
  // The page's copy of its unsaved text, so that a reload of the page (the program's own recovery
  // of a hung or crashed web process, or any other) gives it back.
  std::mutex kept_mutex;
  std::vector<KeptDocument> kept;
};

// The program's own. Tests make their own.
[[nodiscard]] CloseQuestion& close_question();

// A close of window `label` was asked for: true when it must wait for the page, which has then
// been asked; false when it passes (nothing unsaved, or the page already agreed). `mark_input`,
// when given, puts a mark into the web view's input after the keys it still holds, and is true
// when it did: the question then says so ("inputMark"), and the page answers only once it has
// handled every key typed before the close.
[[nodiscard]] bool hold_close(shell::AppHandle& app, CloseQuestion& question, std::string label, runtime::Clock& clock,
                              const std::function<bool()>& mark_input = {});

// Replaces the kept text with the page's list ({kind, path, text, version} objects), checked field by
// field within the bounds above; a list that fails leaves the kept text as it was.
tl::expected<void, std::string> keep_unsaved_text(CloseQuestion& question, const nlohmann::json& documents);
// The kept text, as the list the page sent.
[[nodiscard]] nlohmann::json kept_unsaved_text(CloseQuestion& question);
// How many documents are kept.
[[nodiscard]] std::size_t kept_count(CloseQuestion& question);

// The page's answer to the last question: `close` closes window `label` now.
void answer_close(shell::AppHandle& app, CloseQuestion& question, std::string label, bool close);

}  // namespace olvarn::session_quit
