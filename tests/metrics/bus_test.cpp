// The metrics task on a real session bus, driven on the test thread.
#include "metrics/support.hpp"

#include "transcript/turn.hpp"

namespace olvarn::metrics {
namespace {

using namespace testing;
using nlohmann::json;
using transcript::CloseReason;
using transcript::SessionEvent;
using transcript::TurnClosed;
using transcript::TurnStats;

// Wraps one final turn and its figures in the event the task receives. The figures come from
// `stats` alone: the text is a single word, yet the first test expects the 4 words set in its
// stats. The id and the speaker are passed separately, so the caller keeps them in step.
TurnClosed closed(Speaker who, std::string id, TurnStats stats) {
  TurnClosed out;
  out.stats = stats;
  out.turn.turnId = std::move(id);
  out.turn.speaker = who;
  out.turn.text = "words";
  out.turn.isFinal = true;
  return out;
}

// Leaves the other figures at their defaults. This one time decides whether a turn is remembered
// for render latency, so it is enough for the tests about the remembered finals.
TurnStats with_capture_to_final(std::uint64_t ms) {
  TurnStats s;
  s.capture_to_final_ms = ms;
  return s;
}

// Runs `record_bus_metrics` on the test loop. The test sends events through `bus_`, and the
// results show up in the metrics file, in `published_` and in the recorder's statistics.
class MetricsTask : public MetricsTest {
 protected:
  void SetUp() override {
    MetricsTest::SetUp();
    recorder_ = make_recorder();
    bus_ = transcript::make_session_bus();
    // Subscribing here, before the task exists, lets a test fill the bus first and call `start()`
    // afterwards. The test of the task that has fallen behind depends on this.
    rx_.emplace(bus_->subscribe());
  }
  void start() {
    auto publish = [this](const SessionStats& stats) { published_.push_back(stats); };
    loop_.start(record_bus_metrics(std::move(*rx_), recorder_, std::move(publish)));
    // After the move the optional still holds a moved-from receiver, and this destroys it.
    // `start()` can therefore run only once per test, because a second call would dereference an
    // empty optional.
    rx_.reset();
    loop_.idle();
  }
  void send(SessionEvent event) {
    bus_->send(std::move(event));
    // The tests check files and counters right after `send`, so the loop must let the task handle
    // the event before returning.
    loop_.idle();
  }
  // The capture-to-render time `record_render_latency` finds for a final of this turn rendered in 10 ms.
  std::optional<std::uint64_t> render_lookup(const std::string& id) {
    // The two times add up to 10 ms, so a remembered 650 gives 660 in the line and 650 again after
    // the subtraction. Each call also writes a "ui.render" line, which is why the first test
    // compares the file's lines before its first lookup.
    record_render_latency(*recorder_, {{id, true, 4.0, 6.0}});
    const auto renders = events("ui.render");
    // Earlier lookups leave their lines in the file, so only the last one belongs to this call.
    const json& last = renders.back();
    if (last["capture_to_render_ms"].is_null()) return std::nullopt;
    return last["capture_to_render_ms"].get<std::uint64_t>() - 10;
  }

  std::shared_ptr<MetricsRecorder> recorder_;
  std::shared_ptr<transcript::SessionBus> bus_;
  std::optional<transcript::SessionReceiver> rx_;
  std::vector<SessionStats> published_;
};

TEST_F(MetricsTask, RecordsClosedTurnsAndEchoReportsAndPublishesAfterEachTurn) {
  start();
  TurnStats full;
  full.turn_order = 3;
  full.closed_by = CloseReason::Provider;
  full.words = 4;
  full.duration_ms = 1500;
  full.partials = 2;
  full.lag_ms = 120;
  full.capture_to_first_partial_ms = 300;
  full.capture_to_final_ms = 650;
  full.send_delay_ms = 15;
  full.provider_ms = 400;
  full.eot_confidence = 0.8765F;
  full.word_confidence_avg = 0.9F;
  full.word_confidence_min = 0.5F;
  // The clock moves only here in this test, so the lines written below all carry t_ms 250.
  loop_.clock.advance(250ms);
  send(closed(Speaker::Them, "them-1-3", full));
  ASSERT_EQ(published_.size(), 1U);
  EXPECT_EQ(published_[0].turns_them, 1U);
  // The published average takes the capture-to-final time (650) and not the stream lag (120).
  EXPECT_EQ(published_[0].lagMsAvg, 650U);

  // The optional figures stay unset, and the expected lines show them as null, while `partials` is
  // a plain count and shows 0.
  TurnStats bare;
  bare.turn_order = 1;
  bare.closed_by = CloseReason::Idle;
  bare.words = 2;
  bare.duration_ms = 800;
  bare.word_confidence_min = std::numeric_limits<float>::infinity();  // not finite: null
  send(closed(Speaker::You, "you-1-1", bare));
  // Each report gets its own line, but the summary counts only the last one of a turn: 3 for
  // you-1-1 instead of 2 + 3.
  send(transcript::EchoSuppressed{"you-1-1", 2, false});
  send(transcript::EchoSuppressed{"you-1-1", 3, true});  // replaces the first report
  send(transcript::EchoSuppressed{"you-1-2", 1, false});
  // Speech and latency events leave no line. The 7 lines are two for each of the two recorded
  // turns and one for each of the three echo reports.
  send(transcript::Speech{Speaker::You, true});
  send(transcript::Latency{80, Speaker::Them});
  send(transcript::End{});
  send(closed(Speaker::Them, "them-1-9", full));  // after the end: nobody records it

  EXPECT_EQ(loop_.finished, 1);
  EXPECT_TRUE(loop_.failures.empty());
  // Two publications for two turns: the echo, speech, latency and end events publish nothing.
  ASSERT_EQ(published_.size(), 2U);
  EXPECT_EQ(published_[1].turns_them, 1U);
  EXPECT_EQ(published_[1].turns_you, 1U);
  // The second turn has no capture-to-final time and so does not pull the average down.
  EXPECT_EQ(published_[1].lagMsAvg, 650U);

  const auto written = lines();
  ASSERT_EQ(written.size(), 7U);
  // The end-of-turn confidence is rounded to three decimals (0.8765 to 0.877), but the word
  // confidences are written as the float widened to double, so 0.9F becomes 0.8999999761581421.
  // The turn's `lag_ms` appears again in the latency line as `stream_lag_ms`.
  const std::vector<std::string> expected = {
      R"({"channel":"them","closed_by":"provider","duration_ms":1500,"eot_confidence":0.877,"event":"stt.turn",)"
      R"("lag_ms":120,"partials":2,"t_ms":250,"ts":"TS","turn_order":3,"word_confidence_avg":0.8999999761581421,)"
      R"("word_confidence_min":0.5,"words":4})",
      R"({"capture_to_final_ms":650,"capture_to_first_partial_ms":300,"channel":"them","event":"stt.latency",)"
      R"("provider_ms":400,"send_delay_ms":15,"stream_lag_ms":120,"t_ms":250,"ts":"TS","turn_order":3})",
      R"({"channel":"you","closed_by":"idle","duration_ms":800,"eot_confidence":null,"event":"stt.turn",)"
      R"("lag_ms":null,"partials":0,"t_ms":250,"ts":"TS","turn_order":1,"word_confidence_avg":null,)"
      R"("word_confidence_min":null,"words":2})",
      R"({"capture_to_final_ms":null,"capture_to_first_partial_ms":null,"channel":"you","event":"stt.latency",)"
      R"("provider_ms":null,"send_delay_ms":null,"stream_lag_ms":null,"t_ms":250,"ts":"TS","turn_order":1})",
      R"({"channel":"you","event":"echo.suppressed","removed":false,"t_ms":250,"ts":"TS","words":2})",
      R"({"channel":"you","event":"echo.suppressed","removed":true,"t_ms":250,"ts":"TS","words":3})",
      R"({"channel":"you","event":"echo.suppressed","removed":false,"t_ms":250,"ts":"TS","words":1})",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mask_ts(written[i]), expected[i]);
  }

  // Only the turn with a capture-to-final time is remembered for render latency.
  EXPECT_EQ(render_lookup("them-1-3"), 650U);
  EXPECT_EQ(render_lookup("you-1-1"), std::nullopt);

  summarize_session_metrics(*recorder_, "user");
  const auto stop = events("session.stop");
  ASSERT_EQ(stop.size(), 1U);
  const json& s = stop[0];
  EXPECT_EQ(s["turns_them"], 1);
  EXPECT_EQ(s["turns_you"], 1);
  EXPECT_EQ(s["words"], 6);
  // Averaged over the one turn that has a lag. Counting the bare turn as 0 would give 60.
  EXPECT_EQ(s["lag_ms_avg"], 120);
  EXPECT_EQ(s["lag_ms_max"], 120);
  EXPECT_EQ(s["send_delay_ms_max"], 15);
  EXPECT_EQ(s["capture_to_first_partial_ms_p50"], 300);
  EXPECT_EQ(s["capture_to_final_ms_p95"], 650);
  EXPECT_EQ(s["eot_confidence_avg"], 0.877);
  EXPECT_EQ(s["word_confidence_avg"], 0.9);
  EXPECT_EQ(s["echo_words"], 4);  // the last report of you-1-1 (3) and you-1-2 (1)
  EXPECT_EQ(s["echo_turns_removed"], 1);
}

TEST_F(MetricsTask, AFallenBehindTaskRecordsTheLossAndGoesOn) {
  // Everything is sent before the task first runs: 1030 turns and the end overflow the ring of 1024
  // by 7 events.
  for (std::uint64_t i = 0; i < 1030; ++i) {
    // The time equals the index, so a lookup by id also shows which turn was stored. The 7 oldest
    // events, indexes 0 to 6, are the ones lost.
    bus_->send(closed(Speaker::Them, "them-1-" + std::to_string(i), with_capture_to_final(i)));
  }
  bus_->send(transcript::End{});
  start();

  EXPECT_EQ(loop_.finished, 1);
  const auto written = lines();
  ASSERT_FALSE(written.empty());
  // The loss is written before the turns that survived it.
  EXPECT_EQ(mask_ts(written[0]), R"({"event":"bus.lagged","skipped":7,"subscriber":"metrics","t_ms":0,"ts":"TS"})");
  // 1024 events survive, and one of them is the end: 1030 - 7 = 1023 turns.
  EXPECT_EQ(events("stt.turn").size(), 1023U);
  ASSERT_EQ(published_.size(), 1023U);
  EXPECT_EQ(published_.back().turns_them, 1023U);

  // The last 256 finals are remembered, the older ones forgotten.
  EXPECT_EQ(recorder_->with_stats([](RecorderStats& s) { return s.recent_finals.size(); }), 256U);
  // The kept indexes run from 1029 - 255 = 774 to 1029, so 773 is the newest one forgotten.
  EXPECT_EQ(render_lookup("them-1-773"), std::nullopt);
  EXPECT_EQ(render_lookup("them-1-774"), 774U);
  EXPECT_EQ(render_lookup("them-1-1029"), 1029U);
}

TEST_F(MetricsTask, ATurnClosedTwiceKeepsTheLaterTimeUntilItsFirstCopyLeavesTheQueue) {
  start();
  send(closed(Speaker::You, "you-1-1", with_capture_to_final(100)));
  // The second close overwrites the time stored under the id but adds the id to the queue again:
  // two queue entries, one stored time.
  send(closed(Speaker::You, "you-1-1", with_capture_to_final(200)));
  EXPECT_EQ(render_lookup("you-1-1"), 200U);

  // 254 more distinct ids fill the queue to 256; the next one pushes the first copy out, and the
  // entry goes with it although a second copy is still queued.
  for (int i = 0; i < 254; ++i) send(closed(Speaker::Them, "them-2-" + std::to_string(i), with_capture_to_final(5)));
  EXPECT_EQ(render_lookup("you-1-1"), 200U);
  send(closed(Speaker::Them, "them-3-0", with_capture_to_final(5)));
  EXPECT_EQ(render_lookup("you-1-1"), std::nullopt);
  const auto sizes = recorder_->with_stats(
      [](RecorderStats& s) { return std::make_pair(s.recent_final_ids.size(), s.recent_finals.size()); });
  // The queue holds the second copy of you-1-1, 254 ids of them-2 and them-3-0. The map lacks
  // you-1-1, hence one entry fewer.
  EXPECT_EQ(sizes.first, 256U);
  EXPECT_EQ(sizes.second, 255U);
  EXPECT_EQ(render_lookup("them-2-0"), 5U);
}

TEST_F(MetricsTask, EndsWhenTheBusClosesWithoutAnEnd) {
  start();
  // An open bus without events keeps the task waiting. Only the close below ends it.
  EXPECT_EQ(loop_.finished, 0);
  bus_->close();
  loop_.idle();
  EXPECT_EQ(loop_.finished, 1);
  EXPECT_TRUE(loop_.failures.empty());
  // The task writes no summary of its own when it ends. That takes a separate call to
  // `summarize_session_metrics`.
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(published_.empty());
}

}  // namespace
}  // namespace olvarn::metrics
