/*
 * Declares the library and voice-follow commands and lists them as rows for the program's table.
 * The folder settings are read, reset and opened by direct calls that finish inside `dispatch`.
 * Commands that work on files in a folder pack their arguments into a callable and give it to
 * `run_on_folder`, which looks up the folder, turns the callable into a unit of work and awaits it
 * on the application's runtime. The library functions return finished JSON text, which is passed
 * on as `RawJson` so that it is not encoded a second time.
 */
#include "commands/library_commands.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "library/library_commands.hpp"
#include "voice_follow/voice_follow.hpp"

namespace olvarn::shell {

// Gives the words accepted for the "kind" argument. The specialization has to come before the
// commands, whose argument lists decode a `LibraryKind` and would otherwise be instantiated
// without it.
template <>
struct JsonEnum<library::LibraryKind> {
  static constexpr std::array words{std::pair{std::string_view("notes"), library::LibraryKind::Notes},
                                    std::pair{std::string_view("scripts"), library::LibraryKind::Scripts}};
};

}  // namespace olvarn::shell

namespace olvarn::commands {
namespace {

using library::LibraryKind;
using library::LibraryOperation;
using library::LibraryState;
using library::Work;
using LibraryStateArg = shell::StateArg<LibraryState>;
using Kind = shell::Arg<"kind", LibraryKind>;
using Reply = boost::asio::awaitable<tl::expected<RawJson, std::string>>;

// Marks library text as finished JSON, or passes the error sentence on. Without the wrapper a
// string would go through `encode_json` and be quoted again: the text {"a":1} would reach the page
// as the string "{\"a\":1}" instead of an object.
tl::expected<RawJson, std::string> raw(tl::expected<std::string, std::string> text) {
  if (!text) return tl::unexpected(std::move(text.error()));
  return RawJson{std::move(*text)};
}

// Runs one operation on the kind's folder as the command's blocking work.
template <class F>
Reply run_on_folder(shell::AppHandle& app, std::shared_ptr<LibraryState> state, LibraryOperation operation,
                    LibraryKind kind, F f) {
  // This is a coroutine, so the folder is looked up when the awaitable is first awaited, not when
  // the command's `run` returns it. The work then keeps its own copy of that answer, and a folder
  // change made while it is waiting does not redirect it.
  auto [folder, custom] = library::library_folder(*state, kind);
  // `std::function` needs a copyable target, so `f` and what it captures must be copyable too. The
  // closure is not mutable, so `f` is called as a const object and cannot move its captured
  // strings out. The captures are copies owned by the work, which does not depend on this frame
  // for them.
  std::function<Work()> work = [f = std::move(f), folder = std::move(folder), custom = custom] { return f(folder, custom); };
  auto body = library::run_library_command(app.runtime(), operation, kind, std::move(work));
  auto text = co_await std::move(body);
  co_return raw(std::move(text));
}

struct LibraryFolders {
  static constexpr std::string_view name = "library_folders";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<LibraryStateArg>;
  // There is no error value here: the text is the answer, and a rejection can come only from an
  // exception caught in `run_sync`.
  static RawJson run(const std::shared_ptr<LibraryState>& state) { return RawJson{library::library_folders_json(*state)}; }
};

struct LibraryResetFolder {
  static constexpr std::string_view name = "library_reset_folder";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind>;
  static tl::expected<RawJson, std::string> run(const std::shared_ptr<LibraryState>& state, LibraryKind kind) {
    // The body is synchronous, so the reset has finished and its JSON text is ready before
    // `dispatch` returns.
    return raw(library::reset_library_folder(*state, kind));
  }
};

struct LibraryOpenFolder {
  static constexpr std::string_view name = "library_open_folder";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, LibraryStateArg, Kind>;
  static tl::expected<void, std::string> run(shell::AppHandle& app, const std::shared_ptr<LibraryState>& state,
                                             LibraryKind kind) {
    // Success carries no value, so the page receives null; a failure rejects the call with the
    // library's sentence.
    return library::open_library_folder(*state, kind, app);
  }
};

struct LibraryChooseFolder {
  static constexpr std::string_view name = "library_choose_folder";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind, shell::WindowArg>;
  static boost::asio::awaitable<tl::expected<std::optional<RawJson>, std::string>> run(
      std::shared_ptr<LibraryState> state, LibraryKind kind, std::shared_ptr<shell::Webview> window) {
    // `window` is a shared pointer held in this coroutine's frame, so the web view object stays
    // alive while the choice is awaited. `state` is handed over here and must not be used
    // afterwards.
    auto body = library::choose_library_folder(std::move(state), kind, window->label());
    auto chosen = co_await std::move(body);
    // `chosen` has two layers, an expected around an optional, which give three outcomes. An error
    // rejects the call, an empty optional is answered with null, and a text is sent as it stands.
    // The outer layer must be tested first, because `*chosen` has no value to give after an error.
    if (!chosen) co_return tl::unexpected(std::move(chosen.error()));
    if (!*chosen) co_return std::optional<RawJson>{};
    co_return std::optional<RawJson>(RawJson{std::move(**chosen)});
  }
};

struct LibraryList {
  static constexpr std::string_view name = "library_list";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind, shell::AppArg>;
  static Reply run(std::shared_ptr<LibraryState> state, LibraryKind kind, shell::AppHandle& app) {
    // `run` is not a coroutine itself; it returns the one made by `run_on_folder`, whose frame
    // takes over `state`. `walk_library` needs no extra arguments, so it is passed directly and
    // called with the folder and the custom flag.
    return run_on_folder(app, std::move(state), LibraryOperation::List, kind, &library::walk_library);
  }
};

struct LibraryRead {
  static constexpr std::string_view name = "library_read";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind, shell::Arg<"path", std::string>, shell::AppArg>;
  static Reply run(std::shared_ptr<LibraryState> state, LibraryKind kind, std::string path, shell::AppHandle& app) {
    // The path is moved into the closure because the work starts after `run` has returned and its
    // parameters are gone; a capture by reference would dangle. The other file commands below
    // follow the same pattern.
    auto f = [path = std::move(path)](const std::filesystem::path& folder, bool custom) {
      return library::read_library_file(folder, custom, path);
    };
    return run_on_folder(app, std::move(state), LibraryOperation::Read, kind, std::move(f));
  }
};

struct LibraryWrite {
  static constexpr std::string_view name = "library_write";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind, shell::Arg<"path", std::string>, shell::Arg<"text", std::string>,
                              shell::Arg<"version", std::string>, shell::AppArg>;
  static Reply run(std::shared_ptr<LibraryState> state, LibraryKind kind, std::string path, std::string text,
                   std::string version, shell::AppHandle& app) {
    // The text and the version travel together with the path, so the write function gets the three
    // values of the same call.
    auto f = [path = std::move(path), text = std::move(text), version = std::move(version)](
                 const std::filesystem::path& folder, bool custom) {
      return library::write_library_file(folder, custom, path, text, version);
    };
    return run_on_folder(app, std::move(state), LibraryOperation::Write, kind, std::move(f));
  }
};

struct LibraryCreate {
  static constexpr std::string_view name = "library_create";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind, shell::Arg<"parent", std::string>, shell::Arg<"name", std::string>,
                              shell::Arg<"folder", bool>, shell::AppArg>;
  static Reply run(std::shared_ptr<LibraryState> state, LibraryKind kind, std::string parent, std::string entry_name,
                   bool is_folder, shell::AppHandle& app) {
    // The page's "folder" argument is the flag `is_folder`, while `folder` inside the closure is
    // the library's path. The names must differ, because a capture cannot share its name with a
    // parameter of the same lambda.
    auto f = [parent = std::move(parent), entry_name = std::move(entry_name), is_folder](
                 const std::filesystem::path& folder, bool custom) {
      return library::create_library_entry(folder, custom, parent, entry_name, is_folder);
    };
    return run_on_folder(app, std::move(state), LibraryOperation::Create, kind, std::move(f));
  }
};

struct LibraryRename {
  static constexpr std::string_view name = "library_rename";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind, shell::Arg<"path", std::string>, shell::Arg<"name", std::string>,
                              shell::AppArg>;
  static Reply run(std::shared_ptr<LibraryState> state, LibraryKind kind, std::string path, std::string new_name,
                   shell::AppHandle& app) {
    // `path` names the existing entry, and `new_name` holds what the page sends under the key
    // "name". Both are strings, so swapping them here or in `Args` would still compile.
    auto f = [path = std::move(path), new_name = std::move(new_name)](const std::filesystem::path& folder, bool custom) {
      return library::rename_library_entry(folder, custom, path, new_name);
    };
    return run_on_folder(app, std::move(state), LibraryOperation::Rename, kind, std::move(f));
  }
};

struct LibraryDelete {
  static constexpr std::string_view name = "library_delete";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind, shell::Arg<"path", std::string>, shell::AppArg>;
  static Reply run(std::shared_ptr<LibraryState> state, LibraryKind kind, std::string path, shell::AppHandle& app) {
    // The path is passed on as received; this layer does not check it against the folder, so its
    // handling rests with `delete_library_entry`.
    auto f = [path = std::move(path)](const std::filesystem::path& folder, bool custom) {
      return library::delete_library_entry(folder, custom, path);
    };
    return run_on_folder(app, std::move(state), LibraryOperation::Delete, kind, std::move(f));
  }
};

// Milliseconds since the system clock's epoch. A clock set before the epoch gives a negative
// count, which becomes 0; a plain cast would turn -1 into 18446744073709551615.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0U : static_cast<std::uint64_t>(ms);
}

struct LibrarySaveImage {
  static constexpr std::string_view name = "library_save_image";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind, shell::Arg<"note", std::string>, shell::Arg<"data", std::string>,
                              shell::AppArg>;
  static Reply run(std::shared_ptr<LibraryState> state, LibraryKind kind, std::string note, std::string data,
                   shell::AppHandle& app) {
    auto f = [note = std::move(note), data = std::move(data)](const std::filesystem::path& folder, bool custom) {
      // The time is taken inside the closure, so it is the moment the work runs and not the moment
      // the call arrived. `data` is passed on as the text the page sent, with no decoding at this
      // level.
      return library::save_note_image(folder, custom, note, data, now_ms());
    };
    return run_on_folder(app, std::move(state), LibraryOperation::SaveImage, kind, std::move(f));
  }
};

struct LibraryReadImage {
  static constexpr std::string_view name = "library_read_image";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<LibraryStateArg, Kind, shell::Arg<"note", std::string>, shell::Arg<"src", std::string>,
                              shell::AppArg>;
  static Reply run(std::shared_ptr<LibraryState> state, LibraryKind kind, std::string note, std::string src,
                   shell::AppHandle& app) {
    // `src` is read relative to nothing here: it goes to the library together with the note, and
    // the two must stay in this order.
    auto f = [note = std::move(note), src = std::move(src)](const std::filesystem::path& folder, bool custom) {
      return library::read_note_image(folder, custom, note, src);
    };
    return run_on_folder(app, std::move(state), LibraryOperation::ReadImage, kind, std::move(f));
  }
};

struct VoiceFollowStart {
  static constexpr std::string_view name = "voice_follow_start";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::AppArg>;
  static boost::asio::awaitable<tl::expected<void, std::string>> run(shell::AppHandle& app) {
    // Returns the awaitable directly. `app` is a reference, so the application handle has to
    // outlive the start; `run_task` awaits it before answering.
    return voice_follow::voice_follow_start(app);
  }
};

struct VoiceFollowStop {
  static constexpr std::string_view name = "voice_follow_stop";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::AppArg>;
  // The result type is plain void, so `run_task` answers null once the stop has finished, and an
  // exception is what would reject the call.
  static boost::asio::awaitable<void> run(shell::AppHandle& app) { return voice_follow::stop_voice_follow(app); }
};

// A command is reachable from the page only if it is listed here; a struct left out compiles but
// its name stays unknown. The order is free, since the table sorts its rows.
constexpr std::array kLibraryRows{make_row<VoiceFollowStart>(), make_row<VoiceFollowStop>(), make_row<LibraryFolders>(),   make_row<LibraryResetFolder>(), make_row<LibraryOpenFolder>(),
                           make_row<LibraryChooseFolder>(), make_row<LibraryList>(),      make_row<LibraryRead>(),
                           make_row<LibraryWrite>(),     make_row<LibraryCreate>(),      make_row<LibraryRename>(),
                           make_row<LibraryDelete>(),    make_row<LibrarySaveImage>(),   make_row<LibraryReadImage>()};

}  // namespace

// The span views a constant array with static storage, so it stays valid after the return.
std::span<const CommandRow> library_command_rows() { return kLibraryRows; }

}  // namespace olvarn::commands
