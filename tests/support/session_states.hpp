// The managed states an overlay session's end acts on, made and registered as the program does:
// the overlay session, listening, voice follow, chat, cards, meetings and screenshots, the three
// that talk to the server sharing one client.
//
//   test_support::SessionStates states;
//   ASSERT_TRUE(states.make()) ;
//   states.manage_into(app.registry);
//
// Header-only; its users link the libraries of those states.
#pragma once

#include "runtime/runtime.hpp"  // before any other Asio header

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "chat/chat_state.hpp"
#include "listening/listening_state.hpp"
#include "meetings/meetings_state.hpp"
#include "screenshot/screenshot_state.hpp"
#include "session_state/overlay_session.hpp"
#include "shell/ipc.hpp"
#include "voice_follow/voice_follow_state.hpp"
#include "vyrs/vyrs_state.hpp"

namespace olvarn::test_support {

struct SessionStates {
  // Makes the states that need the server's client; the others exist from the start.
  tl::expected<void, std::string> make() {
    auto made = http::Client::create();
    if (!made) return tl::unexpected(made.error());
    client.emplace(std::move(*made));
    meetings_state = std::make_shared<meetings::MeetingsState>(*client);
    chat_state = std::make_shared<chat::ChatState>(*client);
    vyrs_state = std::make_shared<vyrs::VyrsState>("question-detection.json", settings::DetectionMode::Auto, *client);
    return {};
  }

  void manage_into(shell::StateRegistry& registry) const {
    registry.manage(overlay_session);
    registry.manage(listening_state);
    registry.manage(meetings_state);
    registry.manage(voice_state);
    registry.manage(chat_state);
    registry.manage(vyrs_state);
    registry.manage(screenshots);
  }

  std::optional<http::Client> client;
  std::shared_ptr<session::OverlaySessionState> overlay_session = std::make_shared<session::OverlaySessionState>();
  std::shared_ptr<listening::ListeningState> listening_state = std::make_shared<listening::ListeningState>();
  std::shared_ptr<voice_follow::VoiceFollowState> voice_state = std::make_shared<voice_follow::VoiceFollowState>();
  std::shared_ptr<screenshot::ScreenshotState> screenshots = std::make_shared<screenshot::ScreenshotState>();
  std::shared_ptr<meetings::MeetingsState> meetings_state;
  std::shared_ptr<chat::ChatState> chat_state;
  std::shared_ptr<vyrs::VyrsState> vyrs_state;
};

}  // namespace olvarn::test_support
