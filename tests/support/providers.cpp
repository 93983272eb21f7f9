#include "support/providers.hpp"

#include <nlohmann/json.hpp>

namespace olvarn::asr::testing {

std::string soniox_tokens(const std::vector<ScriptedWord>& tokens, std::uint64_t processed_ms) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : tokens) {
    list.push_back({{"text", t.text}, {"start_ms", t.start_ms}, {"end_ms", t.end_ms}, {"confidence", 0.9},
                    {"is_final", t.is_final}});
  }
  nlohmann::json reply{{"tokens", list}};
  // Zero means no progress to report: the field is left out, not sent as 0.
  if (processed_ms > 0) reply["total_audio_proc_ms"] = processed_ms;
  return reply.dump();
}

std::string soniox_segment(const std::vector<ScriptedWord>& words) {
  std::vector<ScriptedWord> tokens = words;
  for (auto& t : tokens) t.is_final = true;
  // The marker comes after the words and has zero times; processed_ms keeps its default, so this
  // reply has no total_audio_proc_ms.
  tokens.push_back(ScriptedWord{"<end>", 0, 0, true});
  return soniox_tokens(tokens);
}

std::string assemblyai_turn(std::uint32_t order, bool end_of_turn, const std::vector<ScriptedWord>& words,
                            const std::string& transcript, bool formatted) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& w : words) {
    list.push_back({{"text", w.text}, {"start", w.start_ms}, {"end", w.end_ms}, {"confidence", 0.8},
                    {"word_is_final", w.is_final}});
  }
  return nlohmann::json{{"type", "Turn"},
                        {"turn_order", order},
                        {"end_of_turn", end_of_turn},
                        {"turn_is_formatted", formatted},
                        {"transcript", transcript},
                        {"end_of_turn_confidence", 0.7},
                        {"words", list}}
      .dump();
}

// The callbacks capture this, so the object must stay at one address for as long as its server can
// call them.
ProviderStandIn::ProviderStandIn(asio::any_io_executor executor, Protocol p) : server(std::move(executor)), protocol(p) {
  server.set_on_peer([this](WsPeer& peer) {
    peer.on_text = [this](WsPeer& self, const std::string& text) { on_text(self, text); };
    peer.on_upgraded = [this](WsPeer& self) {
      if (protocol == Protocol::AssemblyAi && auto_begin) {
        self.send_text(nlohmann::json{{"type", "Begin"}, {"id", "s-" + std::to_string(self.number())},
                                      {"expires_at", 1700000000}, {"configuration", {{"model", begin_model}}}}
                           .dump());
      }
    };
  });
}

std::string ProviderStandIn::url() const {
  return server.url(protocol == Protocol::Soniox ? "/transcribe-websocket" : "/v3/ws");
}

void ProviderStandIn::on_text(WsPeer& peer, const std::string& text) {
  if (protocol == Protocol::Soniox) {
    // Control messages are matched as exact text: the same JSON with a space after the colon gets
    // no answer.
    if (text == R"({"type":"finalize"})" && auto_finalize) {
      peer.send_text(R"({"tokens":[{"text":"<fin>","is_final":true}]})");
    } else if (text.empty() && auto_finish) {
      peer.send_text(R"({"tokens":[],"finished":true,"total_audio_proc_ms":1000})");
      peer.send_close(1000);
    }
    return;
  }
  // The answer uses up open_turn, which all peers share: with 3 set, the first ForceEndpoint ends
  // turn 3 and a second is ignored until the test sets it again.
  if (text == R"({"type":"ForceEndpoint"})" && auto_finalize && open_turn) {
    peer.send_text(assemblyai_turn(*open_turn, true, {}, "Done.", true));
    open_turn.reset();
  } else if (text == R"({"type":"Terminate"})" && auto_finish) {
    peer.send_text(R"({"type":"Termination","audio_duration_seconds":1.5,"session_duration_seconds":2})");
    peer.send_close(1000);
  }
}

}  // namespace olvarn::asr::testing
