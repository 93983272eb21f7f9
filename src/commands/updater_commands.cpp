/*
 * Exposes the updater to the page: reading the status, checking, downloading and installing. Each
 * command calls the updater on the shared `UpdateState`, and each result passes through
 * `reply_update_status`, so the page receives the same record or an error sentence whichever
 * command it used. Only the check is awaited as a task; the others answer with what the updater
 * returns at once.
 */
#include "commands/updater_commands.hpp"

#include <array>

#include "updater/updater.hpp"

namespace olvarn::commands {
namespace {

using updater::UpdateState;
using UpdateStateArg = shell::StateArg<UpdateState>;

// The record as the answer's JSON object, keys in the record's order; a sentence stays a sentence.
tl::expected<RawJson, std::string> reply_update_status(const tl::expected<updater::UpdateStatus, std::string>& status) {
  if (!status) return tl::unexpected(status.error());
  try {
    // Compact output (-1 means no line breaks) with non-ASCII text left unescaped. The replace
    // handler turns invalid UTF-8 into U+FFFD; the default handler would throw and lose the whole
    // status over one bad byte.
    return RawJson{updater::update_status_json(*status).dump(-1, ' ', false,
                                                             nlohmann::ordered_json::error_handler_t::replace)};
  } catch (const std::exception& e) {
    // Any other standard exception while building or writing the record becomes the error
    // sentence, so it does not escape into the command's caller.
    return tl::unexpected(std::string(e.what()));
  }
}

struct GetUpdateStatus {
  static constexpr std::string_view name = "get_update_status";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<UpdateStateArg>;
  static tl::expected<RawJson, std::string> run(const std::shared_ptr<UpdateState>& state) {
    return reply_update_status(updater::snapshot_update_status(*state));
  }
};

struct CheckForUpdate {
  static constexpr std::string_view name = "check_for_update";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::AppArg, UpdateStateArg>;
  static boost::asio::awaitable<tl::expected<RawJson, std::string>> run(shell::AppHandle& app,
                                                                        std::shared_ptr<UpdateState> state) {
    // The manual trigger marks this check as asked for by the user. `state` can be moved because
    // nothing after the await needs it.
    auto record = co_await updater::run_update_check(app, std::move(state), updater::UpdateCheckTrigger::Manual);
    co_return reply_update_status(record);
  }
};

struct DownloadUpdate {
  static constexpr std::string_view name = "download_update";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, UpdateStateArg>;
  static tl::expected<RawJson, std::string> run(shell::AppHandle& app, const std::shared_ptr<UpdateState>& state) {
    // Nothing is awaited here: the answer is the status at the start call's return, and later
    // changes have to be read separately, for example with "get_update_status".
    return reply_update_status(updater::start_update_download(app, state));
  }
};

struct InstallUpdate {
  static constexpr std::string_view name = "install_update";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, UpdateStateArg>;
  static tl::expected<RawJson, std::string> run(shell::AppHandle& app, const std::shared_ptr<UpdateState>& state) {
    return reply_update_status(updater::start_update_install(app, state));
  }
};

constexpr std::array kUpdaterRows{make_row<GetUpdateStatus>(), make_row<CheckForUpdate>(), make_row<DownloadUpdate>(),
                           make_row<InstallUpdate>()};

}  // namespace

std::span<const CommandRow> updater_command_rows() { return kUpdaterRows; }

}  // namespace olvarn::commands
