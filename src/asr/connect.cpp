/*
 * Turns a channel, a token source and a session configuration into one open provider connection.
 * connect_stt runs the stages in a fixed order: choose a token, build the request from it, open
 * and split the socket, send the first message if there is one, then fill in the result. Each
 * stage returns at once on failure, and the small helpers at the top shape that failure so that
 * just the fields of its category carry meaning. Each wait on the network has its own time limit.
 * prefetch_rotation_token stands apart and gets a token ahead of time, which can later come back
 * as the held one.
 */
#include "asr/connect.hpp"

#include "asr/strict_json.hpp"
#include "platform/encoding.hpp"
#include "asr/wait.hpp"
#include "runtime/clock.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace olvarn::asr {

namespace {

using nlohmann::json;

// Provider and model keep their defaults here because no token arrived to name them, so a reader
// of the failure must not rely on them in this category.
ConnectFailure token_failure(SttTokenError error) {
  ConnectFailure failure;
  failure.category = ConnectFailure::Category::Token;
  failure.token_error = std::move(error);
  return failure;
}

ConnectFailure request_failure(std::string text, const SttToken& token) {
  ConnectFailure failure;
  failure.category = ConnectFailure::Category::InvalidRequest;
  failure.text = std::move(text);
  failure.provider = token.provider;
  failure.model = token.model;
  return failure;
}

// Both optionals are empty when a time limit ran out, since then neither the client nor the server
// gave an answer. A failed send carries a reason but no HTTP status.
ConnectFailure connection_failure(std::optional<std::string> client_error, std::optional<std::uint16_t> status,
                                  const SttToken& token) {
  ConnectFailure failure;
  failure.category = ConnectFailure::Category::Connection;
  failure.client_error = std::move(client_error);
  failure.http_status = status;
  failure.provider = token.provider;
  failure.model = token.model;
  return failure;
}

// The JSON array text of the terms; throws on text that is not UTF-8.
std::string terms_array(const std::vector<std::string>& terms) {
  // The strict handler makes dump throw on invalid UTF-8 instead of replacing the bytes.
  // assemblyai_url catches that and turns it into an error value.
  return json(terms).dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace

std::vector<std::string> collect_key_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  for (const auto& term : terms) {
    // The limit counts kept terms, so blank entries in the input do not use up any of the 100
    // places. Duplicates are kept and do count.
    if (kept.size() == 100) break;
    const std::string_view trimmed = platform::trim_unicode(term);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  return kept;
}

// Works byte by byte, so a UTF-8 character of several bytes becomes several escapes: the bytes C3
// A9 give %C3%A9. A space becomes a plus sign, and a literal plus becomes %2B, which keeps the two
// apart.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and the shift below would index
    // before the start of kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

tl::expected<std::string, std::string> assemblyai_url(const std::string& endpoint, const SttToken& token,
                                                      const std::vector<std::string>& key_terms) {
  // The result is a view into endpoint, so has_query below relies on endpoint staying unchanged;
  // the URL is built in a copy.
  const auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return tl::unexpected(std::string("Speech-to-text endpoint is misconfigured."));
  std::vector<std::pair<std::string_view, std::string>> pairs = {
      {"token", token.token},         {"sample_rate", "16000"},       {"encoding", "pcm_s16le"},
      {"speech_model", token.model},  {"inactivity_timeout", "120"},  {"format_turns", "true"},
      {"include_partial_turns", "true"}, {"session_heartbeat", "true"},
  };
  if (!key_terms.empty()) {
    try {
      pairs.emplace_back("keyterms_prompt", terms_array(key_terms));
    } catch (const json::exception&) {
      return tl::unexpected(std::string("Key terms could not be encoded."));
    }
  }
  std::string url = endpoint;
  // An endpoint without a query gets ?token=... first, while one ending in ?a=1 continues with
  // &token=.... After the first pair the separator is an ampersand either way.
  bool first = !parsed->has_query();
  for (const auto& [name, value] : pairs) {
    url += first ? '?' : '&';
    first = false;
    url += form_encode(name);
    url += '=';
    url += form_encode(value);
  }
  return url;
}

tl::expected<std::string, std::string> soniox_first_message(const SttToken& token, bool diarization,
                                                            const std::vector<std::string>& key_terms) {
  json message = {
      {"api_key", token.token},
      {"model", token.model},
      {"audio_format", "pcm_s16le"},
      {"sample_rate", 16000},
      {"num_channels", 1},
      {"language_hints", json::array({"en", "tl"})},
      {"enable_language_identification", true},
      {"enable_endpoint_detection", true},
      {"endpoint_latency_adjustment_level", 2},
      // Held in single precision on purpose: the wire value is 0.30000001192092896.
      {"endpoint_sensitivity", static_cast<double>(0.3F)},
      {"max_endpoint_delay_ms", 1500},
  };
  if (diarization) message["enable_speaker_diarization"] = true;
  // The double braces build an object with one key, so the terms travel as context.terms. Without
  // terms the context key is left out altogether.
  if (!key_terms.empty()) message["context"] = json{{"terms", key_terms}};
  try {
    // Text is checked for UTF-8 only while it is written out, so the failure shows up here and not
    // where the terms were put into the message.
    return message.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return tl::unexpected(std::string("Key terms could not be encoded."));
  }
}

// The strings and options are taken by value so that they live in the coroutine frame across every
// suspension. The clock is a reference and must outlive the whole await.
asio::awaitable<tl::expected<OpenedConnection, ConnectFailure>> connect_stt(
    Speaker channel, TokenPurpose purpose, std::optional<HeldToken> held, std::shared_ptr<SttTokenSource> tokens,
    SttSessionConfig config, runtime::Clock& clock, websocket::OpenOptions websocket_options) {
  // The token: a held one while its remaining lifetime exceeds 15 s, else a fresh fetch.
  std::optional<HeldToken> use;
  bool reused = false;
  // The comparison is strict: with a lifetime of 60 s, a token 44 s old is reused (59 < 60), but
  // one 45 s old is not. Capping the lifetime at 1,000,000,000 s keeps the cast in range and
  // leaves room for conversion to a finer clock unit.
  if (held && clock.now() - held->fetched_at + std::chrono::seconds(15) <
                  std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                      held->token.expires_in_seconds, 1'000'000'000)))) {
    use = std::move(held);
    reused = true;
    // A reused token overrides the caller's purpose, and the connection reports Rotate at the end.
    purpose = TokenPurpose::Rotate;
  } else {
    const auto asked = clock.now();
    auto fetch = tokens->request_stt_token(channel, purpose);
    auto fetched = co_await detail::within(clock, config.token_fetch_limit, std::move(fetch));
    // Two layers can fail: an empty outer value means the time limit passed, and the inner one
    // holds the token source's own error, which is passed on unchanged.
    if (!fetched) {
      co_return tl::unexpected(
          token_failure(SttTokenError{std::string(kTokenFetchTimedOut), SttFailureClass::Retryable, std::nullopt}));
    }
    if (!*fetched) co_return tl::unexpected(token_failure(std::move(fetched->error())));
    const auto arrived = clock.now();
    // Lifetime and lease are counted from the arrival of the answer, not from the moment of
    // asking.
    use = HeldToken{std::move(**fetched), arrived, runtime::whole_ms(arrived - asked)};
  }
  // This refers into use, which must therefore stay in place until the connection has been filled
  // in.
  const SttToken& token = use->token;

  // The request.
  const auto terms = collect_key_terms(config.key_terms);
  std::string url;
  std::optional<std::string> first_message;
  if (token.provider == SttProvider::AssemblyAi) {
    auto built = assemblyai_url(config.assemblyai_url, token, terms);
    if (!built) co_return tl::unexpected(request_failure(std::move(built.error()), token));
    url = std::move(*built);
  } else {
    url = config.soniox_url;
    // Soniox takes its settings after the socket is open, but the message is built now so that a
    // bad term fails before any connection is made.
    auto built = soniox_first_message(token, config.diarization, terms);
    if (!built) co_return tl::unexpected(request_failure(std::move(built.error()), token));
    first_message = std::move(*built);
  }

  // The WebSocket, within connect_limit.
  const auto connect_start = clock.now();
  auto open = websocket::open(std::move(url), std::move(websocket_options));
  auto opened = co_await detail::within(clock, config.connect_limit, std::move(open));
  if (!opened) co_return tl::unexpected(connection_failure(std::nullopt, std::nullopt, token));
  if (!*opened) {
    co_return tl::unexpected(connection_failure((*opened).error().reason, (*opened).error().http_status, token));
  }
  auto halves = websocket::split(std::move(**opened));

  // Soniox's configuration message, within send_limit.
  if (first_message) {
    auto send = halves.first.send_text(std::move(*first_message));
    auto sent = co_await detail::within(clock, config.send_limit, std::move(send));
    if (!sent) co_return tl::unexpected(connection_failure(std::nullopt, std::nullopt, token));
    if (!*sent) co_return tl::unexpected(connection_failure(sent->error(), std::nullopt, token));
  }

  // Done.
  OpenedConnection connection{std::move(halves.first), std::move(halves.second)};
  connection.provider = token.provider;
  connection.model = token.model;
  connection.lease_seconds = token.lease_max_session_seconds;
  // The lease runs from the fetch, so time spent holding the token is already used up: a 300 s
  // lease on a token fetched 40 s ago leaves 260 s.
  if (token.lease_max_session_seconds) {
    connection.lease_ends_at =
        use->fetched_at + std::chrono::seconds(static_cast<std::int64_t>(*token.lease_max_session_seconds));
  }
  connection.expires_in_seconds = token.expires_in_seconds;
  // For a reused token this is how long its earlier fetch took, not time spent in this call.
  connection.token_fetch_ms = use->fetch_ms;
  // Includes sending the Soniox configuration message but not the token fetch, since connect_start
  // is taken after it.
  connection.connect_ms = runtime::whole_ms(clock.now() - connect_start);
  connection.token_reused = reused;
  connection.purpose = purpose;
  co_return connection;
}

asio::awaitable<tl::expected<SttToken, SttTokenError>> prefetch_rotation_token(Speaker channel,
                                                                               std::shared_ptr<SttTokenSource> tokens,
                                                                               runtime::Clock::duration limit,
                                                                               runtime::Clock& clock) {
  // The token is returned without its arrival time, which a HeldToken also needs. A timeout is
  // reported as retryable, just as in connect_stt.
  auto fetch = tokens->request_stt_token(channel, TokenPurpose::Rotate);
  auto fetched = co_await detail::within(clock, limit, std::move(fetch));
  if (!fetched) co_return tl::unexpected(SttTokenError{std::string(kTokenFetchTimedOut), SttFailureClass::Retryable, std::nullopt});
  co_return std::move(*fetched);
}

}  // namespace olvarn::asr
