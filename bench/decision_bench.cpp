// Decision rate of one bridge on one core, in Mpps, on pre-built frames:
// a target in bypass; a typical profile with 100k-entry attacker lists (the
// target's and the global one); the same with 1M IPv4 and 100k IPv6 global
// prefixes; a random-source SYN flood; 1500-byte frames with sliding patterns;
// a random-source SYN flood that blacklists every source it refuses, timed
// packet by packet while the target's list grows to a million entries; a
// random-source SYN flood judged by the RFC check and by the SYN proxy
// beside the plain decision of the same frames.
//
// Each row judges a fixed number of packets on a harness built for that run,
// with rand() seeded first and the clock a function of the packet number
// only (100 us every 1024 packets, about 10 Mpps of wall time): two runs of a
// row judge the same packets at the same times and give the same verdicts.
// Each row prints its verdict mix (discarded%, forwarded%); the flood rows
// also the entries of the target's list at the end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "Bridge.h"
#include "FrameLayers.h"
#include "IPSet.h"
#include "PacketInfo.h"
#include "ReplayHarness.h"
#include "Trace.h"
#include "VirtualScrubber.h"

using namespace testsupport;

namespace {

constexpr size_t kFrames = 8192;  // cycled; sources differ between frames
constexpr int64_t kEpoch = 1700000000;
constexpr unsigned kRandSeed = 1;

// Packets per row: a few million, so that a run takes well under a second.
constexpr int64_t kPackets = 4000000;
constexpr int64_t kSlowPackets = 1000000;  // rows of 0.3 us or more a packet
constexpr int64_t kFloodPackets = 1 << 20;  // one new list entry for nearly every packet

// A typical web target: a SYN check armed on the TCP alarm, per-source and
// per-destination rate limits, a few port, TTL and ICMP rules, DNS limits.
const char *kTypicalProfile =
    "target web 198.19.0.0/16 2001:db8::/32\n"
    "profile web DEFAULT TCP.SYN.CHECK AUTO\n"
    "profile web DEFAULT TCP.THRESHOLD 1000\n"
    "profile web DEFAULT TCP.SYN.RATE.DST 1000000\n"
    "profile web DEFAULT UDP.RATE.SRC 1000000\n"
    "profile web DEFAULT RATE.DST 10000000\n"
    "profile web DEFAULT TCP.DST.23.DROP\n"
    "profile web DEFAULT UDP.DST.1900.DROP\n"
    "profile web DEFAULT UDP.SRC.19.DROP\n"
    "profile web DEFAULT ICMP.TYPE.13.DROP\n"
    "profile web DEFAULT IP.TTL.0.DROP\n"
    "profile web DEFAULT TCP.MSS.MAX 9000\n"
    "profile web DEFAULT DNS.REQUEST.RATE.SRC 100000\n"
    "profile web BLACK ALL.DROP\n"
    "profile web GRAY RATE.SRC 1000\n";

ReplayConfig config(const std::string &text) {
  ReplayConfig c;
  std::string error;
  c.parse(text, &error);
  c.flowTableSize = 1 << 16;
  return c;
}

// Attacker lists: hosts and a fifth of /24 networks.
void addAttackersV4(IPSet *set, size_t n, std::mt19937_64 &rng, int kind) {
  for (size_t i = 0; i < n; i++) {
    uint32_t a = static_cast<uint32_t>(rng());
    int bits = rng() % 5 == 0 ? 24 : 32;
    uint8_t address[4];
    memcpy(address, &a, 4);
    set->addIPv4(address, bits, IPSet::profileData(kind), 0, 0);
  }
}

// Global prefixes in a routing-table-like mix: most /24, many hosts, some
// /8 to /31.
void addRandomV4(IPSet *set, size_t n, std::mt19937_64 &rng, int kind) {
  for (size_t i = 0; i < n; i++) {
    uint32_t a = static_cast<uint32_t>(rng());
    unsigned r = static_cast<unsigned>(rng() % 100);
    int bits = r < 50 ? 24 : r < 70 ? 32 : 8 + static_cast<int>(rng() % 24);
    uint8_t address[4];
    memcpy(address, &a, 4);
    set->addIPv4(address, bits, IPSet::profileData(kind), 0, 0);
  }
}

void addRandomV6(IPSet *set, size_t n, std::mt19937_64 &rng, int kind) {
  for (size_t i = 0; i < n; i++) {
    uint8_t address[16] = {0x20, 0x01};
    for (int b = 2; b < 16; b++) address[b] = static_cast<uint8_t>(rng());
    int bits = 32 + static_cast<int>(rng() % 33);
    set->addIPv6(address, bits, IPSet::profileData(kind), 0, 0);
  }
}

// Mixed 64-byte traffic to the target from random sources: TCP ACKs and
// PSH+ACKs, UDP, some SYNs (before any TCP alarm) and ICMP.
std::vector<Bytes> mixedFrames(std::mt19937_64 &rng, bool withIpv6) {
  std::vector<Bytes> frames;
  for (size_t i = 0; i < kFrames; i++) {
    Ipv4Options ip;
    ip.src = static_cast<uint32_t>(rng()) | 0x01000000;
    ip.dst = 0xC6130000 | static_cast<uint32_t>(rng() & 0xFFFF);
    unsigned kind = static_cast<unsigned>(rng() % 10);
    Bytes f;
    if (withIpv6 && kind >= 8) {
      Ipv6Addresses a;
      for (int b = 2; b < 16; b++) a.src[b] = static_cast<uint8_t>(rng());
      a.src[0] = 0x24;
      f = ethernet(0x86DD, ipv6(6, tcp(40000, 443, 0x10, {}), -1, a));
    } else if (kind < 5) {
      f = ethernet(0x0800, ipv4(6, tcp(static_cast<uint16_t>(rng()), 80, kind < 3 ? 0x10 : 0x18, filler(6)), ip));
    } else if (kind < 8) {
      f = ethernet(0x0800, ipv4(17, udp(static_cast<uint16_t>(rng()), 443, filler(18)), ip));
    } else if (kind < 9) {
      TcpOptions t;
      t.options = Bytes{2, 4, 5, 0xB4};
      f = ethernet(0x0800, ipv4(6, tcp(static_cast<uint16_t>(rng()), 80, 0x02, {}, t), ip));
    } else {
      f = ethernet(0x0800, ipv4(1, icmp(8, 0, filler(18)), ip));
    }
    if (f.size() < 64) f.resize(64, 0);
    frames.push_back(std::move(f));
  }
  return frames;
}

// New source addresses, none repeated within 2^32 - 1 packets (xorshift32
// walks every non-zero value once).
struct FreshSources {
  uint32_t state = 2463534242u;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// Per-packet times from the time-stamp counter, in ns by the monotonic clock
// read at the first and the last packet; nothing is subtracted.
struct PacketTimes {
  explicit PacketTimes(size_t packets) : ticks(packets) {}
  void begin() {
    clock_gettime(CLOCK_MONOTONIC, &startTime);
    startTicks = __rdtsc();
  }
  void end() {
    uint64_t endTicks = __rdtsc();
    timespec endTime;
    clock_gettime(CLOCK_MONOTONIC, &endTime);
    double ns = 1e9 * static_cast<double>(endTime.tv_sec - startTime.tv_sec) +
                static_cast<double>(endTime.tv_nsec - startTime.tv_nsec);
    nsPerTick = ns / static_cast<double>(endTicks - startTicks);
  }
  void report(benchmark::State &state, size_t packets) {
    std::vector<uint64_t> sorted(ticks.begin(), ticks.begin() + static_cast<std::ptrdiff_t>(packets));
    uint64_t sum = 0;
    size_t over50us = 0;
    const uint64_t limit = static_cast<uint64_t>(50000.0 / nsPerTick);
    for (uint64_t t : sorted) {
      sum += t;
      if (t > limit) over50us++;
    }
    auto percentile = [&](double share) {
      size_t at = std::min(packets - 1, static_cast<size_t>(share * static_cast<double>(packets)));
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
      return nsPerTick * static_cast<double>(sorted[at]);
    };
    state.counters["mean_ns"] = nsPerTick * static_cast<double>(sum) / static_cast<double>(packets);
    state.counters["p99.9_ns"] = percentile(0.999);
    state.counters["p99.99_ns"] = percentile(0.9999);
    const auto worst = std::max_element(ticks.begin(), ticks.begin() + static_cast<std::ptrdiff_t>(packets));
    state.counters["worst_ns"] = nsPerTick * static_cast<double>(*worst);
    state.counters["worst_packet"] = static_cast<double>(worst - ticks.begin());
    state.counters["over50us"] = static_cast<double>(over50us);
  }
  std::vector<uint64_t> ticks;
  timespec startTime{};
  uint64_t startTicks = 0;
  double nsPerTick = 0;
};

// Resident memory of the process in MB (first two fields of statm).
double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Judges the frames in a loop; one benchmark iteration is one packet, and the
// packet number alone sets the clock. With freshSources every IPv4 frame gets
// a new source address before it is judged, as a capture ring's slots are
// filled by new packets: the prefix sets and meters are then read at
// addresses no earlier packet used. With times, each packet's parse and
// decision is timed on its own.
void run(benchmark::State &state, ReplayHarness &harness, std::vector<Bytes> &frames, bool freshSources = false,
         PacketTimes *times = nullptr) {
  Bridge &bridge = harness.bridge(0);
  size_t i = 0;
  int64_t discarded = 0;
  PacketInfo p{};
  FreshSources sources;
  harness.setClock(kEpoch, 0);
  if (times) times->begin();
  for (auto _ : state) {
    if ((i & 1023) == 0) {
      uint64_t micros = 100 * (i >> 10);
      harness.setClock(kEpoch + static_cast<int64_t>(micros / 1000000), static_cast<uint32_t>(micros % 1000000));
    }
    Bytes &f = frames[i & (kFrames - 1)];
    if (freshSources && f[12] == 0x08 && f[13] == 0x00) {
      uint32_t address = sources.next();
      memcpy(f.data() + 26, &address, 4);
    }
    p.frame = f.data();
    p.length = static_cast<uint16_t>(f.size());
    bridge.countReceived(Bridge::kWan, p.length);
    if (times) {
      uint64_t before = __rdtsc();
      discarded += bridge.bridgePacket(&p, Bridge::kWan);
      times->ticks[i] = __rdtsc() - before;
    } else {
      discarded += bridge.bridgePacket(&p, Bridge::kWan);
    }
    i++;
  }
  if (times) times->end();
  const double packets = static_cast<double>(state.iterations());
  state.counters["Mpps"] = benchmark::Counter(packets / 1e6, benchmark::Counter::kIsRate);
  state.counters["discarded%"] = benchmark::Counter(100.0 * static_cast<double>(discarded) / packets);
  state.counters["forwarded%"] = benchmark::Counter(100.0 * static_cast<double>(packets - discarded) / packets);
  if (times) times->report(state, i);
}

// The entries of the first target's list at the end of a flood row.
void reportEntries(benchmark::State &state, ReplayHarness &harness) {
  IPSet *list = harness.scrubber(0, 0)->sourceList;
  state.counters["entries"] = static_cast<double>(list->size());
  state.counters["black"] = static_cast<double>(list->blackCount);
}

// Quiet logs and the same rand() sequence for every run of a row.
struct QuietLog {
  QuietLog() {
    srand(kRandSeed);
    trace.setTraceLevel(Trace::kError);
    Trace::setGlobal(&trace);
  }
  ~QuietLog() { Trace::setGlobal(nullptr); }
  Trace trace;
};

void BM_TargetInBypass(benchmark::State &state) {
  QuietLog quiet;
  ReplayHarness harness(config("target web 198.19.0.0/16\nprofile web DEFAULT BYPASS\n"));
  std::mt19937_64 rng(1);
  std::vector<Bytes> frames = mixedFrames(rng, false);
  run(state, harness, frames);
}
BENCHMARK(BM_TargetInBypass)->Iterations(kPackets);

// The typical profile with a 100k-entry target list; globalPrefixes 0 gives
// a 100k-entry global attacker list, else that many IPv4 global prefixes and
// 100k IPv6 ones (and a fifth of the traffic over IPv6).
void typicalProfile(benchmark::State &state, size_t globalPrefixes, size_t listEntries = 100000,
                    bool freshSources = false) {
  QuietLog quiet;
  ReplayHarness harness(config(kTypicalProfile));
  std::mt19937_64 rng(2 + globalPrefixes);
  IPSet *global = harness.bridge(0).globalAttackerSet();
  addAttackersV4(harness.scrubber(0, 0)->sourceList, listEntries, rng, IPSet::kKindBlack);
  if (globalPrefixes == 0) {
    addAttackersV4(global, listEntries, rng, IPSet::kKindGray);
  } else {
    addRandomV4(global, globalPrefixes, rng, IPSet::kKindGray);
    addRandomV6(global, 100000, rng, IPSet::kKindBlack);
  }
  std::vector<Bytes> frames = mixedFrames(rng, globalPrefixes != 0);
  run(state, harness, frames, freshSources);
}

void BM_TypicalProfile100kLists(benchmark::State &state) { typicalProfile(state, 0); }
BENCHMARK(BM_TypicalProfile100kLists)->Iterations(kPackets);

// The same with a new source address on every packet: nothing of the lists'
// lookups stays in the caches from an earlier packet of the same source.
void BM_TypicalProfile100kListsFreshSources(benchmark::State &state) { typicalProfile(state, 0, 100000, true); }
BENCHMARK(BM_TypicalProfile100kListsFreshSources)->Iterations(kPackets);

// The same rules with 1k-entry lists: the rules' own cost apart from large
// prefix sets.
void BM_TypicalProfile1kLists(benchmark::State &state) { typicalProfile(state, 0, 1000); }
BENCHMARK(BM_TypicalProfile1kLists)->Iterations(kPackets);

void BM_TypicalProfile1MGlobalPrefixes(benchmark::State &state) { typicalProfile(state, 1000000); }
BENCHMARK(BM_TypicalProfile1MGlobalPrefixes)->Iterations(kSlowPackets);

// 64-byte SYNs with an MSS option from random sources to one target host.
std::vector<Bytes> synFloodFrames(std::mt19937_64 &rng) {
  std::vector<Bytes> frames;
  for (size_t i = 0; i < kFrames; i++) {
    Ipv4Options ip;
    ip.src = static_cast<uint32_t>(rng()) | 0x01000000;
    ip.dst = 0xC6130001;
    TcpOptions t;
    t.seq = static_cast<uint32_t>(rng());
    t.options = Bytes{2, 4, 5, 0xB4};
    Bytes f = ethernet(0x0800, ipv4(6, tcp(static_cast<uint16_t>(rng()), 80, 0x02, {}, t), ip));
    f.resize(64, 0);
    frames.push_back(std::move(f));
  }
  return frames;
}

// Random-source SYNs against a destination SYN limit: mostly discarded, with
// the detector and the rate events running.
void BM_RandomSourceSynFlood(benchmark::State &state) {
  QuietLog quiet;
  ReplayHarness harness(config(std::string(kTypicalProfile) + "profile web DEFAULT TCP.SYN.RATE.SRC 50\n"));
  std::mt19937_64 rng(4);
  addAttackersV4(harness.scrubber(0, 0)->sourceList, 100000, rng, IPSet::kKindBlack);
  std::vector<Bytes> frames = synFloodFrames(rng);
  run(state, harness, frames);
  reportEntries(state, harness);
}
BENCHMARK(BM_RandomSourceSynFlood)->Iterations(kPackets);

// 1500-byte UDP and TCP frames with four patterns searched anywhere in the
// payload (none present: every frame is searched to its end).
void BM_SlidingPatterns1500(benchmark::State &state) {
  QuietLog quiet;
  ReplayHarness harness(config(
      "target web 198.19.0.0/16\n"
      "profile web DEFAULT PATTERN.1.DROP string,payload+any,X-Attack\n"
      "profile web DEFAULT PATTERN.2.DROP hex,payload+any,DEADBEEF00\n"
      "profile web DEFAULT PATTERN.3.DROP string,any,botnet-c2\n"
      "profile web DEFAULT PATTERN.4.DROP string,payload+any,cmd.exe\n"));
  std::mt19937_64 rng(5);
  std::vector<Bytes> frames;
  for (size_t i = 0; i < kFrames; i++) {
    Ipv4Options ip;
    ip.src = static_cast<uint32_t>(rng()) | 0x01000000;
    ip.dst = 0xC6130000 | static_cast<uint32_t>(rng() & 0xFFFF);
    Bytes payload(1400);
    for (uint8_t &b : payload) b = static_cast<uint8_t>('a' + rng() % 26);
    Bytes f = i & 1 ? ethernet(0x0800, ipv4(17, udp(1234, 443, payload), ip))
                    : ethernet(0x0800, ipv4(6, tcp(40000, 8443, 0x18, payload), ip));
    f.resize(1500, 0);
    frames.push_back(std::move(f));
  }
  run(state, harness, frames);
}
BENCHMARK(BM_SlidingPatterns1500)->Iterations(kSlowPackets);

// A random-source SYN flood through the harness, every packet timed; gives
// the resident size from before it, for the row's memory growth.
double timedSynFlood(benchmark::State &state, ReplayHarness &harness, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> frames = synFloodFrames(rng);  // sources replaced packet by packet
  PacketTimes times(static_cast<size_t>(state.max_iterations));
  harness.sent().reserve(static_cast<size_t>(state.max_iterations));
  const double residentBefore = residentMegabytes();
  run(state, harness, frames, true, &times);
  state.counters["replies"] = static_cast<double>(harness.sent().size());
  return residentBefore;
}

// Random-source SYNs (a new source on every packet) against a per-source SYN
// limit of 1 with auto-blacklisting: nearly every packet is refused and adds
// its source to the target's list as BLACK (3 to 15 s; the row covers about
// 0.1 s of clock), which grows from empty to about a million entries. Each
// packet is timed; the goal is no packet above 50 us.
void BM_SynFloodAutoBlacklist1M(benchmark::State &state) {
  QuietLog quiet;
  ReplayHarness harness(config(std::string(kTypicalProfile) +
                               "profile web DEFAULT TCP.SYN.RATE.SRC 1\n"
                               "profile web DEFAULT TCP.SYN.AUTO_BLACKLIST\n"));
  double residentBefore = timedSynFlood(state, harness, 6);
  reportEntries(state, harness);
  state.counters["rss_growth_MB"] = residentMegabytes() - residentBefore;
}
BENCHMARK(BM_SynFloodAutoBlacklist1M)->Iterations(kFloodPackets);

// The machine's own floor for the row above: the same timing around a fixed
// computation of a few microseconds, as many times. Whatever this row counts
// above 50 us (preemption, interrupts, a shared host) the flood row counts too.
void BM_TimedFixedWorkFloor(benchmark::State &state) {
  PacketTimes times(static_cast<size_t>(state.max_iterations));
  size_t i = 0;
  uint64_t x = 1;
  times.begin();
  for (auto _ : state) {
    uint64_t before = __rdtsc();
    for (int k = 0; k < 3000; k++) x = x * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(x);
    times.ticks[i++] = __rdtsc() - before;
  }
  times.end();
  times.report(state, i);
}
BENCHMARK(BM_TimedFixedWorkFloor)->Iterations(kFloodPackets);

// Random-source SYNs, a new source on every packet, judged by the RFC check
// (mode ENABLED: on every SYN): each is the first SYN of a new flow, which
// the flow table keeps for 3.5 s, so the table grows to a million flows over
// the row. Beside it the plain decision of the same frames with the same
// flow table and no check method. Each packet is timed.
void synFloodByMethod(benchmark::State &state, const char *method) {
  QuietLog quiet;
  std::string text = "target web 198.19.0.0/16\nprofile web DEFAULT TCP.SYN.CHECK ENABLED\n";
  if (*method) text += std::string("profile web DEFAULT TCP.SYN.CHECK_METHOD ") + method + "\n";
  ReplayConfig c = config(text);
  c.flowTableSize = 1 << 20;
  c.maxFlows = 1 << 21;
  ReplayHarness harness(c);
  double residentBefore = timedSynFlood(state, harness, 7);
  state.counters["flows"] = static_cast<double>(harness.bridge(0).flowTable().size());
  state.counters["rss_growth_MB"] = residentMegabytes() - residentBefore;
}

void BM_SynFloodRfcCheck(benchmark::State &state) { synFloodByMethod(state, "RFC"); }
BENCHMARK(BM_SynFloodRfcCheck)->Iterations(kFloodPackets);

// The proxy keeps no state for a SYN: each is answered with a cookie SYN+ACK.
// The harness copies every reply it records (a small allocation each, not
// the product's), which the time and the memory growth of this row include.
void BM_SynFloodProxyCheck(benchmark::State &state) { synFloodByMethod(state, "PROXY"); }
BENCHMARK(BM_SynFloodProxyCheck)->Iterations(kFloodPackets);

void BM_SynFloodPlainDecision(benchmark::State &state) { synFloodByMethod(state, ""); }
BENCHMARK(BM_SynFloodPlainDecision)->Iterations(kFloodPackets);

}  // namespace
