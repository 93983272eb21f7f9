// The metrics file: its name and creation, the byte form of a line, metrics off, failed writes.
#include "metrics/support.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

namespace olvarn::metrics {
namespace {

using namespace testing;
using nlohmann::ordered_json;

// Takes milliseconds since 1970 in UTC. Negative values give moments before 1970, which one of the
// time zone cases uses.
std::chrono::system_clock::time_point utc_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// 2025-06-01T12:03:07.125Z
constexpr std::int64_t kJuneNoonMs = 1'748'779'387'125;

// The fields are passed as `ordered_json`, which keeps insertion order, so the sorted keys in the
// expected lines must come from the recorder and not from the input.
TEST_F(MetricsTest, LinesHoldSortedKeysCompactNumbersAndReplacedNames) {
  struct Case {
    const char* name;
    std::string event;
    ordered_json fields;
    std::string expected;  // with "ts" masked and t_ms 1234
  };
  // The caller's fields win over the event name and the clock reading when the keys collide. In
  // the last case the byte 0xff is not valid UTF-8 and comes out as the three bytes of the
  // replacement character U+FFFD, so one bad text does not cost the whole line.
  const std::vector<Case> cases = {
      {"fields around the three fixed keys", "echo.suppressed", ordered_json{{"words", 3}, {"channel", "you"}},
       R"({"channel":"you","event":"echo.suppressed","t_ms":1234,"ts":"TS","words":3})"},
      {"a field named event replaces the event name", "stt.turn", ordered_json{{"event", "other.name"}, {"a", 1}},
       R"({"a":1,"event":"other.name","t_ms":1234,"ts":"TS"})"},
      {"a field named t_ms replaces the clock reading", "x.y", ordered_json{{"t_ms", 7}},
       R"({"event":"x.y","t_ms":7,"ts":"TS"})"},
      {"a value that is not an object is dropped", "x.y", ordered_json::array({1, 2}),
       R"({"event":"x.y","t_ms":1234,"ts":"TS"})"},
      {"null fields", "x.y", ordered_json(nullptr), R"({"event":"x.y","t_ms":1234,"ts":"TS"})"},
      {"floats are shortest round trip, integral ones with .0", "x.y",
       ordered_json{{"two", 2.0}, {"tenth", 0.1}, {"widened", static_cast<double>(0.9F)}, {"neg", -3.0}},
       R"({"event":"x.y","neg":-3.0,"t_ms":1234,"tenth":0.1,"ts":"TS","two":2.0,"widened":0.8999999761581421})"},
      {"integers plain, absent values null, texts escaped", "x.y",
       ordered_json{{"max", std::numeric_limits<std::uint64_t>::max()}, {"min", -5}, {"none", nullptr},
                    {"text", "a\"b\\c\n\u00e9"}},
       "{\"event\":\"x.y\",\"max\":18446744073709551615,\"min\":-5,\"none\":null,\"t_ms\":1234,"
       "\"text\":\"a\\\"b\\\\c\\n\u00e9\",\"ts\":\"TS\"}"},
      {"keys sort by bytes: capitals and underscore before lower case", "x.y",
       ordered_json{{"b", 1}, {"B", 2}, {"a_b", 3}, {"ab", 4}, {"_", 5}},
       R"({"B":2,"_":5,"a_b":3,"ab":4,"b":1,"event":"x.y","t_ms":1234,"ts":"TS"})"},
      {"text that is not UTF-8 is written, not thrown", "x.y", ordered_json{{"bad", std::string("a\xff")}},
       "{\"bad\":\"a\xef\xbf\xbd\",\"event\":\"x.y\",\"t_ms\":1234,\"ts\":\"TS\"}"},
  };
  auto recorder = make_recorder();
  // The clock moves before the first record and then stands still, which gives all cases the same
  // t_ms.
  loop_.clock.advance(1234ms);
  for (const auto& c : cases) recorder->record_metric(c.event, c.fields);

  const auto written = lines();
  // The lines are matched to the cases by index, so a wrong count has to stop the test here.
  ASSERT_EQ(written.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(mask_ts(written[i]), cases[i].expected);
  }
  // Every line ends with exactly one line feed and nothing else follows.
  const std::string text = read_text(dir_ / "session.jsonl");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\r"), std::string::npos);
  // Dropping a value that is not an object and replacing bad bytes both happen without a message
  // in the program log.
  EXPECT_TRUE(program_log().empty());
}

TEST_F(MetricsTest, TimeSinceStartIsWholeMillisecondsOnTheRecordersClock) {
  auto recorder = make_recorder();
  recorder->record_metric("a.b", ordered_json::object());
  // 999 us is cut to 0 ms. The next step brings the total to 2000 us, which gives 2. Cutting each
  // step by itself and adding up would give 0 + 1 = 1, so the expected values require the time to
  // be taken from the start.
  loop_.clock.advance(999us);
  recorder->record_metric("a.b", ordered_json::object());
  loop_.clock.advance(1001us);
  recorder->record_metric("a.b", ordered_json::object());
  loop_.clock.advance(1h);
  recorder->record_metric("a.b", ordered_json::object());

  std::vector<std::uint64_t> t_ms;
  for (const auto& line : events("a.b")) t_ms.push_back(line["t_ms"].get<std::uint64_t>());
  // One hour is 3,600,000 ms, on top of the 2 ms already passed.
  EXPECT_EQ(t_ms, (std::vector<std::uint64_t>{0, 0, 2, 3'600'002}));
}

// The zones are POSIX strings, whose sign is the reverse of the usual offset: "CET-1" lies one
// hour east of UTC and is written +01:00, and "NST3:30" lies west and is written -03:30.
TEST(LocalTime, FollowsTheOffsetOfEachMomentWithAColonAndNeverZ) {
  struct Case {
    const char* tz;
    std::int64_t utc_ms;
    const char* expected;
  };
  // In the half-hour case, 125 + 875 ms carries 12:03:07 to 12:03:08 UTC, which is 17:33:08 at
  // +05:30. The winter case adds 183 days, from 1 June to 1 December. Its LL suffix matters
  // because the product, about 15.8 billion, does not fit in 32 bits.
  const std::vector<Case> cases = {
      {"UTC0", kJuneNoonMs, "2025-06-01T12:03:07.125+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJuneNoonMs, "2025-06-01T14:03:07.125+02:00"},
      // The same zone in winter: the offset follows the moment, not the session's start.
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJuneNoonMs + 183LL * 86'400'000, "2025-12-01T13:03:07.125+01:00"},
      {"NST3:30", kJuneNoonMs, "2025-06-01T08:33:07.125-03:30"},
      {"IST-5:30", kJuneNoonMs + 875, "2025-06-01T17:33:08.000+05:30"},
      // Milliseconds are cut, never rounded up into the next second.
      {"UTC0", kJuneNoonMs + 874, "2025-06-01T12:03:07.999+00:00"},
      {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.utc_ms));
    // The zone must be in place before the call, since `local_rfc3339` takes no zone argument and
    // relies on that of the process.
    ScopedTimeZone zone(c.tz);
    // The extra 900 us tell cutting from rounding: 999.9 ms must stay .999. For -1 ms the sum is
    // -100 us, which has to go down to -1 ms and so to 23:59:59.999. Cutting towards zero would
    // give midnight of 1970.
    EXPECT_EQ(local_rfc3339(utc_ms(c.utc_ms) + std::chrono::microseconds(900)), c.expected);
  }
}

TEST_F(MetricsTest, WithoutAFileNothingIsWrittenAndNothingIsLogged) {
  // A recorder without a file is a valid object. Callers can record and summarise through it
  // without asking first whether metrics are on.
  auto recorder = new_metrics_recorder(std::nullopt, std::chrono::system_clock::now(), loop_.clock);
  EXPECT_FALSE(recorder->file_open());
  EXPECT_FALSE(recorder->path());
  recorder->record_metric("session.start", ordered_json{{"keyterms", 1}});
  summarize_session_metrics(*recorder, "user");
  EXPECT_FALSE(recorder->file_open());
  EXPECT_TRUE(program_log().empty());
  // The folder holds only the program log.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1U);
}

TEST_F(MetricsTest, TheFirstFailedWriteClosesTheFileAndWarnsOnce) {
  // This device opens normally but fails each write with ENOSPC, so the error appears only when
  // the first line is written.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The file object takes over the descriptor, so the test does not close `fd` itself.
  auto recorder = new_metrics_recorder(MetricsFile(fd, "/dev/full"), std::chrono::system_clock::now(), loop_.clock);
  ASSERT_TRUE(recorder->file_open());
  EXPECT_EQ(recorder->path(), fs::path("/dev/full"));

  // Several threads at once: still one warning.
  std::vector<std::thread> threads;
  // 80 calls from 4 threads compete to be the first failure. Closing the file and giving the
  // warning must happen once between them.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&recorder] {
      for (int j = 0; j < 20; ++j) recorder->record_metric("stt.turn", ordered_json{{"words", j}});
    });
  }
  // All writers must be done before the file state and the log are checked.
  for (auto& t : threads) t.join();
  // A summary after the failure must neither write nor add a second warning.
  summarize_session_metrics(*recorder, "user");

  EXPECT_FALSE(recorder->file_open());
  const auto log_lines = split_lines(program_log());
  ASSERT_EQ(log_lines.size(), 1U) << program_log();
  const std::string expected = std::string("[WARN][vyr_lib::metrics] Metrics file could not be written (") +
                               std::strerror(ENOSPC) + "); metrics are off for this session";
  EXPECT_NE(log_lines[0].find(expected), std::string::npos) << log_lines[0];
  // The descriptor was released with the file.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(MetricsTest, ClosingTheFileEndsTheLinesAndReleasesTheDescriptor) {
  auto recorder = make_recorder();
  recorder->record_metric("one.line", ordered_json::object());
  recorder->close_file();
  // Closing twice is allowed, and the second call does nothing.
  recorder->close_file();
  // A record after the close is dropped without an error or a log message.
  recorder->record_metric("two.line", ordered_json::object());
  EXPECT_EQ(lines().size(), 1U);
  EXPECT_FALSE(recorder->file_open());
  EXPECT_EQ(recorder->path(), dir_ / "session.jsonl");  // the path stays known
  EXPECT_TRUE(program_log().empty());
}

TEST(MetricsFileOwnership, MovesTheDescriptorAndClosesItOnce) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The optional lets the test destroy the moved-from object at a chosen point, while the
  // descriptor is still owned by `second`.
  std::optional<MetricsFile> first(std::in_place, fd, "/dev/null");
  MetricsFile second(std::move(*first));
  // -1 marks a file that owns no descriptor. Without this mark both objects would close the same
  // number.
  EXPECT_EQ(first->fd, -1);
  first.reset();  // a moved-from file closes nothing
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  MetricsFile third;
  // Move assignment has to pass on the descriptor as well, here into a file that owned none.
  third = std::move(second);
  EXPECT_EQ(third.fd, fd);
  third.close();
  // The mark is also set by `close()`, so the destructor of `third` has nothing left to close.
  EXPECT_EQ(third.fd, -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// Scripted random bytes for the file-name digits.
struct ScriptedBytes {
  // One entry for each file name drawn, used from the front.
  std::deque<std::array<std::uint8_t, 3>> draws;
  // Counts the names drawn, which shows how many attempts were made.
  int calls = 0;
  RandomBytes source() {
    // The function keeps a pointer to this object, so the object must stay alive and in place
    // while the function is in use.
    return [this](std::span<std::uint8_t> out) {
      // Counted before the checks, so a draw beyond the script still shows in `calls`. A failed
      // ASSERT leaves only this function and leaves `out` unfilled.
      ++calls;
      ASSERT_EQ(out.size(), 3U);
      ASSERT_FALSE(draws.empty());
      std::copy(draws.front().begin(), draws.front().end(), out.begin());
      draws.pop_front();
    };
  }
};

TEST_F(MetricsTest, SessionFileIsNamedFromTheLocalStartAndRandomDigits) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const fs::path folder = dir_ / "logs" / "sessions";  // neither exists yet
  ScriptedBytes bytes;
  // 0x0C checks that a small byte keeps its leading zero, and 0xAB and 0xFF that the digits are
  // lower case: "ab0cff".
  bytes.draws = {{0xAB, 0x0C, 0xFF}};
  auto file = create_metrics_file(folder, utc_ms(kJuneNoonMs), bytes.source());
  ASSERT_TRUE(file) << file.error();
  // The name uses local time: 12:03:07 UTC is 14:03:07 in this zone in June. The missing folders
  // above the file are created on the way.
  EXPECT_EQ(file->path, folder / "20250601-140307-ab0cff.jsonl");
  EXPECT_EQ(bytes.calls, 1);

  struct stat info {};
  ASSERT_EQ(::stat(file->path.c_str(), &info), 0);
  // The mask removes the file type bits. What remains is read and write for the owner and nothing
  // for group or others.
  EXPECT_EQ(info.st_mode & 0777U, 0600U);

  // The recorder writes through the created descriptor.
  runtime::testing::Loop loop;
  // The file object is moved into the recorder, so the path is built anew below instead of being
  // read from `file`.
  auto recorder = new_metrics_recorder(std::move(*file), utc_ms(kJuneNoonMs), loop.clock);
  recorder->record_metric("session.start", ordered_json{{"replay", false}});
  const auto written = split_lines(read_text(folder / "20250601-140307-ab0cff.jsonl"));
  ASSERT_EQ(written.size(), 1U);
  EXPECT_EQ(mask_ts(written[0]), R"({"event":"session.start","replay":false,"t_ms":0,"ts":"TS"})");
}

TEST_F(MetricsTest, AnExistingNameIsDrawnAgainOnceThenMetricsAreOff) {
  ScopedTimeZone zone("UTC0");
  const fs::path folder = dir_ / "sessions";
  fs::create_directories(folder);
  // These are the names that the draws 0,0,1 and 0,0,2 give at this moment in UTC.
  for (const char* taken : {"20250601-120307-000001.jsonl", "20250601-120307-000002.jsonl"}) {
    std::ofstream(folder / taken) << "kept";
  }

  {
    SCOPED_TRACE("first name taken");
    ScriptedBytes bytes;
    // The first draw hits a taken name, the second is free.
    bytes.draws = {{0, 0, 1}, {0, 0, 3}};
    auto file = create_metrics_file(folder, utc_ms(kJuneNoonMs), bytes.source());
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->path.filename(), "20250601-120307-000003.jsonl");
    EXPECT_EQ(bytes.calls, 2);
  }
  {
    SCOPED_TRACE("both names taken");
    ScriptedBytes bytes;
    // The third draw would give a free name. If it were used, the call would succeed, so the
    // failure shows that two attempts are the limit.
    bytes.draws = {{0, 0, 1}, {0, 0, 2}, {0, 0, 4}};
    auto file = create_metrics_file(folder, utc_ms(kJuneNoonMs), bytes.source());
    ASSERT_FALSE(file);
    // After two taken names the error is a fixed text, unlike the folder and file errors of the
    // next test, which carry the system's text.
    EXPECT_EQ(file.error(), "could not create a session file");
    EXPECT_EQ(bytes.calls, 2);  // no third attempt
  }
  // The existing files are untouched and nothing else was made.
  EXPECT_EQ(read_text(folder / "20250601-120307-000001.jsonl"), "kept");
  EXPECT_EQ(read_text(folder / "20250601-120307-000002.jsonl"), "kept");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  // The two existing files and the one made from the draw 0,0,3. The failed call left nothing
  // behind.
  EXPECT_EQ(entries, 3U);
}

TEST_F(MetricsTest, FolderOrFileErrorsGiveTheFileSystemsText) {
  std::ofstream(dir_ / "plain") << "x";
  {
    SCOPED_TRACE("a parent is a file");
    // A regular file cannot have a folder below it, so creating the folder fails with ENOTDIR
    // before a file name matters.
    auto file = create_metrics_file(dir_ / "plain" / "sessions", std::chrono::system_clock::now());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), std::strerror(ENOTDIR));
  }
  {
    SCOPED_TRACE("the folder can be made but the file's full name is too long");
    // Linux takes paths of up to 4095 characters. A folder of 4080 fits, but the slash and the 28
    // characters of the file name bring it to 4109. The folder is built from parts of 200
    // characters because a single name is limited to 255.
    fs::path deep = dir_;
    while (deep.string().size() + 201 < 4080) deep /= std::string(200, 'd');
    // Fills up to exactly 4080. With a `dir_` of 40 characters, 20 parts of 201 (slash included)
    // give 4060, and a slash and 19 letters make up the rest.
    deep /= std::string(4080 - deep.string().size() - 1, 'e');
    ASSERT_EQ(deep.string().size(), 4080U);
    auto file = create_metrics_file(deep, std::chrono::system_clock::now());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), std::strerror(ENAMETOOLONG));
    // The folder is made before the file is tried, and it stays when the file fails.
    EXPECT_TRUE(fs::is_directory(deep));
  }
  // Root is not held back by permission bits, so the file would be created and the check would
  // fail.
  if (::geteuid() != 0) {
    SCOPED_TRACE("a folder that cannot be written");
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    // Without the write bit the folder can be entered and listed, but no file can be created in
    // it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    auto file = create_metrics_file(locked, std::chrono::system_clock::now());
    // The permissions are given back before the ASSERT, which would leave the test at once on
    // failure and skip this line.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), std::strerror(EACCES));
  }
}

TEST(SessionFileDigits, TheSystemSourceGivesSixLowerCaseHexDigits) {
  // The process id keeps test runs at the same time out of each other's folder. An earlier run
  // with the same id may have left one behind, so it is removed first.
  const fs::path folder =
      fs::temp_directory_path() / ("olvarn-metrics-digits-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  const std::regex name(R"(\d{8}-\d{6}-[0-9a-f]{6}\.jsonl)");
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    auto file = create_metrics_file(folder, std::chrono::system_clock::now());
    ASSERT_TRUE(file) << file.error();
    const std::string filename = file->path.filename().string();
    EXPECT_TRUE(std::regex_match(filename, name)) << filename;
    // The digits start at 16: eight for the date, a dash, six for the time and another dash.
    names.insert(filename.substr(16, 6));
  }
  EXPECT_GT(names.size(), 1U);  // eight draws of 24 bits do not all agree
  fs::remove_all(folder);
}

}  // namespace
}  // namespace olvarn::metrics
