// The stand-in server's road mode: besides the account, workspace and meeting routes, the
// speech-to-text token and settle routes, the card and chat endpoints, and a scripted Soniox peer
// on 127.0.0.1. The test drives it through JSON lines on standard input, each answered by one JSON
// line:
//
//   {"cmd":"audio","side":"them","frames":20,"timeout_ms":15000}  -> {"ok":true}  once that side's
//                                                         newest connection has sent that much audio
//   {"cmd":"say","side":"them","text":"<Soniox reply>"}   -> {"ok":true,"t":<Unix ms, fractional>}
//   {"cmd":"requests","path":"/api/agents/vyrs"}          -> {"bodies":[...]}  (path prefix)
//   {"cmd":"deltas"}                                      -> {"deltas":[{"turnId":…,"text":…,"t":…}]}
//   {"cmd":"hold","on":true}                              -> {"ok":true}  card answers stop after
//                                                         their first delta until "on" is false
//   {"cmd":"blank","on":true}                             -> {"ok":true}  card answers write only
//                                                         white space until "on" is false
//   {"cmd":"chat_hold","on":true}                         -> {"ok":true}  chat answers stop after
//                                                         their first delta until "on" is false
//   {"cmd":"meetings","status":503,"delay_ms":0,"count":5} -> {"ok":true}  the next meeting record
//                                                         batches get that reply after that delay
//   {"cmd":"sign_out","delay_ms":30000}                   -> {"ok":true}  sign-outs are answered
//                                                         after that delay from now on
//   {"cmd":"meeting_ends","status":200,"delay_ms":5000,"count":1} -> {"ok":true}  the same for the
//                                                         meetings' end requests
//   {"cmd":"ended_meetings"}                              -> {"ended":[<meeting id>…]}  the meetings
//                                                         the server has ended (an end it answered)
//   {"cmd":"meetings_up"}                                 -> {"ok":true}  the batches still scripted
//                                                         succeed instead
//   {"cmd":"meeting_records"}                             -> {"records":[{"status":…,"meeting":…,
//                                                         "authorization":…,"body":…}]}
//   {"cmd":"refuse_sign_out","count":1}                   -> {"ok":true}  the next sign-outs get 503
//   {"cmd":"stt_token","status":402,"reason":"transcription-used-up"} -> {"ok":true}  token requests
//                                                         get the server's refusal with that status
//                                                         and reason from now on; status 200 issues
//                                                         tokens again
//   {"cmd":"fail","side":"them","code":402,"message":"…"} -> {"ok":true}  the provider ends that
//                                                         side's newest connection with its error
//                                                         reply and a close, as it does when it
//                                                         refuses a session
//
// The card endpoint answers a "detect-only" request with a question and no answer (a suggested
// card) and a "detect-and-answer" request with the answer in four deltas 150 ms apart, stamping
// when each delta was written; answers after the first begin with their number. The chat
// endpoint streams a short answer, citing the document a question names after "CITE:" as the
// scripted assistant does.
#include "runtime/asio.hpp"  // first: it brings in Asio

#include "e2e/road_stand_in.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/chat_routes.hpp"
#include "support/chat_script.hpp"
#include "support/meeting_routes.hpp"
#include "support/olvarn_standin.hpp"
#include "support/providers.hpp"
#include "support/vyr_routes.hpp"

namespace olvarn::test_support {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;

double unix_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(now).count();
}

const StandInHeaders kJson{{"Content-Type", "application/json"}};

struct Deltas {
  std::atomic<int> answers{0};
  // While set, a card's answer waits after its first delta: the card stays "answering".
  std::atomic<bool> hold{false};
  // While set, a card's answer is one delta of white space: a finished card without a word.
  std::atomic<bool> blank{false};
  // While set, a chat answer waits after its first delta: the answer stays "streaming".
  std::atomic<bool> chat_hold{false};
  // The token route's refusal (status and reason), or status 200 while tokens are issued.
  std::mutex token_mutex;
  int token_status = 200;
  std::string token_reason;
  std::mutex mutex;
  Json list = Json::array();
};

void serve_cards(StandInServer& server, const std::shared_ptr<Deltas>& deltas) {
  server.on("POST", std::string(kVyrsRoute), [deltas](const RecordedRequest& request, Exchange& out) {
    const Json body = Json::parse(request.body, nullptr, false);
    const bool answer = body.is_object() && body.value("action", "") == "detect-and-answer";
    std::string question = "What does the team plan cost?";
    std::string trigger;
    if (body.is_object()) {
      trigger = body.value("triggerTurnId", "");
      // The question is the trigger turn's text.
      if (body.contains("turns") && body["turns"].is_array()) {
        for (const auto& turn : body["turns"]) {
          if (turn.is_object() && turn.value("id", "") == trigger) question = turn.value("text", question);
        }
      }
    }
    out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    out.send_chunk(sse_event("detected", Json{{"question", question},
                                              {"kind", "pricing"},
                                              {"turn_ids", trigger.empty() ? Json::array() : Json::array({trigger})},
                                              {"detection", "ok"}}
                                             .dump()));
    if (answer && deltas->blank.load()) {
      if (!out.pause(150ms) || !out.send_chunk(sse_event("delta", Json{{"text", "\n\n"}}.dump()))) return;
    } else if (answer) {
      // Answers after the first are told apart by their number (the benchmark matches texts).
      const auto number = ++deltas->answers;
      const std::string first = number == 1 ? "Forty dollars " : "Answer " + std::to_string(number) + ": forty dollars ";
      for (const std::string& piece : {first, std::string("a seat "), std::string("each month, "), std::string("billed yearly.")}) {
        if (!out.pause(150ms)) return;
        const double at = unix_ms();
        if (!out.send_chunk(sse_event("delta", Json{{"text", piece}}.dump()))) return;
        {
          std::lock_guard lock(deltas->mutex);
          deltas->list.push_back({{"turnId", trigger}, {"text", piece}, {"t", at}});
        }
        while (deltas->hold.load()) {
          if (!out.pause(50ms)) return;
        }
      }
    }
    (void)out.pause(50ms);
    out.send_chunk(sse_event("done", R"({"timing":{"total_ms":600},"usage":{"detect_input_tokens":40,)"
                                     R"("detect_output_tokens":6,"answer_input_tokens":120,"answer_output_tokens":14}})"));
    out.end_chunked();
  });
}

// The scripted provider on a loop thread of its own.
class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  ~Provider() {
    on_loop([this] {
      standin_.reset();
      return true;
    });
    loop_.join();
  }

  std::string url() {
    return on_loop([this] {
      standin_ = std::make_unique<asr::testing::ProviderStandIn>(loop_.get_executor(),
                                                                 asr::testing::ProviderStandIn::Protocol::Soniox);
      return standin_->url();
    });
  }

  // The newest live connection of that side, as its index, or -1.
  long newest(const std::string& side) {
    long found = -1;
    const auto& peers = standin_->server.peers();
    for (std::size_t n = 0; n < peers.size(); ++n) {
      const auto& peer = *peers[n];
      if (!peer.upgraded || peer.ended || peer.text_count() == 0) continue;
      const Json config = Json::parse(peer.texts()[0], nullptr, false);
      const bool them = config.is_object() && config.value("enable_speaker_diarization", false);
      if (them == (side == "them")) found = static_cast<long>(n);
    }
    return found;
  }

  bool has_audio(const std::string& side, std::size_t frames) {
    return on_loop([&] {
      const long n = newest(side);
      return n >= 0 && standin_->peer(static_cast<std::size_t>(n)).binary_count() >= frames;
    });
  }

  // Ends that side's newest connection as the provider does on a failure: its error reply, then a close.
  bool fail(const std::string& side, int code, const std::string& message) {
    return on_loop([&] {
      const long n = newest(side);
      if (n < 0) return false;
      auto& peer = standin_->peer(static_cast<std::size_t>(n));
      peer.send_text(Json{{"error_code", code}, {"error_message", message}}.dump());
      peer.send_close(1000);
      return true;
    });
  }

  std::optional<double> say(const std::string& side, std::string text) {
    return on_loop([&]() -> std::optional<double> {
      const long n = newest(side);
      if (n < 0) return std::nullopt;
      const double at = unix_ms();
      standin_->peer(static_cast<std::size_t>(n)).send_text(std::move(text));
      return at;
    });
  }

 private:
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(loop_, [&task] { task(); });
    return result.get();
  }

  // One thread: the provider's state is only touched there.
  asio::thread_pool loop_{1};
  std::unique_ptr<asr::testing::ProviderStandIn> standin_;
};

Json bodies_under(const StandInServer& server, const std::string& prefix) {
  Json out = Json::array();
  for (const auto& request : server.requests()) {
    if (request.path.rfind(prefix, 0) != 0) continue;
    Json body = Json::parse(request.body, nullptr, false);
    out.push_back(body.is_discarded() ? Json(request.body) : body);
  }
  return out;
}

}  // namespace

int run_road_stand_in(StandInServer& server, MeetingRoutes& meetings, StandInAccounts& accounts, Json announced) {
  auto deltas = std::make_shared<Deltas>();
  server.on("POST", "/api/stt/token", [deltas](const RecordedRequest&, Exchange& out) {
    int status = 200;
    std::string reason;
    {
      std::lock_guard lock(deltas->token_mutex);
      status = deltas->token_status;
      reason = deltas->token_reason;
    }
    if (status != 200) {
      out.respond(status, kJson, Json{{"message", "Transcription is not available."}, {"reason", reason}}.dump());
      return;
    }
    out.respond(200, kJson, asr::testing::token_reply("soniox", std::nullopt, 3600));
  });
  server.on("POST", "/api/stt/sessions/*", [](const RecordedRequest&, Exchange& out) { out.respond(200, kJson, "{}"); });
  serve_cards(server, deltas);
  server.on("POST", std::string(kChatRunsRoute), [deltas](const RecordedRequest& request, Exchange& out) {
    std::vector<std::string> pieces = cite_events(request.body);
    pieces.insert(pieces.end(), {sse_event("delta", R"({"text":"Lead with "})"),
                                 sse_event("delta", R"({"text":"the yearly plan."})"), sse_event("done", "{}")});
    out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      if (n > 0 && !out.pause(50ms)) return;
      if (!out.send_chunk(pieces[n])) return;
      // Held after the first words: the answer goes on streaming until released or hung up on.
      while (n + 3 == pieces.size() && deltas->chat_hold.load()) {
        if (out.wait_for_peer_close(50ms) || !out.pause(0ms)) return;
      }
    }
    out.end_chunked();
  });

  Provider provider;
  announced["stt"] = provider.url();
  std::cout << announced.dump() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    const Json command = Json::parse(line, nullptr, false);
    Json reply{{"ok", false}};
    const std::string cmd = command.is_object() ? command.value("cmd", "") : "";
    if (cmd == "audio") {
      const auto limit = std::chrono::milliseconds(command.value("timeout_ms", 15000));
      const auto deadline = std::chrono::steady_clock::now() + limit;
      const std::string side = command.value("side", "them");
      const auto frames = command.value("frames", std::size_t{20});
      bool ok = provider.has_audio(side, frames);
      while (!ok && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        ok = provider.has_audio(side, frames);
      }
      reply["ok"] = ok;
    } else if (cmd == "say") {
      if (auto at = provider.say(command.value("side", "them"), command.value("text", ""))) {
        reply = {{"ok", true}, {"t", *at}};
      }
    } else if (cmd == "requests") {
      reply = {{"ok", true}, {"bodies", bodies_under(server, command.value("path", "/"))}};
    } else if (cmd == "hold") {
      deltas->hold = command.value("on", false);
      reply["ok"] = true;
    } else if (cmd == "blank") {
      deltas->blank = command.value("on", false);
      reply["ok"] = true;
    } else if (cmd == "chat_hold") {
      deltas->chat_hold = command.value("on", false);
      reply["ok"] = true;
    } else if (cmd == "meetings") {
      const MeetingScript scripted = answer(command.value("status", 200), {},
                                            std::chrono::milliseconds(command.value("delay_ms", 0)));
      meetings.script(MeetingCall::Records,
                      std::vector<MeetingScript>(command.value("count", std::size_t{1}), scripted));
      reply["ok"] = true;
    } else if (cmd == "sign_out") {
      accounts.delay_sign_out(std::chrono::milliseconds(command.value("delay_ms", 0)));
      reply["ok"] = true;
    } else if (cmd == "meeting_ends") {
      const MeetingScript scripted = answer(command.value("status", 200), {},
                                            std::chrono::milliseconds(command.value("delay_ms", 0)));
      meetings.script(MeetingCall::End, std::vector<MeetingScript>(command.value("count", std::size_t{1}), scripted));
      reply["ok"] = true;
    } else if (cmd == "ended_meetings") {
      Json ended = Json::array();
      for (const auto& seen : meetings.requests(MeetingCall::End)) {
        const Json kept = Json::parse(meetings.stored(seen.meeting_id), nullptr, false);
        if (kept.is_object() && kept.value("status", "") == "ended") ended.push_back(seen.meeting_id);
      }
      reply = {{"ok", true}, {"ended", std::move(ended)}};
    } else if (cmd == "meetings_up") {
      meetings.clear_script(MeetingCall::Records);
      reply["ok"] = true;
    } else if (cmd == "meeting_records") {
      Json list = Json::array();
      for (const auto& seen : meetings.requests(MeetingCall::Records)) {
        list.push_back({{"status", seen.status}, {"meeting", seen.meeting_id}, {"authorization", seen.authorization},
                        {"body", Json::parse(seen.body, nullptr, false)}});
      }
      reply = {{"ok", true}, {"records", std::move(list)}};
    } else if (cmd == "refuse_sign_out") {
      accounts.refuse_sign_outs(command.value("count", 1));
      reply["ok"] = true;
    } else if (cmd == "stt_token") {
      std::lock_guard lock(deltas->token_mutex);
      deltas->token_status = command.value("status", 200);
      deltas->token_reason = command.value("reason", "");
      reply["ok"] = true;
    } else if (cmd == "fail") {
      reply["ok"] = provider.fail(command.value("side", "them"), command.value("code", 402),
                                  command.value("message", "The account cannot start a session."));
    } else if (cmd == "deltas") {
      std::lock_guard lock(deltas->mutex);
      reply = {{"ok", true}, {"deltas", deltas->list}};
    }
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}

}  // namespace olvarn::test_support
