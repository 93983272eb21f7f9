// Throughput of the runtime's channels: bounded queue push/pop (same thread, and from an OS thread
// to a waiting task) and broadcast sends with four receivers.
#include "runtime/broadcast.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace olvarn::runtime;

struct Chunk {
  std::int64_t seq = 0;
  std::vector<std::int16_t> samples;  // an audio chunk's payload travels by move
};

void BM_BoundedQueuePushPop(benchmark::State& state) {
  BoundedQueue<Chunk> queue(256);
  std::vector<std::int16_t> samples(160);
  std::int64_t seq = 0;
  for (auto _ : state) {
    queue.try_push(Chunk{seq++, std::move(samples)});
    auto r = queue.try_pop();
    samples = std::move(r->item.samples);
    benchmark::DoNotOptimize(r->dropped_before);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundedQueuePushPop);

asio::awaitable<void> consume(BoundedQueue<std::int64_t> queue, std::int64_t expected, std::promise<std::int64_t>& done) {
  std::int64_t got = 0;
  while (got < expected) {
    auto r = co_await queue.pop();
    if (!r) break;
    ++got;
  }
  done.set_value(got);
}

// An OS thread hands items to a task waiting in pop(); the producer retries on a full queue so
// every item crosses, which measures the hand-off itself (wake-ups included).
void BM_BoundedQueueThreadToTask(benchmark::State& state) {
  const auto batch = static_cast<std::int64_t>(state.range(0));
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  std::uint64_t retries = 0;
  for (auto _ : state) {
    BoundedQueue<std::int64_t> queue(1024);
    std::promise<std::int64_t> done;
    auto received = done.get_future();
    rt.spawn(consume(queue, batch, done), "bench consumer");
    std::thread producer([&queue, batch, &retries] {
      for (std::int64_t i = 0; i < batch; ++i) {
        while (queue.try_push(i) == PushResult::Dropped) {
          ++retries;
          std::this_thread::yield();
        }
      }
    });
    producer.join();
    benchmark::DoNotOptimize(received.get());
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["full_retries"] = benchmark::Counter(static_cast<double>(retries), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BoundedQueueThreadToTask)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One send read by four receivers.
void BM_BroadcastSendFourReceivers(benchmark::State& state) {
  BroadcastBus<std::int64_t> bus(1024);
  std::vector<BroadcastReceiver<std::int64_t>> receivers;
  for (int i = 0; i < 4; ++i) receivers.push_back(bus.subscribe());
  std::int64_t seq = 0;
  for (auto _ : state) {
    bus.send(seq++);
    for (auto& rx : receivers) benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSendFourReceivers);

// The sender's cost alone while four receivers lag behind the ring.
void BM_BroadcastSendFourLaggingReceivers(benchmark::State& state) {
  BroadcastBus<std::int64_t> bus(1024);
  std::vector<BroadcastReceiver<std::int64_t>> receivers;
  for (int i = 0; i < 4; ++i) receivers.push_back(bus.subscribe());
  std::int64_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bus.send(seq++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSendFourLaggingReceivers);

}  // namespace
