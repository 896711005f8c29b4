// Per-packet match time of Teskar trees over the header records of a real
// capture (built once) against libpcap's pcap_offline_filter with optimised
// BPF on the same frames, for equivalent filters, in the same run. The
// capture is the namespace lab's untagged traffic (needs root).
//
//   BM_TeskarMatch          the match alone
//   BM_TeskarBuildAndMatch  the header record built from the frame, then matched
//   BM_PcapOfflineFilter    the peer
//   BM_MatchVersusBpf       both alternating: ns per packet of each, speedup
//                           (BPF time / Teskar time, over all passes and over
//                           the fastest pass of each), the slowest packet of
//                           each and the memory of tree and program
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LabTraffic.h"
#include "TeskarHeaders.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "filter/teskar.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::CapturedFrame;

struct Lab {
  std::string error;
  std::vector<CapturedFrame> frames;
  std::vector<TeskarPacketHeader> headers;
  std::vector<std::string> filters;
};

std::string tenHosts(const std::string &first, const std::string &prefix) {
  std::string text = "host " + first;
  for (int i = 1; i <= 9; i++)
    text += " or " + prefix + std::to_string(i);
  return text;
}

// Records the lab's traffic once and builds every header record.
const Lab &lab() {
  static const Lab built = [] {
    Lab l;
    if (!testsupport::isRoot()) {
      l.error = "needs root to record the namespace lab's traffic";
      return l;
    }
    testsupport::TempDir dir("fmatchbench");
    testsupport::LabTraffic traffic;
    l.error = testsupport::recordLabTraffic(dir.path(), &traffic);
    if (!l.error.empty())
      return l;
    l.frames = testsupport::readPcapFrames(traffic.untaggedPcap);
    for (const CapturedFrame &f : l.frames) {
      TeskarPacketHeader h;
      teskar_header_from_frame(f.data.data(), f.header.caplen, f.header.len, &h);
      l.headers.push_back(h);
    }
    std::string net16 = traffic.ipv4B.substr(0, traffic.ipv4B.find('.', traffic.ipv4B.find('.') + 1)) + ".0.0/16";
    l.filters = {
        "host " + traffic.ipv4B,
        "net " + net16,
        "tcp port 443",
        "host " + traffic.ipv4B + " and port " + std::to_string(traffic.httpPort),
        tenHosts(traffic.ipv4B, "198.18.99."),
        "not (tcp or udp)",
        "",  // the cost of a call alone
    };
    if (l.frames.empty())
      l.error = "the capture is empty";
    return l;
  }();
  return built;
}
constexpr int kFilters = 7;

struct TreeDeleter {
  void operator()(TeskarTree *t) const { teskar_tree_release(t); }
};
using Tree = std::unique_ptr<TeskarTree, TreeDeleter>;

struct Bpf {
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  bpf_program program{};
  bool ok = false;
  explicit Bpf(const std::string &text) { ok = pcap_compile(dead, &program, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0; }
  ~Bpf() {
    if (ok)
      pcap_freecode(&program);
    pcap_close(dead);
  }
};

size_t nodes(const TeskarNode *n) { return n ? 1 + nodes(n->left) + nodes(n->right) : 0; }

// One filter in both languages over the lab's packets; each matcher takes a
// packet's index.
struct Run {
  const Lab *lab = nullptr;
  Tree tree;
  std::unique_ptr<Bpf> bpf;

  int teskar(size_t i) const { return teskar_tree_match(tree.get(), &lab->headers[i]); }
  int built(size_t i) const {
    const CapturedFrame &f = lab->frames[i];
    TeskarPacketHeader h;
    teskar_header_from_frame(f.data.data(), f.header.caplen, f.header.len, &h);
    return teskar_tree_match(tree.get(), &h);
  }
  int pcap(size_t i) const {
    const CapturedFrame &f = lab->frames[i];
    return pcap_offline_filter(&bpf->program, &f.header, f.data.data()) != 0;
  }
};
using Matcher = int (Run::*)(size_t) const;

// The filter of this run; false (the run skipped) when there is none.
bool setUp(benchmark::State &state, Run *run) {
  const Lab &l = lab();
  if (!l.error.empty()) {
    state.SkipWithError(l.error.c_str());
    return false;
  }
  const std::string &text = l.filters[state.range(0)];
  run->lab = &l;
  run->tree.reset(teskar_tree_from_text(text.c_str(), nullptr));
  run->bpf = std::make_unique<Bpf>(text);
  if (!run->tree || !run->bpf->ok) {
    state.SkipWithError(("refused: " + text).c_str());
    return false;
  }
  state.SetLabel(text.empty() ? "(empty filter)" : text);
  return true;
}

// Whole passes over the capture with one matcher; ns_per_pkt per packet.
void passes(benchmark::State &state, Matcher match) {
  Run run;
  if (!setUp(state, &run))
    return;
  const size_t n = run.lab->frames.size();
  for (auto _ : state) {
    int matched = 0;
    for (size_t i = 0; i < n; i++)
      matched += (run.*match)(i);
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
  state.counters["ns_per_pkt"] = benchmark::Counter((double)state.iterations() * (double)n / 1e9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TeskarMatch(benchmark::State &state) { passes(state, &Run::teskar); }
void BM_TeskarBuildAndMatch(benchmark::State &state) { passes(state, &Run::built); }
void BM_PcapOfflineFilter(benchmark::State &state) { passes(state, &Run::pcap); }

double nanos(Clock::duration d) { return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// The slowest packet: each packet's fastest of five timed single matches,
// the clock's own cost included (the same for both).
template <typename Match>
double slowestPacket(size_t count, Match match) {
  std::vector<double> best(count, 1e18);
  for (int pass = 0; pass < 5; pass++)
    for (size_t i = 0; i < count; i++) {
      Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(match(i));
      best[i] = std::min(best[i], nanos(Clock::now() - start));
    }
  return *std::max_element(best.begin(), best.end());
}

void BM_MatchVersusBpf(benchmark::State &state) {
  Run run;
  if (!setUp(state, &run))
    return;
  const size_t n = run.lab->frames.size();
  auto teskar = [&](size_t i) { return run.teskar(i); };
  auto pcap = [&](size_t i) { return run.pcap(i); };
  Clock::duration teskarTime{}, builtTime{}, pcapTime{};
  Clock::duration teskarBest = Clock::duration::max(), pcapBest = Clock::duration::max();
  for (auto _ : state) {
    int matched = 0;
    Clock::time_point a = Clock::now();
    for (size_t i = 0; i < n; i++)
      matched += teskar(i);
    Clock::time_point b = Clock::now();
    for (size_t i = 0; i < n; i++)
      matched += run.built(i);
    Clock::time_point c = Clock::now();
    for (size_t i = 0; i < n; i++)
      matched += pcap(i);
    Clock::time_point d = Clock::now();
    benchmark::DoNotOptimize(matched);
    teskarTime += b - a;
    builtTime += c - b;
    pcapTime += d - c;
    teskarBest = std::min(teskarBest, b - a);
    pcapBest = std::min(pcapBest, d - c);
  }
  double packets = (double)state.iterations() * (double)n;
  state.counters["teskar_ns"] = nanos(teskarTime) / packets;
  state.counters["teskar_built_ns"] = nanos(builtTime) / packets;
  state.counters["pcap_ns"] = nanos(pcapTime) / packets;
  state.counters["speedup"] = nanos(pcapTime) / nanos(teskarTime);
  // The fastest pass of each: what a quiet machine gives.
  state.counters["best_speedup"] = nanos(pcapBest) / nanos(teskarBest);
  state.counters["teskar_worst_ns"] = slowestPacket(n, teskar);
  state.counters["pcap_worst_ns"] = slowestPacket(n, pcap);
  state.counters["tree_bytes"] = (double)(sizeof(TeskarTree) + nodes(run.tree->root) * sizeof(TeskarNode) +
                                          teskar_tree_program_bytes(run.tree.get()));
  state.counters["bpf_bytes"] = (double)(run.bpf->program.bf_len * sizeof(bpf_insn));
  state.counters["header_bytes"] = (double)sizeof(TeskarPacketHeader);
  state.counters["packets"] = (double)n;
}

}  // namespace

BENCHMARK(BM_TeskarMatch)->DenseRange(0, kFilters - 1);
BENCHMARK(BM_TeskarBuildAndMatch)->DenseRange(0, kFilters - 1);
BENCHMARK(BM_PcapOfflineFilter)->DenseRange(0, kFilters - 1);
BENCHMARK(BM_MatchVersusBpf)->DenseRange(0, kFilters - 1);
