/*
 * Declares the commands that control listening, read or clear the transcript, and take in render
 * timings, together with the JSON forms their arguments need. The bodies share one
 * `ListeningState` and leave the actual work to the listening and transcript modules. Commands
 * that change a channel or the capture source answer with the new status, while transcript data is
 * written as ordered JSON and sent unchanged. Clearing the transcript also notifies a running card
 * loop, and render samples pass a filter before they are recorded.
 */
#include "commands/listening_commands.hpp"

#include <array>
#include <cmath>

#include "listening/session_stop.hpp"
#include "listening/transcription.hpp"
#include "logging/log.hpp"
#include "shell/ipc.hpp"
#include "transcript/context.hpp"
#include "vyrs/records.hpp"
#include "vyrs/vyrs_state.hpp"

namespace olvarn::shell {

// Maps the words of the "channel" argument to the speaker whose channel is meant.
template <>
struct JsonEnum<asr::Speaker> {
  static constexpr std::array words{std::pair{std::string_view("them"), asr::Speaker::Them},
                                    std::pair{std::string_view("you"), asr::Speaker::You}};
};

// The array form decoded below rebuilds an object with these same four keys, so a renamed key has
// to be changed in both places.
template <>
struct JsonRecord<metrics::RenderSample> {
  static constexpr std::string_view name = "RenderSample";
  static constexpr auto members =
      std::tuple{member("turnId", &metrics::RenderSample::turnId), member("isFinal", &metrics::RenderSample::isFinal),
                 member("ipcMs", &metrics::RenderSample::ipcMs), member("renderMs", &metrics::RenderSample::renderMs)};
};

// A render sample: an object with the four keys, or an array of the four values in order.
template <>
struct JsonDecode<metrics::RenderSample> {
  static Decoded<metrics::RenderSample> decode(const Json& value) {
    // An array is turned into the object form and decoded again; the second pass gets an object,
    // so the recursion ends there. For example, ["t1", true, 3, 5] becomes turnId "t1", isFinal
    // true, ipcMs 3 and renderMs 5. Three values give "invalid length 3, expected struct
    // RenderSample with 4 elements". The size check must come first, because the next step reads
    // indexes 0 to 3.
    if (value.is_array()) {
      if (value.size() != 4) return tl::unexpected(std::string("invalid length ") + std::to_string(value.size()) +
                                                   ", expected struct RenderSample with 4 elements");
      Json object = {{"turnId", value[0]}, {"isFinal", value[1]}, {"ipcMs", value[2]}, {"renderMs", value[3]}};
      return JsonDecode<metrics::RenderSample>::decode(object);
    }
    // Whatever is not an array comes here, including null or a bare number, and gets its error
    // from the record decoder.
    return detail::decode_record<metrics::RenderSample>(value, {});
  }
};

}  // namespace olvarn::shell

namespace olvarn::commands {
namespace {

using listening::ListeningState;

constexpr std::string_view kTarget = "vyr_lib::listening";

// The status reply of the channel-changing commands.
tl::expected<RawJson, std::string> status_reply(tl::expected<listening::ListeningStatus, std::string> status) {
  // The error sentence is passed on for the rejection. A status is already encoded by the
  // listening module, so it is wrapped to be sent as it is.
  if (!status) return tl::unexpected(std::move(status.error()));
  return RawJson{listening::listening_status_json(*status)};
}

struct SetTranscription {
  static constexpr std::string_view name = "set_transcription";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::StateArg<ListeningState>, shell::Arg<"channel", asr::Speaker>,
                              shell::Arg<"on", bool>, shell::OptArg<"keyterms", std::vector<std::string>>,
                              shell::AppArg>;

  static boost::asio::awaitable<tl::expected<RawJson, std::string>> run(std::shared_ptr<ListeningState> state,
                                                                       asr::Speaker channel, bool on,
                                                                       std::optional<std::vector<std::string>> terms,
                                                                       shell::AppHandle& app) {
    // A call without "keyterms" is treated like one with an empty list; `set_transcription` cannot
    // tell the two apart.
    auto body = listening::set_transcription(app, std::move(state), channel, on, terms.value_or(std::vector<std::string>{}));
    auto status = co_await std::move(body);
    co_return status_reply(std::move(status));
  }
};

struct StopListening {
  static constexpr std::string_view name = "stop_listening";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::StateArg<ListeningState>, shell::AppArg>;

  static boost::asio::awaitable<tl::expected<void, std::string>> run(std::shared_ptr<ListeningState> state,
                                                                    shell::AppHandle& app) {
    // `state` is copied or referenced here rather than moved, so this frame holds its own share of
    // it until the stop has finished.
    auto stop = listening::stop_listening(state, app.runtime(), &app);
    co_await std::move(stop);
    // Reached after the stop has completed, so the page's null answer also tells it that the wait
    // is over. An exception from the stop is turned into a rejection by `run_task`.
    co_return tl::expected<void, std::string>{};
  }
};

struct SetCaptureSource {
  static constexpr std::string_view name = "set_capture_source";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::StateArg<ListeningState>, shell::OptArg<"appId", std::string>, shell::AppArg>;

  static boost::asio::awaitable<tl::expected<RawJson, std::string>> run(std::shared_ptr<ListeningState> state,
                                                                       std::optional<std::string> app_id,
                                                                       shell::AppHandle& app) {
    // A missing "appId" is passed on as an empty optional, not replaced by a default or an empty
    // string.
    auto body = listening::set_capture_source(app, std::move(state), std::move(app_id));
    auto status = co_await std::move(body);
    co_return status_reply(std::move(status));
  }
};

struct ListCaptureSources {
  static constexpr std::string_view name = "list_capture_sources";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::StateArg<ListeningState>, shell::AppArg>;

  static boost::asio::awaitable<tl::expected<RawJson, std::string>> run(std::shared_ptr<ListeningState> state,
                                                                       shell::AppHandle& app) {
    auto body = listening::list_capture_sources(std::move(state), app.runtime());
    auto listed = co_await std::move(body);
    if (!listed) co_return tl::unexpected(std::move(listed.error()));
    // The listing arrives as finished JSON text and is not parsed or encoded again.
    co_return RawJson{std::move(*listed)};
  }
};

struct GetListeningStatus {
  static constexpr std::string_view name = "get_listening_status";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<ListeningState>>;

  static RawJson run(const std::shared_ptr<ListeningState>& state) {
    // The status is taken as a snapshot first and then encoded, using the same encoder as
    // `status_reply`, so the page gets one format from both routes.
    return RawJson{listening::listening_status_json(listening::listening_status_snapshot(*state))};
  }
};

struct GetTranscript {
  static constexpr std::string_view name = "get_transcript";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<ListeningState>>;

  static RawJson run(const std::shared_ptr<ListeningState>& state) {
    // Starting from an explicit array makes an empty transcript come out as []; a
    // default-constructed value would be written as null. The ordered type keeps the keys in the
    // order `turn_json` inserted them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& turn : listening::current_transcript(*state)) list.push_back(transcript::turn_json(turn));
    // Invalid UTF-8 in a turn is replaced. With the library's default strict handling, one bad
    // byte would throw and the whole transcript would be rejected.
    return RawJson{list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  }
};

struct ClearTranscript {
  static constexpr std::string_view name = "clear_transcript";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<ListeningState>, shell::WindowArg>;

  static tl::expected<void, std::string> run(const std::shared_ptr<ListeningState>& state,
                                             const std::shared_ptr<shell::Webview>& window) {
    // The mode is checked before anything is touched, so a refused call leaves both the transcript
    // and the card loop as they were.
    if (!listening::is_overlay_mode(window->app(), *state)) {
      return tl::unexpected(std::string(listening::kOverlayOnly));
    }
    auto cleared = listening::clear_current_transcript(*state);
    if (!cleared) return tl::unexpected(std::move(cleared.error()));
    // The running card loop forgets the cleared turns too.
    std::string_view vyrs_outcome = "idle";
    // This runs only after the transcript has been cleared. The cards state may be absent, its
    // loop may not be running, or the push may be refused; in these cases the outcome stays "idle"
    // and the command still succeeds, since the loop is informed on a best-effort basis.
    if (auto cards = window->app().states().try_get<vyrs::VyrsState>()) {
      auto commands = vyrs::running_loop_commands(*cards);
      if (commands && commands->push(vyrs::TranscriptClearedCommand{})) vyrs_outcome = "cleared";
    }
    // `*cleared` is logged as the number of turns, for example "turns=12 vyrs=cleared" when a
    // running loop accepted the command.
    OLVARN_INFO(kTarget, "listen.transcript_cleared turns={} vyrs={}", *cleared, vyrs_outcome);
    return {};
  }
};

struct GetChatTranscriptContext {
  static constexpr std::string_view name = "get_chat_transcript_context";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::StateArg<ListeningState>, shell::Arg<"query", std::string>, shell::AppArg>;

  static boost::asio::awaitable<tl::expected<RawJson, std::string>> run(std::shared_ptr<ListeningState> state,
                                                                       std::string query, shell::AppHandle& app) {
    auto source = listening::make_chat_context_source(app, std::move(state));
    auto body = transcript::get_chat_transcript_context(app.runtime(), std::move(source), std::move(query));
    auto reply = co_await std::move(body);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    // The error was handled above, so an empty optional here means there is no context to send,
    // and the literal text null is a valid JSON answer for it. In the next line the first star
    // opens the expected and the second the optional.
    if (!*reply) co_return RawJson{"null"};
    co_return RawJson{transcript::snapshot_json(**reply).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  }
};

struct RecordRenderLatency {
  static constexpr std::string_view name = "record_render_latency";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<ListeningState>, shell::Arg<"samples", std::vector<metrics::RenderSample>>>;

  static tl::expected<void, std::string> run(const std::shared_ptr<ListeningState>& state,
                                             std::vector<metrics::RenderSample> samples) {
    // The limit counts samples as sent, before filtering: 50 are accepted, while 51 are refused as
    // a whole even if some of them would have been dropped.
    if (samples.size() > 50) return tl::unexpected(std::string("Too many render samples."));
    auto kept = accepted_render_samples(std::move(samples));
    // Unacceptable samples are dropped without an error. If none remain, nothing is recorded and
    // the page still gets a success.
    if (!kept.empty()) listening::record_render_latency(*state, kept);
    return {};
  }
};

// These rows are what the program's table receives; a command declared above but not listed here
// could not be called.
constexpr std::array kListeningRows{make_row<SetTranscription>(),   make_row<StopListening>(),
                           make_row<SetCaptureSource>(),   make_row<ListCaptureSources>(),
                           make_row<GetListeningStatus>(), make_row<GetTranscript>(),
                           make_row<ClearTranscript>(),    make_row<GetChatTranscriptContext>(),
                           make_row<RecordRenderLatency>()};

}  // namespace

// Forwards to the cards module, so turn ids are judged by the same rule in both places.
bool is_valid_turn_id(std::string_view id) { return vyrs::is_valid_turn_id(id); }

std::vector<metrics::RenderSample> accepted_render_samples(std::vector<metrics::RenderSample> samples) {
  // A sample is removed if its turn id is invalid or either time is out of range; the others keep
  // their order. Both bounds are inclusive: 0 and 60000 are kept, while -1, 60000.5, NaN and
  // infinity are dropped. `isFinal` plays no part in the decision.
  std::erase_if(samples, [](const metrics::RenderSample& s) {
    const auto in_range = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 60000.0; };
    return !is_valid_turn_id(s.turnId) || !in_range(s.ipcMs) || !in_range(s.renderMs);
  });
  return samples;
}

std::span<const CommandRow> listening_command_rows() { return kListeningRows; }

}  // namespace olvarn::commands
