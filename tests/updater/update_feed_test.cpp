#include "updater/updater.hpp"

#include <gtest/gtest.h>

namespace {

using namespace olvarn::updater;

TEST(UpdateFeed, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<bool> newer;
  };
  const Case cases[] = {
      {"1.5.3", "1.5.0", true},        {"1.5.0", "1.5.0", false},      {"1.4.9", "1.5.0", false},
      {"1.10.0", "1.9.9", true},       {"2.0.0-beta.2", "2.0.0-beta.10", false},
      {"2.0.0", "2.0.0-rc.1", true},   {"2.0.0-rc.1", "1.9.0", true},  {"1.5.0+build.7", "1.5.0", false},
      {"1.5", "1.5.0", std::nullopt},  {"01.5.0", "1.5.0", std::nullopt}, {"1.5.0-", "1.5.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(is_newer_version(c.a, c.b), c.newer);
  }
}

TEST(UpdateFeed, PlaceholdersInEitherForm) {
  EXPECT_EQ(fill_endpoint("https://h/api/updates/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64", "1.5.0"),
            "https://h/api/updates/linux/x86_64/1.5.0");
  EXPECT_EQ(fill_endpoint("https://h/api/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
                          "linux", "aarch64", "1.5.0"),
            "https://h/api/updates/linux/aarch64/1.5.0");
}

TEST(UpdateFeed, DatesAndPlatformEntries) {
  const auto read = [](const std::string& body) { return read_update_feed(200, body, "1.5.0", "linux", "x86_64"); };
  auto single = read(R"({"version":"v1.6.0","pub_date":"1969-12-31T23:59:59Z","url":"https://h/p","signature":"s"})");
  ASSERT_TRUE(single && *single);
  EXPECT_EQ((*single)->version, "1.6.0");
  EXPECT_FALSE((*single)->date);  // before 1970: kept as none
  auto kinded = read(R"({"version":"1.6.0","pub_date":"2026-03-01T13:00:00.250+01:00",)"
                     R"("platforms":{"linux-x86_64-appimage":{"url":"https://h/a","signature":"s"}}})");
  ASSERT_TRUE(kinded && *kinded);
  EXPECT_EQ((*kinded)->url, "https://h/a");
  EXPECT_EQ((*kinded)->date, 1772366400250U);
  auto bad_date = read(R"({"version":"1.6.0","pub_date":"yesterday","url":"https://h/p","signature":"s"})");
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error().kind, UpdateCheckFailure::BadResponse);
  auto none = read_update_feed(204, "", "1.5.0", "linux", "x86_64");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
