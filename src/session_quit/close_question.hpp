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
// The meeting records come next (`hold_close_for_meetings`): a close while records are still
// unsent hides the window and waits for them within the exit's bound. When the bound passes with
// records unsent the window comes back and the page is asked ("vyr:close-requested"
// {"reason":"meeting"}): `false` (Wait) hides it again and waits the rest of the quit's bound,
// `true` (Close anyway) closes; with no answer the close goes ahead once the records are sent or
// given up, or after the quit's bound. Then the window closes, and that close passes.
//
// Thread safety: the flags are atomics and every member may be used from any thread; windows are
// closed through the main thread. The clock must outlive the wait started with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

namespace olvarn::shell {
class AppHandle;
}
namespace olvarn::meetings {
struct MeetingsState;
}

namespace olvarn::session_quit {

inline constexpr std::chrono::seconds kCloseAnswerLimit{8};
// How long a close waits for the meeting records before it asks: the exit's bound (the records'
// upload limit at exit and the second the finishing task gives them to report).
inline constexpr std::chrono::seconds kCloseMeetingsWait{6};
// How long Wait waits for them, or the question for an answer: the quit's bound.
inline constexpr std::chrono::seconds kCloseMeetingsQuitWait{15};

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
  // A close is waiting for the meeting records; the page is being asked about them.
  std::atomic<bool> meetings_holding{false};
  std::atomic<bool> asking_meetings{false};
  // The page's answer to the meeting question: true for Close anyway.
  std::atomic<bool> meetings_close_now{false};
  // The wait for the records is over: the next close passes it.
  std::atomic<bool> meetings_waited{false};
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

// A close of window `label` while meeting records are unsent: true when it must wait (the window
// is then hidden and the wait runs); false when it passes (nothing unsent, or the wait is over).
[[nodiscard]] bool hold_close_for_meetings(shell::AppHandle& app, CloseQuestion& question, std::string label,
                                           runtime::Clock& clock);

// What waits for the meeting records: a close of the window, or an update's install.
enum class MeetingWaitFor { close, install };

// Waits for the meeting records in `state` within the exit's bound; when they are still unsent
// then, asks the page ("vyr:close-requested" {"reason":"meeting","action":"close"|"install"}),
// bringing `hidden_window` back for it, and waits for the first of: the answer, the records sent or
// given up, the quit's bound. Wait hides the window again and waits the quit's bound once more.
// True when the user chose to go ahead without them (Close anyway, Install anyway).
boost::asio::awaitable<bool> settle_meetings(shell::AppHandle& app, CloseQuestion& question,
                                             std::shared_ptr<meetings::MeetingsState> state, runtime::Clock& clock,
                                             MeetingWaitFor what, std::optional<std::string> hidden_window);

// The page's answer to the last question: `close` closes window `label` now. To the meeting
// question, `false` is Wait.
void answer_close(shell::AppHandle& app, CloseQuestion& question, std::string label, bool close);

}  // namespace olvarn::session_quit
