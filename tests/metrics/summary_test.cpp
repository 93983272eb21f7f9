// The session summary, the listening status statistics, percentiles, the recording operations
// that only store figures, render latency and the word error rate lines.
#include "metrics/support.hpp"

#include <set>

namespace olvarn::metrics {
namespace {

using namespace testing;
using asr::SttProvider;
using nlohmann::json;
using nlohmann::ordered_json;

// The rank is p percent of the count, rounded up, and counts from 1 in the sorted samples. The
// result is therefore a measured value and not one interpolated between two.
TEST(Percentile, NearestRank) {
  struct Case {
    std::vector<std::uint64_t> samples;
    unsigned p;
    std::optional<std::uint64_t> expected;
  };
  std::vector<std::uint64_t> one_to_twenty;
  // Descending input shows that `percentile` does not depend on the caller's order. The loop ends
  // when the unsigned `i` reaches 0.
  for (std::uint64_t i = 20; i >= 1; --i) one_to_twenty.push_back(i);  // unsorted on purpose
  // 95 percent of 20 samples is rank 19, and of 19 samples it is 18.05, which rounds up to 19. For
  // {40, 10, 30, 20} at 50 the rank is 2, which is 20 once sorted. At p 0 the computed rank would
  // be 0, so the first sample is used. Without samples there is no value at all.
  const std::vector<Case> cases = {
      {{}, 50, std::nullopt},
      {{10, 20, 30}, 95, 30},
      {{40, 10, 30, 20}, 50, 20},
      {one_to_twenty, 95, 19},
      {one_to_twenty, 50, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 95, 19},
      {{7}, 50, 7},
      {{7}, 95, 7},
      {{5, 1, 9}, 0, 1},
      {{5, 1, 9}, 100, 9},
      {{3, 3, 1}, 50, 3},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(percentile(cases[i].samples, cases[i].p), cases[i].expected);
  }
}

// The second argument is the number of decimals. 61.25, 7.25 and 2.5 are exact in binary, so they
// are true ties: rounding half to even would give 61.2, 7.2 and 2. A value with fewer decimals
// than asked for, such as 0.0009 at 5, comes back unchanged.
TEST(RoundTo, HalfAwayFromZero) {
  EXPECT_EQ(round_to(61.25, 1), 61.3);
  EXPECT_EQ(round_to(-61.25, 1), -61.3);
  EXPECT_EQ(round_to(7.25, 1), 7.3);
  EXPECT_EQ(round_to(0.0009, 5), 0.0009);
  EXPECT_EQ(round_to(2.5, 0), 3.0);
}

// Every key of "session.stop", the three line keys included.
const std::set<std::string> kSummaryKeys = {
    "event", "t_ms", "ts", "reason", "provider", "model", "duration_s", "turns_them", "turns_you", "turns", "words",
    "connected_s_them", "connected_s_you", "audio_s_them", "audio_s_you", "est_cost_usd", "lag_ms_avg", "lag_ms_max",
    "capture_to_first_partial_ms_p50", "capture_to_final_ms_p50", "capture_to_final_ms_p95",
    "capture_to_render_ms_p50", "capture_to_render_ms_p95", "final_to_render_ms_p50", "send_delay_ms_max",
    "proc_lag_ms_avg", "eot_confidence_avg", "word_confidence_avg", "reconnects", "drops", "capture_drops",
    "echo_words", "echo_turns_removed", "aec_mode", "aec_chunks", "aec_late_chunks", "aec_erle_db", "aec_delay_ms",
    "active_s", "paused_s", "pauses", "vyr_gated", "vyr_candidates", "vyr_requests", "vyr_manual", "vyr_detected",
    "vyr_done", "vyr_dismissed", "vyr_skipped_local", "vyr_skipped_server", "vyr_errors", "vyr_capped",
    "vyr_cancelled", "vyr_superseded", "vyr_shown", "vyr_question_end_to_detected_ms_p50",
    "vyr_question_end_to_detected_ms_p95", "vyr_question_end_to_first_delta_ms_p50",
    "vyr_question_end_to_first_delta_ms_p95", "vyr_question_end_to_paint_ms_p50", "vyr_question_end_to_paint_ms_p95",
    "vyr_detect_input_tokens", "vyr_detect_output_tokens", "vyr_answer_input_tokens", "vyr_answer_output_tokens",
    "vyr_est_detect_cost_usd"};

TEST_F(MetricsTest, AnEmptySessionSummarisesToZerosAndNullsAndClosesTheFile) {
  auto recorder = make_recorder();
  loop_.clock.advance(12'340ms);
  summarize_session_metrics(*recorder, "window");
  // The summary has closed the file, so this record is dropped and the file keeps its single line.
  recorder->record_metric("after.stop", ordered_json::object());

  const auto written = lines();
  ASSERT_EQ(written.size(), 1U);
  const json stop = json::parse(written[0]);
  std::set<std::string> keys;
  for (const auto& [key, value] : stop.items()) keys.insert(key);
  // Comparing whole sets catches a key that is missing as well as one that was added without being
  // listed above.
  EXPECT_EQ(keys, kSummaryKeys);

  EXPECT_EQ(stop["event"], "session.stop");
  EXPECT_EQ(stop["reason"], "window");
  // Provider and model have these values because the test did not call `set_provider`.
  EXPECT_EQ(stop["provider"], "assemblyai");
  EXPECT_EQ(stop["model"], "universal-streaming-multilingual");
  // 12,340 ms is 12.34 s, rounded to one decimal. `t_ms` keeps the full value.
  EXPECT_EQ(stop["duration_s"], 12.3);
  EXPECT_EQ(stop["turns"], 0);
  EXPECT_EQ(stop["t_ms"], 12'340);
  // Averages and percentiles without samples are null, so a reader can tell "not measured" from 0.
  // `lag_ms_max` is not among them: it starts at 0.
  for (const char* null_key :
       {"lag_ms_avg", "capture_to_first_partial_ms_p50", "capture_to_final_ms_p50", "capture_to_final_ms_p95",
        "capture_to_render_ms_p50", "capture_to_render_ms_p95", "final_to_render_ms_p50", "proc_lag_ms_avg",
        "eot_confidence_avg", "word_confidence_avg", "aec_mode", "aec_erle_db", "aec_delay_ms",
        "vyr_question_end_to_detected_ms_p50", "vyr_question_end_to_detected_ms_p95",
        "vyr_question_end_to_first_delta_ms_p50", "vyr_question_end_to_first_delta_ms_p95",
        "vyr_question_end_to_paint_ms_p50", "vyr_question_end_to_paint_ms_p95"}) {
    EXPECT_TRUE(stop[null_key].is_null()) << null_key;
  }
  // Floats keep their ".0"; integer counts stay integers.
  for (const char* text : {R"("est_cost_usd":0.0)", R"("connected_s_them":0.0)", R"("active_s":0.0)",
                           R"("vyr_est_detect_cost_usd":0.0)", R"("lag_ms_max":0,)", R"("pauses":0,)"}) {
    EXPECT_NE(written[0].find(text), std::string::npos) << text;
  }
  EXPECT_FALSE(recorder->file_open());
}

TEST_F(MetricsTest, SummaryAddsUpChannelsCostsTokensAndStoredFigures) {
  auto recorder = make_recorder();
  // Sets the hourly price too: one connected hour is expected to cost 0.12 below.
  recorder->set_provider(SttProvider::Soniox, "stt-rt-v3");
  const auto t0 = loop_.clock.now();
  recorder->start_connected_clock(Speaker::Them, t0);
  loop_.clock.advance(1h);
  // The interval is added to the channel's connected time at the stop. Both times are passed in by
  // the caller.
  recorder->stop_connected_clock(Speaker::Them, loop_.clock.now());
  recorder->stop_connected_clock(Speaker::Them, loop_.clock.now());  // not running: adds nothing
  recorder->add_audio_sent_ms(Speaker::Them, 3'599'960);
  recorder->add_audio_sent_ms(Speaker::You, 1'250);
  recorder->add_reconnect(Speaker::Them);
  recorder->add_reconnect(Speaker::You);
  // Returns the channel's running total and not the amount just added, so the second call gives 3
  // + 4 = 7.
  EXPECT_EQ(recorder->add_capture_drops(Speaker::You, 3), 3U);
  EXPECT_EQ(recorder->add_capture_drops(Speaker::You, 4), 7U);
  EXPECT_EQ(recorder->add_dropped_samples(Speaker::Them, 160), 160U);
  recorder->add_lag(Speaker::Them, 100);
  recorder->add_lag(Speaker::You, 51);
  set_aec_mode(*recorder, "software");
  // Active time and paused time in milliseconds, then the number of pauses. 61,250 ms becomes
  // 61.25 s and rounds up to 61.3.
  set_session_totals(*recorder, 61'250, 4'000, 2);
  // Fills figures directly that have no recording call in this test.
  recorder->with_stats([](RecorderStats& s) {
    s.vyr_detect_input_tokens = 1000;
    s.vyr_detect_output_tokens = 500;
    s.vyr_answer_input_tokens = 7;
    s.vyr_answer_output_tokens = 9;
    s.vyr_gated = 1;
    s.vyr_superseded = 13;
    // The summary writes how many ids this holds, here 2, and not the ids.
    s.vyr_shown = {"vyr-1-1", "vyr-1-2"};
    // Sorted, these are 100, 200, 300 and 400. p50 takes rank 2, which is 200, and p95 takes rank
    // 3.8 rounded up to 4, which is 400.
    s.vyr_question_end_to_detected_ms = {400, 100, 300, 200};
    s.vyr_question_end_to_paint_ms = {856};
    // The average divides the sum of both channels by their joint count: 1.7 / 2 = 0.85. The other
    // channel has a count of 0 and must not take part as a second average.
    s.channel(Speaker::Them).eot_confidence_sum = 1.7;
    s.channel(Speaker::Them).eot_confidence_count = 2;
    s.channel(Speaker::You).eot_confidence_sum = 0.0;
    s.channel(Speaker::You).eot_confidence_count = 0;
  });
  summarize_session_metrics(*recorder, "signOut");

  const auto stop = events("session.stop");
  ASSERT_EQ(stop.size(), 1U);
  const json& s = stop[0];
  EXPECT_EQ(s["reason"], "signOut");
  EXPECT_EQ(s["provider"], "soniox");
  EXPECT_EQ(s["model"], "stt-rt-v3");
  EXPECT_EQ(s["connected_s_them"], 3600.0);
  EXPECT_EQ(s["connected_s_you"], 0.0);
  EXPECT_EQ(s["est_cost_usd"], 0.12);
  EXPECT_EQ(s["audio_s_them"], 3600.0);  // 3599.96 to one decimal
  EXPECT_EQ(s["audio_s_you"], 1.3);      // 1.25, half away from zero
  // Reconnects and drops are written as one figure for both channels: 1 + 1 here.
  EXPECT_EQ(s["reconnects"], 2);
  EXPECT_EQ(s["capture_drops"], 7);
  EXPECT_EQ(s["drops"], 160);
  EXPECT_EQ(s["proc_lag_ms_avg"], 75);  // (100 + 51) / 2, integer division
  EXPECT_EQ(s["eot_confidence_avg"], 0.85);
  EXPECT_EQ(s["aec_mode"], "software");
  EXPECT_EQ(s["active_s"], 61.3);
  EXPECT_EQ(s["paused_s"], 4.0);
  EXPECT_EQ(s["pauses"], 2);
  EXPECT_EQ(s["vyr_est_detect_cost_usd"], 0.0009);
  EXPECT_EQ(s["vyr_answer_output_tokens"], 9);
  EXPECT_EQ(s["vyr_gated"], 1);
  EXPECT_EQ(s["vyr_superseded"], 13);
  EXPECT_EQ(s["vyr_shown"], 2);
  EXPECT_EQ(s["vyr_question_end_to_detected_ms_p50"], 200);
  EXPECT_EQ(s["vyr_question_end_to_detected_ms_p95"], 400);
  EXPECT_EQ(s["vyr_question_end_to_paint_ms_p95"], 856);
  // This delay has no samples, although its neighbours have some. Each percentile depends on its
  // own list.
  EXPECT_TRUE(s["vyr_question_end_to_first_delta_ms_p50"].is_null());
}

// Status statistics can be asked for again and again while a connection runs. They count the time
// up to now but leave the stored interval as it is, so the next reading does not count it twice.
TEST_F(MetricsTest, StatusStatisticsCountARunningConnectionWithoutEndingIt) {
  const auto started_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  auto recorder = make_recorder(started_at);
  recorder->start_connected_clock(Speaker::You, loop_.clock.now());
  loop_.clock.advance(30min);

  SessionStats stats = compute_session_stats(*recorder);
  EXPECT_EQ(stats.startedAtMs, 1'700'000'000'123);
  EXPECT_EQ(stats.connectedS, 1800.0);
  // Half an hour at 0.15. The third decimal has to survive the rounding.
  EXPECT_EQ(stats.estCostUsd, 0.075);  // AssemblyAI: 0.15 per hour
  // Nothing has been measured yet, so the lag is absent and not 0.
  EXPECT_FALSE(stats.lagMsAvg);
  // Reads the state anew at each call. It is used before and after the summary to show which of
  // the two calculations ends the interval.
  auto you_running = [&recorder] {
    return recorder->with_stats([](RecorderStats& s) { return s.channel(Speaker::You).connected_since.has_value(); });
  };
  EXPECT_TRUE(you_running());

  loop_.clock.advance(30min + 49ms);
  // The provider changes in the middle of the connection, and the whole hour is priced at the new
  // rate: 0.12, and not 0.075 for the first half plus 0.06 for the second.
  recorder->set_provider(SttProvider::Soniox, "m");
  stats = compute_session_stats(*recorder);
  EXPECT_EQ(stats.connectedS, 3600.0);  // 3600.049 to one decimal
  EXPECT_EQ(stats.estCostUsd, 0.12);

  // The summary ends the running interval: it counts in connected_s and the cost.
  summarize_session_metrics(*recorder, "exit");
  const auto stop = events("session.stop");
  ASSERT_EQ(stop.size(), 1U);
  EXPECT_EQ(stop[0]["connected_s_you"], 3600.0);
  EXPECT_EQ(stop[0]["est_cost_usd"], 0.12);
  EXPECT_FALSE(you_running());
  // The stored time keeps the 49 ms that the rounded seconds no longer show.
  EXPECT_EQ(recorder->with_stats([](RecorderStats& s) { return s.channel(Speaker::You).connected_ms; }), 3'600'049U);
}

// Once either channel has a capture-to-final sample, the stream lag is ignored.
TEST_F(MetricsTest, StatusLagPrefersCaptureToFinalOverStreamLag) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> them_final, you_final;
    std::uint64_t lag_total, lag_count;
    std::optional<std::uint64_t> expected;
  };
  // The average runs over the samples of both channels together, in integer division: (100 + 201 +
  // 300) / 3 = 200. Averaging the channels first would give 225. The stream lag of 9000 / 3 = 3000
  // is there to be noticed if it were used, and 100 / 3 gives 33. A count of 0 must give no value
  // instead of a division by zero.
  const std::vector<Case> cases = {
      {"capture-to-final of both channels", {100, 201}, {300}, 9000, 3, 200},
      {"only one channel has samples", {}, {5, 6}, 9000, 3, 5},
      {"no capture-to-final: stream lag", {}, {}, 100, 3, 33},
      {"nothing measured", {}, {}, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No file is needed here, because the statistics are kept whether or not lines are written.
    auto recorder = new_metrics_recorder(std::nullopt, std::chrono::system_clock::now(), loop_.clock);
    // The figures are stored directly. The stream lag goes to one channel only, which is enough
    // for the fallback.
    recorder->with_stats([&](RecorderStats& s) {
      s.channel(Speaker::Them).capture_to_final_ms = c.them_final;
      s.channel(Speaker::You).capture_to_final_ms = c.you_final;
      s.channel(Speaker::Them).lag_total_ms = c.lag_total;
      s.channel(Speaker::Them).lag_count = c.lag_count;
      s.channel(Speaker::Them).turns = 4;
      s.channel(Speaker::You).turns = 1;
    });
    const SessionStats stats = compute_session_stats(*recorder);
    EXPECT_EQ(stats.lagMsAvg, c.expected);
    EXPECT_EQ(stats.turns_them, 4U);
    EXPECT_EQ(stats.turns_you, 1U);
  }
}

TEST_F(MetricsTest, EchoStatsStoreTheLastKnownFiguresAndWriteNullsForAbsentOnes) {
  auto recorder = make_recorder();
  // The chunk counts are totals so far, so a later report replaces them: the summary shows 9000
  // and 21, not the sums. A negative delay is a valid value.
  record_echo_stats(*recorder, 3000, 12, 14.25, -5);
  record_echo_stats(*recorder, 6000, 20, std::nullopt, std::nullopt);
  // NaN counts as absent for the line and for the stored value. The delay in the same report is
  // still taken over, since each figure is handled by itself.
  record_echo_stats(*recorder, 9000, 21, std::numeric_limits<double>::quiet_NaN(), 7);
  summarize_session_metrics(*recorder, "user");

  const auto written = lines();
  ASSERT_EQ(written.size(), 4U);
  EXPECT_EQ(mask_ts(written[0]),
            R"({"chunks":3000,"delay_ms":-5,"erle_db":14.3,"event":"aec.stats","late":12,"t_ms":0,"ts":"TS"})");
  EXPECT_EQ(mask_ts(written[1]),
            R"({"chunks":6000,"delay_ms":null,"erle_db":null,"event":"aec.stats","late":20,"t_ms":0,"ts":"TS"})");
  const json third = json::parse(written[2]);
  EXPECT_TRUE(third["erle_db"].is_null());
  EXPECT_EQ(third["late"], 21);
  const json stop = json::parse(written[3]);
  EXPECT_EQ(stop["aec_chunks"], 9000);
  EXPECT_EQ(stop["aec_late_chunks"], 21);
  EXPECT_EQ(stop["aec_erle_db"], 14.3);  // a report without a usable value keeps the last
  EXPECT_EQ(stop["aec_delay_ms"], 7);
}

TEST_F(MetricsTest, RenderLatencyUsesTheRecentFinalsOfFinalTurnsOnly) {
  auto recorder = make_recorder();
  // The time and the id are stored together, as the task on the bus does, because the queue
  // decides when an entry of the map is dropped.
  recorder->with_stats([](RecorderStats& s) {
    s.recent_finals["them-1-4"] = 480;
    s.recent_final_ids.push_back("them-1-4");
  });
  // For the first entry, 12.34 + 7.25 = 19.59 ms rounds to 20. The sum is rounded, not its parts,
  // which is why 3.0 + 4.4 gives 7.
  record_render_latency(*recorder, {
                                       {"them-1-4", true, 12.34, 7.25},   // known final: 480 + 20
                                       {"you-2-1", true, 3.0, 4.4},       // unknown final: 7
                                       {"them-1-4", false, 1.0, 1.0},     // partial: no figures
                                       {"them-1-4", true, -5.0, 10.5},   // negative parts count as 0
                                   });
  summarize_session_metrics(*recorder, "user");

  const auto renders = events("ui.render");
  ASSERT_EQ(renders.size(), 4U);
  // The time stamp is copied from the line itself because it differs from run to run. The two
  // parsed objects are compared, so spaces and line breaks in the expected text do not matter.
  EXPECT_EQ(renders[0], json::parse(R"({"capture_to_render_ms":500,"channel":"them","event":"ui.render",
      "ipc_ms":12.3,"is_final":true,"render_ms":7.3,"t_ms":0,"ts":")" + renders[0]["ts"].get<std::string>() + "\"}"));
  // The report carries no speaker. The channel is taken from the start of the turn id.
  EXPECT_EQ(renders[1]["channel"], "you");
  EXPECT_TRUE(renders[1]["capture_to_render_ms"].is_null());
  EXPECT_TRUE(renders[2]["capture_to_render_ms"].is_null());
  EXPECT_EQ(renders[2]["is_final"], false);
  EXPECT_EQ(renders[3]["capture_to_render_ms"], 491);  // round(0 + 10.5) = 11
  // The line keeps the negative value as reported. It is replaced by 0 only in the sums.
  EXPECT_EQ(renders[3]["ipc_ms"], -5.0);

  const auto figures = recorder->with_stats([](RecorderStats& s) {
    return std::make_pair(s.final_to_render_ms, s.capture_to_render_ms);
  });
  // An unknown final still gives a final-to-render time (7), while the partial gives none. Only
  // finals with a remembered time reach the second list.
  EXPECT_EQ(figures.first, (std::vector<std::uint64_t>{20, 7, 11}));
  EXPECT_EQ(figures.second, (std::vector<std::uint64_t>{500, 491}));
  const auto stop = events("session.stop");
  ASSERT_EQ(stop.size(), 1U);
  // Sorted, 7, 11 and 20: rank 2 is 11. Of the two capture-to-render times, p50 takes the smaller
  // one and p95 the larger.
  EXPECT_EQ(stop[0]["final_to_render_ms_p50"], 11);
  EXPECT_EQ(stop[0]["capture_to_render_ms_p50"], 491);
  EXPECT_EQ(stop[0]["capture_to_render_ms_p95"], 500);
}

TEST_F(MetricsTest, WordErrorRateLinesComeInReferenceOrderBeforeTheSummary) {
  auto recorder = make_recorder();
  std::vector<transcript::TranscriptTurn> turns;
  // Adds a turn in the order of the calls, which is also the order in which the words of a speaker
  // are joined.
  auto turn = [&](Speaker who, const char* id, const char* text, bool is_final) {
    transcript::TranscriptTurn t;
    t.turnId = id;
    t.speaker = who;
    t.text = text;
    t.isFinal = is_final;
    turns.push_back(t);
  };
  turn(Speaker::Them, "them-1-1", "a x", true);
  turn(Speaker::You, "you-1-1", "hello", true);
  // Must be left out. Its words would otherwise appear in `hyp_words`, which is 3 for this
  // speaker.
  turn(Speaker::Them, "them-1-2", "not final", false);
  turn(Speaker::Them, "them-1-3", "c", true);
  // The final turns of the first speaker join to "a x c". Against "A b c" only "x" differs, since
  // case is ignored: 1 / 3 = 0.333. "hello" lacks one of two words: 0.5. The empty reference makes
  // all three words insertions and gives 1.0, as there are no reference words to divide by.
  const std::vector<transcript::WerReference> references = {
      {Speaker::Them, "A b c"}, {Speaker::You, "hello there"}, {Speaker::Them, ""}};

  // Also writes the session summary with the given reason and closes the file, so it takes the
  // place of a separate call to `summarize_session_metrics`.
  compute_word_error_rate(references, turns, *recorder, "replay");

  const auto written = lines();
  ASSERT_EQ(written.size(), 4U);
  std::vector<std::string> masked;
  // Only the three accuracy lines are compared as text. The summary after them is parsed, and just
  // its event and reason are checked.
  for (std::size_t i = 0; i < 3; ++i) masked.push_back(mask_ts(written[i]));
  EXPECT_EQ(masked[0], R"({"channel":"them","deletions":0,"event":"accuracy.wer","hyp_words":3,"insertions":0,)"
                       R"("ref_words":3,"substitutions":1,"t_ms":0,"ts":"TS","wer":0.333})");
  EXPECT_EQ(masked[1], R"({"channel":"you","deletions":1,"event":"accuracy.wer","hyp_words":1,"insertions":0,)"
                       R"("ref_words":2,"substitutions":0,"t_ms":0,"ts":"TS","wer":0.5})");
  EXPECT_EQ(masked[2], R"({"channel":"them","deletions":0,"event":"accuracy.wer","hyp_words":3,"insertions":3,)"
                       R"("ref_words":0,"substitutions":0,"t_ms":0,"ts":"TS","wer":1.0})");
  EXPECT_EQ(json::parse(written[3])["event"], "session.stop");
  EXPECT_EQ(json::parse(written[3])["reason"], "replay");
  EXPECT_FALSE(recorder->file_open());
}

TEST_F(MetricsTest, WithoutReferencesOnlyTheSummaryIsWritten) {
  auto recorder = make_recorder();
  // Without references there is nothing to compare, but the summary must still be written, or the
  // session would end without its closing line.
  compute_word_error_rate({}, {}, *recorder, "user");
  const auto written = lines();
  ASSERT_EQ(written.size(), 1U);
  EXPECT_EQ(json::parse(written[0])["event"], "session.stop");
}

}  // namespace
}  // namespace olvarn::metrics
