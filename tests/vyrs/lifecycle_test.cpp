/*
 * Checks what becomes of the records that mark the steps of a request. Each record goes through
 * log_vyr_lifecycle, which writes a JSON event, updates the recorder's counters and tables, and
 * for some outcomes adds a "vyr.run" line to the program log. A map of request modes is passed
 * along with every record, so the order matters: a skip can name its mode only if the request for
 * the same id came before it. The tests read back all three outputs and check the limits that keep
 * the mode map and the card timing table from growing without end.
 */
#include "vyrs/lifecycle.hpp"

#include "metrics/support.hpp"

namespace olvarn::vyrs {
namespace {

using metrics::testing::MetricsTest;

class VyrLifecycle : public MetricsTest {
 protected:
  void SetUp() override {
    MetricsTest::SetUp();
    // The logger is shared by the whole process, so it is shut down before it is set up again with
    // this test's own file.
    log::shutdown();
    log::Settings settings;
    settings.to_stderr = false;
    settings.file = dir_ / "program.log";
    // The run lines are read back from this file, so the level must let ordinary lines through and
    // not only warnings.
    settings.default_level = log::Level::Info;
    ASSERT_TRUE(log::init(settings));
    recorder_ = make_recorder();
  }
  // Passes the same mode map every time, so records logged one after another in a test build on
  // each other. This method doesn't hide the log namespace in SetUp, because a name before :: is
  // looked up only among namespaces and types.
  void log(LifecycleRecord record) { log_vyr_lifecycle(run_modes_, *recorder_, std::move(record)); }
  // Returns a copy, so a test can compare the figures after with_stats has ended.
  metrics::RecorderStats stats() {
    return recorder_->with_stats([](metrics::RecorderStats& s) { return s; });
  }
  // The "vyr.run" lines of the program log, from "vyr.run" on.
  std::vector<std::string> run_lines() const {
    std::vector<std::string> out;
    for (const auto& line : metrics::testing::split_lines(program_log())) {
      // Cuts off what the logger puts before the message, so that the expected lines need no time
      // stamp or level.
      const auto at = line.find("vyr.run ");
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }

  // Remembers the mode of each request by its vyr id. Skipped records carry no mode, so their run
  // lines take it from here, or show "-" when it isn't known.
  RunModes run_modes_;
  std::shared_ptr<metrics::MetricsRecorder> recorder_;
};

TEST_F(VyrLifecycle, EveryKindWritesItsEventWithNullsForAbsentValues) {
  log(GateRecord{"them-1-3", "rejected", std::nullopt, std::nullopt, "statement", 5});
  log(SkippedRecord{std::nullopt, "local", "stale"});
  log(StatusRecord{"ready", true, "auto", std::nullopt, std::nullopt});
  log(DoneRecord{"vyr-1-1", "auto", 42, 3100, RequestTiming{410, std::nullopt, 2500}, RequestUsage{10, 2, 300, 40}});

  auto gate = events("vyr.gate");
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate[0]["turn_id"], "them-1-3");
  EXPECT_EQ(gate[0]["result"], "rejected");
  EXPECT_TRUE(gate[0]["signal"].is_null());
  EXPECT_TRUE(gate[0]["strength"].is_null());
  EXPECT_EQ(gate[0]["reason"], "statement");
  EXPECT_EQ(gate[0]["words"], 5);
  auto skipped = events("vyr.skipped");
  ASSERT_EQ(skipped.size(), 1u);
  // Checks that the key exists before reading it. On a non-const JSON object, operator[] adds a
  // missing key with a null value, so the null check alone would pass even if the field had been
  // left out.
  EXPECT_TRUE(skipped[0].contains("vyr_id"));
  EXPECT_TRUE(skipped[0]["vyr_id"].is_null());
  auto status = events("vyr.status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0]["reason"].is_null());
  EXPECT_TRUE(status[0]["limit"].is_null());
  EXPECT_EQ(status[0]["auto"], true);
  auto done = events("vyr.done");
  ASSERT_EQ(done.size(), 1u);
  // 410 comes from the timing inside the record. The total of 2500 in the run line below has the
  // same source, and not the 3100 that stands beside it.
  EXPECT_EQ(done[0]["detect_ms"], 410);
  EXPECT_TRUE(done[0]["first_delta_ms"].is_null());
  EXPECT_EQ(done[0]["answer_output_tokens"], 40);

  // No vyr id: no run line, but the skip still counts.
  EXPECT_EQ(run_lines(), std::vector<std::string>{"vyr.run mode=auto status=done reason=- first_delta_ms=- total_ms=2500"});
  EXPECT_EQ(stats().vyr_skipped_local, 1u);
  EXPECT_EQ(stats().vyr_gated, 1u);
  EXPECT_EQ(stats().vyr_done, 1u);

  // The other kinds are only asked for their event name, which depends on the type and not on the
  // values, so default-built records are enough.
  const std::pair<LifecycleRecord, const char*> names[] = {
      {CandidateRecord{}, "vyr.candidate"},   {RequestRecord{}, "vyr.request"},
      {SupersededRecord{}, "vyr.superseded"}, {DetectedRecord{}, "vyr.detected"},
      {FirstDeltaRecord{}, "vyr.first_delta"}, {DismissedRecord{}, "vyr.dismissed"},
      {CancelledRecord{}, "vyr.cancelled"},   {ErrorRecord{}, "vyr.error"},
      {CappedRecord{}, "vyr.capped"}};
  for (const auto& [record, name] : names) EXPECT_EQ(event_name(record), name);
}

TEST_F(VyrLifecycle, RunLinesUseTheRequestModes) {
  log(RequestRecord{"vyr-1-1", "manual", "assist", 1, 3, 120, "manual", std::nullopt, 40});
  log(SkippedRecord{"vyr-1-1", "server", "not-a-question"});
  // Nothing was requested under this id, so the run line shows "-" for the mode. The skip counts
  // as local, as only the "server" stage has its own counter here.
  log(SkippedRecord{"vyr-1-9", "detected", "duplicate"});
  log(CancelledRecord{"vyr-1-2", "auto", "superseded", true, 10});
  log(ErrorRecord{"vyr-1-3", "auto", "http-503", "service-down", false});
  EXPECT_EQ(run_lines(), (std::vector<std::string>{
                             "vyr.run mode=manual status=skipped reason=not-a-question",
                             "vyr.run mode=- status=skipped reason=duplicate",
                             "vyr.run mode=auto status=cancelled reason=superseded",
                             "vyr.run mode=auto status=error reason=http-503",
                         }));
  // An error's run line is logged as a warning, unlike a plain progress message.
  EXPECT_NE(program_log().find("[WARN][vyr_lib::vyrs] vyr.run mode=auto status=error"), std::string::npos);
  const auto s = stats();
  EXPECT_EQ(s.vyr_skipped_server, 1u);
  EXPECT_EQ(s.vyr_skipped_local, 1u);
  EXPECT_EQ(s.vyr_manual, 1u);
  // The manual card counts as shown although no DetectedRecord was logged for it.
  EXPECT_EQ(s.vyr_shown, std::set<std::string>{"vyr-1-1"});

  // Past 256 remembered requests the memory is emptied at the next request.
  for (int i = 0; i < 256; ++i)
    log(RequestRecord{"vyr-2-" + std::to_string(i), "auto", "auto", 1, 1, 1, "settled", 0, 0});
  // 256 new ids and the earlier vyr-1-1 make 257. The limit is checked only when a request
  // arrives, so the map can stand one above it until the next one empties it and adds itself.
  EXPECT_EQ(run_modes_.size(), 257u);
  log(RequestRecord{"vyr-3-1", "auto", "auto", 1, 1, 1, "settled", 0, 0});
  EXPECT_EQ(run_modes_.size(), 1u);
  // The same skip had mode=manual at the top of this test; now that the map has been emptied, the
  // mode is lost.
  log(SkippedRecord{"vyr-1-1", "server", "ambiguous"});
  EXPECT_EQ(run_lines().back(), "vyr.run mode=- status=skipped reason=ambiguous");
}

TEST_F(VyrLifecycle, LatencySamplesComeOncePerAutomaticCard) {
  log(RequestRecord{"vyr-1-1", "auto", "auto", 1, 2, 50, "settled", 450, 460});
  // The last two numbers are the time since the request and the time since the question ended: 460
  // + 800 = 1260.
  log(DetectedRecord{"vyr-1-1", "auto", "ok", 800, 1260, std::nullopt});
  log(DetectedRecord{"vyr-1-1", "auto", "ok", 900, 1400, std::nullopt});
  log(FirstDeltaRecord{"vyr-1-1", "auto", 1500, 1960});
  log(RequestRecord{"vyr-1-2", "manual", "auto", 1, 2, 50, "manual", std::nullopt, 10});
  log(DetectedRecord{"vyr-1-2", "manual", "ok", 700, 710, std::nullopt});
  log(FirstDeltaRecord{"vyr-1-2", "manual", 900, 910});
  const auto s = stats();
  // Every detected record raises this counter, the repeat and the manual one included.
  EXPECT_EQ(s.vyr_detected, 3u);
  EXPECT_EQ(s.vyr_requests, 2u);
  EXPECT_EQ(s.vyr_shown, (std::set<std::string>{"vyr-1-1", "vyr-1-2"}));
  // Only the first detection of the automatic card gives a sample. The repeat's 1400 and the
  // manual card's 710 are left out, so they can't distort the latency figures.
  EXPECT_EQ(s.vyr_question_end_to_detected_ms, std::vector<std::uint64_t>{1260});
  EXPECT_EQ(s.vyr_question_end_to_first_delta_ms, std::vector<std::uint64_t>{1960});
}

TEST_F(VyrLifecycle, CardTimingTableKeepsTheNewest256) {
  // Gives the card that will be pushed out an entry in the second table too, to show that both
  // tables drop it together.
  recorder_->with_stats([](metrics::RecorderStats& s) { s.vyr_counted_renders["vyr-1-0"] = nlohmann::json::array(); });
  // 257 requests are one more than the table holds, so the first card, vyr-1-0, has to go.
  for (int i = 0; i < 257; ++i)
    log(RequestRecord{"vyr-1-" + std::to_string(i), "auto", "auto", 1, 1, 1, "settled", 0, 0});
  const auto s = stats();
  EXPECT_EQ(s.vyr_card_timings.size(), kCardTimingLimit);
  EXPECT_FALSE(s.vyr_card_timings.contains("vyr-1-0"));
  EXPECT_FALSE(s.vyr_counted_renders.contains("vyr-1-0"));
  EXPECT_TRUE(s.vyr_card_timings.contains("vyr-1-256"));
}

}  // namespace
}  // namespace olvarn::vyrs
