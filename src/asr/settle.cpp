/*
 * Tells the server that a listening session has paused or stopped, and turns whatever happens into
 * one logged word. A hook binds the link, the session id and the clock, and each call yields a
 * separate notice that runs once it is awaited or spawned. The notice loads the saved session
 * token first, then posts the reason under a time limit. Failures come back as outcome words
 * rather than as errors, so the log line is the one place where they show.
 */
#include "asr/settle.hpp"

#include "app_config/app_context.hpp"
#include "logging/log.hpp"
#include "asr/wait.hpp"
#include "platform/json_read.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace olvarn::asr {

namespace {

constexpr std::size_t kSettleReplyLimit = 1'048'576;
constexpr auto kSettleLimit = std::chrono::seconds(3);

// The outcome word: "signed-out", "timeout", "unreachable" or the reply's status digits.
asio::awaitable<std::string> send_notice(std::shared_ptr<SttServerLink> link, std::string session_id,
                                         SettleReason reason, runtime::Clock& clock) {
  // A failed load and a missing token both end here, before a request is built, because the
  // Authorization header needs the token.
  auto load = link->load_session_token();
  auto saved = co_await std::move(load);
  if (!saved || !*saved) co_return "signed-out";
  const std::string origin = link->origin();
  ServerExchange request;
  request.method = "POST";
  request.url = origin + "/api/stt/sessions/" + session_id + "/settle";
  request.headers = {{"Origin", origin},
                     {"X-Vyr-Client", std::string(app_config::app_version())},
                     {"Authorization", "Bearer " + **saved},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"}};
  request.body = nlohmann::json{{"reason", std::string(settle_reason_word(reason))}}.dump();
  request.reply_limit = kSettleReplyLimit;

  auto exchange = link->exchange(std::move(request));
  // The limit covers the exchange alone; the token load above is not counted in it, although the
  // logged milliseconds include both.
  auto raced = co_await detail::within(clock, kSettleLimit, std::move(exchange));
  if (!raced) co_return "timeout";
  const auto& reply = *raced;
  if (!reply || reply->body_state != ReplyBody::Complete) co_return "unreachable";
  // An empty body is accepted, so a bare 204 gives "204". A body that is not JSON counts as
  // unreachable even with status 200, while a 500 with a JSON body gives "500".
  if (!reply->body.empty() && platform::parse_json(reply->body).is_discarded()) {
    co_return "unreachable";
  }
  co_return std::to_string(reply->status);
}

}  // namespace

std::string_view settle_reason_word(SettleReason reason) {
  switch (reason) {
    case SettleReason::Pause:
      return "pause";
    case SettleReason::Limit:
      return "limit";
    case SettleReason::End:
      return "end";
    case SettleReason::SignOut:
      return "sign-out";
    case SettleReason::Exit:
      return "exit";
  }
  return "end";
}

asio::awaitable<void> settle_stt_session(std::shared_ptr<SttServerLink> link, std::string session_id,
                                         SettleReason reason, runtime::Clock& clock) {
  const auto start = clock.now();
  auto notice = send_notice(std::move(link), std::move(session_id), reason, clock);
  const std::string outcome = co_await std::move(notice);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  OLVARN_INFO("vyr_lib::desktop_auth", "stt.settle reason={} status={} ms={}", settle_reason_word(reason), outcome, ms);
}

SettleHook make_settle_hook(std::shared_ptr<SttServerLink> link, std::string session_id, runtime::Clock& clock) {
  // The lambda is no coroutine itself: it copies link and id into the notice's parameters, so a
  // notice may outlive the hook. The clock is held by reference and must outlive both.
  return [link = std::move(link), session_id = std::move(session_id), &clock](SettleReason reason) {
    return settle_stt_session(link, session_id, reason, clock);
  };
}

}  // namespace olvarn::asr
