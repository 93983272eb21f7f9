// Account routes for the stand-in server: one user who signs in through the desktop browser
// hand-off (or with e-mail and password), the session, the plan and usage record, agents and
// knowledge bases, as the front end and the sign-in tunnel expect them.
//
//   StandInServer server;
//   auto accounts = add_account_routes(server, AccountFixture{});
//   ... the program signs in ...
//   EXPECT_EQ(accounts->exchanges(), 1);
//
// The session token is issued by "/api/desktop/exchange" (and by an e-mail sign-in's
// "set-auth-token" header); "/api/auth/get-session" answers the user only for that token, or for
// the second account's, which only an e-mail sign-in issues.
//
// Thread safety: the routes run on the server's connection threads; the state they share is
// behind one lock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/stand_in_server.hpp"

namespace olvarn::test_support {

struct StandInAgent {
  std::string id;  // a lower-case UUID version 4
  std::string name;
  std::string description;
  std::string detection_mode = "assist";
};

struct AccountFixture {
  std::string user_id = "user-1";
  std::string first_name = "Ada";
  std::string last_name = "Lovelace";
  std::string email = "ada@example.com";
  std::string password = "correct horse";
  std::string token = "stand-in-session-token";
  // A second account that signs in with e-mail and password only, to another token.
  std::string other_email = "grace@example.com";
  std::string other_password = "another horse";
  std::string other_token = "stand-in-other-token";
  std::string code = "browser-code";  // the code the browser hands back in the deep link
  std::string rate_limited_code = "too-many-tries";  // a code whose exchange is refused with 429
  std::vector<StandInAgent> agents;
};

class StandInAccounts {
 public:
  explicit StandInAccounts(AccountFixture fixture) : fixture_(std::move(fixture)) {}
  [[nodiscard]] const AccountFixture& fixture() const { return fixture_; }
  // Whether the session token is currently valid (false after sign-out).
  [[nodiscard]] bool signed_in() const;
  [[nodiscard]] int exchanges() const;
  // Makes the fixture's token the live session again, as a finished sign-in leaves it (for hosts
  // that share one server between runs, after a run signed out).
  void sign_in();
  // From now on "/api/auth/sign-out" answers only after `delay` (a slow server at a sign-out).
  void delay_sign_out(std::chrono::milliseconds delay);
  // The next `count` sign-outs are refused with 503; the session stays live.
  void refuse_sign_outs(int count);

 private:
  friend std::shared_ptr<StandInAccounts> add_account_routes(StandInServer&, AccountFixture);
  const AccountFixture fixture_;
  mutable std::mutex mutex_;
  bool signed_in_ = false;
  std::chrono::milliseconds sign_out_delay_{0};
  int exchanges_ = 0;
  int refused_sign_outs_ = 0;
};

// Adds the routes to `server` (call before the client connects); the returned state lives as long
// as any route holds it.
std::shared_ptr<StandInAccounts> add_account_routes(StandInServer& server, AccountFixture fixture);

}  // namespace olvarn::test_support
