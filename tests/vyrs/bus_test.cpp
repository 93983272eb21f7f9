// The card orchestrator on a listening session's bus: recognition results go into the transcript
// engine, the engine's bus events go into the orchestrator's step, and card records come out.
#include "runtime/support.hpp"
#include "transcript/support.hpp"
#include "vyrs/orchestrator.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace olvarn::vyrs {
namespace {

using namespace transcript::testing;
using runtime::testing::Loop;

struct BusRun {
  Loop loop;
  std::shared_ptr<transcript::SessionBus> bus = transcript::make_session_bus();
  std::shared_ptr<transcript::TranscriptStore> store = std::make_shared<transcript::TranscriptStore>();
  runtime::UnboundedQueue<asr::SttEvent> queue;
  VyrOrchestrator cards{VyrConfig{}, 1'700'000'000'000, 3, DetectionMode::Auto};
  std::vector<Vyr> emitted;
  std::vector<StartRequest> started;
  std::vector<std::string> events;  // lifecycle event names, in order
  std::uint64_t now = 0;

  void apply(std::vector<VyrEffect> effects) {
    for (auto& effect : effects) {
      if (auto* e = std::get_if<EmitVyr>(&effect)) emitted.push_back(e->vyr);
      if (auto* s = std::get_if<StartRequest>(&effect)) started.push_back(*s);
      if (auto* l = std::get_if<LogRecord>(&effect)) events.emplace_back(event_name(l->record));
    }
  }
  void step(VyrInput input) { apply(handle_vyr_input(cards, std::move(input), now)); }

  // Runs the engine until idle and feeds every event the bus holds into the step, the session clock
  // following the turns' ends; then ticks the clock on by 50 ms steps up to `until`.
  bool pump(std::uint64_t until) {
    loop.idle();
    bool open = true;
    for (int i = 0; i < 1000; ++i) {
      auto got = rx->try_recv();
      if (!got) {
        open = !std::holds_alternative<runtime::Closed>(got.error());
        break;
      }
      if (const auto* closed = std::get_if<transcript::TurnClosed>(&*got)) now = std::max(now, closed->turn.endMs);
      step(BusInput{std::move(*got)});
    }
    while (now < until && started.empty()) {
      now += 50;
      step(TickInput{});
    }
    return open;  // false once the bus has closed
  }

  std::optional<transcript::SessionReceiver> rx;
};

TEST(CardsOnTheBusTest, TheOtherSidesQuestionBecomesAnAnsweredCard) {
  BusRun run;
  run.rx.emplace(run.bus->subscribe());
  run.loop.start(transcript::run_transcript_engine(run.queue, run.bus, transcript::EngineConfig{}, kStart, run.store,
                                                   nullptr));
  run.step(TickInput{});

  run.queue.push(interim(Speaker::Them, 1, segment(1, {{"What", 1000, 1200}, {"time", 1200, 1500}})));
  run.queue.push(final_segment(Speaker::Them, 1, segment(1, {{"What", 1000, 1200}, {"time", 1200, 1500}, {"is", 1500, 1600},
                                                           {"the", 1600, 1700}, {"demo?", 1700, 2000}})));
  // The user starts talking, which closes nothing on the other side's channel.
  run.queue.push(interim(Speaker::You, 2, segment(1, {{"Let", 2600, 2700}, {"me", 2700, 2800}})));
  ASSERT_TRUE(run.pump(0));

  EXPECT_TRUE(run.started.empty());  // nothing is finished yet

  // Closing the engine's input finishes both turns (then ends the bus); the question settles.
  run.queue.close();
  EXPECT_FALSE(run.pump(run.now + 1000));
  ASSERT_EQ(run.started.size(), 1U);
  const StartRequest& request = run.started[0];
  EXPECT_EQ(request.vyr_id, "vyr-3-1");
  EXPECT_EQ(request.request.trigger_turn_id, "them-1-1");
  ASSERT_FALSE(request.request.turns.empty());
  EXPECT_EQ(request.request.turns[0].text, "What time is the demo?");

  run.now += 600;
  RequestDetected detected;
  detected.question = "What time is the demo?";
  detected.turn_ids = {"them-1-1"};
  detected.detection = Detection::Ok;
  run.step(TransportInput{request.request_id, detected});
  run.now += 300;
  run.step(TransportInput{request.request_id, RequestDelta{"At noon."}});
  run.now += 300;
  run.step(TransportInput{request.request_id, RequestDone{}});

  ASSERT_EQ(run.emitted.size(), 3U);
  const Vyr& done = run.emitted.back();
  EXPECT_EQ(done.status, VyrCardStatus::Done);
  EXPECT_EQ(done.answer, "At noon.");
  EXPECT_EQ(done.trigger_turn_ids, std::vector<std::string>{"them-1-1"});
  std::string json;
  serialize_vyr(done, json);
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["vyrId"], "vyr-3-1");
  EXPECT_EQ(parsed["question"], "What time is the demo?");
  EXPECT_EQ(parsed["status"], "done");
  EXPECT_EQ(run.events, (std::vector<std::string>{"vyr.status", "vyr.gate", "vyr.candidate", "vyr.request", "vyr.detected",
                                                  "vyr.first_delta", "vyr.done"}));

}

}  // namespace
}  // namespace olvarn::vyrs
