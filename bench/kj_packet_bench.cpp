// zorvik_kj_handle_packet over the mixed capture (200k flows of every kind:
// TCP with handshakes, DNS, HTTP, TLS, ICMP, fragments, VLAN, each tunnel,
// one-way UDP, times past the time-outs), beside a baseline in the same run
// that decodes the 5-tuple (Ethernet, VLAN tags, IPv4 or IPv6, TCP or UDP
// ports, bounded by the captured bytes) and finds or creates its counters in
// a plain hash table (std::unordered_map, reserved). Goal: kj with DPI off
// within 2x of the baseline. DPI on (the stand-in library) is reported
// beside.
//
// Counters: Mpps per core of each; kj / baseline time ratio; the worst packet
// of kj (one pass timed packet by packet, clock read included); heap bytes
// of kj's table after the capture; CPU ns per packet.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>

#include "MixedCapture.h"
#include "zorvik_kj.h"

#include "BenchClock.h"

namespace {

using benchclock::cpuSeconds;
using benchclock::heapInUse;
using benchclock::mix64;
using benchclock::seconds;

using testsupport::MixedCapture;

constexpr size_t kFlows = 200000;

const MixedCapture &capture() {
  static MixedCapture c = [] {
    testsupport::MixedCaptureOptions o;
    o.flows = kFlows;
    return testsupport::mixedCapture(o);
  }();
  return c;
}

struct Tuple {
  uint64_t a, b;  // addresses (IPv6: folded), ports and protocol
  bool operator==(const Tuple &o) const { return a == o.a && b == o.b; }
};

struct TupleHash {
  size_t operator()(const Tuple &t) const { return mix64(t.a ^ mix64(t.b)); }
};

struct Counters {
  uint64_t packets, bytes;
  int64_t last_sec;
};
using Map = std::unordered_map<Tuple, Counters, TupleHash>;

inline uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t *p) { return uint32_t(rd16(p)) << 16 | rd16(p + 2); }

// The 5-tuple of a frame; false when it is not IP or is cut short.
inline bool fiveTuple(const uint8_t *f, uint32_t n, Tuple *t) {
  if (n < 14) return false;
  uint32_t at = 14;
  uint16_t et = rd16(f + 12);
  while (et == 0x8100) {
    if (at + 4 > n) return false;
    et = rd16(f + at + 2);
    at += 4;
  }
  uint8_t proto;
  uint32_t l4;
  if (et == 0x0800) {
    if (at + 20 > n) return false;
    proto = f[at + 9];
    t->a = uint64_t(rd32(f + at + 12)) << 32 | rd32(f + at + 16);
    l4 = at + uint32_t(f[at] & 15) * 4;
  } else if (et == 0x86DD) {
    if (at + 40 > n) return false;
    proto = f[at + 6];
    t->a = uint64_t(rd32(f + at + 20)) << 32 | rd32(f + at + 36);
    l4 = at + 40;
  } else {
    return false;
  }
  uint32_t ports = 0;
  if ((proto == 6 || proto == 17) && l4 + 4 <= n) ports = rd32(f + l4);
  t->b = uint64_t(ports) << 8 | proto;
  return true;
}

inline ZorvikPacketHeader header(const MixedCapture::Packet &p) {
  ZorvikPacketHeader h{};
  h.ts_sec = p.seconds;
  h.ts_usec = p.micros;
  h.caplen = h.len = p.length;
  return h;
}

struct Pass {
  double wall = 0, cpu = 0, worst = 0;
  size_t bytes = 0;
};

Pass kjPass(uint32_t flags, bool timeEach) {
  const MixedCapture &c = capture();
  Pass r;
  size_t heap0 = heapInUse();
  KjTable *t = zorvik_kj_table_new(flags, uint32_t(kFlows), 0, 0, 0);
  if (t == nullptr) return r;
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < c.packets.size(); i++) {
    ZorvikPacketHeader h = header(c.packets[i]);
    if (timeEach) {
      auto a = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(zorvik_kj_handle_packet(t, c.frame(i), &h, nullptr));
      r.worst = std::max(r.worst, seconds(a, std::chrono::steady_clock::now()));
    } else {
      benchmark::DoNotOptimize(zorvik_kj_handle_packet(t, c.frame(i), &h, nullptr));
    }
  }
  r.wall = seconds(t0, std::chrono::steady_clock::now());
  r.cpu = cpuSeconds() - cpu0;
  r.bytes = heapInUse() - heap0;
  zorvik_kj_table_free(t);
  return r;
}

Pass baselinePass() {
  const MixedCapture &c = capture();
  Pass r;
  Map m;
  m.reserve(kFlows * 2);
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < c.packets.size(); i++) {
    const MixedCapture::Packet &p = c.packets[i];
    Tuple k;
    if (!fiveTuple(c.frame(i), p.length, &k)) continue;
    Counters &n = m.try_emplace(k, Counters{0, 0, 0}).first->second;
    n.packets++;
    n.bytes += p.length;
    n.last_sec = p.seconds;
    benchmark::DoNotOptimize(n);
  }
  r.wall = seconds(t0, std::chrono::steady_clock::now());
  r.cpu = cpuSeconds() - cpu0;
  return r;
}

void BM_MixedCapture_KjVsTupleHash(benchmark::State &state) {
  setenv("XANDRI_LIB_PATH", (std::string(TARVEX_BINARY_DIR) + "/tests/fakes/xandri/libxandri.so").c_str(), 0);
  const MixedCapture &c = capture();
  double packets = double(c.packets.size());
  Pass kj, base, dpi, worst;
  for (auto _ : state) {
    kj = kjPass(KJ_FLAG_DECODE_TUNNELS, false);
    base = baselinePass();
    dpi = kjPass(KJ_FLAG_DECODE_TUNNELS | KJ_FLAG_DPI, false);
    worst = kjPass(KJ_FLAG_DECODE_TUNNELS, true);
    state.SetIterationTime(kj.wall);
  }
  state.counters["packets"] = packets;
  state.counters["kj_Mpps"] = packets / kj.cpu / 1e6;
  state.counters["baseline_Mpps"] = packets / base.cpu / 1e6;
  state.counters["kj_over_baseline"] = kj.cpu / base.cpu;
  state.counters["kj_dpi_Mpps"] = dpi.wall > 0 ? packets / dpi.cpu / 1e6 : 0;
  state.counters["kj_worst_ns"] = worst.worst * 1e9;
  state.counters["kj_heap_MiB"] = double(kj.bytes) / (1 << 20);
  state.counters["kj_cpu_ns_per_packet"] = kj.cpu / packets * 1e9;
  state.counters["baseline_cpu_ns_per_packet"] = base.cpu / packets * 1e9;
}

BENCHMARK(BM_MixedCapture_KjVsTupleHash)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
