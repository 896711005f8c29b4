// Cost of raising an event on a processing thread, and of one statistics collection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "EventQueue.h"
#include "Stats.h"
#include "TimeSource.h"

// Allocation, fill and push of one event; the consumer side runs on the same
// thread so the ring never fills.
static void BM_EventPostAndTake(benchmark::State &state) {
  EventQueue queue;
  for (auto _ : state) {
    ScrubEvent *event = ScrubEvent::create(0, 1, true, false, 1700000000, 10, 0, "target");
    benchmark::DoNotOptimize(queue.tryPush(event));
    delete queue.tryPop();
  }
}
BENCHMARK(BM_EventPostAndTake);

// The producer's push alone while a consumer thread drains the ring.
static void BM_EventPushAcrossThreads(benchmark::State &state) {
  EventQueue queue;
  std::atomic<bool> done{false};
  std::thread consumer([&]() {
    while (!done.load(std::memory_order_relaxed))
      if (ScrubEvent *event = queue.tryPop()) delete event;
    while (ScrubEvent *event = queue.tryPop()) delete event;
  });
  uint64_t refused = 0;
  for (auto _ : state) {
    ScrubEvent *event = ScrubEvent::create(0, 1, true, false, 1700000000, 10, 0, "target");
    if (!queue.tryPush(event)) {
      delete event;
      refused++;
    }
  }
  done.store(true);
  consumer.join();
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_EventPushAcrossThreads);

namespace {

class BenchSource : public StatsInterface {
 public:
  int32_t getGroupId() override { return 0; }
  const char *getName() override { return "bridge"; }
  int32_t getNumCounters() override { return 11; }
  const char *getCounterName(int32_t) override { return "counter"; }
  int32_t getCounterKind(int32_t i) override { return i % 4 + 1; }
  int32_t getCounters(uint64_t *values) override {
    for (int i = 0; i < 11; i++) values[i] = ++counts[i];
    return 0;
  }
  uint64_t counts[11] = {};
};

}  // namespace

// One collection over 16 bridges of 11 counters.
static void BM_StatsCollect(benchmark::State &state) {
  TimeSource timeSource;
  Stats stats(&timeSource, nullptr);
  BenchSource sources[16];
  for (BenchSource &source : sources) stats.addSource(&source);
  for (auto _ : state) {
    timeSource.tick();
    stats.collect();
  }
}
BENCHMARK(BM_StatsCollect);
