// The transcript engine and turn assembly, driven by recorded speech-to-text input.
#include "transcript/engine.hpp"

#include "runtime/support.hpp"
#include "transcript/support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace olvarn::transcript {
namespace {

using namespace testing;
using asr::ConnectionEnd;
using runtime::testing::Loop;

// One row of the recorded-sequence table. A row gives the events in arrival order and the complete
// list of described lines they must produce, so a missing, extra or reordered line fails the row.
struct EngineCase {
  const char* name;
  // A function rather than a ready list: the events are built only when the row runs, inside its
  // trace scope.
  std::function<std::vector<asr::SttEvent>()> inputs;
  std::vector<std::string> expected;
};

// Runs each row on a fresh EngineFixture, so open turns, stored text and the latency limit of one
// row can't reach the next and rows can be added or reordered freely. EXPECT_EQ rather than
// ASSERT_EQ lets the remaining rows run after a mismatch.
void run_cases(const std::vector<EngineCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture engine;
    EXPECT_EQ(engine.feed(c.inputs()), c.expected);
  }
}

TEST(TurnAssembly, RecordedSequencesGiveTheirEventsInOrder) {
  const std::vector<EngineCase> cases = {
      {"two partials then the final of one turn",
       [] {
         std::vector<asr::SttEvent> in;
         in.push_back(interim(Speaker::You, 1, segment(3, {{"hello", 1000, 1400}})));
         // The default delay puts the first partial at 1700 (audio end 1400 plus 300). With a
         // delay of 10 this one arrives at 1810, less than a second later, so the expected list
         // holds a single latency line.
         in.push_back(interim(Speaker::You, 1, segment(3, {{"hello", 1000, 1400}, {"there", 1500, 1800}}), 0, 10));
         in.push_back(final_segment(Speaker::You, 1, segment(3, {{"hello", 1000, 1400}, {"there", 1500, 1800}})));
         return in;
       },
       {"latency you 300", "update you-1-3 partial 'hello' 1000-1400", "update you-1-3 partial 'hello there' 1000-1800",
        "update you-1-3 final 'hello there' 1000-1800", "closed you-1-3 provider partials=2 words=2", "speech you stop"}},
      {"a new turn supersedes an open turn without final words",
       [] {
         // The last field of a word tells whether the provider has settled it. Neither word here
         // is settled, so when segment 4 arrives nothing of turn 3 is worth keeping: the row
         // expects a withdraw, with no final, closed or speech stop line.
         std::vector<asr::SttEvent> in;
         in.push_back(interim(Speaker::You, 1, segment(3, {{"hi", 0, 300, 0.9F, false}})));
         in.push_back(interim(Speaker::You, 1, segment(4, {{"so", 2000, 2400, 0.9F, false}})));
         return in;
       },
       {"latency you 300", "update you-1-3 partial 'hi' 0-300", "withdraw you-1-3", "latency you 300",
        "update you-1-4 partial 'so' 2000-2400"}},
      {"a superseded turn keeps its final words",
       [] {
         std::vector<asr::SttEvent> in;
         // Only "hi" is settled. When segment 4 supersedes the turn, "yo" is dropped from the text
         // and words=1 is counted, but the turn keeps the end of its last partial, 500, not the
         // 300 where "hi" ends.
         in.push_back(interim(Speaker::Them, 1, segment(3, {{"hi", 0, 300}, {"yo", 300, 500, 0.9F, false}})));
         in.push_back(interim(Speaker::Them, 1, segment(4, {{"next", 600, 900}}), 0, 10));
         return in;
       },
       {"latency them 300", "update them-1-3 partial 'hi yo' 0-500", "update them-1-3 final 'hi' 0-500",
        "closed them-1-3 superseded partials=1 words=1", "speech them stop", "update them-1-4 partial 'next' 600-900"}},
      {"a final without partials is published and closed at once",
       [] {
         std::vector<asr::SttEvent> in;
         // Turn ids read speaker-connection-segment, so segment 1 on connection 2 becomes
         // them-2-1. Latency is measured on partials, so a turn that starts with its final has no
         // latency line and counts partials=0.
         in.push_back(final_segment(Speaker::Them, 2, segment(1, {{"Good", 0, 200}, {"morning.", 200, 600}})));
         return in;
       },
       {"update them-2-1 final 'Good morning.' 0-600", "closed them-2-1 provider partials=0 words=2",
        "speech them stop"}},
      {"a blank final after partials withdraws the turn",
       [] {
         std::vector<asr::SttEvent> in;
         in.push_back(interim(Speaker::You, 1, segment(3, {{"um", 0, 200, 0.4F, false}})));
         // A final with no words still ends the turn. As there is no text to store, the partial
         // already shown has to be taken back, and a withdraw replaces the final and closed lines.
         in.push_back(final_segment(Speaker::You, 1, segment(3, {})));
         in.push_back(interim(Speaker::You, 1, segment(3, {{"um", 0, 200}})));  // late: the turn is closed
         return in;
       },
       {"latency you 300", "update you-1-3 partial 'um' 0-200", "withdraw you-1-3"}},
      {"a late final of a turn closed by its connection's end refreshes only \"them\"",
       [] {
         std::vector<asr::SttEvent> in;
         in.push_back(interim(Speaker::Them, 1, segment(2, {{"good", 0, 300}, {"morn", 300, 600, 0.5F, false}})));
         // The connection's end settles the turn with its final words alone, so "morn" is dropped.
         // The fuller final that follows republishes the same id as 'good morning' and moves the
         // end from 600 to 700, without a second closed or speech stop line.
         in.push_back(connection_ended(Speaker::Them, 1, ConnectionEnd::Stop));
         in.push_back(final_segment(Speaker::Them, 1, segment(2, {{"good", 0, 300}, {"morning", 300, 700}})));
         in.push_back(interim(Speaker::You, 1, segment(5, {{"yes", 5000, 5300, 0.9F, true}})));
         in.push_back(connection_ended(Speaker::You, 1, ConnectionEnd::Idle));
         // The same late refresh on the "you" side: 'yes' becomes 'yes sure' under the same id,
         // again without a second close. For "you" an echo verdict follows the update, here with
         // no words matched and the turn kept.
         in.push_back(final_segment(Speaker::You, 1, segment(5, {{"yes", 5000, 5300}, {"sure", 5300, 5600}})));
         return in;
       },
       {"latency them 300", "update them-1-2 partial 'good morn' 0-600", "update them-1-2 final 'good' 0-600",
        "closed them-1-2 stop partials=1 words=1", "speech them stop", "update them-1-2 final 'good morning' 0-700",
        "latency you 300", "update you-1-5 partial 'yes' 5000-5300", "update you-1-5 final 'yes' 5000-5300",
        "closed you-1-5 idle partials=1 words=1", "speech you stop", "update you-1-5 final 'yes sure' 5000-5600",
        "echo you-1-5 words=0 kept"}},
      {"connection ends map to close reasons; another connection's end changes nothing",
       [] {
         std::vector<asr::SttEvent> in;
         in.push_back(interim(Speaker::Them, 2, segment(1, {{"one", 0, 300}})));
         // The open turn belongs to connection 2, so this end must leave it alone. If ends were
         // matched by speaker only, the turn would be closed here and the next event would find
         // nothing open.
         in.push_back(connection_ended(Speaker::Them, 1, ConnectionEnd::Failed));  // the previous connection
         in.push_back(connection_ended(Speaker::Them, 2, ConnectionEnd::Failed));
         in.push_back(interim(Speaker::You, 1, segment(1, {{"two", 9000, 9300}})));
         // Rotate keeps its own name as the close reason, while Failed above is reported as
         // "disconnect".
         in.push_back(connection_ended(Speaker::You, 1, ConnectionEnd::Rotate));
         return in;
       },
       {"latency them 300", "update them-2-1 partial 'one' 0-300", "update them-2-1 final 'one' 0-300",
        "closed them-2-1 disconnect partials=1 words=1", "speech them stop", "latency you 300",
        "update you-1-1 partial 'two' 9000-9300", "update you-1-1 final 'two' 9000-9300",
        "closed you-1-1 rotate partials=1 words=1", "speech you stop"}},
      {"speech starts, blank partials and the provider's other notices",
       [] {
         std::vector<asr::SttEvent> in;
         in.push_back(speech_started(Speaker::Them, 1, 100));
         // A partial of blank text opens no turn: it gives neither an update nor a latency line.
         // Of the six events in this row only the speech start is visible to receivers.
         in.push_back(interim(Speaker::Them, 1, segment(1, {{" ", 0, 10}})));
         in.push_back(recognition(asr::Processed{5000}, Speaker::Them, 1, std::nullopt, at_ms(200)));
         in.push_back(recognition(asr::FinalizeDone{}, Speaker::You, 1, std::nullopt, at_ms(200)));
         in.push_back(recognition(asr::Finished{}, Speaker::You, 1, std::nullopt, at_ms(200)));
         in.push_back(connection_ended(Speaker::You, 1, ConnectionEnd::Stop));  // no open turn
         return in;
       },
       {"speech them start"}},
  };
  run_cases(cases);
}

TEST(TurnAssembly, LatencyIsSentAtMostOncePerSecondPerChannel) {
  EngineFixture engine;
  // Builds a partial of n words on segment 1, each word 80 ms long and starting 100 ms after the
  // one before, received at a chosen time. Latency is that time minus the end of the newest word.
  auto partial_received_at = [](std::uint32_t words, std::uint64_t received_ms, Speaker channel) {
    std::vector<W> list;
    for (std::uint32_t i = 0; i < words; ++i) list.push_back({"w" + std::to_string(i), i * 100, i * 100 + 80});
    auto update = segment(1, list);
    // Has to come before the return statement, which moves the update away.
    auto timing = timing_for(update);
    return recognition(asr::Interim{std::move(update)}, channel, 1, timing, at_ms(received_ms));
  };
  std::vector<std::string> latencies;
  // Each channel is limited on its own. "Them" sends at 1000, skips 1300 and 1999 (999 ms later)
  // and sends again at 2200. "You" sends at 1300, skips 2250 and sends at 2300, exactly one second
  // later. The last arrival, 1500, lies before the latest one sent for "them" and must be skipped
  // too, so a backward step must not wrap into a huge interval.
  const std::vector<std::pair<std::uint64_t, Speaker>> arrivals = {
      {1000, Speaker::Them}, {1300, Speaker::Them}, {1300, Speaker::You}, {1999, Speaker::Them},
      {2200, Speaker::Them}, {2250, Speaker::You}, {2300, Speaker::You}, {1500, Speaker::Them}};
  // Counted across both channels, so every arrival has a different audio end. The fifth has five
  // words ending at 480, which gives 2200 - 480 = 1720, and a wrong value shows which partial was
  // used.
  std::uint32_t words = 1;
  for (const auto& [received, channel] : arrivals) {
    for (const auto& line : describe(engine.feed_one(partial_received_at(words++, received, channel)))) {
      if (line.starts_with("latency")) latencies.push_back(line + " @" + std::to_string(received));
    }
  }
  // The newest audio of a partial with n words ends at (n-1)*100+80 ms.
  EXPECT_EQ(latencies, (std::vector<std::string>{"latency them 920 @1000", "latency you 1020 @1300",
                                                 "latency them 1720 @2200", "latency you 1620 @2300"}));
}

TEST(TurnAssembly, ClosedTurnsCarryTheirStatistics) {
  EngineFixture engine;
  (void)engine.feed_one(interim(Speaker::You, 1, segment(3, {{"hello", 1000, 1400}})));
  // The average is (0.914 + 0.8) / 2 = 0.857 and is expected as 0.86, so the confidences are
  // rounded to two decimals before they are stored.
  auto update = segment(3, {{"hello", 1000, 1400, 0.914F}, {"there", 1500, 1800, 0.8F}});
  // The segment's own confidence is kept apart from the word confidences: it shows up as
  // eot_confidence and leaves the turn's confidence at the word average.
  update.confidence = 0.75F;
  const auto events = engine.feed_one(final_segment(Speaker::You, 1, update));
  // The three events are the final update, the close and the speech stop, in that order, which is
  // why the statistics are read from index 1.
  ASSERT_EQ(events.size(), 3u);
  const auto& closed = std::get<TurnClosed>(events[1]);
  EXPECT_EQ(closed.turn.confidence, 0.86F);
  TurnStats expected;
  expected.turn_order = 3;
  expected.closed_by = CloseReason::Provider;
  expected.words = 2;
  expected.duration_ms = 800;
  expected.partials = 1;
  expected.lag_ms = 200;                       // 2000 ms sent, the segment ends at 1800
  expected.capture_to_first_partial_ms = 700;  // first partial at 1700, its audio captured at 1000
  expected.capture_to_final_ms = 400;          // final at 2200, last audio captured at 1800
  // Send delay and provider time split the time from capture to final: 20 + 380 = 400.
  expected.send_delay_ms = 20;
  expected.provider_ms = 380;
  expected.eot_confidence = 0.75F;
  expected.word_confidence_avg = 0.86F;
  expected.word_confidence_min = 0.8F;
  EXPECT_EQ(closed.stats, expected);

  // A turn closed by its connection has no provider timings.
  (void)engine.feed_one(interim(Speaker::Them, 4, segment(9, {{"x", 0, 100, 0.5F}, {"y", 100, 200, 0.2F, false}})));
  const auto closing = engine.feed_one(connection_ended(Speaker::Them, 4, ConnectionEnd::Disconnect));
  const auto& by_end = std::get<TurnClosed>(closing.at(1));
  EXPECT_EQ(by_end.stats.closed_by, CloseReason::Disconnect);
  // The unsettled "y" with 0.2 is left out when the connection closes the turn, so the minimum
  // comes from "x" alone.
  EXPECT_EQ(by_end.stats.word_confidence_min, 0.5F);
  EXPECT_FALSE(by_end.stats.lag_ms || by_end.stats.capture_to_final_ms || by_end.stats.provider_ms ||
               by_end.stats.eot_confidence);
}

// Every turn's start and end are on one clock, whatever the timing still remembers.
TEST(TurnAssembly, TurnTimesShareOneTimeBase) {
  EngineFixture engine;
  auto update = segment(1, {{"a", 5000, 5400}, {"b", 5500, 6000}});
  struct TimingCase {
    const char* name;
    std::function<void(asr::RecognitionTiming&)> shape;
    std::uint64_t start;
    std::uint64_t end;
  };
  // Provider ms 0 was captured at session ms 35000; the first frame went out at 1000.
  const std::vector<TimingCase> cases = {
      {"capture of both ends", [](asr::RecognitionTiming&) {}, 40000, 41000},
      {"the last frame was silence padding", [](asr::RecognitionTiming& t) { t.end->captured_at.reset(); }, 40000,
       41000},
      {"the first frame left the send record",
       [](asr::RecognitionTiming& t) {
         // Leaves the end's capture time as the only reference, so the start has to be worked out
         // from the end's shift.
         t.start.reset();
         t.first_frame_sent.reset();
       },
       40000, 41000},
      {"only the connection's first send", [](asr::RecognitionTiming& t) {
         t.start.reset();
         t.end.reset();
       },
       6000, 7000},
      {"nothing remembered", [](asr::RecognitionTiming& t) { t = asr::RecognitionTiming{}; }, 5000, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asr::RecognitionTiming timing = timing_for(update, 35000);
    // Set apart from the capture offset on purpose: a turn placed by the first send although a
    // capture time is known would start at 6000 instead of 40000.
    timing.first_frame_sent = at_ms(1000);
    c.shape(timing);
    const TranscriptTurn turn = build_turn(engine.state, Speaker::Them, 1, update, true, timing);
    EXPECT_EQ(turn.startMs, c.start);
    EXPECT_EQ(turn.endMs, c.end);
  }
  // Without any timing object only the order of start and end is checked, not their values.
  const TranscriptTurn early = build_turn(engine.state, Speaker::Them, 1, update, true, std::nullopt);
  EXPECT_LE(early.startMs, early.endMs);
}

TEST(Engine, VoiceAssignmentsNameTheStoredAndLaterTurnsOfTheirVoice) {
  EngineFixture engine;
  (void)engine.feed_one(final_segment(Speaker::Them, 1, segment(1, {{"one", 0, 100}}, 7)));
  (void)engine.feed_one(final_segment(Speaker::Them, 2, segment(1, {{"two", 200, 300}}, 7)));
  (void)engine.feed_one(final_segment(Speaker::You, 1, segment(2, {{"three", 400, 500}})));

  VoiceAssignmentList list;
  // Each entry reads connection, voice, person. Voice numbers count only within their connection:
  // voice 7 on connection 1 becomes person 3, while the turn with voice 7 on connection 2 is not
  // updated.
  list.assignments = {{1, 7, 3}, {1, 9, 4}};
  auto events = handle_voice_assignments(engine.state, list);
  ASSERT_EQ(describe(events), (std::vector<std::string>{"update them-1-1 final 'one' 0-100"}));
  EXPECT_EQ(std::get<TurnUpdated>(events[0]).turn.person, 3u);
  // Repeating a list must not republish turns whose person hasn't changed.
  EXPECT_TRUE(handle_voice_assignments(engine.state, list).empty());  // already assigned

  // Nothing stored for voice 9 yet; its next turn carries the person.
  events = engine.feed_one(final_segment(Speaker::Them, 1, segment(5, {{"later", 900, 1000}}, 9)));
  EXPECT_EQ(std::get<TurnUpdated>(events.at(0)).turn.person, 4u);
  events = engine.feed_one(final_segment(Speaker::Them, 2, segment(6, {{"other", 900, 1000}}, 9)));
  EXPECT_FALSE(std::get<TurnUpdated>(events.at(0)).turn.person);  // another connection

  list.assignments.clear();
  // The snapshot pointer really holds an int, so it may be passed on and compared but never read
  // as a snapshot.
  list.people = opaque<voices::PeopleSnapshot>(std::make_shared<int>(1));
  EXPECT_EQ(describe(handle_voice_assignments(engine.state, list)), (std::vector<std::string>{"people"}));
}

// Stands in for voice identification's item; only the reader below looks inside.
struct RecordedBatch {
  VoiceAssignmentList list;
};

TEST(Engine, VoiceAssignmentItemsAreReadThroughTheReader) {
  auto store = std::make_shared<TranscriptStore>();
  auto recorded = std::make_shared<RecordedBatch>();
  recorded->list.people = opaque<voices::PeopleSnapshot>(std::make_shared<int>(2));
  // The last argument is the reader, through which the engine turns an opaque batch into a plain
  // assignment list. The null before it means this state runs without an activity clock.
  EngineState state(EngineConfig{}, kStart, store, nullptr, [](const voices::VoiceAssignmentBatch& batch) {
    // Undoes the disguise applied by opaque below. The cast holds only because every batch this
    // test passes to the reader was made from a RecordedBatch.
    return static_cast<const RecordedBatch*>(static_cast<const void*>(&batch))->list;
  });
  const auto batch = opaque<voices::VoiceAssignmentBatch>(recorded);
  auto events = handle_engine_input(state, asr::SttEvent{asr::SttVoiceAssignments{batch}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<People>(events[0]).snapshot, recorded->list.people);
  // An item without a batch gives no events. The reader takes a reference, so it can't be called
  // for a null item.
  EXPECT_TRUE(handle_engine_input(state, asr::SttEvent{asr::SttVoiceAssignments{nullptr}}).empty());
}

TEST(Engine, SpeechAndTextMoveTheActivityClock) {
  Loop loop;
  auto activity = std::make_shared<ActivityClock>(loop.clock, loop.clock.now());
  EngineState state(EngineConfig{}, kStart, std::make_shared<TranscriptStore>(), activity);
  const Instant began = activity->last();
  // Time must move before the blank partial; otherwise an activity update would store the same
  // instant and go unnoticed.
  loop.clock.advance(5s);
  (void)handle_engine_input(state, interim(Speaker::You, 1, segment(1, {{" ", 0, 10}})));
  EXPECT_EQ(activity->last(), began);  // blank text is no activity
  (void)handle_engine_input(state, speech_started(Speaker::Them, 1, 0));
  // The event itself is stamped 0, yet the activity time is the loop clock's current time.
  EXPECT_EQ(activity->last(), began + 5s);
  loop.clock.advance(2s);
  (void)handle_engine_input(state, interim(Speaker::You, 1, segment(1, {{"yes", 0, 10}})));
  EXPECT_EQ(activity->last(), began + 7s);
}

// The engine task on a loop driven by the test, with a receiver subscribed before it starts.
struct EngineRun {
  Loop loop;
  std::shared_ptr<SessionBus> bus = make_session_bus();
  std::shared_ptr<TranscriptStore> store = std::make_shared<TranscriptStore>();
  runtime::UnboundedQueue<asr::SttEvent> queue;

  // Receivers have to subscribe before this call if they are to see the run from its first event.
  void start() { loop.start(run_transcript_engine(queue, bus, EngineConfig{}, kStart, store, nullptr)); }

  // Everything the receiver can take now: described events, "lagged N" and finally "closed".
  static std::vector<std::string> drain(SessionReceiver& rx) {
    std::vector<std::string> out;
    // The bound keeps a receiver that never runs empty from hanging the test. It must stay above
    // the longest run drained here, 1026 lines.
    for (int i = 0; i < 5000; ++i) {
      auto got = rx.try_recv();
      if (got) {
        out.push_back(describe(*got));
        continue;
      }
      // A lag comes back as an error but doesn't end the stream: the receiver goes on with the
      // oldest event still held, so the loop continues. An empty or closed bus ends it.
      if (auto* lag = std::get_if<runtime::Lagged>(&got.error())) {
        out.push_back("lagged " + std::to_string(lag->missed));
        continue;
      }
      if (std::holds_alternative<runtime::Closed>(got.error())) out.push_back("closed");
      break;
    }
    return out;
  }
};

TEST(Engine, ClosingTheInputClosesOpenTurnsThenSendsEndAndClosesTheBus) {
  EngineRun run;
  auto rx = run.bus->subscribe();
  run.start();
  run.queue.push(interim(Speaker::You, 1, segment(1, {{"yes", 0, 300}})));
  run.queue.push(interim(Speaker::Them, 3, segment(2, {{"and", 5000, 5300}})));
  // Lets the engine publish both partials before the input closes. That it hasn't finished shows
  // that an empty queue alone doesn't end it.
  run.loop.idle();
  EXPECT_EQ(run.loop.finished, 0);
  run.queue.close();
  run.loop.idle();
  EXPECT_EQ(run.loop.finished, 1);
  EXPECT_TRUE(run.loop.failures.empty());
  // Open turns are closed with the reason "stop", "them" before "you" although "you" opened first.
  // "end" comes after every turn's last event, and the bus closes only after that.
  EXPECT_EQ(EngineRun::drain(rx),
            (std::vector<std::string>{"latency you 300", "update you-1-1 partial 'yes' 0-300", "latency them 300",
                                      "update them-3-2 partial 'and' 5000-5300", "update them-3-2 final 'and' 5000-5300",
                                      "closed them-3-2 stop partials=1 words=1", "speech them stop",
                                      "update you-1-1 final 'yes' 0-300", "closed you-1-1 stop partials=1 words=1",
                                      "speech you stop", "end", "closed"}));

  // With no open turns the end is still announced, so a receiver can rely on "end" before
  // "closed".
  EngineRun quiet;
  auto quiet_rx = quiet.bus->subscribe();
  quiet.start();
  quiet.queue.close();
  quiet.loop.idle();
  EXPECT_EQ(EngineRun::drain(quiet_rx), (std::vector<std::string>{"end", "closed"}));
}

TEST(Engine, ALaggingReceiverLearnsHowManyEventsItMissed) {
  EngineRun run;
  auto rx = run.bus->subscribe();
  run.start();
  // All events are queued before the loop runs and the receiver reads only afterwards, so it falls
  // behind by a fixed number: 1061 sent, 1024 still held, 37 missed.
  for (int i = 0; i < 1060; ++i) run.queue.push(speech_started(Speaker::Them, 1, 0));  // + End = 1061
  run.queue.close();
  run.loop.idle();
  const auto lines = EngineRun::drain(rx);
  // One lag line, 1024 events and "closed" make 1026. The newest events are the ones kept, so
  // "end" survives the overflow at index 1024.
  ASSERT_EQ(lines.size(), 1026u);
  EXPECT_EQ(lines[0], "lagged 37");
  EXPECT_EQ(lines[1], "speech them start");
  EXPECT_EQ(lines[1024], "end");
  EXPECT_EQ(lines[1025], "closed");
}

// Publishing to a bus without subscribers must not stop the engine, since the store is filled by
// the same run.
TEST(Engine, WithoutReceiversTheEngineKeepsTheStoreGoing) {
  EngineRun run;
  run.start();
  run.queue.push(final_segment(Speaker::Them, 1, segment(1, {{"alone", 0, 300}})));
  run.queue.close();
  run.loop.idle();
  EXPECT_EQ(run.loop.finished, 1);
  auto reader = run.store->read();
  ASSERT_TRUE(reader);
  ASSERT_EQ((*reader)->turns().size(), 1u);
  EXPECT_EQ((*reader)->turns()[0].text, "alone");
  EXPECT_FALSE(run.queue.push(speech_started(Speaker::Them, 1, 0)));  // the engine closed its input
}

// Re-publishing an older turn (a late final after the transcript was cleared, or a "you" turn an
// echo re-test brings back) leaves the speaker's current partial open and updatable.
TEST(Engine, RepublishingAnOlderTurnLeavesTheOpenPartialOpen) {
  {
    SCOPED_TRACE("late final after clear_transcript");
    EngineFixture engine;
    (void)engine.feed_one(final_segment(Speaker::Them, 1, segment(2, {{"first", 0, 300}})));
    (void)engine.feed_one(interim(Speaker::Them, 1, segment(3, {{"second", 1000, 1300}})));
    // Empties the store while turn 3 is still open in the engine. The next partial has to put that
    // turn back under its old id.
    ASSERT_TRUE(clear_transcript(*engine.store));
    (void)engine.feed_one(interim(Speaker::Them, 1, segment(3, {{"second", 1000, 1300}, {"part", 1300, 1500}})));
    // Turn 2 is no longer stored and was closed long ago, so its late final gives one update and
    // no closed or speech stop line. It must not supersede the open turn 3 either.
    EXPECT_EQ(engine.feed({final_segment(Speaker::Them, 1, segment(2, {{"first!", 0, 300}}))}),
              (std::vector<std::string>{"update them-1-2 final 'first!' 0-300"}));
    // The delay of 2000 places this partial more than a second after the last latency sent, so the
    // line is expected here. A partial update, not a withdraw or a new turn, proves that turn 3
    // stayed open.
    EXPECT_EQ(engine.feed({interim(Speaker::Them, 1, segment(3, {{"second", 1000, 1300}, {"party", 1300, 1600}}), 0,
                                   2000)}),
              (std::vector<std::string>{"latency them 2000", "update them-1-3 partial 'second party' 1000-1600"}));
    // The late final takes its place in time, before the partial that began after it.
    const auto turns = engine.turns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].turnId, "them-1-2");
    EXPECT_EQ(turns[1].turnId, "them-1-3");
    EXPECT_FALSE(turns[1].isFinal);
    auto reader = engine.store->read();
    // Checks the store's own record of the open turn, which storing the older final must not
    // overwrite.
    EXPECT_EQ((*reader)->open_partial(Speaker::Them), "them-1-3");
  }
  {
    SCOPED_TRACE("an echo re-test brings back an older \"you\" turn");
    EngineFixture engine;
    (void)engine.feed_one(interim(Speaker::Them, 1, segment(1, {{"hello", 1000, 1300}, {"there", 1300, 1600},
                                                                  {"friend", 1600, 2000}})));
    // "You" repeats the three words of "them" 100 ms later, so the turn is taken for an echo: it
    // is removed without an update or closed line, and only the verdict and the speech stop go
    // out.
    EXPECT_EQ(engine.feed({final_segment(Speaker::You, 1, segment(1, {{"hello", 1100, 1400}, {"there", 1400, 1700},
                                                                      {"friend", 1700, 2100}}))}),
              (std::vector<std::string>{"echo you-1-1 words=3 removed", "speech you stop"}));
    (void)engine.feed_one(interim(Speaker::You, 1, segment(2, {{"something", 3000, 3300}, {"else", 3300, 3500}})));
    // The "them" side was misheard at first; its final no longer matches what "you" said.
    EXPECT_EQ(engine.feed({final_segment(Speaker::Them, 1, segment(1, {{"yellow", 1000, 1300}, {"bear", 1300, 1600},
                                                                       {"french", 1600, 2000}}))}),
              (std::vector<std::string>{"update them-1-1 final 'yellow bear french' 1000-2000",
                                        "closed them-1-1 provider partials=1 words=3", "speech them stop",
                                        "update you-1-1 final 'hello there friend' 1100-2100",
                                        "echo you-1-1 words=0 kept"}));
    // Turn 1 came back as a final while turn 2 was open. Turn 2 must still accept words under its
    // own id, which it couldn't if the returning turn had taken its place as the open one.
    EXPECT_EQ(engine.feed({interim(Speaker::You, 1, segment(2, {{"something", 3000, 3300}, {"else", 3300, 3500},
                                                                {"entirely", 3500, 3900}}), 0, 1000)}),
              (std::vector<std::string>{"latency you 1000", "update you-1-2 partial 'something else entirely' 3000-3900"}));
  }
}

}  // namespace
}  // namespace olvarn::transcript
