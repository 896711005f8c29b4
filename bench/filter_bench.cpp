// Parses per second of typical filters: teskar_tree_from_text against
// libpcap's pcap_compile without optimisation, on the same texts in the
// same run. Each also reports its slowest single parse; Teskar its
// allocations per parse. BM_FilterSpeedup gives the ratio over the whole mix.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>

#include "filter/teskar.h"

namespace {

// Benchmarks take an index into this table as their argument, and the combined run walks all of
// it. Both parsers have to accept every text, since a refusal ends that benchmark with an error.
const char *const kTypical[] = {
    "tcp port 80",
    "host 10.0.0.1 and udp port 53",
    "net 192.168.0.0/16 or net 10.0.0.0/8",
    "src host 1.2.3.4 and dst port 443",
    "ip6 host 2001:db8::1",
    "not tcp",
    "vlan 100 and tcp",
    "tcp portrange 1000-2000",
    "ether host 00:11:22:33:44:55",
    "ip[0] & 15 = 5",
    "(tcp or udp) and (port 53 or port 123) and not host 10.1.2.3",
};
constexpr int kCount = sizeof(kTypical) / sizeof(kTypical[0]);

using Clock = std::chrono::steady_clock;

double nanos(Clock::duration d) {
  return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Parse and release are timed together by the callers, matching the compile and free in pcapParse.
bool teskarParse(const char *text, long *allocations) {
  TeskarParseOptions options = {nullptr, nullptr, -1, 0};
  TeskarTree *tree = teskar_tree_from_text_with(text, nullptr, &options);
  *allocations = options.allocations;
  teskar_tree_release(tree);
  return tree != nullptr;
}

bool pcapParse(pcap_t *dead, const char *text) {
  struct bpf_program program;
  // A failed compile leaves no program to free, so the early return skips pcap_freecode.
  if (pcap_compile(dead, &program, text, 0, PCAP_NETMASK_UNKNOWN) != 0)
    return false;
  pcap_freecode(&program);
  return true;
}

void BM_TeskarParse(benchmark::State &state) {
  const char *text = kTypical[state.range(0)];
  double worst = 0;
  long allocations = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (!teskarParse(text, &allocations)) {
      state.SkipWithError("refused");
      return;
    }
    worst = std::max(worst, nanos(Clock::now() - start));
  }
  state.SetLabel(text);
  state.SetItemsProcessed(state.iterations());
  state.counters["worst_ns"] = worst;
  // Holds the count of the last parse, not a sum, because each call overwrites it.
  state.counters["allocs"] = (double)allocations;
}

void BM_PcapCompile(benchmark::State &state) {
  const char *text = kTypical[state.range(0)];
  // No capture is opened; the handle only supplies the Ethernet link type and snapshot length to
  // compile for. It is opened once, outside the timed loop.
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  double worst = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (!pcapParse(dead, text)) {
      state.SkipWithError(pcap_geterr(dead));
      // Leaves the loop instead of returning, so the handle is still closed below.
      break;
    }
    worst = std::max(worst, nanos(Clock::now() - start));
  }
  pcap_close(dead);
  state.SetLabel(text);
  state.SetItemsProcessed(state.iterations());
  state.counters["worst_ns"] = worst;
}

// The whole mix through both, alternating; speedup = pcap time / Teskar time.
void BM_FilterSpeedup(benchmark::State &state) {
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  Clock::duration teskar{}, pcap{};
  long allocations = 0;
  for (auto _ : state) {
    for (const char *text : kTypical) {
      Clock::time_point a = Clock::now();
      bool ok = teskarParse(text, &allocations);
      Clock::time_point b = Clock::now();
      // The call stands left of && so that libpcap runs even after a Teskar refusal.
      ok = pcapParse(dead, text) && ok;
      Clock::time_point c = Clock::now();
      if (!ok) {
        state.SkipWithError(text);
        pcap_close(dead);
        return;
      }
      teskar += b - a;
      pcap += c - b;
    }
  }
  pcap_close(dead);
  // With 11 filters, 100 iterations make 1100 parses; 1.1 ms spent in one parser then gives
  // 1,000,000 parses per second.
  double parses = (double)state.iterations() * kCount;
  state.counters["teskar_parses_per_s"] = parses / (nanos(teskar) / 1e9);
  state.counters["pcap_parses_per_s"] = parses / (nanos(pcap) / 1e9);
  // A ratio of summed times, so slow filters weigh more than in an average of per-filter ratios.
  state.counters["speedup"] = nanos(pcap) / nanos(teskar);
}

}  // namespace

// DenseRange includes its upper bound, so the last index is kCount - 1.
BENCHMARK(BM_TeskarParse)->DenseRange(0, kCount - 1);
BENCHMARK(BM_PcapCompile)->DenseRange(0, kCount - 1);
BENCHMARK(BM_FilterSpeedup);
