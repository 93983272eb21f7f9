/*
 * Checks how a server's answer becomes an offered update, no update or a failed check.
 * read_update_feed takes the HTTP status, the body, the running version and the platform, and its
 * result has two layers: an error when the feed is bad, otherwise an optional that is empty when
 * there is nothing to offer. The tests therefore assert the outer layer before reading the inner
 * one. Version comparison and the filling of address placeholders are tested on their own.
 */
#include "updater/updater.hpp"
#include "updater/versions.hpp"
#include "updater/feed.hpp"

#include <gtest/gtest.h>

#include "platform/json_read.hpp"

namespace {

using namespace olvarn::updater;

TEST(UpdateFeed, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    // Whether a is newer than b; no value when one of them is not a valid version.
    std::optional<bool> newer;
  };
  // Number parts compare as numbers, so 1.10.0 is above 1.9.9 and beta.2 below beta.10. A release
  // is above its own pre-releases, and build metadata after the plus doesn't count. Two parts, a
  // leading zero or an empty pre-release make the version invalid.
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
  // %7B and %7D are the percent-encoded braces, the form placeholders take once the address has
  // been through a URL encoder.
  EXPECT_EQ(fill_endpoint("https://h/api/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
                          "linux", "aarch64", "1.5.0"),
            "https://h/api/updates/linux/aarch64/1.5.0");
}

TEST(UpdateFeed, DatesAndPlatformEntries) {
  // Fixes the running version at 1.5.0, so the 1.6.0 in the bodies below counts as newer.
  const auto read = [](const std::string& body) { return read_update_feed(200, body, "1.5.0", "linux", "x86_64"); };
  auto single = read(R"({"version":"v1.6.0","pub_date":"1969-12-31T23:59:59Z","url":"https://h/p","signature":"s"})");
  ASSERT_TRUE(single && *single);
  // The leading "v" is dropped before the version is kept.
  EXPECT_EQ((*single)->version, "1.6.0");
  EXPECT_FALSE((*single)->date);  // before 1970: kept as none
  auto kinded = read(R"({"version":"1.6.0","pub_date":"2026-03-01T13:00:00.250+01:00",)"
                     R"("platforms":{"linux-x86_64-appimage":{"url":"https://h/a","signature":"s"}}})");
  ASSERT_TRUE(kinded && *kinded);
  // The entry is found although its key goes on after linux-x86_64 with a package kind.
  EXPECT_EQ((*kinded)->url, "https://h/a");
  // 13:00 at +01:00 is 12:00 UTC, and the fraction of .250 survives as the last 250 ms.
  EXPECT_EQ((*kinded)->date, 1772366400250U);
  // Dates that are no date at all, days their month does not have, or offsets past 23:59 make the
  // feed a bad one.
  for (const char* date : {"yesterday", "2026-02-31T12:00:00Z", "2026-02-29T12:00:00Z", "2026-04-31T00:00:00Z",
                           "1900-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00-99:99",
                           "2026-01-01T00:00:00-24:00", "2026-01-01T00:00:00+24:00", "2026-01-01T00:00:00+05:60",
                           "2026-01-01T00:00:00-00:99", "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00+01:0",
                           "2026-01-01T00:00:00+1:00"}) {
    SCOPED_TRACE(date);
    // The rest of the body is valid, so the date alone can make it fail. 2026 is no leap year, and
    // neither is 1900, which divides by 100 but not by 400.
    auto bad_date = read(std::string(R"({"version":"1.6.0","pub_date":")") + date +
                         R"(","url":"https://h/p","signature":"s"})");
    // An unreadable date rejects the whole feed, unlike a valid one before 1970, which only leaves
    // the update without a date.
    ASSERT_FALSE(bad_date);
    EXPECT_EQ(bad_date.error().kind, UpdateCheckFailure::BadResponse);
  }
  // The last day of each month is a date, 29 February of a leap year too.
  for (const char* date : {"2028-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2026-12-31T23:59:59Z", "2026-04-30T00:00:00Z"}) {
    SCOPED_TRACE(date);
    auto good = read(std::string(R"({"version":"1.6.0","pub_date":")") + date +
                     R"(","url":"https://h/p","signature":"s"})");
    ASSERT_TRUE(good && *good);
    EXPECT_TRUE((*good)->date);
  }
  // The widest offsets each way, and "Z" in either case, move the date by what they say.
  const struct {
    const char* date;
    // The UTC instant. An offset is subtracted from the local time: +23:59 gives midnight minus
    // 86340000 ms, and -23:59 gives midnight plus the same amount.
    std::uint64_t ms;
  } offsets[] = {
      {"2026-01-01T00:00:00+23:59", 1767139260000U}, {"2026-01-01T00:00:00-23:59", 1767311940000U},
      {"2026-01-01T00:00:00+00:00", 1767225600000U}, {"2026-01-01T00:00:00-00:00", 1767225600000U},
      {"2026-01-01T00:00:00Z", 1767225600000U},      {"2026-01-01T00:00:00z", 1767225600000U},
      {"2026-01-01T05:30:00+05:30", 1767225600000U},
  };
  for (const auto& c : offsets) {
    SCOPED_TRACE(c.date);
    auto good = read(std::string(R"({"version":"1.6.0","pub_date":")") + c.date +
                     R"(","url":"https://h/p","signature":"s"})");
    ASSERT_TRUE(good && *good);
    EXPECT_EQ((*good)->date, c.ms);
  }
  auto leap_day = read(R"({"version":"1.6.0","pub_date":"2028-02-29T00:00:00Z","url":"https://h/p","signature":"s"})");
  EXPECT_EQ((*leap_day)->date, 1835395200000U);
  // Status 204 means there is no update, so the empty body is not parsed as broken JSON.
  auto none = read_update_feed(204, "", "1.5.0", "linux", "x86_64");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A feed nested deeper than outside JSON may is a bad one, before anything walks it.
TEST(UpdateFeed, FeedsNestedTooDeepAreBad) {
  // The outer object is one level itself, so depth - 1 arrays go inside it: depth 3 gives
  // "extra":[[]].
  const auto feed = [](std::size_t depth) {
    return R"({"version":"1.6.0","url":"https://h/p","signature":"s","extra":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // The limit itself is still allowed, and the unknown "extra" field doesn't spoil the feed.
  auto at_limit = read_update_feed(200, feed(olvarn::platform::kJsonDepthLimit), "1.5.0", "linux", "x86_64");
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ((*at_limit)->version, "1.6.0");
  // One level over pins the exact edge. The very deep body is the kind that could exhaust the
  // stack if it were walked recursively, so it must come back as an ordinary error.
  for (const std::size_t depth : {olvarn::platform::kJsonDepthLimit + 1, std::size_t{75'000}}) {
    SCOPED_TRACE(depth);
    auto deep = read_update_feed(200, feed(depth), "1.5.0", "linux", "x86_64");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind, UpdateCheckFailure::BadResponse);
  }
}

}  // namespace
