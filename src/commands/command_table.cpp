#include "commands/command_table.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
#include <string>

#include "runtime/runtime.hpp"

namespace olvarn::commands {

namespace {
bool by_name(const CommandRow& a, const CommandRow& b) { return a.name < b.name; }
}  // namespace

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
  std::sort(rows_.begin(), rows_.end(), by_name);
  assert(std::adjacent_find(rows_.begin(), rows_.end(),
                            [](const CommandRow& a, const CommandRow& b) { return a.name == b.name; }) ==
             rows_.end() &&
         "command names are unique");
#ifndef NDEBUG
  for (const auto& row : rows_) {
    assert((row.form == RunForm::synchronous ? row.run != nullptr : row.task != nullptr) && "row has its runner");
  }
#endif
}

const CommandRow* CommandTable::find(std::string_view name) const noexcept {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandRow& row, std::string_view n) { return row.name < n; });
  if (it == rows_.end() || it->name != name) return nullptr;
  return &*it;
}

CommandTable CommandTable::with(std::span<const CommandRow> extra) const {
  std::vector<CommandRow> rows = rows_;
  rows.insert(rows.end(), extra.begin(), extra.end());
  return CommandTable(std::move(rows));
}

bool dispatch(const CommandTable& table, shell::InvokeCall&& call) {
  const CommandRow* row = table.find(call.command);
  if (row == nullptr) return false;
  if (row->form == RunForm::synchronous) {
    row->run(std::move(call));
    return true;
  }
  assert(call.webview && "a call always comes from a web view");
  const shell::Reply reply = call.reply;  // shares the one answer with the task's copy
  try {
    // The task owns the call and answers its own failures; nobody waits for it. It is a task of
    // the runtime, so the program's end stops it while the shell still exists: a frame left
    // suspended would otherwise be destroyed after the shell, and whatever it holds reach a shell
    // that is gone.
    runtime::Runtime& tasks = call.webview->app().runtime();
    tasks.spawn_detached(row->task(std::move(call)), std::string(row->name));
  } catch (...) {
    shell::answer_unexpected_failure(reply, row->name, std::current_exception());
  }
  return true;
}

namespace detail {
std::string encode_json(const shell::Json& value) { return value.dump(-1, ' ', false, shell::Json::error_handler_t::replace); }
}  // namespace detail

}  // namespace olvarn::commands
