/*
 * Asks the server for a speech-to-text token and turns the reply into either a token or an error
 * with a sentence for the user and a failure class. request_stt_token loads the saved sign-in,
 * posts the request and parses the body; a 2xx reply goes to read_token_reply, any other status to
 * map_token_error. Both accept an absent body, which stands for one that is incomplete or not
 * JSON. The shared flag is set only after a usable token has been read.
 */
#include "asr/token.hpp"

#include "app_config/app_context.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "platform/json_read.hpp"

namespace olvarn::asr {

namespace {

using nlohmann::json;

SttTokenError error(std::string_view message, SttFailureClass failure_class,
                    std::optional<TranscriptionLimit> limit = std::nullopt) {
  return SttTokenError{std::string(message), failure_class, limit};
}

std::optional<json> parse_body(const ServerExchangeReply& reply) {
  if (reply.body_state != ReplyBody::Complete) return std::nullopt;
  json value = platform::parse_json(reply.body);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Returns null both for a missing key and for a value that is not an object, so callers need no
// check of their own. The pointer leads into object and is valid no longer than it.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer (not a fractional number) within [min, max].
std::optional<std::uint64_t> integer_in(const json* value, std::uint64_t min, std::uint64_t max) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::uint64_t> got;
  // The JSON library keeps parsed non-negative integers as unsigned; the second branch accepts a
  // non-negative value stored as signed. A number written as 60.0 is a float and matches neither.
  if (value->is_number_unsigned()) {
    got = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    got = static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  if (!got || *got < min || *got > max) return std::nullopt;
  return got;
}

}  // namespace

std::string_view token_purpose_name(TokenPurpose purpose) {
  switch (purpose) {
    case TokenPurpose::Start:
      return "start";
    case TokenPurpose::Reconnect:
      return "reconnect";
    case TokenPurpose::Rotate:
      return "rotate";
  }
  return "start";
}

// An absent body, a missing or empty token and an unknown provider word fail the read. Other
// fields that are absent or of the wrong type take a default or stay unset.
tl::expected<SttToken, SttTokenError> read_token_reply(const std::optional<json>& body) {
  if (!body) return tl::unexpected(error("The server returned an invalid speech-to-text response.", SttFailureClass::Retryable));
  const json* token_text = member(*body, "token");
  if (token_text == nullptr || !token_text->is_string() || token_text->get_ref<const std::string&>().empty()) {
    return tl::unexpected(error("The server did not return a speech-to-text token.", SttFailureClass::Retryable));
  }
  SttToken token;
  token.token = token_text->get<std::string>();
  // 0 is accepted as it is; absent, negative and fractional values fall back, so -1 and 59.5 both
  // give 60.
  token.expires_in_seconds =
      integer_in(member(*body, "expiresInSeconds"), 0, std::numeric_limits<std::uint64_t>::max()).value_or(60);
  // Without a provider string the default in SttToken stays, and it then also picks the fallback
  // model below.
  if (const json* provider = member(*body, "provider"); provider != nullptr && provider->is_string()) {
    const auto& word = provider->get_ref<const std::string&>();
    if (word == "soniox") {
      token.provider = SttProvider::Soniox;
    } else if (word == "assemblyai") {
      token.provider = SttProvider::AssemblyAi;
    } else {
      // Fatal because asking again does not teach this build another provider.
      return tl::unexpected(error(
          "The Olvarn server chose a speech-to-text provider this build does not support. Update Olvarn.",
          SttFailureClass::Fatal));
    }
  }
  // Must follow the provider, since the fallback model depends on it.
  if (const json* model = member(*body, "model");
      model != nullptr && model->is_string() && !model->get_ref<const std::string&>().empty()) {
    token.model = model->get<std::string>();
  } else {
    token.model = token.provider == SttProvider::Soniox ? "stt-rt-v5" : "universal-streaming-multilingual";
  }
  if (const json* lease = member(*body, "lease"); lease != nullptr && lease->is_object()) {
    // Values out of range are dropped, not clamped: 18000 is kept, while 0 and 18001 leave the
    // field unset.
    token.lease_max_session_seconds = integer_in(member(*lease, "maxSessionSeconds"), 1, 18'000);
  }
  return token;
}

// The order of the checks decides. 401 and 403 win over any reason, and a known reason wins over
// the remaining statuses, so a 429 with reason spending-cap-reached is fatal and carries the limit
// instead of being rate limited. With no readable body only the status counts.
SttTokenError map_token_error(std::uint16_t status, const std::optional<json>& body) {
  std::string reason;
  std::optional<std::string> message;
  if (body && body->is_object()) {
    if (const json* r = member(*body, "reason"); r != nullptr && r->is_string()) reason = r->get<std::string>();
    if (const json* m = member(*body, "message"); m != nullptr && m->is_string()) message = m->get<std::string>();
  }
  if (status == 401 || status == 403) return error("Your session expired. Sign in again.", SttFailureClass::Fatal);
  if (reason == "update-required") return error("Update Olvarn to keep transcribing.", SttFailureClass::Fatal);
  if (reason == "transcription-used-up") {
    return error("Your transcription time is used up. Buy hours or change your plan to keep transcribing.",
                 SttFailureClass::Fatal, TranscriptionLimit::TranscriptionUsedUp);
  }
  if (reason == "spending-cap-reached") {
    return error(
        "You've reached your extra-usage limit. Raise it in Plan and usage, or wait for your hours to reset.",
        SttFailureClass::Fatal, TranscriptionLimit::SpendingCapReached);
  }
  if (status == 429) return error("Speech-to-text is busy. Olvarn retries in a moment.", SttFailureClass::RateLimited);
  if (status == 503) {
    // The wording of the message separates a server that was never set up, which waiting does not
    // cure, from a passing outage. If the server stops saying "not configured", this case becomes
    // retryable.
    if (message && message->find("not configured") != std::string::npos) {
      return error(
          "Speech-to-text isn't set up on the Olvarn server. Check STT_PROVIDER and its API key, then restart the "
          "server.",
          SttFailureClass::Fatal);
    }
    return error("Speech-to-text is unavailable right now. Try again in a moment.", SttFailureClass::Retryable);
  }
  return error("Could not start speech-to-text. Please retry.", SttFailureClass::Retryable);
}

SttTokenSource::SttTokenSource(std::shared_ptr<SttServerLink> link, std::string session_id,
                               std::shared_ptr<std::atomic<bool>> token_issued)
    : link_(std::move(link)), session_id_(std::move(session_id)), token_issued_(std::move(token_issued)) {}

asio::awaitable<tl::expected<SttToken, SttTokenError>> SttTokenSource::request_stt_token(Speaker channel,
                                                                                         TokenPurpose purpose) {
  // The coroutine frame's own copies keep the link and the flag alive across the awaits below.
  const std::shared_ptr<SttServerLink> link = link_;
  const std::shared_ptr<std::atomic<bool>> issued = token_issued_;
  // A program without a server connection cannot be signed in.
  if (!link) co_return tl::unexpected(error("Sign in to start listening.", SttFailureClass::Fatal));
  auto load = link->load_session_token();
  auto saved = co_await std::move(load);
  // There are two layers: the load itself can fail, which may pass, or it can succeed with no
  // saved token, which only a new sign-in cures.
  if (!saved) co_return tl::unexpected(error(saved.error(), SttFailureClass::Retryable));
  if (!*saved) co_return tl::unexpected(error("Sign in to start listening.", SttFailureClass::Fatal));

  const std::string origin = link->origin();
  ServerExchange request;
  request.method = "POST";
  request.url = origin + "/api/stt/token";
  request.headers = {{"Origin", origin},
                     {"X-Vyr-Client", std::string(app_config::app_version())},
                     {"Authorization", "Bearer " + **saved},
                     {"Content-Type", "application/json"}};
  // The device header is optional; without an id the request goes out all the same.
  if (auto device = link->device_id()) request.headers.emplace_back("X-Vyr-Device", std::move(*device));
  request.body = json{{"channel", std::string(speaker_word(channel))},
                      {"purpose", std::string(token_purpose_name(purpose))},
                      {"sessionId", session_id_}}
                     .dump();
  request.reply_limit = kTokenReplyLimit;

  auto exchange = link->exchange(std::move(request));
  auto reply = co_await std::move(exchange);
  // No reply came at all. A reply with an error status gets past this check and is sorted by
  // status below.
  if (!reply) {
    co_return tl::unexpected(
        error("Cannot reach the Olvarn server. Check that it is running and retry.", SttFailureClass::Retryable));
  }
  const auto body = parse_body(*reply);
  if (reply->status < 200 || reply->status > 299) {
    SttTokenError refused = map_token_error(reply->status, body);
    // The server's wait is passed on only for errors that may be retried; a fatal one needs a
    // change first, so waiting would not help.
    if (refused.failure_class != SttFailureClass::Fatal) refused.retry_after_secs = reply->retry_after_secs;
    co_return tl::unexpected(std::move(refused));
  }
  auto token = read_token_reply(body);
  // A 2xx reply whose body is refused leaves the flag as it was.
  if (token) issued->store(true);
  co_return token;
}

}  // namespace olvarn::asr
