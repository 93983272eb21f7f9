/*
 * Sends one question or transcript to the server and relays the streamed answer to the page.
 * spawn_chat_run starts chat_run_task, which leaves the work to run_chat: session, JSON body,
 * POST, then a loop over server events until the answer ends, fails or the page refuses a delta.
 * The shared stop flag is read before each send; once it is set, no further event goes out and no
 * summary is logged. At the end the task removes its own entry from ChatState.
 */
#include "chat/chat_run.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "chat/chat_event.hpp"
#include "logging/log.hpp"
#include "platform/encoding.hpp"
#include "platform/json_read.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"
#include "server_stream/event_stream.hpp"
#include "transcript/text.hpp"

namespace olvarn::chat {

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "vyr_lib::chat";

// Indexed by the numeric value of RunOutcome, so the order here must match the enum's; a new
// outcome needs its word at the same position.
constexpr std::array<std::string_view, 14> kOutcomeWords = {
    "ok",          "signed-out", "invalid-context", "unreachable",  "http-error", "agent-missing", "answers-used-up",
    "slow-down",   "update-required", "agent-error", "ended-early", "stream-error", "bad-stream", "renderer-gone"};

json image_object(const std::vector<std::uint8_t>& bytes) {
  return json{{"data", platform::base64_encode(bytes)}, {"mediaType", "image/png"}};
}

// Absent seconds and an empty screenshot list leave their keys out. "screenshots" holds ids at
// this stage; attach_to later takes them out and puts image data under "images".
json message_object(std::string_view role, const std::string& text, const std::optional<std::uint8_t>& seconds,
                    const std::vector<std::string>& screenshots) {
  json m{{"role", role}, {"text", text}};
  if (seconds) m["seconds"] = *seconds;
  if (!screenshots.empty()) m["screenshots"] = screenshots;
  return m;
}

json write_history(const std::vector<HistoryMessage>& history) {
  json out = json::array();
  for (const auto& m : history) out.push_back(message_object(word(m.role), m.text, m.seconds, m.screenshots));
  return out;
}

json write_context_messages(const std::vector<ContextMessage>& list) {
  json out = json::array();
  for (const auto& m : list) out.push_back(message_object(m.role, m.text, m.seconds, m.screenshots));
  return out;
}

json write_excerpts(const std::vector<Excerpt>& list) {
  json out = json::array();
  for (const auto& e : list)
    out.push_back(json{{"endMs", e.end_ms},   {"isFinal", e.is_final}, {"speaker", e.speaker},
                       {"startMs", e.start_ms}, {"text", e.text},        {"turnId", e.turn_id}});
  return out;
}

// The longest run of whole leading characters of `text` of at most `limit` UTF-16 units.
std::string_view leading_units(std::string_view text, std::size_t limit) {
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = at;
    const char32_t c = transcript::text::next_code_point(text, next);
    const std::size_t cost = c > 0xFFFF ? 2 : 1;
    // A character above 0xFFFF costs two units and is never split: with a limit of 3, two letters
    // and an emoji give 2 + 2 > 3, so the cut falls before the emoji.
    if (used + cost > limit) break;
    used += cost;
    at = next;
  }
  return text.substr(0, at);
}

// Walks the list from its end, so the last messages get their pictures first when the budget is
// short. `budget` is shared with the caller and shrinks with each picture; the result counts the
// pictures attached.
std::size_t attach_to(json& list, const std::vector<EarlierScreenshot>& earlier, std::size_t& budget) {
  std::size_t attached = 0;
  if (!list.is_array()) return attached;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    json& message = *it;
    if (!message.is_object()) continue;
    json ids;
    // The ids are removed even when no picture can be attached, so they do not stay in the body
    // that is sent.
    if (auto found = message.find("screenshots"); found != message.end()) {
      ids = std::move(*found);
      message.erase(found);
    }
    if (!ids.is_array()) continue;
    json added = json::array();
    for (const auto& id : ids) {
      if (!id.is_string()) continue;
      const auto shot = std::find_if(earlier.begin(), earlier.end(),
                                     [&](const EarlierScreenshot& s) { return s.id == id.get_ref<const std::string&>(); });
      if (shot == earlier.end() || !shot->image) continue;
      // Base64 turns each started group of 3 bytes into 4 characters, and 100 more cover the JSON
      // around it. 1000 bytes cost 4 * 334 + 100 = 1436.
      const std::size_t cost = 4 * ((shot->image->size() + 2) / 3) + 100;
      // An oversized picture is passed over without ending the loop, as a smaller one may still
      // fit.
      if (cost > budget) continue;
      budget -= cost;
      added.push_back(image_object(*shot->image));
    }
    if (added.empty()) continue;
    attached += added.size();
    if (auto text = message.find("text"); text != message.end() && text->is_string()) {
      std::string t = text->get<std::string>();
      // Replaces the note saying the pictures are missing, now that some are attached. The last
      // match is cut only if the text also ends with the note's fixed words, so a message that
      // merely contains "(Sent with " keeps its text.
      if (const auto cut = t.rfind("\n\n(Sent with "); cut != std::string::npos) {
        const std::string_view tail = std::string_view(t).substr(cut);
        if (tail.ends_with("screenshot, not included here.)") || tail.ends_with("screenshots, not included here.)"))
          t.resize(cut);
      }
      const std::string note = "\n\n(" + std::to_string(added.size()) + " earlier screenshots attached.)";
      // The message text gives way to the note: it is shortened until both fit the limit, and the
      // note stays whole.
      const std::size_t room = kMaxMessageUnits - units(note);
      *text = std::string(leading_units(t, room)) + note;
    }
    message["images"] = std::move(added);
  }
  return attached;
}

// The strict handler throws on text that is not valid UTF-8; run_chat catches that and ends as
// InvalidContext.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

// What the run saw, for its log line.
struct RunLog {
  // Starts when chat_run_task creates the log, so both times in the summary include the session
  // check and the request.
  SteadyClock::time_point start = SteadyClock::now();
  std::optional<std::uint64_t> first_delta_ms;
  std::string written;  // what the page was sent of the answer
};

// Sends one event unless the run was stopped; false when stopped or refused.
struct Sender {
  // Held by reference: the request lives in chat_run_task's frame, which outlasts run_chat.
  const ChatRunRequest& request;
  // none: the run was stopped (nothing sent); otherwise whether the page took it.
  std::optional<bool> operator()(const ChatEvent& event) const {
    if (request.stopped->load()) return std::nullopt;
    return send_chat_event(request.channel, event);
  }
};

// The run up to its outcome; none when it was stopped and must end without a word.
asio::awaitable<std::optional<RunOutcome>> run_chat(ChatRunRequest& r, RunLog& log) {
  const Sender send{r};
  auto fail = [&](std::string sentence, std::optional<LimitReason> reason, RunOutcome outcome) -> std::optional<RunOutcome> {
    // This tests whether the optional is empty, which means stopped. A page that refused the error
    // gives an optional holding false, which counts as present, so the outcome is still returned
    // and logged.
    if (!send(ErrorEvent{std::move(sentence), reason})) {
      if (r.stopped->load()) return std::nullopt;
    }
    return outcome;
  };

  auto auth = co_await r.runtime->run_blocking(&server_stream::require_server_session, r.server, true);
  if (!auth) co_return fail(auth.error(), std::nullopt, RunOutcome::SignedOut);

  std::string text;
  bool with_images = !r.images.empty();
  try {
    json body = build_run_body(r);
    // The attach call has to stand left of ||: it changes `body`, and with with_images first it
    // would be skipped whenever the request has pictures of its own. The flag later picks the
    // sentence for a 413 reply.
    with_images = attach_earlier_screenshots(body, r.earlier) > 0 || with_images;
    text = compact(body);
  } catch (const json::exception&) {
    co_return fail(std::string(kStoppedEarly), std::nullopt, RunOutcome::InvalidContext);
  }

  auto builder = server_stream::build_server_request(r.client, *auth, "POST", kRunsPath);
  builder.header("Accept", "text/event-stream");
  builder.set_body(http::Bytes(text.begin(), text.end()));
  builder.header("Content-Type", "application/json");
  // The request has its own copy of the bytes. This frame lives until the answer ends, so without
  // the release a body full of pictures would be held all that time.
  text.clear();
  text.shrink_to_fit();
  auto sent = co_await std::move(builder).send();
  if (!sent) co_return fail(std::string(kUnreachable), std::nullopt, RunOutcome::Unreachable);
  http::ReplyStream reply = std::move(*sent);
  const std::uint16_t status = reply.status();
  if (status < 200 || status > 299) {
    // If the error body cannot be read, `body` stays empty and the status alone decides the
    // sentence.
    auto read = co_await reply.read_body(kErrorBodyLimit);
    std::optional<std::string> body;
    if (read) body.emplace(read->begin(), read->end());
    ReplyFailure failure = reply_failure(status, body, r.agent_id.has_value(), with_images);
    co_return fail(std::move(failure.sentence), failure.reason, failure.outcome);
  }

  server_stream::ServerEventStream stream(std::move(reply));
  std::optional<Knowledge> kept;
  for (;;) {
    // Bytes that bring no event (a reply trickling a byte at a time) do not keep the answer going.
    auto within = co_await runtime::with_timeout(*r.clock, r.event_limit, server_stream::next_server_event(stream));
    // The limit starts anew for each event, so a long answer may go on as long as events keep
    // arriving.
    if (!within) co_return fail(std::string(kStoppedEarly), std::nullopt, RunOutcome::StreamError);
    auto next = std::move(*within);
    if (!next) {
      // The user sees the same sentence in each case; the outcomes differ so that the log tells
      // them apart.
      switch (next.error()) {
        case server_stream::EventStreamEnd::ended:
          co_return fail(std::string(kStoppedEarly), std::nullopt, RunOutcome::EndedEarly);
        case server_stream::EventStreamEnd::readFailed:
          co_return fail(std::string(kStoppedEarly), std::nullopt, RunOutcome::StreamError);
        case server_stream::EventStreamEnd::tooLarge:
          co_return fail(std::string(kStoppedEarly), std::nullopt, RunOutcome::BadStream);
      }
      co_return fail(std::string(kStoppedEarly), std::nullopt, RunOutcome::StreamError);
    }
    const server_stream::ServerEvent& event = *next;
    if (event.event == "knowledge") {
      auto knowledge = read_knowledge(event.data);
      // An unreadable knowledge or citations event is skipped, and the answer goes on without it.
      if (!knowledge) continue;
      // Copied before the event takes the original, because later citations are resolved against
      // it. A further knowledge event replaces it.
      kept = *knowledge;
      // A page refusing this event does not end the run, only a stop does; a refused delta is what
      // ends it as RendererGone.
      if (!send(KnowledgeEvent{std::move(*knowledge)}) && r.stopped->load()) co_return std::nullopt;
    } else if (event.event == "citations") {
      auto citations = read_citations(event.data);
      if (!citations) continue;
      // The pointer is null when no readable knowledge event came before the citations.
      auto resolved = resolve_citations(kept ? &*kept : nullptr, std::move(*citations));
      if (!send(CitationsEvent{std::move(resolved)}) && r.stopped->load()) co_return std::nullopt;
    } else if (event.event == "delta") {
      const auto data = platform::parse_json(event.data);
      if (!data.is_object()) continue;
      const auto delta = data.find("text");
      if (delta == data.end() || !delta->is_string()) continue;
      // Taken once, at the first readable delta and before it is sent, so the page's handling is
      // not part of the time.
      if (!log.first_delta_ms) log.first_delta_ms = runtime::whole_ms(SteadyClock::now() - log.start);
      std::string piece = delta->get<std::string>();
      const auto taken = send(DeltaEvent{piece});
      if (!taken) co_return std::nullopt;
      if (!*taken) co_return RunOutcome::RendererGone;
      // Added only after the page took the piece. The refused piece is therefore missing from what
      // on_page_gone receives.
      log.written += piece;
    } else if (event.event == "done") {
      // The metadata goes out before the DoneEvent, so the page has it when the answer is declared
      // finished.
      if (auto meta = read_done(event.data)) {
        if (!send(*meta) && r.stopped->load()) co_return std::nullopt;
      }
      if (!send(DoneEvent{}) && r.stopped->load()) co_return std::nullopt;
      co_return RunOutcome::Ok;
    } else if (event.event == "error") {
      // The data of the server's error event is not read; the page gets the general sentence.
      co_return fail(std::string(kStoppedEarly), std::nullopt, RunOutcome::AgentError);
    }
  }
}

// Takes both arguments by value, so they live in the coroutine's frame while run_chat works on
// references to them.
asio::awaitable<void> chat_run_task(ChatRunRequest request, std::shared_ptr<ChatState> state) {
  RunLog log;
  const auto outcome = co_await run_chat(request, log);
  if (outcome && !request.stopped->load()) {
    const auto* transcript = std::get_if<TranscriptSend>(&request.input);
    OLVARN_INFO(kLogTarget,
                "chat.run status={} kind={} transcript_seconds={} custom_agent={} history_messages={} screenshots={} "
                "first_delta_ms={} total_ms={}",
                word(*outcome), transcript ? "transcript" : "question",
                transcript ? std::to_string(transcript->seconds) : std::string("-"), request.agent_id ? "true" : "false",
                request.history.size(), request.images.size(),
                log.first_delta_ms ? std::to_string(*log.first_delta_ms) : std::string("-"),
                runtime::whole_ms(SteadyClock::now() - log.start));
  }
  // Nobody is left to record the exchange: the run does, with what the page had shown.
  if (outcome == RunOutcome::RendererGone && !request.stopped->load() && request.on_page_gone) {
    request.on_page_gone(std::move(log.written));
  }
  // Declared outside the locked block, so the swapped-out RunningTask is destroyed after the mutex
  // is released.
  std::optional<RunningTask> mine;
  {
    std::lock_guard lock(state->chat_mutex);
    // A newer run may already occupy the slot. Comparing the request ids leaves that entry in
    // place.
    if (state->chat_run && state->chat_run->request_id == request.request_id) mine.swap(state->chat_run);
  }
}

}  // namespace

std::string_view word(RunOutcome outcome) {
  // The remainder keeps the index inside the table even for a value outside the enum.
  return kOutcomeWords[static_cast<std::size_t>(outcome) % kOutcomeWords.size()];
}

// Parts the request lacks are left out as keys, except "history", which is present even as an
// empty array. The order of the assignments has no effect on the text, because nlohmann::json
// sorts object keys.
json build_run_body(const ChatRunRequest& r) {
  json body = json::object();
  if (r.agent_id) body["agentId"] = *r.agent_id;
  if (r.context) {
    const Context& c = *r.context;
    json context = json::object();
    context["fallback"] = write_context_messages(c.fallback);
    json files = json::array();
    for (const auto& f : c.files) files.push_back(json{{"name", f.name}, {"text", f.text}});
    context["files"] = std::move(files);
    write_memory_items(c.memory, "memory", context);
    if (c.recent) context["recent"] = write_context_messages(*c.recent);
    context["version"] = c.version;
    body["context"] = std::move(context);
  }
  body["history"] = write_history(r.history);
  if (!r.images.empty()) {
    json images = json::array();
    // Null entries are skipped, so the array can be shorter than r.images.
    for (const auto& image : r.images)
      if (image) images.push_back(image_object(*image));
    body["images"] = std::move(images);
  }
  if (const auto* q = std::get_if<QuestionSend>(&r.input)) {
    body["input"] = q->question;
  } else {
    const auto& t = std::get<TranscriptSend>(r.input);
    body["transcript"] = json{{"seconds", t.seconds}, {"text", t.text}};
    // A question sent along with a transcript uses the same "input" key as a plain question;
    // "transcript" is what tells the two apart.
    if (t.question) body["input"] = *t.question;
  }
  if (r.transcript_context) {
    const TranscriptContext& t = *r.transcript_context;
    body["transcriptContext"] = json{{"earlier", write_excerpts(t.earlier)},
                                     {"recent", write_excerpts(t.recent)},
                                     {"truncated", t.truncated},
                                     {"version", t.version}};
  }
  return body;
}

std::size_t attach_earlier_screenshots(json& body, const std::vector<EarlierScreenshot>& earlier) {
  const std::size_t length = compact(body).size();
  // The sizes are unsigned, so the comparison comes before the subtraction: a body already over
  // the limit gives 0 instead of wrapping to a huge number. At 0 no picture fits, as each costs at
  // least 100, but the lists are still walked to remove the ids.
  std::size_t budget = kBodyBudget - kBodyReserve > length ? kBodyBudget - kBodyReserve - length : 0;
  std::size_t attached = 0;
  // The history draws on the budget first; the context's recent messages get what is left.
  if (auto history = body.find("history"); history != body.end()) attached += attach_to(*history, earlier, budget);
  if (auto context = body.find("context"); context != body.end() && context->is_object())
    if (auto recent = context->find("recent"); recent != context->end()) attached += attach_to(*recent, earlier, budget);
  return attached;
}

// Decides in order: a known limit reason, then a missing agent, then the status alone. An
// unreadable body leaves `read` without a reason, and the later steps still work.
ReplyFailure reply_failure(std::uint16_t status, const std::optional<std::string>& body, bool agent_named,
                           bool with_images) {
  ErrorBody read;
  if (body) read = read_error_body(*body);
  // For 401 and 403 the body's reason is ignored, so the user is asked to sign in whatever else
  // the reply says.
  if (status != 401 && status != 403) {
    if (read.reason) {
      if (const auto limit = parse_limit_reason(*read.reason)) {
        static constexpr std::array<std::string_view, 3> kLimitSentences = {
            "Your free AI answers are used up. Choose a plan to keep getting answers.",
            "You've had a lot of answers in a short time. Try again in a minute.",
            "Update Olvarn to keep using this.",
        };
        static constexpr std::array<RunOutcome, 3> kLimitOutcomes = {RunOutcome::AnswersUsedUp, RunOutcome::SlowDown,
                                                                     RunOutcome::UpdateRequired};
        // LimitReason's value indexes both arrays, so their order must follow the enum, and a new
        // reason needs an entry in each.
        const auto i = static_cast<std::size_t>(*limit);
        return {std::string(kLimitSentences[i]), limit, kLimitOutcomes[i]};
      }
    }
    // A 404 for a run that named no agent falls through to the general sentence.
    if (status == 404 && agent_named)
      return {"This agent no longer exists. Pick another agent.", std::nullopt, RunOutcome::AgentMissing};
  }
  OLVARN_WARN(kLogTarget, "chat.run http_status={}", status);
  std::string sentence;
  switch (status) {
    case 401:
    case 403: sentence = "Your session expired. Sign in again."; break;
    case 413:
      // The history has no length limit of its own, so a body without pictures is too long by its text.
      sentence = with_images ? "Those screenshots are too large to send. Remove one and retry."
                             : "This conversation is too long to send. Start a new chat and retry.";
      break;
    case 429: sentence = "Olvarn can't answer right now. Wait a moment and retry."; break;
    case 502: sentence = "The AI provider could not answer. Please retry."; break;
    case 503:
      // A 503 has two meanings here, told apart by the words "not configured" in the server's
      // message; any other wording, or no message, counts as a service that is not running.
      sentence = read.message && read.message->find("not configured") != std::string::npos
                     ? "AI answers aren't set up on the Olvarn server. Check AGENTS_MODEL and OPENAI_API_KEY, then "
                       "restart the servers."
                     : "Olvarn's AI service isn't running. Start it and retry.";
      break;
    default: sentence = "Could not get an answer. Please retry."; break;
  }
  return {std::move(sentence), std::nullopt, RunOutcome::HttpError};
}

runtime::TaskHandle spawn_chat_run(ChatRunRequest request, std::shared_ptr<ChatState> state) {
  // The pointer is copied out first because the request is moved into the task in the next
  // statement.
  runtime::Runtime* rt = request.runtime;
  return rt->spawn(chat_run_task(std::move(request), std::move(state)), "chat-run");
}

}  // namespace olvarn::chat
