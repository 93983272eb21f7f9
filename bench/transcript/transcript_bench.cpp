// The transcript engine's cost per recognised word: a two-sided conversation in which every turn
// grows word by word through partial updates and ends with its final segment, with and without
// "you" turns that echo the "them" side (which makes the echo filter compare and remove words).
#include "transcript/engine.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace olvarn;
using transcript::Speaker;

// A fixed origin an hour past the clock's epoch, so each run builds the same timestamps without
// reading the clock.
const asr::Instant kStart = asr::Instant{} + std::chrono::hours(1);
constexpr std::size_t kTurns = 200;
constexpr std::size_t kWordsPerTurn = 12;

asr::Instant at(std::uint64_t ms) { return kStart + std::chrono::milliseconds(ms); }

// Joins the words with single spaces and takes the time span from the first and last word, so
// `words` must not be empty: front() and back() have no check.
asr::RecognitionUpdate update_of(std::uint32_t turn, const std::vector<asr::RecognizedWord>& words) {
  asr::RecognitionUpdate update;
  update.turn = turn;
  update.words = words;
  for (const auto& word : words) {
    if (!update.text.empty()) update.text += ' ';
    update.text += word.text;
  }
  update.start_ms = words.front().start_ms;
  update.end_ms = words.back().end_ms;
  return update;
}

// `update` supplies only the times here; the event already holds its own copy. Audio counts as
// sent 200 ms after the last word ends, which is before both arrival times that conversation()
// passes in.
asr::SttEvent event_of(asr::RecognitionEvent event, Speaker channel, const asr::RecognitionUpdate& update,
                       std::uint64_t received_ms) {
  asr::RecognitionTiming timing;
  timing.audio_sent_ms = update.end_ms + 200;
  timing.start = asr::FramePoint{at(update.start_ms), at(update.start_ms + 20)};
  timing.end = asr::FramePoint{at(update.end_ms), at(update.end_ms + 20)};
  timing.first_frame_sent = at(20);
  return asr::SttEvent{asr::SttRecognition{std::move(event), at(received_ms), timing, 1, channel}};
}

// Turns alternate between the sides; with `echo`, every other "you" turn repeats the "them" turn
// before it 150 ms later, as a microphone hearing the speakers would.
std::vector<asr::SttEvent> conversation(bool echo, std::uint64_t& words) {
  std::vector<asr::SttEvent> inputs;
  std::uint64_t clock = 0;
  std::vector<std::string> last_them;
  for (std::uint32_t k = 0; k < kTurns; ++k) {
    const Speaker channel = k % 2 == 0 ? Speaker::Them : Speaker::You;
    // The first echo is turn 1, so a "them" turn has already filled `last_them` and moved the
    // clock on.
    const bool echoing = echo && channel == Speaker::You && k % 4 == 1;
    // Turn 0 starts at 0 and leaves the clock at 3600 + 500 = 4100, so an echoing turn 1 begins at
    // 4100 - 3600 + 150 = 650, overlapping turn 0. The subtraction is unsigned and needs that
    // earlier turn.
    const std::uint64_t begin = echoing ? clock - kWordsPerTurn * 300 + 150 : clock;
    std::vector<asr::RecognizedWord> spoken;
    std::vector<std::string> texts;
    for (std::size_t j = 0; j < kWordsPerTurn; ++j) {
      // Turn and position make each word unique, so only echoing turns repeat text.
      std::string text = echoing ? last_them[j] : "word" + std::to_string(k) + "x" + std::to_string(j);
      const std::uint64_t start = begin + j * 300;
      spoken.push_back(asr::RecognizedWord{text, start, start + 250, 0.9F, false});
      texts.push_back(std::move(text));
      auto partial = spoken;
      // Only the newest word stays open; `i + 1 < size` leaves out the last one.
      for (std::size_t i = 0; i + 1 < partial.size(); ++i) partial[i].is_final = true;
      auto update = update_of(k, partial);
      inputs.push_back(event_of(asr::Interim{update}, channel, update, start + 500));
    }
    for (auto& word : spoken) word.is_final = true;
    auto final_update = update_of(k, spoken);
    inputs.push_back(event_of(asr::Final{final_update}, channel, final_update, final_update.end_ms + 400));
    // Counts each word once, though it recurs in later partials: a call adds 200 * 12 = 2400 words
    // for 200 * 13 = 2600 inputs.
    words += kWordsPerTurn;
    if (channel == Speaker::Them) last_them = texts;
    clock = begin + kWordsPerTurn * 300 + 500;
  }
  return inputs;
}

void BM_EnginePerWord(benchmark::State& state) {
  const bool echo = state.range(0) != 0;
  std::uint64_t words = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Rebuilt each iteration because the timed loop moves the inputs out; `words` keeps adding up.
    auto inputs = conversation(echo, words);
    auto engine = std::make_unique<transcript::EngineState>(
        transcript::EngineConfig{}, kStart, std::make_shared<transcript::TranscriptStore>(), nullptr);
    state.ResumeTiming();
    for (auto& input : inputs) {
      auto events = transcript::handle_engine_input(*engine, std::move(input));
      benchmark::DoNotOptimize(events.data());
    }
    state.PauseTiming();
    // Freed while paused, so teardown stays out of the per-word time.
    engine.reset();
    inputs.clear();
    state.ResumeTiming();
  }
  // Already the total over all iterations, so it isn't multiplied by their number.
  state.SetItemsProcessed(static_cast<std::int64_t>(words));
  state.counters["time_per_word"] =
      benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnginePerWord)->Arg(0)->Arg(1)->ArgName("echo")->Unit(benchmark::kMillisecond);

}  // namespace
