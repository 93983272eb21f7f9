// The card pipeline's local cost: the question classifier per finished turn and on one very long
// turn, and the orchestrator's step per input over a two-sided conversation (partial updates,
// finished turns, ticks, and the updates of the requests it starts).
#include "vyrs/orchestrator.hpp"
#include "vyrs/turns.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace olvarn;
using namespace olvarn::vyrs;

const std::array<std::string_view, 12> kTurns = {
    "Okay so, Maria, what\u2019s the timeline for the Q3 launch?",
    "We moved the launch to Friday because the vendor was late with the shipping schedule.",
    "Right?",
    "Can you walk us through the rollout plan for the northern warehouses",
    "Ano ang plano natin bukas para sa client meeting?",
    "Tapos na ba yung deployment sa staging server",
    "um, okay, yeah",
    "Does that make sense to you guys",
    "It costs 3.5 dollars. Dr. Cruz said so. Is that ok? I think it is. Why did that happen?",
    "Let me explain how the pipeline works before we go into the numbers",
    "So what do you think about pricing for the enterprise tier next year",
    "Can you hear me?",
};

TurnWindow window_with_statement() {
  TurnWindow window;
  transcript::TranscriptTurn t;
  t.turnId = "them-1-1";
  t.text = "We moved the launch to Friday";
  t.isFinal = true;
  t.startMs = 1000;
  t.endMs = 4000;
  upsert_turn(window, t);
  return window;
}

void BM_ClassifyTurn(benchmark::State& state) {
  const TurnWindow window = window_with_statement();
  std::vector<TurnRow> rows;
  for (std::size_t i = 0; i < kTurns.size(); ++i) {
    rows.push_back(TurnRow{"them-1-" + std::to_string(i + 2), std::string(kTurns[i]), 0.9F, 4800, 6000, Speaker::Them, true});
  }
  std::size_t candidates = 0;
  for (auto _ : state) {
    for (const auto& row : rows) candidates += classify_turn(row, window).is_candidate ? std::size_t{1} : std::size_t{0};
  }
  benchmark::DoNotOptimize(candidates);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
  state.SetLabel("items = turns");
}
BENCHMARK(BM_ClassifyTurn);

// One long turn of 200 KB that never ends a sentence: every period follows an abbreviation or sits
// between digits, so the splitter judges each one inside a sentence that keeps growing. The split
// should take well under 50 ms; the whole verdict on such a turn is timed too.
std::string long_turn(std::int64_t kind) {
  const std::string_view unit = kind == 0 ? "dr. " : "3.5 ";
  std::string text;
  while (text.size() < 200 * 1024) text += unit;
  return text;
}

void BM_SplitLongTurn(benchmark::State& state) {
  const std::string normalized = normalize_turn_text(long_turn(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(split_sentences(normalized));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(normalized.size()));
  state.SetLabel(state.range(0) == 0 ? "abbreviations" : "decimals");
}
BENCHMARK(BM_SplitLongTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ClassifyLongTurn(benchmark::State& state) {
  const TurnRow row{"them-1-2", long_turn(state.range(0)), 0.9F, 4800, 6000, Speaker::Them, true};
  const TurnWindow window = window_with_statement();
  for (auto _ : state) benchmark::DoNotOptimize(classify_turn(row, window));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(row.text.size()));
  state.SetLabel(state.range(0) == 0 ? "abbreviations" : "decimals");
}
BENCHMARK(BM_ClassifyLongTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

transcript::TranscriptTurn turn(std::string id, std::uint64_t start, std::uint64_t end, std::string_view text, bool is_final) {
  transcript::TranscriptTurn t;
  t.turnId = std::move(id);
  t.speaker = t.turnId.starts_with("you") ? Speaker::You : Speaker::Them;
  t.text = std::string(text);
  t.isFinal = is_final;
  t.startMs = start;
  t.endMs = end;
  return t;
}

// One session of 240 turns, alternating sides, each growing through three partial updates; ticks
// every 50 ms of session time; every started request is answered (detected, three deltas, done).
void BM_OrchestratorStep(benchmark::State& state) {
  std::size_t inputs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VyrOrchestrator orchestrator(VyrConfig{}, 1'700'000'000'000, 1, DetectionMode::Auto);
    state.ResumeTiming();
    std::uint64_t now = 0;
    std::size_t effects = 0;
    auto step = [&](VyrInput input) {
      auto out = handle_vyr_input(orchestrator, std::move(input), now);
      ++inputs;
      effects += out.size();
      for (const auto& e : out) {
        const auto* start = std::get_if<StartRequest>(&e);
        if (start == nullptr) continue;
        const std::uint64_t id = start->request_id;
        RequestDetected detected;
        detected.question = "What is asked " + std::to_string(id) + "?";
        auto more = handle_vyr_input(orchestrator, TransportInput{id, detected}, now);
        for (const char* part : {"The answer ", "comes in ", "three parts."}) {
          more = handle_vyr_input(orchestrator, TransportInput{id, RequestDelta{part}}, now);
        }
        more = handle_vyr_input(orchestrator, TransportInput{id, RequestDone{}}, now);
        inputs += 5;
      }
    };
    step(TickInput{});
    for (std::uint32_t i = 0; i < 240; ++i) {
      const auto speaker = i % 3 == 2 ? Speaker::You : Speaker::Them;
      const std::string id = transcript::make_turn_id(speaker, 1, i);
      const std::string_view text = kTurns[i % kTurns.size()];
      const std::uint64_t start = now;
      for (std::size_t part = 1; part <= 3; ++part) {
        now += 300;
        step(BusInput{transcript::TurnUpdated{turn(id, start, now, text.substr(0, text.size() * part / 4), false)}});
      }
      now += 300;
      step(BusInput{transcript::TurnClosed{{}, turn(id, start, now, text, true)}});
      for (int t = 0; t < 10; ++t) {
        now += 50;
        step(TickInput{});
      }
      now += 1500;  // a pause between turns
    }
    benchmark::DoNotOptimize(effects);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(inputs));
  state.SetLabel("items = inputs");
}
BENCHMARK(BM_OrchestratorStep)->Unit(benchmark::kMillisecond);

}  // namespace
