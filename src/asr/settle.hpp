// The speech-to-text settle notice: when a listening session pauses or stops, the Olvarn server is
// told, naming the session and the reason. Fire-and-forget: bounded to 3 s, its outcome only
// logged ("stt.settle reason=end status=200 ms=41", target vyr_lib::desktop_auth).
//
//   SettleHook hook = make_settle_hook(link, session_id, runtime::system_clock());
//   runtime.spawn_detached(hook(SettleReason::End), "stt-settle");
//
// Thread safety: the hook may be called from any task, any number of times; each notice is its
// own task and keeps what it needs alive.
#pragma once

#include "asr/server_link.hpp"

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace olvarn::asr {

enum class SettleReason : std::uint8_t { Pause = 0, Limit = 1, End = 2, SignOut = 3, Exit = 4 };
// "pause", "limit", "end", "sign-out" or "exit".
[[nodiscard]] std::string_view settle_reason_word(SettleReason reason);

// Sends the notice and logs its outcome; never fails. The clock bounds the exchange to 3 s.
asio::awaitable<void> settle_stt_session(std::shared_ptr<SttServerLink> link, std::string session_id,
                                         SettleReason reason, runtime::Clock& clock);

using SettleHook = std::function<asio::awaitable<void>(SettleReason)>;
// A hook that starts settle notices for one listening session.
[[nodiscard]] SettleHook make_settle_hook(std::shared_ptr<SttServerLink> link, std::string session_id,
                                          runtime::Clock& clock);

}  // namespace olvarn::asr
