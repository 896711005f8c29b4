// Costs of the per-packet building blocks and the freshness of the shared clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

#include "RateLimiter.h"
#include "TimeSource.h"
#include "Trace.h"

namespace {

uint64_t realMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// The common case: time within the current slot, amount admitted.
static void BM_RateLimiterAdmit(benchmark::State &state) {
  RateLimiter r;
  r.reset(UINT64_MAX);
  uint64_t now = 1700000000ull * 1000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.admit(now, 64));
    now += 1;  // one microsecond per call: a slot change every 10,000 calls
  }
}
BENCHMARK(BM_RateLimiterAdmit);

// A limiter that refuses: the flood case.
static void BM_RateLimiterRefuse(benchmark::State &state) {
  RateLimiter r;
  r.reset(1000);
  uint64_t now = 1700000000ull * 1000000;
  r.admit(now, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(r.admit(now, 1));
}
BENCHMARK(BM_RateLimiterRefuse);

// A datapath log call above the trace level: one comparison, nothing written.
static void BM_TraceLogBelowLevel(benchmark::State &state) {
  Trace trace;
  trace.setTraceLevel(2);
  int value = 7;
  for (auto _ : state) {
    trace.log(Trace::kVerbose, __FILE__, __LINE__, "packet %d", value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceLogBelowLevel);

// The same through the process-wide logger and the macro the code uses.
static void BM_TraceMacroBelowLevel(benchmark::State &state) {
  int value = 7;
  for (auto _ : state) {
    TRACE(Trace::kVerbose, "packet %d", value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceMacroBelowLevel);

// Reading the shared time: what the datapath pays instead of clock_gettime.
static void BM_TimeSourceRead(benchmark::State &state) {
  TimeSource ts;
  ts.start();
  for (auto _ : state) benchmark::DoNotOptimize(ts.micros());
  ts.stop();
}
BENCHMARK(BM_TimeSourceRead);

static void BM_ClockGettime(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(realMicros());
}
BENCHMARK(BM_ClockGettime);

// Staleness of the shared time: the gap between clock_gettime and the shared
// value, sampled while the clock thread runs.
static void BM_TimeSourceStaleness(benchmark::State &state) {
  TimeSource ts;
  ts.start();
  uint64_t worst = 0, total = 0, samples = 0;
  for (auto _ : state) {
    uint64_t shared = ts.micros();
    uint64_t real = realMicros();
    uint64_t gap = real > shared ? real - shared : 0;
    worst = std::max(worst, gap);
    total += gap;
    samples++;
  }
  ts.stop();
  state.counters["max_gap_us"] = static_cast<double>(worst);
  state.counters["mean_gap_us"] = samples ? static_cast<double>(total) / samples : 0.0;
}
BENCHMARK(BM_TimeSourceStaleness)->MinTime(1.0);
