// Scripted speech-to-text providers on top of the WebSocket stand-in: Soniox's real-time protocol
// and AssemblyAI's streaming v3, with the replies a test needs (words, endpoints, finalize answers,
// terminations) and automatic answers to the control messages when asked for.
//
//   ProviderStandIn provider(loop.executor(), ProviderStandIn::Protocol::AssemblyAi);
//   provider.auto_begin = true;                       // send Begin after every accepted upgrade
//   ... session connects ...
//   provider.last().send_text(assemblyai_turn(0, true, {{"hello", 0, 400}}, "Hello."));
//
// Thread safety: all on the loop's thread.
#pragma once

#include "support/ws_standin.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace olvarn::asr::testing {

struct ScriptedWord {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool is_final = true;
};

// A Soniox reply with these tokens (texts as given, leading spaces included).
[[nodiscard]] std::string soniox_tokens(const std::vector<ScriptedWord>& tokens, std::uint64_t processed_ms = 0);
// A Soniox reply of final tokens followed by the end marker.
[[nodiscard]] std::string soniox_segment(const std::vector<ScriptedWord>& words);
// An AssemblyAI Turn.
[[nodiscard]] std::string assemblyai_turn(std::uint32_t order, bool end_of_turn, const std::vector<ScriptedWord>& words,
                                          const std::string& transcript, bool formatted = false);

class ProviderStandIn {
 public:
  enum class Protocol : std::uint8_t { Soniox, AssemblyAi };
  ProviderStandIn(asio::any_io_executor executor, Protocol protocol);

  WsStandIn server;
  Protocol protocol;
  bool auto_begin = true;     // AssemblyAI: Begin right after the upgrade
  bool auto_finalize = true;  // answer a finalize (Soniox "<fin>"; AssemblyAI ends the open turn)
  bool auto_finish = true;    // answer the end of stream with the provider's end and a close
  std::string begin_model = "universal-streaming-multilingual";
  std::optional<std::uint32_t> open_turn;  // AssemblyAI: the turn a ForceEndpoint ends

  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::size_t upgraded() const { return server.upgraded(); }
  [[nodiscard]] WsPeer& last() const { return server.last(); }
  [[nodiscard]] WsPeer& peer(std::size_t n) const { return server.peer(n); }

 private:
  void on_text(WsPeer& peer, const std::string& text);
};

}  // namespace olvarn::asr::testing
