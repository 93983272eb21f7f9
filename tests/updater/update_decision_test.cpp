/*
 * Checks whether a build may update itself, from which address, and what the user is told when it
 * may not. decide_updates weighs the app identifier, the server origin and the build, and yields
 * either an address template or a reason for being off. UpdateState is then built from such a
 * result and turns it into the status snapshot, its message and its JSON record. One table keeps a
 * good build and varies identifier and origin; the other keeps those and varies the key and the
 * program path. The folder checks use a real temporary folder, because the decision depends on the
 * file system.
 */
#include "updater/update_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

using namespace olvarn::updater;
namespace fs = std::filesystem;

// A well-formed minisign public-key file (base64), as a release build carries it.
constexpr const char* kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDgwNzA2MDUwNDAzMDIwMQpSV1FCQWdNRUJRWUhDQ0FoSWlNa0pTWW5LQ2txS3l3dExpOHdNVEl6TkRVMk56ZzVPanM4UFQ0Lwo=";

// An installation folder the test may write in, removed at the end.
struct InstallFolder {
  // The process id keeps test processes running at the same time out of each other's folder. Tests
  // within one process share the name, which works because each removes its folder before the next
  // one creates it.
  InstallFolder() : dir(fs::temp_directory_path() / ("olvarn-decision-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
  }
  ~InstallFolder() { fs::remove_all(dir); }
  fs::path dir;
};

TEST(UpdateDecision, Table) {
  const InstallFolder folder;
  // Key and folder are both good here, so identifier and origin alone decide the outcome. The
  // program file itself is never created; its folder is enough.
  const UpdateBuild build{kKey, folder.dir / "olvarn"};
  struct Case {
    const char* identifier;
    std::optional<std::string> origin;
    UpdateEndpoint expected;
  };
  // The identifier must match exactly: upper case or a trailing space already counts as another
  // app. Plain http is refused even for localhost and the .dev identifier, with a reason of its
  // own, while a missing origin, another scheme or a user name in the address makes the endpoint
  // invalid. The placeholders stay unfilled in the result.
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
    EXPECT_EQ(decide_updates(c.identifier, c.origin, build), c.expected);
  }
}

TEST(UpdateDecision, BuildsWithoutAKeyAndFoldersThatCannotTakeTheProgramAreOff) {
  const InstallFolder folder;
  const std::string origin = "https://api.example.com";
  struct Case {
    const char* name;
    UpdateBuild build;
    UpdateEndpoint expected;
  };
  // A missing key and an unusable one give the same reason. The folder has to exist already, since
  // "gone" is not created on demand; /dev/null is a device, so nothing can be placed under it; and
  // an empty path names no folder at all.
  const Case cases[] = {
      {"no key", {"", folder.dir / "olvarn"}, UpdateDisabledReason::Development},
      {"a key that is no key", {"bm90IGEga2V5", folder.dir / "olvarn"}, UpdateDisabledReason::Development},
      {"a folder that is not there", {kKey, folder.dir / "gone" / "olvarn"}, UpdateDisabledReason::ProgramFolder},
      {"a folder that is a file", {kKey, fs::path("/dev/null/olvarn")}, UpdateDisabledReason::ProgramFolder},
      {"no known program", {kKey, fs::path()}, UpdateDisabledReason::ProgramFolder},
      {"both fine", {kKey, folder.dir / "olvarn"},
       std::string("https://api.example.com/api/updates/{{target}}/{{arch}}/{{current_version}}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Identifier and origin are good in every row, so a row that comes out disabled is disabled by
    // its build.
    EXPECT_EQ(decide_updates("com.vyr.app", origin, c.build), c.expected);
  }
  // An http origin stays an insecure endpoint whatever the build.
  EXPECT_EQ(decide_updates("com.vyr.app", std::string("http://localhost:8787"), UpdateBuild{}),
            UpdateEndpoint(UpdateDisabledReason::InsecureEndpoint));
  // The folder test leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(folder.dir));
  // Built directly from a reason, without decide_updates, so the message is checked apart from the
  // decision.
  UpdateState off(UpdateDisabledReason::ProgramFolder, "1.5.0", "c");
  EXPECT_EQ(off.snapshot().message,
            "Olvarn can't update itself in the folder it is installed in. Download new versions from the website.");
  EXPECT_EQ(reason_word(UpdateDisabledReason::ProgramFolder), "program-folder");
  EXPECT_EQ(off.snapshot().state, UpdatePhase::Disabled);
}

TEST(UpdateDecision, InitialStatusRecord) {
  UpdateState off(UpdateDisabledReason::InsecureEndpoint, "1.5.0", std::string(40, 'a'));
  const auto j = update_status_json(off.snapshot());
  // Fields without a value are written as null, not left out, and comparing the dumped text fixes
  // their order as well. The revision starts at 0.
  EXPECT_EQ(j.dump(), R"({"revision":0,"state":"disabled","currentVersion":"1.5.0","buildCommit":")" +
                          std::string(40, 'a') +
                          R"(","available":null,"progress":null,"message":"Updates are off in this build.","checkedAt":null,"retry":true})");
  // Given an address in place of a reason, the same constructor makes an enabled state, which
  // starts idle and without a message.
  UpdateState on(std::string("https://x/api/updates/{{target}}/{{arch}}/{{current_version}}"), "1.5.0", "b");
  EXPECT_TRUE(on.enabled());
  EXPECT_EQ(update_status_json(on.snapshot())["state"], "idle");
  EXPECT_TRUE(update_status_json(on.snapshot())["message"].is_null());
  EXPECT_EQ(reason_sentence(UpdateDisabledReason::SecondApp),
            "Updates are off in mavrel+. Download new versions from the website.");
}

}  // namespace
