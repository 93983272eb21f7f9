#include "shell/ipc.hpp"

#include <atomic>
#include <exception>
#include <string_view>
#include <utility>

#include "logging/log.hpp"

namespace olvarn::shell {

struct Reply::Shared {
  explicit Shared(Sink s) : sink(std::move(s)) {}
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : shared_(std::make_shared<Shared>(std::move(sink))) {}

void Reply::resolve_json_text(std::string json_text) const {
  if (!shared_ || shared_->answered.exchange(true)) return;
  shared_->sink(true, std::move(json_text));
}

void Reply::resolve(const Json& value) const { resolve_json_text(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

void Reply::reject(const Json& value) const {
  if (!shared_ || shared_->answered.exchange(true)) return;
  shared_->sink(false, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool Reply::answered() const { return shared_ && shared_->answered.load(); }

void answer_unexpected_failure(const Reply& reply, std::string_view command, std::exception_ptr failure) noexcept {
  // What the failure was, kept short: an exception's text may quote the data it choked on.
  constexpr std::size_t kMaxWhat = 160;
  std::string_view what = "unknown";  // the text lives as long as `failure` holds the exception
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  what = what.substr(0, kMaxWhat);
  try {
    reply.reject(Json(kUnexpectedFailure));
  } catch (...) {  // out of memory: nothing more can be done for the page
  }
  try {
    OLVARN_ERROR("vyr_lib::commands", "command.failed command={} error={}", command, what);
  } catch (...) {
  }
}

}  // namespace olvarn::shell
