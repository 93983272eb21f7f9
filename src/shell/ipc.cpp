#include "shell/ipc.hpp"

#include <atomic>
#include <utility>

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

}  // namespace olvarn::shell
