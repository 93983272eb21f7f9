/*
 * Serves a small account API from memory, where one session flag decides who gets an answer.
 * add_account_routes makes the shared state, and the route lambdas hold it by shared_ptr, so it
 * outlives that call. A code exchange or an e-mail sign-in raises the flag, a sign-out that is not
 * refused clears it, and the session and account routes check it together with the bearer token.
 * Tests read and change the same state from their own threads, so the changing fields are touched
 * under the mutex, while the fixture is const and read without it.
 */
#include "support/stand_in_accounts.hpp"

#include <nlohmann/json.hpp>

namespace olvarn::test_support {
namespace {

using Json = nlohmann::json;

const StandInHeaders kJson{{"Content-Type", "application/json"}};

void reply_json(Exchange& out, int status, const Json& body) { out.respond(status, kJson, body.dump()); }

Json user_json(const AccountFixture& f) {
  return Json{{"id", f.user_id},
              {"name", f.first_name + " " + f.last_name},
              {"email", f.email},
              {"emailVerified", true},
              {"firstName", f.first_name},
              {"lastName", f.last_name},
              {"createdAt", "2026-10-01T09:00:00.000Z"},
              {"updatedAt", "2026-10-01T09:00:00.000Z"}};
}

// The minutes agree with each other: 1800 included less 90 used gives the allowance of 1710, with
// no pack minutes on top. Change them together.
Json billing_json() {
  return Json{{"revision", "rev-1"},
              {"catalogVersion", "default"},
              {"plan",
               {{"id", "pro"}, {"version", 1}, {"name", "Pro"}, {"source", "subscription"}, {"status", "active"},
                {"interval", "month"}, {"renewsAt", "2027-01-05T00:00:00.000Z"}, {"endsAt", nullptr},
                {"manageable", true}}},
              {"transcription",
               {{"available", true}, {"includedMinutes", 1800}, {"once", false}, {"usedMinutes", 90},
                {"allowanceMinutes", 1710}, {"packMinutes", 0}, {"resetsAt", "2027-01-05T00:00:00.000Z"},
                {"extra", nullptr}}},
              {"answers",
               {{"available", true}, {"unlimited", true}, {"once", false}, {"included", nullptr},
                {"remaining", nullptr}, {"used", 4}, {"slowedUntil", nullptr}}}};
}

}  // namespace

bool StandInAccounts::signed_in() const {
  std::lock_guard lock(mutex_);
  return signed_in_;
}

int StandInAccounts::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

void StandInAccounts::delay_sign_out(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  sign_out_delay_ = delay;
}

void StandInAccounts::sign_in() {
  std::lock_guard lock(mutex_);
  signed_in_ = true;
}

// Replaces the count rather than adding to it: a call with 2 while 3 are still due leaves 2, and a
// call with 0 ends the refusals.
void StandInAccounts::refuse_sign_outs(int count) {
  std::lock_guard lock(mutex_);
  refused_sign_outs_ = count;
}

std::shared_ptr<StandInAccounts> add_account_routes(StandInServer& server, AccountFixture fixture) {
  auto state = std::make_shared<StandInAccounts>(std::move(fixture));
  // Copies the scheme and port as they are now, so the server must have been started first:
  // start() is what learns the port.
  const std::string origin = server.base_url();

  // The bearer token, when it is the live session's.
  auto authorised = [state](const RecordedRequest& request) {
    const auto header = request.header("authorization");
    std::lock_guard lock(state->mutex_);
    const auto& f = state->fixture_;
    // One flag covers both tokens: either passes while it is set, and neither does after a
    // sign-out. The header has to match exactly, including the capital in "Bearer " and the single
    // space.
    return state->signed_in_ && header && (*header == "Bearer " + f.token || *header == "Bearer " + f.other_token);
  };

  server.on("POST", "/api/desktop/start", [origin](const RecordedRequest& request, Exchange& out) {
    // With exceptions off, malformed JSON becomes a discarded value that is not an object, so a
    // bad body ends in the 400 below instead of throwing out of the handler.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("challenge", Json()).is_string()) {
      reply_json(out, 400, {{"message", "No challenge."}});
      return;
    }
    reply_json(out, 200, {{"flow", "flow-1"}, {"url", origin + "/api/desktop/authorize?flow=flow-1"}});
  });
  server.on("POST", "/api/desktop/exchange", [state](const RecordedRequest& request, Exchange& out) {
    const Json body = Json::parse(request.body, nullptr, false);
    const auto& f = state->fixture_;
    // Tested before the general check, which would answer 400 to this code because it differs from
    // the valid one.
    if (body.is_object() && body.value("code", "") == f.rate_limited_code) {
      out.respond(429, {{"Content-Type", "application/json"}, {"Retry-After", "30"}}, R"({"message":"Too many requests"})");
      return;
    }
    // The flow has to be the one the start route hands out, and the verifier has to be present and
    // non-empty. A refused attempt returns before the counter, so one bad code followed by a good
    // one leaves exchanges() at 1.
    if (!body.is_object() || body.value("code", "") != f.code || body.value("flow", "") != "flow-1" ||
        body.value("verifier", "").empty()) {
      reply_json(out, 400, {{"message", "Invalid code."}});
      return;
    }
    {
      std::lock_guard lock(state->mutex_);
      state->signed_in_ = true;
      ++state->exchanges_;
    }
    reply_json(out, 200, {{"token", f.token}});
  });
  server.on("GET", "/api/auth/get-session", [state, authorised](const RecordedRequest& request, Exchange& out) {
    if (!authorised(request)) {
      // No session is a 200 whose body is the JSON value null, not an error status.
      out.respond(200, kJson, "null");
      return;
    }
    const auto& f = state->fixture_;
    reply_json(out, 200,
               {{"session",
                 {{"id", "session-1"}, {"userId", f.user_id}, {"token", f.token},
                  {"expiresAt", "2099-01-01T00:00:00.000Z"}}},
                {"user", user_json(f)}});
  });
  server.on("POST", "/api/auth/sign-in/email", [state](const RecordedRequest& request, Exchange& out) {
    const Json body = Json::parse(request.body, nullptr, false);
    const auto& f = state->fixture_;
    const bool first = body.is_object() && body.value("email", "") == f.email && body.value("password", "") == f.password;
    const bool other =
        body.is_object() && body.value("email", "") == f.other_email && body.value("password", "") == f.other_password;
    if (!first && !other) {
      reply_json(out, 401, {{"code", "INVALID_EMAIL_OR_PASSWORD"}, {"message", "Invalid email or password"}});
      return;
    }
    {
      std::lock_guard lock(state->mutex_);
      // Raises the same flag as an exchange but leaves the exchange count alone, so a test can
      // tell the two ways of signing in apart.
      state->signed_in_ = true;
    }
    const std::string& token = first ? f.token : f.other_token;
    out.respond(200, {{"Content-Type", "application/json"}, {"set-auth-token", token}},
                Json{{"redirect", false}, {"token", token}, {"user", user_json(f)}}.dump());
  });
  server.on("POST", "/api/auth/email-status", [state](const RecordedRequest& request, Exchange& out) {
    const Json body = Json::parse(request.body, nullptr, false);
    reply_json(out, 200, {{"exists", body.is_object() && body.value("email", "") == state->fixture_.email}});
  });
  server.on("POST", "/api/auth/sign-out", [state](const RecordedRequest&, Exchange& out) {
    std::chrono::milliseconds delay{0};
    {
      // The delay is copied out and the lock released before the pause. Holding it would stall the
      // routes that check the session, and the test's own calls, for the whole delay.
      std::lock_guard lock(state->mutex_);
      delay = state->sign_out_delay_;
    }
    // pause() gives false when the server is stopping, and the session is then left as it was.
    if (delay > std::chrono::milliseconds(0) && !out.pause(delay)) return;
    bool refused = false;
    {
      std::lock_guard lock(state->mutex_);
      // Decided after the pause, so the session stays live while a slow sign-out waits. With a
      // count of 2, the first two sign-outs get 503 and keep the session; the third clears it.
      refused = state->refused_sign_outs_ > 0;
      if (refused) {
        --state->refused_sign_outs_;
      } else {
        state->signed_in_ = false;
      }
    }
    if (refused) {
      reply_json(out, 503, {{"message", "Try again later."}, {"reason", "unavailable"}});
      return;
    }
    reply_json(out, 200, {{"success", true}});
  });

  // Account routes: 401 without the live session.
  auto guarded = [&server, authorised](const std::string& method, const std::string& path, Json body) {
    // Each route owns its body, fixed at registration. The server is captured by reference only in
    // the outer lambda, which is not used after this function returns.
    server.on(method, path, [authorised, body = std::move(body)](const RecordedRequest& request, Exchange& out) {
      if (!authorised(request)) {
        reply_json(out, 401, {{"message", "Sign in."}, {"reason", "unauthorized"}});
        return;
      }
      reply_json(out, 200, body);
    });
  };
  // Made an array explicitly, so a fixture without agents answers [] and not null.
  Json agents = Json::array();
  for (const auto& a : state->fixture_.agents) {
    agents.push_back({{"id", a.id}, {"name", a.name}, {"description", a.description}, {"illustration", "agent"},
                      {"templateId", nullptr}, {"knowledgeBaseIds", Json::array()}, {"includeVyrRules", true},
                      {"answerLength", "standard"}, {"answerLanguage", "auto"}, {"detectionMode", a.detection_mode},
                      {"transcriptWindow", "30"}, {"createdAt", "2026-10-02T00:00:00.000Z"},
                      {"updatedAt", "2026-10-02T00:00:00.000Z"}});
  }
  guarded("GET", "/api/custom-agents", Json{{"agents", agents}});
  guarded("GET", "/api/knowledge-bases", Json{{"knowledgeBases", Json::array()}});
  guarded("GET", "/api/billing/me", billing_json());
  return state;
}

}  // namespace olvarn::test_support
