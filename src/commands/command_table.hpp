// The command table: which names are the program's commands, and how each one is decoded,
// run and answered.
//
// A command is declared once, as a struct, and becomes a row with `make_row`:
//
//   struct DismissVyr {
//     static constexpr std::string_view name = "dismiss_vyr";
//     static constexpr RunForm form = RunForm::synchronous;
//     using Args = shell::ArgList<shell::StateArg<VyrsState>, shell::Arg<"vyrId", std::string>>;
//     static tl::expected<void, std::string> run(std::shared_ptr<VyrsState> state, std::string id);
//   };
//   constexpr std::array rows{make_row<DismissVyr>(), ...};
//
// `run` gets the decoded arguments in the order of `Args`. A synchronous body returns its
// result (`tl::expected<T, std::string>`, `T`, or void); an asynchronous body returns
// `boost::asio::awaitable<...>` of the same. Results are sent as JSON text (null for no result,
// through `to_json` for records, the word for declared enumerations); failures as the JSON string
// of the body's sentence, unchanged.
//
// Synchronous rows decode, run and answer inside `dispatch`. Asynchronous rows move the whole
// call, undecoded, into one detached task of the application's runtime (which stops it when the
// program ends); `dispatch` returns before any argument is read, and the task decodes, awaits the
// body and answers.
// A body that throws is answered too: the call is rejected with `shell::kUnexpectedFailure` and
// the failure is logged, so every call taken gets exactly one answer.
//
// Thread safety: a `CommandTable` is immutable after construction and may be shared by any
// threads. `dispatch` runs on the caller's thread (the shell's main thread) and takes no lock.
#pragma once

#include "runtime/asio.hpp"  // before any other Asio header

#include <tl/expected.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/args.hpp"
#include "shell/ipc.hpp"

namespace olvarn::commands {

enum class RunForm : std::uint8_t { synchronous, asynchronous };

struct CommandRow {
  std::string_view name;
  RunForm form = RunForm::synchronous;
  // Synchronous rows: decodes, runs the body, encodes and answers.
  void (*run)(shell::InvokeCall&& call) = nullptr;
  // Asynchronous rows: the task, which decodes, awaits the body, encodes and answers.
  boost::asio::awaitable<void> (*task)(shell::InvokeCall call) = nullptr;
  // The arguments the page sends, in decoding order (the page's command table must agree).
  std::span<const shell::PageArg> page_args;
};

// A fixed set of rows, looked up by exact, byte-for-byte name.
class CommandTable {
 public:
  CommandTable() = default;
  // Names must be unique.
  explicit CommandTable(std::vector<CommandRow> rows);

  // The row named exactly `name`, or null. Allocates nothing; O(log rows).
  [[nodiscard]] const CommandRow* find(std::string_view name) const noexcept;
  // The rows, sorted by name.
  [[nodiscard]] std::span<const CommandRow> rows() const noexcept { return rows_; }
  // This table with `extra` rows added (their names must be new).
  [[nodiscard]] CommandTable with(std::span<const CommandRow> extra) const;

 private:
  std::vector<CommandRow> rows_;
};

// Runs a call through `table`. Returns false, leaving the call unanswered, when no row has the
// call's name; true when a row took it (it is then answered exactly once, now or from its task).
bool dispatch(const CommandTable& table, shell::InvokeCall&& call);

// A result that is already JSON text (its key order is kept as written).
struct RawJson {
  std::string text;
};

namespace detail {

template <class T>
inline constexpr bool is_expected_v = false;
template <class T, class E>
inline constexpr bool is_expected_v<tl::expected<T, E>> = true;

// JSON text of a result; invalid UTF-8 in strings is replaced, never thrown on.
[[nodiscard]] std::string encode_json(const shell::Json& value);

template <class T>
std::string encode_value(const T& value) {
  if constexpr (shell::detail::is_optional_v<T>) {
    return value ? encode_value(*value) : std::string("null");
  } else if constexpr (std::is_same_v<T, shell::Json>) {
    return encode_json(value);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return value.text;
  } else if constexpr (shell::DeclaredEnum<T>) {
    return encode_json(shell::Json(shell::enum_word(value)));
  } else {
    return encode_json(shell::Json(value));
  }
}

template <class R>
void answer(const shell::Reply& reply, R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (is_expected_v<T>) {
    static_assert(std::is_same_v<typename T::error_type, std::string>, "a body fails with one sentence");
    if (!result) {
      reply.reject(shell::Json(std::move(result.error())));
    } else if constexpr (std::is_void_v<typename T::value_type>) {
      reply.resolve_json_text("null");
    } else {
      reply.resolve_json_text(encode_value(*result));
    }
  } else {
    reply.resolve_json_text(encode_value(result));
  }
}

template <class Cmd>
void run_sync(shell::InvokeCall&& incoming) {
  shell::InvokeCall call = std::move(incoming);  // released when the answer is out
  try {
    shell::CallContext ctx{call};
    auto args = shell::decode_args(typename Cmd::Args{}, ctx);
    if (!args) {
      call.reply.reject(shell::Json(std::move(args.error())));
      return;
    }
    using Result = decltype(std::apply(Cmd::run, std::move(*args)));
    if constexpr (std::is_void_v<Result>) {
      std::apply(Cmd::run, std::move(*args));
      call.reply.resolve_json_text("null");
    } else {
      answer(call.reply, std::apply(Cmd::run, std::move(*args)));
    }
  } catch (...) {
    // Nothing may unwind into the shell's event loop, and the page still waits for its answer.
    shell::answer_unexpected_failure(call.reply, Cmd::name, std::current_exception());
  }
}

template <class Cmd>
boost::asio::awaitable<void> run_task(shell::InvokeCall call) {
  try {
    shell::CallContext ctx{call};
    auto args = shell::decode_args(typename Cmd::Args{}, ctx);
    if (!args) {
      call.reply.reject(shell::Json(std::move(args.error())));
      co_return;
    }
    // The decoded arguments stay in this frame while the body runs, so a body may take them by reference.
    auto body = std::apply([](auto&&... a) { return Cmd::run(std::forward<decltype(a)>(a)...); }, std::move(*args));
    using Result = typename decltype(body)::value_type;
    if constexpr (std::is_void_v<Result>) {
      co_await std::move(body);
      call.reply.resolve_json_text("null");
    } else {
      Result result = co_await std::move(body);
      answer(call.reply, std::move(result));
    }
  } catch (...) {
    // The task is detached: an exception leaving it would reach nobody and leave the page waiting.
    shell::answer_unexpected_failure(call.reply, Cmd::name, std::current_exception());
  }
}

}  // namespace detail

// The row of a command declared as in the header comment.
template <class Cmd>
constexpr CommandRow make_row() {
  if constexpr (Cmd::form == RunForm::synchronous) {
    return CommandRow{Cmd::name, Cmd::form, &detail::run_sync<Cmd>, nullptr, shell::page_args_of<typename Cmd::Args>};
  } else {
    return CommandRow{Cmd::name, Cmd::form, nullptr, &detail::run_task<Cmd>, shell::page_args_of<typename Cmd::Args>};
  }
}

}  // namespace olvarn::commands
