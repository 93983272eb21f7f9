/*
 * These tests run compute_device_id against a temporary machine identifier file and an in-memory
 * credential store. A usable machine identifier gives the result without the store; otherwise a
 * secret kept in the store is used, and it is created or replaced when missing or damaged. The
 * result itself doesn't tell which route was taken, so the fixture sends the log to a file and the
 * tests read the source word from its last line. Store operation counts show when the secret was
 * read or written.
 */
#include "device/device_id.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "logging/log.hpp"
#include "platform/credentials/memory_store.hpp"

namespace olvarn::device {
namespace {

namespace fs = std::filesystem;
using credentials::CredentialError;
using credentials::CredentialErrorKind;
using credentials::CredentialKey;
using credentials::CredentialOperation;
using credentials::InMemoryCredentialStore;

// The tests plant and inspect the secret under this key, so it has to match the one
// compute_device_id uses.
const CredentialKey kSecretKey{"com.vyr.app", "device:v1"};

class DeviceId : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("olvarn-device-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log::Settings settings;
    settings.to_stderr = false;
    settings.file = dir_ / "vyr.log";
    // The source line is logged at Info, so a stricter level here would leave last_source() with
    // nothing to find.
    settings.rules = {{"vyr_lib", log::Level::Info}};
    ASSERT_TRUE(log::init(settings));
    store_ = std::make_shared<InMemoryCredentialStore>();
  }
  void TearDown() override {
    // Logging ends before the directory holding its log file is removed.
    log::shutdown();
    fs::remove_all(dir_);
  }

  // Sources whose machine identifier file holds `content` (no file when nullopt).
  DeviceIdSources with_machine_id(const std::optional<std::string>& content) {
    const fs::path file = dir_ / "machine-id";
    // Tests call this repeatedly on one path, so the previous file must go first or nullopt would
    // still find the old content.
    fs::remove_all(file);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the sources are returned. Binary mode keeps the bytes exact.
    if (content) std::ofstream(file, std::ios::binary) << *content;
    return {file, store_};
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(dir_ / "vyr.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The source word of the last "device.id" line.
  std::string last_source() const {
    const auto lines = log_lines();
    // The start is left open for whatever precedes the level, while the end is anchored so that
    // nothing may follow the source word.
    static const std::regex pattern(R"(\[INFO\]\[vyr_lib::device\] device\.id source=(\w+)$)");
    std::smatch m;
    // Only the last line counts: any other line logged after the source line also yields "<no
    // line>" and fails the comparison.
    if (lines.empty() || !std::regex_search(lines.back(), m, pattern)) return "<no line>";
    return m[1];
  }

  fs::path dir_;
  std::shared_ptr<InMemoryCredentialStore> store_;
};

// Unpadded base64url of 32 bytes takes 43 characters: 256 bits at 6 bits each need 42 full
// characters and one partly used.
bool well_formed(const std::string& id) {
  static const std::regex pattern("v1\\.[A-Za-z0-9_-]{43}");
  return std::regex_match(id, pattern);
}

TEST_F(DeviceId, MachineIdentifierIsNormalisedAndHashed) {
  // Fixed for good: a change here changes every installation's identity at the server.
  const std::string expected = "v1.T9j23-qT4pflvNH_heLVN9uZVbb88r7vTCVOvcm4O6Q";
  // Surrounding white space and letter case must not matter: the third entry becomes the first
  // once trimmed and lowercased.
  const std::string same_machine[] = {
      "0123456789abcdef0123456789abcdef",
      "0123456789abcdef0123456789abcdef\n",
      " \t0123456789ABCDEF0123456789abcDEF \r\n",
  };
  for (const auto& content : same_machine) {
    SCOPED_TRACE(content);
    EXPECT_EQ(compute_device_id(with_machine_id(content)), expected);
    EXPECT_EQ(last_source(), "platform");
  }
  EXPECT_EQ(store_->operations(CredentialOperation::Read), 0u);

  // Both length limits are inclusive; any other visible ASCII is kept as it is.
  const std::string accepted[] = {std::string(16, 'a'), std::string(64, 'b'), "!~{}-machine.id/42"};
  for (const auto& content : accepted) {
    SCOPED_TRACE(content);
    auto id = compute_device_id(with_machine_id(content));
    ASSERT_TRUE(id);
    EXPECT_TRUE(well_formed(*id)) << *id;
    EXPECT_NE(*id, expected);
    // The raw machine identifier must not show up inside the identifier derived from it.
    EXPECT_EQ(id->find(content), std::string::npos);
    EXPECT_EQ(last_source(), "platform");
  }
  EXPECT_FALSE(store_->peek(kSecretKey));
}

TEST_F(DeviceId, UnusableMachineIdentifierFallsBackToTheDeviceSecret) {
  const std::optional<std::string> unusable[] = {
      std::nullopt,                           // no file
      "",                                     // empty, as in a fresh image
      "uninitialized\n",                      // systemd's placeholder
      std::string(15, 'a'),                   // too short
      std::string(65, 'a'),                   // too long
      "0123456789abcdef 0123456789abcdef",    // a space inside
      "0123456789abcdef\x01" "0123456789abcdef",
      "0123456789abcdef\xc3\xa9" "0123456789",  // not ASCII
  };
  // All cases share store_, so the first run creates the secret and the other seven must find it,
  // which leaves one write in total.
  std::optional<std::string> first;
  int n = 0;
  for (const auto& content : unusable) {
    SCOPED_TRACE(n++);
    auto id = compute_device_id(with_machine_id(content));
    ASSERT_TRUE(id);
    EXPECT_TRUE(well_formed(*id)) << *id;
    EXPECT_EQ(last_source(), "keyring");
    if (!first) first = id;
    EXPECT_EQ(id, first);  // the secret made on the first run is reused by every later one
  }
  EXPECT_EQ(store_->operations(CredentialOperation::Write), 1u);
  const auto secret = store_->peek(kSecretKey);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(std::regex_match(*secret, std::regex("[A-Za-z0-9_-]{43}"))) << *secret;
  EXPECT_EQ(first->find(*secret), std::string::npos);
}

// The file is read up to its bound: an identifier with white space up to the bound is the
// machine's; a file one byte longer is unusable, whatever it starts with.
TEST_F(DeviceId, AMachineIdentifierFileOverItsBoundIsUnusable) {
  for (const std::size_t size : {kMaxMachineIdFileBytes, kMaxMachineIdFileBytes + 1}) {
    SCOPED_TRACE(size);
    std::string content = "0123456789abcdef0123456789abcdef";
    // After trimming, both contents are the same identifier, so only the file's size can make the
    // outcomes differ.
    content.resize(size, '\n');
    ASSERT_TRUE(compute_device_id(with_machine_id(content)));
    EXPECT_EQ(last_source(), size <= kMaxMachineIdFileBytes ? "platform" : "keyring");
  }
}

TEST_F(DeviceId, UnreadableMachineIdentifierFallsBackToTheDeviceSecret) {
  // A directory at the path exists but can't be read as a file, which is a different failure from
  // a missing file.
  fs::create_directories(dir_ / "machine-id-folder");
  auto id = compute_device_id({dir_ / "machine-id-folder", store_});
  ASSERT_TRUE(id);
  EXPECT_EQ(last_source(), "keyring");
  EXPECT_TRUE(store_->peek(kSecretKey));
}

TEST_F(DeviceId, StoredSecretIsUsedAsItIs) {
  // The bytes 0..31, as stored: surrounding white space is tolerated.
  store_->put(kSecretKey, " AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n");
  EXPECT_EQ(compute_device_id(with_machine_id(std::nullopt)), "v1.HUkmLUW3OXrMSohLElckDLU48PvvLZei7WXA0Ln1kvQ");
  EXPECT_EQ(last_source(), "keyring");
  EXPECT_EQ(store_->operations(CredentialOperation::Write), 0u);
}

TEST_F(DeviceId, DamagedSecretIsReplacedOnce) {
  // Each entry breaks the strict form of 43 base64url characters. Those carry 258 bits for 256
  // bits of data, so the last two must be zero: a final "8" (value 60) meets that, a final "9"
  // (value 61) does not.
  const std::string damaged[] = {
      "not base64url!",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",   // padded
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg",     // 31 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",   // 33 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9",    // unused bits set
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+/",   // standard alphabet
      "",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    store_->put(kSecretKey, text);
    // Writes add up over the loop, so each case compares with the count taken just before its own
    // run.
    const auto writes = store_->operations(CredentialOperation::Write);
    auto id = compute_device_id(with_machine_id(std::nullopt));
    ASSERT_TRUE(id);
    EXPECT_EQ(last_source(), "keyring");
    EXPECT_EQ(store_->operations(CredentialOperation::Write), writes + 1);
    const auto replaced = store_->peek(kSecretKey);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 43u);
    EXPECT_EQ(compute_device_id(with_machine_id(std::nullopt)), id);  // stable from now on
    EXPECT_EQ(store_->operations(CredentialOperation::Write), writes + 1);
  }
}

TEST_F(DeviceId, StoreFailureGivesNoIdentifierAndKeepsWhatIsStored) {
  struct Case {
    const char* name;
    CredentialOperation operation;
    CredentialErrorKind kind;
  };
  const Case cases[] = {
      {"store unreachable", CredentialOperation::Read, CredentialErrorKind::Unavailable},
      {"read refused", CredentialOperation::Read, CredentialErrorKind::Failed},
      {"write refused", CredentialOperation::Write, CredentialErrorKind::Failed},
      {"write unreachable", CredentialOperation::Write, CredentialErrorKind::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case keeps an earlier failure or stored value from leaking into the
    // next.
    auto store = std::make_shared<InMemoryCredentialStore>();
    // With a damaged value in place, a failed read mistaken for a missing or damaged secret would
    // show up as an overwrite. The write cases start empty, so a new secret has to be written and
    // that write fails.
    if (c.operation == CredentialOperation::Read) store->put(kSecretKey, "garbage");
    store->fail(c.operation, CredentialError{c.kind, "refused"});
    EXPECT_EQ(compute_device_id({dir_ / "missing", store}), std::nullopt);
    EXPECT_EQ(last_source(), "none");
    if (c.operation == CredentialOperation::Read) {
      EXPECT_EQ(store->operations(CredentialOperation::Write), 0u);  // nothing overwritten
      EXPECT_EQ(store->peek(kSecretKey), "garbage");
    }
  }
}

TEST_F(DeviceId, EachComputationLogsExactlyOneLine) {
  (void)compute_device_id(with_machine_id("0123456789abcdef0123456789abcdef"));
  (void)compute_device_id(with_machine_id(std::nullopt));
  const auto lines = log_lines();
  // The second call also creates the secret, and even that must not add a line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("device.id source=platform"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("device.id source=keyring"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace olvarn::device
