// Sign-out clean-up and account deletion against the stand-in Olvarn server over TLS, with a
// listening session, a meeting record, voice follow and screenshots in the application's states.
#include "desktop_auth/sign_out.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "desktop_auth/auth_tunnel.hpp"
#include "meetings/meeting_queue.hpp"
#include "meetings/meeting_records.hpp"
#include "meetings/meeting_session.hpp"
#include "screenshot/screenshot_state.hpp"
#include "server_api/tunnel_host.hpp"
#include "session/session_life.hpp"
#include "session_state/overlay_session.hpp"
#include "support/listening_session.hpp"
#include "voice_follow/voice_follow_state.hpp"

namespace {

using namespace olvarn;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using listening::SettleReason;
using test_support::Exchange;
using test_support::RecordedRequest;
using test_support::StandInHeaders;

constexpr const char* kMeetingSession = "6fa459ea-ee8a-4ca4-894e-db77e160355f";

// What a settle notice saw when it ran.
struct SettleSeen {
  std::mutex mutex;
  std::vector<SettleReason> reasons;
  std::vector<bool> token_saved;    // whether the session token was still saved
  std::vector<std::size_t> server;  // requests the server had seen by then
};

boost::asio::awaitable<void> settle_probe(std::shared_ptr<SettleSeen> seen, SettleReason reason,
                                          std::function<bool()> token_saved, std::function<std::size_t()> requests) {
  std::lock_guard lock(seen->mutex);
  seen->reasons.push_back(reason);
  seen->token_saved.push_back(token_saved());
  seen->server.push_back(requests());
  co_return;
}

// The events the pages were sent, each with its payload.
std::vector<std::pair<std::string, Json>> events_of(test_support::RecordingApp& app, std::string_view name) {
  std::lock_guard lock(app.mutex);
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& event : app.events) {
    if (event.first == name) out.push_back(event);
  }
  return out;
}

class SignOut : public tunnel_test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    meetings_state = std::make_shared<meetings::MeetingsState>(*client);
    app.registry.manage(listening_state);
    app.registry.manage(meetings_state);
    app.registry.manage(voice_state);
    app.registry.manage(screenshots);
  }

  // A running session whose speech-to-text token was issued, with a settle hook that records.
  std::shared_ptr<listening::StatusCell> start_session() {
    auto seen = settled;
    auto* self = this;
    auto hook = test_support::owed_settle_hook([seen, self](SettleReason reason) {
      return settle_probe(
          seen, reason, [self] { return self->saved_token().has_value(); },
          [self] { return self->server.requests().size(); });
    });
    return test_support::install_bare_session(*listening_state, rt, runtime::system_clock(),
                                              {.stuck = false, .settle = hook});
  }

  // Plays the meetings sync loop: reports the final upload of `meeting` once it is queued.
  std::thread upload_when_queued(meetings::MeetingHandle meeting) {
    return std::thread([this, meeting] {
      // Within the sign-out's own bound on the upload, however slowly the sign-out gets there.
      const auto give_up = std::chrono::steady_clock::now() + session::kSignOutMeetingLimit;
      while (!meetings::is_pending(*meetings_state, meeting) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
      }
      meetings::final_upload_done(*meetings_state, meeting);
    });
  }

  // An overlay session saving into its record, which holds two turns not sent yet.
  meetings::MeetingHandle open_saving_session() {
    app.registry.manage(std::make_shared<session::OverlaySessionState>());
    session::open_overlay_session(app, true);
    EXPECT_TRUE(meetings::set_meeting(*meetings_state, true, kMeetingSession, std::nullopt, true, {}));
    auto record = meetings::current_meeting(*meetings_state);
    for (const char* id : {"them-1-1", "you-1-1"}) {
      transcript::TranscriptTurn turn;
      turn.turnId = id;
      turn.text = "not sent yet";
      turn.isFinal = true;
      meetings::collect_turns(*record, turn);
    }
    return record;
  }

  // Another account signs in with e-mail while `sync` plays the records' sync; its token is saved.
  void sign_in_another_account(std::thread& sync) {
    server.reply("POST", "/api/auth/sign-in/email", 200,
                 {{"Content-Type", "application/json"}, {"set-auth-token", "tok-2"}}, R"({"redirect":false})");
    auto reply = run(desktop_auth::auth_request(app, *auth, "/sign-in/email", "POST",
                                                Json{{"email", "grace@example.com"}, {"password", "pw"}}));
    sync.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(saved_token(), "tok-2");
  }

  // The session is over, the pages told so once, and told how many changes were not saved.
  void expect_ended_and_told(std::size_t dropped) {
    EXPECT_FALSE(session::overlay_session_on(app));
    const auto ended = events_of(app, "vyr:session-ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].second, (Json{{"reason", "session-gone"}}));
    const auto lost = events_of(app, "vyr:meeting-lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].second, (Json{{"dropped", dropped}}));
  }

  std::shared_ptr<listening::ListeningState> listening_state = std::make_shared<listening::ListeningState>();
  std::shared_ptr<meetings::MeetingsState> meetings_state;
  std::shared_ptr<voice_follow::VoiceFollowState> voice_state = std::make_shared<voice_follow::VoiceFollowState>();
  std::shared_ptr<screenshot::ScreenshotState> screenshots = std::make_shared<screenshot::ScreenshotState>();
  std::shared_ptr<SettleSeen> settled = std::make_shared<SettleSeen>();
};

TEST_F(SignOut, WithoutAMeetingListeningStopsAndSettlesBeforeTheServerIsAsked) {
  signed_in();
  server.reply("POST", "/api/auth/sign-out", 200, {{"Content-Type", "application/json"}}, R"({"success":true})");
  auto session = start_session();
  auto reply = run(desktop_auth::auth_request(app, *auth, "/sign-out", "POST", std::nullopt));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"status":200,"body":{"success":true}})");

  std::lock_guard lock(settled->mutex);
  ASSERT_EQ(settled->reasons, std::vector<SettleReason>{SettleReason::SignOut});
  EXPECT_TRUE(settled->token_saved[0]);  // settled while the token still existed
  EXPECT_EQ(settled->server[0], 0u);     // and before the sign-out went out
  EXPECT_EQ(session->snapshot().stopReason, listening::StopReason::signOut);
  EXPECT_FALSE(listening::is_listening_busy(*listening_state));
  EXPECT_EQ(saved_token(), std::nullopt);
}

TEST_F(SignOut, AnOpenMeetingIsHandedOverAndNotSentUnderTheNextSignIn) {
  signed_in();
  server.reply("POST", "/api/auth/sign-out", 200, {{"Content-Type", "application/json"}}, "{}");
  start_session();
  auto meeting = meetings::open_meeting(*meetings_state);
  auto older = std::make_shared<meetings::MeetingRecord>(meetings_state->account_epoch);
  meetings::push_pending_meeting(*meetings_state, older);  // an earlier session's, still waiting
  std::thread sync = upload_when_queued(meeting);
  auto reply = run(desktop_auth::auth_request(app, *auth, "/sign-out", "POST", std::nullopt));
  sync.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(meeting->uploaded.get());
  // Nothing of this sign-in is left to send, and what was recorded under it never will be.
  EXPECT_FALSE(meetings::has_unsaved_meetings(*meetings_state));
  EXPECT_FALSE(meetings::belongs_to_current_account(*meetings_state, *older));
  EXPECT_FALSE(meetings::belongs_to_current_account(*meetings_state, *meeting));
  auto next = meetings::open_meeting(*meetings_state);
  EXPECT_TRUE(meetings::belongs_to_current_account(*meetings_state, *next));
}

TEST_F(SignOut, ConfirmedSignOutClearsVoiceFollowScreenshotsAndCards) {
  signed_in();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  voice_state->stop_flag = flag;
  screenshots->generation = 4;
  server.reply("POST", "/api/auth/sign-out", 500, {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(run(desktop_auth::auth_request(app, *auth, "/sign-out", "POST", std::nullopt)));
  EXPECT_EQ(saved_token(), "tok-1");  // unconfirmed: nothing is cleared
  EXPECT_EQ(screenshots->generation, 4u);
  EXPECT_FALSE(flag->load());

  server.reply("POST", "/api/auth/sign-out", 200, {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(run(desktop_auth::auth_request(app, *auth, "/sign-out", "POST", std::nullopt)));
  EXPECT_EQ(saved_token(), std::nullopt);
  EXPECT_EQ(screenshots->generation, 5u);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(voice_state->stop_count, 1u);

  // A second sign-out finds nothing to stop and nothing to remove.
  ASSERT_TRUE(run(desktop_auth::auth_request(app, *auth, "/sign-out", "POST", std::nullopt)));
  EXPECT_EQ(saved_token(), std::nullopt);
}

TEST_F(SignOut, ARefusedSignOutLeavesTheSessionWithANewRecordNeverAFinishedOne) {
  signed_in();
  auto overlay = std::make_shared<session::OverlaySessionState>();
  app.registry.manage(overlay);
  session::open_overlay_session(app, true);
  start_session();
  auto opened = meetings::set_meeting(*meetings_state, true, kMeetingSession, std::nullopt, true, {});
  ASSERT_TRUE(opened && opened->saving);
  auto finished = meetings::current_meeting(*meetings_state);
  std::thread sync = upload_when_queued(finished);
  server.reply("POST", "/api/auth/sign-out", 503, {{"Content-Type", "application/json"}}, "{}");
  auto reply = run(desktop_auth::auth_request(app, *auth, "/sign-out", "POST", std::nullopt));
  sync.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"status":503,"body":{}})");
  EXPECT_EQ(saved_token(), "tok-1");
  EXPECT_TRUE(finished->uploaded.get());  // its end reached the server while the token existed

  // The user stays in the session, which goes on saving into a new record of it, never into the
  // finished one.
  EXPECT_TRUE(session::overlay_session_on(app));
  EXPECT_TRUE(events_of(app, "vyr:session-ended").empty());
  auto next = meetings::current_meeting(*meetings_state);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, finished);
  EXPECT_EQ(next->session_id, kMeetingSession);
  const auto statuses = events_of(app, "vyr:meeting-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().second, (Json{{"saving", true}, {"trouble", nullptr}}));
  // The next words reach the new record through the session's new slot.
  const auto slot = meetings::session_slot(*meetings_state);
  EXPECT_EQ(meetings::session_meeting(*meetings_state, slot), next);
  auto again = meetings::set_meeting(*meetings_state, true, kMeetingSession, std::nullopt, true, {});
  ASSERT_TRUE(again && again->saving);
  EXPECT_EQ(meetings::current_meeting(*meetings_state), next);
}

TEST_F(SignOut, ASignInReportedGoneEndsTheSessionAndTellsWhatCouldNotBeSaved) {
  signed_in();
  auto record = open_saving_session();
  server.reply("GET", "/api/auth/get-session", 200, {{"Content-Type", "application/json"}}, "null");
  auto reply = run(desktop_auth::auth_request(app, *auth, "/get-session", "GET", std::nullopt));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(saved_token(), std::nullopt);
  expect_ended_and_told(2);
  std::lock_guard lock(record->mutex);
  EXPECT_TRUE(record->meeting_closed);
  EXPECT_EQ(record->discarded, 2u);
}

TEST_F(SignOut, AnotherAccountSigningInEndsTheSessionAfterFinishingItsRecordUnderItsOwnToken) {
  signed_in();
  start_session();
  auto record = open_saving_session();
  // The record's sync finishes while the first account's token is the saved one, but the server
  // takes none of its turns.
  std::optional<std::string> token_at_finish;
  std::thread sync([&] {
    const auto give_up = std::chrono::steady_clock::now() + session::kSignOutMeetingLimit;
    while (!meetings::is_pending(*meetings_state, record) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    token_at_finish = saved_token();
    meetings::final_upload_done(*meetings_state, record);
  });
  sign_in_another_account(sync);
  EXPECT_EQ(token_at_finish, "tok-1");
  // The session of the first account is over, and the user is told what of it was not saved.
  expect_ended_and_told(2);
  // Saving asked for again records nothing of the first account into the second one's record.
  ASSERT_TRUE(meetings::set_meeting(*meetings_state, true, kMeetingSession, std::nullopt, true, {}));
  auto next = meetings::current_meeting(*meetings_state);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(meetings::belongs_to_current_account(*meetings_state, *next));
  std::lock_guard lock(next->mutex);
  EXPECT_TRUE(next->turn_changes.empty());
}

TEST_F(SignOut, AnotherAccountSigningInWhileAQuitSavesLetsTheQuitsRecordFinishFirst) {
  signed_in();
  auto record = open_saving_session();
  // The quit has ended the session and handed its record over; it is still being sent.
  meetings::end_current_meeting(*meetings_state);
  ASSERT_TRUE(meetings::is_pending(*meetings_state, record));
  std::optional<std::string> token_at_finish;
  std::thread sync([&] {
    std::this_thread::sleep_for(200ms);
    token_at_finish = saved_token();
    {
      std::lock_guard lock(record->mutex);
      record->turn_changes.clear();  // delivered
    }
    meetings::final_upload_done(*meetings_state, record);
  });
  sign_in_another_account(sync);
  EXPECT_EQ(token_at_finish, "tok-1");
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->discarded, 0u) << "the quit's record was dropped when the other account signed in";
  EXPECT_TRUE(events_of(app, "vyr:meeting-lost").empty());
}

TEST_F(SignOut, DeletionCodeMustBeSixAsciiDigits) {
  signed_in();
  start_session();
  const char* const full_width = "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96";
  const char* const arabic_one = "\xD9\xA1" "23456";
  for (const char* code : {"12345", "1234567", "12a456", "", " 12345", "12345 ", full_width, arabic_one}) {
    SCOPED_TRACE(code);
    auto reply = run(desktop_auth::delete_account(app, *auth, code));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Enter the six-digit deletion code.");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(store->operations(credentials::CredentialOperation::Read), 0u);
  EXPECT_TRUE(listening::is_listening_busy(*listening_state));
}

TEST_F(SignOut, DeletingWhileSignedOutStopsNothing) {
  start_session();
  auto reply = run(desktop_auth::delete_account(app, *auth, "123456"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Sign in to delete your account.");
  EXPECT_TRUE(listening::is_listening_busy(*listening_state));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignOut, DeletionSendsTheCodeAndSignsOutWhenConfirmed) {
  signed_in();
  start_session();
  server.reply("DELETE", "/api/me", 403, {{"Content-Type", "application/json"}}, R"({"reason":"bad-code"})");
  auto refused = run(desktop_auth::delete_account(app, *auth, "000000"));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, R"({"status":403,"body":{"reason":"bad-code"}})");
  EXPECT_EQ(saved_token(), "tok-1");
  EXPECT_FALSE(listening::is_listening_busy(*listening_state));  // the wind-down ran anyway

  server.reply("DELETE", "/api/me", 200, {{"Content-Type", "application/json"}}, R"({"deleted":true,"token":"x"})");
  auto deleted = run(desktop_auth::delete_account(app, *auth, "123456"));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, R"({"status":200,"body":{"deleted":true}})");
  EXPECT_EQ(saved_token(), std::nullopt);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/api/me");
  EXPECT_EQ(tunnel_test::own_headers(seen[1]), (StandInHeaders{{"Authorization", "Bearer tok-1"},
                                                               {"Origin", origin},
                                                               {"X-Vyr-Client", "1.5.0"},
                                                               {"Content-Type", "application/json"}}));
  EXPECT_EQ(seen[1].body, R"({"code":"123456"})");
  std::lock_guard lock(settled->mutex);
  EXPECT_EQ(settled->reasons, std::vector<SettleReason>{SettleReason::SignOut});
  EXPECT_EQ(settled->server[0], 0u);
}

TEST_F(SignOut, DeletionFailuresWithoutAUsableReply) {
  signed_in();
  server.reply("DELETE", "/api/me", 500, {{"Content-Type", "text/html"}}, "<p>down</p>");
  auto html = run(desktop_auth::delete_account(app, *auth, "123456"));
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(), "The auth server returned an invalid response.");
  server.stop();
  auto gone = run(desktop_auth::delete_account(app, *auth, "123456"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Cannot reach the Olvarn auth server. Check your connection and retry.");
  EXPECT_EQ(saved_token(), "tok-1");
}

}  // namespace
