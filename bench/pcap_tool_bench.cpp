// tarvex-pcap's counting loop against a bare pcap_next_ex loop over the same
// large capture, written once into a temporary folder. Goal: within 1.2x.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "BenchFrames.h"
#include "PcapSummary.h"

using namespace benchframes;

namespace {

// Compares two ways of reading one generated capture file: a plain libpcap loop and PcapSummary.
// The file is built on the first request for its path and shared by both benchmarks. Each
// iteration opens it afresh, reads it through and closes it, so opening is part of both timings.
constexpr int kRecords = 500000;
constexpr size_t kSnapLength = 128;

// A traffic mix weighted like a busy link (mostly IPv4 TCP, then DNS, IPv6,
// VLAN-tagged and GRE/PPP frames), in random order; frames longer than the
// snap length are captured cut, as a real capture would be.
class Capture {
 public:
  Capture() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tarvex-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    dir_ = pattern;
    path_ = dir_ + "/large.pcap";
    const std::vector<std::pair<Bytes, double>> kinds = {
        {tcpFrame(4, 0, 0x10, 0), 25},     {tcpFrame(4, 0, 0x10, 1460), 35},
        {tcpFrame(4, 0, 0x18, 512), 10},   {tcpFrame(4, 0, 0x02, 0), 3},
        {tcpFrame(4, 0, 0x12, 0), 3},      {udpFrame(4, 0, 40), 8},
        {tcpFrame(6, 0, 0x18, 1200), 6},   {udpFrame(6, 0, 100), 3},
        {udpFrame(4, 200, 64), 2},         {tcpFrame(4, 300, 0x10, 900), 2},
        {grePppFrame(), 2},                {ipv6ExtensionFrame(), 1},
    };
    std::vector<double> weights;
    for (const auto &k : kinds) weights.push_back(k.second);
    // Weights are relative; they add up to 100 here, so a weight of 35 gives about 175000 of the
    // 500000 records.
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    // A handle without a device, needed only to give the dump file its link type and snap length.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dumper = pcap_dump_open(dead, path_.c_str());
    if (dumper == nullptr) abort();
    // The fixed seed repeats the same frame order on every run.
    std::mt19937 rng(7);
    for (int i = 0; i < kRecords; i++) {
      const Bytes &f = kinds[pick(rng)].first;
      struct pcap_pkthdr h = {};
      // Records are 1 ms apart: record 1500 gets second 1700000001 and microsecond 500000.
      h.ts.tv_sec = 1700000000 + i / 1000;
      h.ts.tv_usec = (i % 1000) * 1000;
      h.len = static_cast<uint32_t>(f.size());
      // pcap_dump writes caplen bytes, so the minimum also stops it reading past the end of a
      // short frame.
      h.caplen = static_cast<uint32_t>(std::min(f.size(), kSnapLength));
      pcap_dump(reinterpret_cast<u_char *>(dumper), &h, f.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
  }
  ~Capture() {
    // The error_code overload reports failure without throwing, which would end the program from a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string &path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

const std::string &capturePath() {
  // Built on the first call and destroyed at normal exit, which removes the folder.
  static Capture capture;
  return capture.path();
}

pcap_t *openCapture(benchmark::State &state) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(capturePath().c_str(), errbuf);
  // Skipping does not leave the benchmark function, so callers must still return on null.
  if (p == nullptr) state.SkipWithError(errbuf);
  return p;
}

void BM_BarePcapNextEx(benchmark::State &state) {
  uint64_t records = 0;
  for (auto _ : state) {
    pcap_t *p = openCapture(state);
    if (p == nullptr) return;
    struct pcap_pkthdr *h;
    const u_char *data;
    uint64_t bytes = 0;
    // Positive only for a record read; both end of file and a read error end the loop.
    while (pcap_next_ex(p, &h, &data) > 0) {
      bytes += h->len;
      records++;
    }
    benchmark::DoNotOptimize(bytes);
    pcap_close(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(records));
  // Rate inverted gives seconds per record: 500000 records in 0.05 s yield 1e-7, or 100 ns.
  state.counters["ns_per_packet"] = benchmark::Counter(
      static_cast<double>(records), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PcapSummary(benchmark::State &state) {
  uint64_t records = 0;
  for (auto _ : state) {
    pcap_t *p = openCapture(state);
    if (p == nullptr) return;
    // A new summary per pass, so the packets added below come from this pass alone.
    PcapSummary summary;
    summary.addAll(p);
    pcap_close(p);
    records += summary.packets();
    benchmark::DoNotOptimize(summary.tcp());
  }
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.counters["ns_per_packet"] = benchmark::Counter(
      static_cast<double>(records), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_BarePcapNextEx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PcapSummary)->Unit(benchmark::kMillisecond)->UseRealTime();
