// The two halves of lpm_compare_bench: the IPSet side, built with the
// project's flags as the daemon is, and the DPDK side, built with DPDK's own
// flags as DPDK programs are. They share the prefixes, the keys and the loops
// below; each half instantiates the loops with its own lookups.
#pragma once

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct rte_fib;
struct rte_lpm;
struct rte_lpm6;

namespace lpmcompare {

// A stored prefix with its host bits clear: IPv4 in host order, IPv6 in
// network order. Prefix i carries the value i + 1 in every table, so that 0
// means "no prefix covers the key".
struct Prefix4 {
  uint32_t address;
  uint8_t bits;
};
using Address6 = std::array<uint8_t, 16>;
struct Prefix6 {
  Address6 address;
  uint8_t bits;
};

// Keys per call in the bulk rows. Key arrays hold a power of two of keys, at
// least this many.
constexpr size_t kBulk = 64;

// What building one table cost: the bytes it holds, the time, or why it failed.
struct Build {
  size_t bytes = 0;
  double seconds = 0;
  std::string error;
};

// One row's timed loop.
struct Loop {
  double seconds = 0;
  uint64_t lookups = 0;
};

// Lookups timed one by one, in ns.
struct Tail {
  double p999 = 0;
  double max = 0;
};

inline Loop finishLoop(benchmark::State &state, std::chrono::steady_clock::time_point start, uint64_t lookups,
                       uint64_t found) {
  Loop loop{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), lookups};
  state.SetItemsProcessed(static_cast<int64_t>(lookups));
  state.counters["ns_per_lookup"] =
      benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["matched_share"] = static_cast<double>(found) / static_cast<double>(lookups ? lookups : 1);
  return loop;
}

// One lookup per iteration: one(i) is the value key i finds, 0 for none.
template <class One>
Loop runSingle(benchmark::State &state, size_t keys, One &&one) {
  const size_t mask = keys - 1;
  size_t i = 0;
  uint64_t found = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint32_t value = one(i++ & mask);
    found += value != 0;
    benchmark::DoNotOptimize(value);
  }
  return finishLoop(state, start, i, found);
}

// perCall keys per iteration: bulk(first, count, values) looks up keys first..
// first + count - 1.
template <class Bulk>
Loop runBulk(benchmark::State &state, size_t keys, size_t perCall, Bulk &&bulk) {
  const size_t mask = keys - 1;
  size_t i = 0;
  uint64_t found = 0;
  uint32_t values[kBulk];
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bulk(i & mask, perCall, values);
    for (size_t j = 0; j < perCall; ++j) found += values[j] != 0;
    benchmark::DoNotOptimize(values);
    i += perCall;
  }
  return finishLoop(state, start, i, found);
}

// The value of every key through the same bulk call a row makes.
template <class Bulk>
std::vector<uint32_t> valuesOf(size_t keys, size_t perCall, Bulk &&bulk) {
  std::vector<uint32_t> values(keys);
  for (size_t i = 0; i < keys; i += perCall) bulk(i, perCall, values.data() + i);
  return values;
}

// A time stamp after every earlier instruction, before any later one.
inline uint64_t tick() {
  unsigned core;
  uint64_t t = __rdtscp(&core);
  _mm_lfence();
  return t;
}

inline double ticksPerNs() {
  static const double rate = [] {
    auto start = std::chrono::steady_clock::now();
    uint64_t first = tick();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50)) {
    }
    uint64_t last = tick();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(last - first) / ns;
  }();
  return rate;
}

// Times one(i) alone for each i below count, after a first untimed pass over
// the same keys; the timer's own cost is taken off.
template <class One>
Tail timeEach(size_t count, One &&one) {
  uint64_t cost = ~0ull;
  for (int i = 0; i < 1000; ++i) {
    uint64_t a = tick();
    cost = std::min(cost, tick() - a);
  }
  for (size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(one(i));
  std::vector<uint64_t> ticks(count);
  for (size_t i = 0; i < count; ++i) {
    uint64_t a = tick();
    benchmark::DoNotOptimize(one(i));
    uint64_t t = tick() - a;
    ticks[i] = t > cost ? t - cost : 0;
  }
  auto at = ticks.begin() + static_cast<std::ptrdiff_t>(count * 999 / 1000);
  std::nth_element(ticks.begin(), at, ticks.end());
  uint64_t worst = *std::max_element(ticks.begin(), ticks.end());
  return {static_cast<double>(*at) / ticksPerNs(), static_cast<double>(worst) / ticksPerNs()};
}

namespace dpdk {

// The EAL on one core, with a little memory of its own outside hugepages;
// false, said on stderr, when it cannot start.
bool start(unsigned core);
void stop();

// Tables filled with the prefixes; null, with the reason in build, on failure.
// build->bytes is what the table allocated.
rte_lpm *buildLpm(const std::string &name, const std::vector<Prefix4> &prefixes, Build *build);
rte_fib *buildFib(const std::string &name, const std::vector<Prefix4> &prefixes, Build *build);
rte_lpm6 *buildLpm6(const std::string &name, const std::vector<Prefix6> &prefixes, Build *build);
void release(rte_lpm *lpm);
void release(rte_fib *fib);
void release(rte_lpm6 *lpm);

// A row over the keys (network order): perCall 1 is the single-key call
// (rte_fib has none: a bulk call of one key), more a bulk call of that many.
Loop run(benchmark::State &state, const rte_lpm *lpm, const std::vector<uint32_t> &keys, size_t perCall);
Loop run(benchmark::State &state, rte_fib *fib, const std::vector<uint32_t> &keys, size_t perCall);
Loop run(benchmark::State &state, const rte_lpm6 *lpm, const std::vector<Address6> &keys, size_t perCall);

// The value each key finds through the call a row of perCall makes.
std::vector<uint32_t> values(const rte_lpm *lpm, const std::vector<uint32_t> &keys, size_t perCall);
std::vector<uint32_t> values(rte_fib *fib, const std::vector<uint32_t> &keys, size_t perCall);
std::vector<uint32_t> values(const rte_lpm6 *lpm, const std::vector<Address6> &keys, size_t perCall);

// Single-key lookups of the first count keys timed one by one.
Tail timeEach(const rte_lpm *lpm, const std::vector<uint32_t> &keys, size_t count);
Tail timeEach(rte_fib *fib, const std::vector<uint32_t> &keys, size_t count);
Tail timeEach(const rte_lpm6 *lpm, const std::vector<Address6> &keys, size_t count);

}  // namespace dpdk
}  // namespace lpmcompare
