#include "updater/update_state.hpp"

#include <gtest/gtest.h>

namespace {

using namespace olvarn::updater;

TEST(UpdateDecision, Table) {
  struct Case {
    const char* identifier;
    std::optional<std::string> origin;
    UpdateEndpoint expected;
  };
  const Case cases[] = {
      {"com.vyr.app", "https://api.example.com",
       std::string("https://api.example.com/api/updates/{{target}}/{{arch}}/{{current_version}}")},
      {"com.vyr.app.dev", "https://localhost:8443",
       std::string("https://localhost:8443/api/updates/{{target}}/{{arch}}/{{current_version}}")},
      {"com.vyr.app.dev", "http://localhost:8787", UpdateDisabledReason::InsecureEndpoint},
      {"com.vyr.app", "http://localhost:8787", UpdateDisabledReason::InsecureEndpoint},
      {"com.other.app", "https://api.example.com", UpdateDisabledReason::SecondApp},
      {"COM.VYR.APP", "https://api.example.com", UpdateDisabledReason::SecondApp},
      {"com.vyr.app ", "https://api.example.com", UpdateDisabledReason::SecondApp},
      {"com.vyr.app", std::nullopt, UpdateDisabledReason::InvalidEndpoint},
      {"com.vyr.app", "not a url", UpdateDisabledReason::InvalidEndpoint},
      {"com.vyr.app", "mailto:someone@example.com", UpdateDisabledReason::InvalidEndpoint},
      {"com.vyr.app", "ftp://api.example.com", UpdateDisabledReason::InvalidEndpoint},
      {"com.vyr.app", "https://u@api.example.com", UpdateDisabledReason::InvalidEndpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.identifier) + " " + c.origin.value_or("(none)"));
    EXPECT_EQ(decide_updates(c.identifier, c.origin), c.expected);
  }
}

TEST(UpdateDecision, InitialStatusRecord) {
  UpdateState off(UpdateDisabledReason::InsecureEndpoint, "1.5.0", std::string(40, 'a'));
  const auto j = update_status_json(off.snapshot());
  EXPECT_EQ(j.dump(), R"({"revision":0,"state":"disabled","currentVersion":"1.5.0","buildCommit":")" +
                          std::string(40, 'a') +
                          R"(","available":null,"progress":null,"message":"Updates are off in this build.","checkedAt":null})");
  UpdateState on(std::string("https://x/api/updates/{{target}}/{{arch}}/{{current_version}}"), "1.5.0", "b");
  EXPECT_TRUE(on.enabled());
  EXPECT_EQ(update_status_json(on.snapshot())["state"], "idle");
  EXPECT_TRUE(update_status_json(on.snapshot())["message"].is_null());
  EXPECT_EQ(reason_sentence(UpdateDisabledReason::SecondApp),
            "Updates are off in mavrel+. Download new versions from the website.");
}

}  // namespace
