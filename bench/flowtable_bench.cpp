// KJ flow table find-or-create per packet, beside a plain hash table of
// 5-tuples (std::unordered_map with a 64-bit mixing hash, reserved) on the
// same keys in the same run. 300k flows, eight packets each in random order;
// the packet second moves on every 300k packets, so each flow's first packet
// of a second also pays its LRU move. Goal: kj within 1.5x of the map.
//
// Counters: ns per packet for the first packets (every one creates a flow),
// the later ones (known flows) and all of them, for both tables and their
// ratio; the worst packet of a known-flow pass timed one by one (the clock
// read included); heap bytes per flow; CPU ns per packet of the process.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "flowtable/kj_internal.h"

#include "BenchClock.h"

namespace {

using benchclock::cpuSeconds;
using benchclock::heapInUse;
using benchclock::mix64;
using benchclock::seconds;

constexpr size_t kFlows = 300000;
constexpr size_t kPacketsPerFlow = 8;
constexpr uint64_t kStartSecond = 1'700'000'000;

struct Tuple {
  uint32_t src, dst;
  uint16_t sport, dport;
  uint8_t proto;
  bool operator==(const Tuple &o) const {
    return src == o.src && dst == o.dst && sport == o.sport && dport == o.dport && proto == o.proto;
  }
};

struct TupleHash {
  size_t operator()(const Tuple &t) const {
    uint64_t a = uint64_t(t.src) << 32 | t.dst;
    uint64_t b = uint64_t(t.sport) << 24 | uint64_t(t.dport) << 8 | t.proto;
    return mix64(a ^ mix64(b));
  }
};

struct Counters {
  uint64_t packets, bytes, last_sec;
};
using Map = std::unordered_map<Tuple, Counters, TupleHash>;

struct Traffic {
  std::vector<KjPacketKey> packets;  // kj's form
  std::vector<Tuple> tuples;         // the same keys for the map
};

const Traffic &traffic() {
  static Traffic t = [] {
    Traffic tr;
    std::mt19937_64 random(47);
    std::vector<Tuple> flows(kFlows);
    for (Tuple &f : flows) {
      uint64_t r = random();
      f = {uint32_t(r), uint32_t(r >> 32), uint16_t(random()), uint16_t(random()),
           uint8_t(random() & 1 ? 6 : 17)};
    }
    std::vector<uint32_t> order;
    for (size_t round = 0; round < kPacketsPerFlow; round++) {
      std::vector<uint32_t> pass(kFlows);
      for (uint32_t i = 0; i < kFlows; i++) pass[i] = i;
      std::shuffle(pass.begin(), pass.end(), random);
      order.insert(order.end(), pass.begin(), pass.end());
    }
    for (size_t i = 0; i < order.size(); i++) {
      const Tuple &f = flows[order[i]];
      KjPacketKey p{};
      p.key.ip_version = 4;
      p.key.l4_proto = f.proto;
      p.key.src.v4 = f.src;
      p.key.dst.v4 = f.dst;
      p.key.src_port = f.sport;
      p.key.dst_port = f.dport;
      p.sec = kStartSecond + i / kFlows;
      p.counted_length = 64 + uint32_t(i & 1023);
      tr.packets.push_back(p);
      tr.tuples.push_back(f);
    }
    return tr;
  }();
  return t;
}

inline void kjPacket(KjTable *t, const KjPacketKey &p) {
  unsigned d;
  int created;
  benchmark::DoNotOptimize(kj_account_packet(t, &p, &d, &created));
}

inline void mapPacket(Map &m, const Tuple &k, const KjPacketKey &p) {
  Counters &c = m.try_emplace(k, Counters{0, 0, 0}).first->second;
  c.packets++;
  c.bytes += p.counted_length;
  c.last_sec = p.sec;
  benchmark::DoNotOptimize(c);
}

struct Phase {
  double fresh = 0, known = 0, cpu = 0, worst = 0;
  size_t bytes = 0;
};

// One run of a table over the traffic; the known-flow pass after it is timed
// packet by packet for the worst.
template <class Make, class Each, class Free>
Phase run(Make make, Each each, Free release) {
  const Traffic &tr = traffic();
  Phase ph;
  size_t heap0 = heapInUse();
  double cpu0 = cpuSeconds();
  auto table = make();
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kFlows; i++) each(table, i);
  auto t1 = std::chrono::steady_clock::now();
  for (size_t i = kFlows; i < tr.packets.size(); i++) each(table, i);
  auto t2 = std::chrono::steady_clock::now();
  ph.cpu = cpuSeconds() - cpu0;
  ph.bytes = heapInUse() - heap0;
  ph.fresh = seconds(t0, t1);
  ph.known = seconds(t1, t2);
  for (size_t i = tr.packets.size() - kFlows; i < tr.packets.size(); i++) {
    auto a = std::chrono::steady_clock::now();
    each(table, i);
    double s = seconds(a, std::chrono::steady_clock::now());
    ph.worst = std::max(ph.worst, s);
  }
  release(table);
  return ph;
}

void BM_FindOrCreate_KjVsUnorderedMap(benchmark::State &state) {
  const Traffic &tr = traffic();
  Phase kj, map;
  double kjTotal = 0, mapTotal = 0;
  double kjFresh = 0, kjKnown = 0, mapFresh = 0, mapKnown = 0, kjCpu = 0, mapCpu = 0;
  double kjWorst = 0, mapWorst = 0;
  for (auto _ : state) {
    kj = run([] { return zorvik_kj_table_new(0, kFlows, 0, 0, 0); },
             [&](KjTable *t, size_t i) { kjPacket(t, tr.packets[i]); },
             [](KjTable *t) { zorvik_kj_table_free(t); });
    map = run(
        [] {
          auto *m = new Map;
          m->reserve(kFlows);
          return m;
        },
        [&](Map *m, size_t i) { mapPacket(*m, tr.tuples[i], tr.packets[i]); },
        [](Map *m) { delete m; });
    kjFresh += kj.fresh;
    kjKnown += kj.known;
    mapFresh += map.fresh;
    mapKnown += map.known;
    kjCpu += kj.cpu;
    mapCpu += map.cpu;
    kjWorst = std::max(kjWorst, kj.worst);
    mapWorst = std::max(mapWorst, map.worst);
    kjTotal += kj.fresh + kj.known;
    mapTotal += map.fresh + map.known;
    state.SetIterationTime(kj.fresh + kj.known);
  }
  double runs = double(state.iterations());
  double knownPackets = double(tr.packets.size() - kFlows) * runs;
  double freshPackets = double(kFlows) * runs;
  double allPackets = double(tr.packets.size()) * runs;
  state.SetItemsProcessed(int64_t(allPackets));
  auto &c = state.counters;
  c["kj_ns_new"] = kjFresh * 1e9 / freshPackets;
  c["map_ns_new"] = mapFresh * 1e9 / freshPackets;
  c["kj_ns_known"] = kjKnown * 1e9 / knownPackets;
  c["map_ns_known"] = mapKnown * 1e9 / knownPackets;
  c["kj_ns"] = kjTotal * 1e9 / allPackets;
  c["map_ns"] = mapTotal * 1e9 / allPackets;
  c["ratio"] = kjTotal / mapTotal;
  c["ratio_known"] = kjKnown / mapKnown;
  c["kj_worst_ns"] = kjWorst * 1e9;
  c["map_worst_ns"] = mapWorst * 1e9;
  c["kj_bytes_per_flow"] = double(kj.bytes) / kFlows;
  c["map_bytes_per_flow"] = double(map.bytes) / kFlows;
  c["kj_cpu_ns"] = kjCpu * 1e9 / allPackets;
  c["map_cpu_ns"] = mapCpu * 1e9 / allPackets;
}
BENCHMARK(BM_FindOrCreate_KjVsUnorderedMap)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// New flows arriving at a steady rate, the packet second moving on every
// kNewPerSecond of them and housekeeping run when it does, as the packet
// path runs it. Each packet is timed on its own: the worst find-or-create of
// a new flow, and apart from it the worst housekeeping call, beside the
// map's worst insert of the same keys; and per run how many packets took
// longer than kSlow (on a busy machine the worst is often a preemption, the
// count shows the stalls of the table itself).
constexpr size_t kNewPerSecond = 5000;
constexpr double kSlow = 50e-6;

void BM_NewFlowWorstPacket_KjVsUnorderedMap(benchmark::State &state) {
  const Traffic &tr = traffic();
  double kjWorst = 0, kjHousekeeping = 0, mapWorst = 0, kjSlow = 0, mapSlow = 0;
  for (auto _ : state) {
    KjTable *t = zorvik_kj_table_new(0, kFlows, 0, 0, 0);
    uint32_t second = 0;
    double total = 0;
    for (size_t i = 0; i < kFlows; i++) {
      KjPacketKey p = tr.packets[i];
      p.sec = kStartSecond + i / kNewPerSecond;
      auto a = std::chrono::steady_clock::now();
      if (uint32_t(p.sec) != second) {
        second = uint32_t(p.sec);
        kj_housekeeping(t, second);
        auto b = std::chrono::steady_clock::now();
        kjHousekeeping = std::max(kjHousekeeping, seconds(a, b));
        a = b;
      }
      kjPacket(t, p);
      double s = seconds(a, std::chrono::steady_clock::now());
      kjWorst = std::max(kjWorst, s);
      kjSlow += s > kSlow;
      total += s;
    }
    zorvik_kj_table_free(t);
    Map m;
    m.reserve(kFlows);
    for (size_t i = 0; i < kFlows; i++) {
      auto a = std::chrono::steady_clock::now();
      mapPacket(m, tr.tuples[i], tr.packets[i]);
      double s = seconds(a, std::chrono::steady_clock::now());
      mapWorst = std::max(mapWorst, s);
      mapSlow += s > kSlow;
    }
    state.SetIterationTime(total);
  }
  auto &c = state.counters;
  c["kj_worst_new_ns"] = kjWorst * 1e9;
  c["kj_worst_housekeeping_ns"] = kjHousekeeping * 1e9;
  c["map_worst_new_ns"] = mapWorst * 1e9;
  c["kj_slow_new_per_run"] = kjSlow / double(state.iterations());
  c["map_slow_new_per_run"] = mapSlow / double(state.iterations());
}
BENCHMARK(BM_NewFlowWorstPacket_KjVsUnorderedMap)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
