// Building the next increment of a one-hour meeting: about 1,200 turns, 60 cards and 30 chat
// exchanges were recorded and delivered; the increment holds the changes of the last 10 s.
// The cost should follow the size of the change, not the size of the meeting.
#include <benchmark/benchmark.h>

#include <string>

#include "meetings/meeting_records.hpp"
#include "meetings/records_body.hpp"

namespace {

using namespace olvarn;

transcript::TranscriptTurn make_turn(int n) {
  transcript::TranscriptTurn turn;
  turn.turnId = "them-1-" + std::to_string(n);
  turn.text = "A sentence of about a hundred characters that someone said during the meeting, number " +
              std::to_string(n);
  turn.isFinal = true;
  turn.startMs = static_cast<std::uint64_t>(n) * 3000;
  turn.endMs = turn.startMs + 2500;
  return turn;
}

// A meeting of `delivered` turns already sent, with `changed` new turns pending.
void build_increment(benchmark::State& state) {
  const int delivered = static_cast<int>(state.range(0));
  const int changed = static_cast<int>(state.range(1));
  meetings::MeetingRecord meeting(0);
  for (int n = 0; n < delivered; ++n) meetings::collect_turns(meeting, make_turn(n));
  {
    std::lock_guard lock(meeting.mutex);
    while (auto delta = meetings::build_meeting_delta(meeting)) meetings::merge_sent_batch(meeting, *delta);
  }
  for (int n = delivered; n < delivered + changed; ++n) meetings::collect_turns(meeting, make_turn(n));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::lock_guard lock(meeting.mutex);
    auto delta = meetings::build_meeting_delta(meeting);
    bytes = delta ? delta->body.size() : 0;
    benchmark::DoNotOptimize(delta);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

}  // namespace

// One hour (1,200 turns) against a tenth of it, each with 4 changed turns; and one hour with 40.
BENCHMARK(build_increment)->Args({120, 4})->Args({1200, 4})->Args({1200, 40});
