// Flow-table costs: lookups and inserts with 1k and 1M flows, and the same
// work under keys an attacker picks against an additive bucket hash
// (addresses and ports whose sum never changes) beside random keys.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "FlowsHash.h"
#include "PacketInfo.h"
#include "TimeSource.h"

namespace {

constexpr uint32_t kIdleMicros = 600000000;  // nothing expires during a run

struct Key {
  uint8_t src[4];
  uint8_t dst[4];
  uint16_t srcPort;
  uint16_t dstPort;
};

std::vector<Key> randomKeys(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Key> keys(n);
  for (Key &k : keys) {
    uint32_t s = random(), d = random();
    memcpy(k.src, &s, 4);
    memcpy(k.dst, &d, 4);
    k.srcPort = uint16_t(random());
    k.dstPort = uint16_t(random());
  }
  return keys;
}

// Source word + source port constant, fixed destination: one bucket for all
// of them under a sum of address words and ports.
std::vector<Key> attackerKeys(size_t n) {
  std::vector<Key> keys(n);
  uint32_t dst = htonl(0xC6130001);
  for (size_t i = 0; i < n; i++) {
    uint32_t s = 0x0100A8C0u + uint32_t(i);
    memcpy(keys[i].src, &s, 4);
    memcpy(keys[i].dst, &dst, 4);
    keys[i].srcPort = uint16_t(0x10000 - 1 - i);
    keys[i].dstPort = htons(80);
  }
  return keys;
}

void fill(PacketInfo &p, Key &k, bool reverse) {
  p.ipVersion = 4;
  p.srcAddr = reverse ? k.dst : k.src;
  p.dstAddr = reverse ? k.src : k.dst;
  p.srcPort = reverse ? k.dstPort : k.srcPort;
  p.dstPort = reverse ? k.srcPort : k.dstPort;
  p.vlanId = 0;
}

void insertAll(FlowsHash &flows, std::vector<Key> &keys, uint64_t now) {
  PacketInfo p{};
  for (Key &k : keys) {
    fill(p, k, false);
    FlowRecord *flow = flows.getFlow(p, true);
    if (flow) {
      flow->lastSeen = now;
      flow->idleTimeout = kIdleMicros;
    }
  }
}

void lookups(benchmark::State &state, std::vector<Key> &keys) {
  TimeSource time;
  FlowsHash flows(uint32_t(keys.size()), int32_t(keys.size() * 2), time);
  insertAll(flows, keys, time.micros());
  // The keys are walked in order (they are random, so the table is not):
  // the benchmark's own reads stay sequential.
  PacketInfo p{};
  size_t i = 0;
  bool reverse = false;
  for (auto _ : state) {
    fill(p, keys[i], reverse);  // both directions
    benchmark::DoNotOptimize(flows.getFlow(p, false));
    if (++i == keys.size()) {
      i = 0;
      reverse = !reverse;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["flows"] = flows.size();
  state.counters["longest_chain"] = flows.longestChain();
}

void inserts(benchmark::State &state, std::vector<Key> &keys) {
  uint32_t longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TimeSource time;
    auto flows = std::make_unique<FlowsHash>(uint32_t(keys.size()), int32_t(keys.size() * 2), time);
    state.ResumeTiming();
    insertAll(*flows, keys, time.micros());
    longest = flows->longestChain();
    state.PauseTiming();
    flows.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
  state.counters["longest_chain"] = longest;
}

}  // namespace

static void BM_FlowLookup(benchmark::State &state) {
  std::vector<Key> keys = randomKeys(size_t(state.range(0)), 1);
  lookups(state, keys);
}
BENCHMARK(BM_FlowLookup)->Arg(1 << 10)->Arg(1 << 20);

static void BM_FlowInsert(benchmark::State &state) {
  std::vector<Key> keys = randomKeys(size_t(state.range(0)), 2);
  inserts(state, keys);
}
BENCHMARK(BM_FlowInsert)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The bucket hash alone, per key.
void bucketHash(benchmark::State &state, std::vector<Key> &keys) {
  TimeSource time;
  FlowsHash flows(uint32_t(keys.size()), 10, time);
  size_t i = 0;
  for (auto _ : state) {
    Key &k = keys[i++ & (keys.size() - 1)];
    benchmark::DoNotOptimize(flows.bucketOf(4, k.src, k.srcPort, k.dst, k.dstPort));
  }
  state.SetItemsProcessed(state.iterations());
}

static void BM_BucketHash_Random(benchmark::State &state) {
  std::vector<Key> keys = randomKeys(1 << 16, 4);
  bucketHash(state, keys);
}
BENCHMARK(BM_BucketHash_Random);

static void BM_BucketHash_Attacker(benchmark::State &state) {
  std::vector<Key> keys = attackerKeys(1 << 16);
  bucketHash(state, keys);
}
BENCHMARK(BM_BucketHash_Attacker);

// A table of 64k flows built from each key set, then looked up.
static void BM_Lookup64k_Random(benchmark::State &state) {
  std::vector<Key> keys = randomKeys(1 << 16, 5);
  lookups(state, keys);
}
BENCHMARK(BM_Lookup64k_Random);

static void BM_Lookup64k_Attacker(benchmark::State &state) {
  std::vector<Key> keys = attackerKeys(1 << 16);
  lookups(state, keys);
}
BENCHMARK(BM_Lookup64k_Attacker);

static void BM_Insert64k_Random(benchmark::State &state) {
  std::vector<Key> keys = randomKeys(1 << 16, 6);
  inserts(state, keys);
}
BENCHMARK(BM_Insert64k_Random)->Unit(benchmark::kMillisecond);

static void BM_Insert64k_Attacker(benchmark::State &state) {
  std::vector<Key> keys = attackerKeys(1 << 16);
  inserts(state, keys);
}
BENCHMARK(BM_Insert64k_Attacker)->Unit(benchmark::kMillisecond);
