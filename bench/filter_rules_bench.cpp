// Filter texts turned into what an adapter installs: Teskar's parse,
// flattening into a rule list and both rule texts (Fiberblaze expression
// and NTPL commands) against libpcap's pcap_compile with optimisation of
// the same texts, in the same run.
//
//   BM_TeskarRules         parse + rule list + both texts, one filter
//   BM_PcapCompile         the peer, one filter
//   BM_RulesVersusCompile  the whole table each iteration, both sides in
//                          turn: ns per filter of each, speedup (over all
//                          passes and over the fastest pass of each), the
//                          slowest filter of each, CPU time of each, and
//                          the memory of the lists against the programs
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "filter/teskar_rules.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kFilters = {
    "host 198.18.0.1",
    "src host 198.18.0.1 and dst host 198.18.0.2",
    "net 10.0.0.0/8",
    "tcp and port 80",
    "tcp dst port 443",
    "(tcp or udp) and port 53",
    "udp src portrange 1000-2000",
    "host 198.18.0.1 and (port 53 or port 80)",
    "ip6 host 2001:db8::1",
    "not host 198.18.0.1 and not port 22",
    "vlan 10 and udp dst port 53",
    "tcp or udp or icmp",
    "ether src 00:11:22:33:44:55",
    "(port 80 or port 443 or port 8080) and (host 198.18.0.1 or host 198.18.0.2)",
};

void ignoreCommand(void *context, const char *command) {
  *static_cast<size_t *>(context) += command[0] != '\0';
}

struct Installed {
  size_t rules = 0;
  size_t bytes = 0;  // rule records, their byte tests and the texts
  bool ok = false;
};

// What a module does with a filter text, without the adapter.
Installed teskarRules(const std::string &text) {
  Installed out;
  TeskarTree *tree = teskar_tree_from_text(text.c_str(), nullptr);
  TeskarRule *list = tree ? teskar_tree_to_rule_list(tree) : nullptr;
  if (list) {
    char fbcard[1024];
    size_t commands = 0;
    const char *expression = teskar_rule_list_to_fbcard_text(list, fbcard, sizeof(fbcard));
    teskar_rule_list_to_ntpl_all(3, 0, &commands, list, ignoreCommand);
    out.ok = true;
    for (const TeskarRule *r = list; r; r = r->next) {
      out.rules++;
      out.bytes += sizeof(TeskarRule);
      for (const TeskarByteTest *t = r->bytes; t; t = t->next)
        out.bytes += sizeof(TeskarByteTest);
    }
    out.bytes += expression ? std::char_traits<char>::length(expression) + 1 : 0;
    benchmark::DoNotOptimize(commands);
  }
  teskar_rule_list_release(list);
  teskar_tree_release(tree);
  return out;
}

// The peer: an optimised BPF program for the same text.
Installed pcapCompile(pcap_t *dead, const std::string &text) {
  Installed out;
  bpf_program program{};
  if (pcap_compile(dead, &program, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0) {
    out.ok = true;
    out.rules = program.bf_len;
    out.bytes = program.bf_len * sizeof(bpf_insn);
    pcap_freecode(&program);
  }
  return out;
}

double nanos(Clock::duration d) { return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

double threadCpuNanos() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

bool checkFilter(benchmark::State &state, pcap_t *dead, const std::string &text) {
  if (!teskarRules(text).ok || !pcapCompile(dead, text).ok) {
    state.SkipWithError(("refused: " + text).c_str());
    return false;
  }
  state.SetLabel(text);
  return true;
}

void BM_TeskarRules(benchmark::State &state) {
  const std::string &text = kFilters[state.range(0)];
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  if (checkFilter(state, dead, text))
    for (auto _ : state)
      benchmark::DoNotOptimize(teskarRules(text));
  pcap_close(dead);
}

void BM_PcapCompile(benchmark::State &state) {
  const std::string &text = kFilters[state.range(0)];
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  if (checkFilter(state, dead, text))
    for (auto _ : state)
      benchmark::DoNotOptimize(pcapCompile(dead, text));
  pcap_close(dead);
}

// Each filter's fastest of several timed single runs; the slowest of those.
template <typename Run>
std::pair<double, std::string> slowestFilter(Run run) {
  double worst = 0;
  std::string which;
  for (const std::string &text : kFilters) {
    double best = 1e18;
    for (int pass = 0; pass < 20; pass++) {
      Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(run(text));
      best = std::min(best, nanos(Clock::now() - start));
    }
    if (best > worst) {
      worst = best;
      which = text;
    }
  }
  return {worst, which};
}

void BM_RulesVersusCompile(benchmark::State &state) {
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  for (const std::string &text : kFilters)
    if (!checkFilter(state, dead, text)) {
      pcap_close(dead);
      return;
    }
  Clock::duration teskarTime{}, pcapTime{};
  Clock::duration teskarBest = Clock::duration::max(), pcapBest = Clock::duration::max();
  double teskarCpu = 0, pcapCpu = 0;
  for (auto _ : state) {
    double c0 = threadCpuNanos();
    Clock::time_point a = Clock::now();
    for (const std::string &text : kFilters)
      benchmark::DoNotOptimize(teskarRules(text));
    Clock::time_point b = Clock::now();
    double c1 = threadCpuNanos();
    for (const std::string &text : kFilters)
      benchmark::DoNotOptimize(pcapCompile(dead, text));
    Clock::time_point c = Clock::now();
    double c2 = threadCpuNanos();
    teskarTime += b - a;
    pcapTime += c - b;
    teskarBest = std::min(teskarBest, b - a);
    pcapBest = std::min(pcapBest, c - b);
    teskarCpu += c1 - c0;
    pcapCpu += c2 - c1;
  }
  double filters = (double)state.iterations() * (double)kFilters.size();
  state.counters["teskar_ns"] = nanos(teskarTime) / filters;
  state.counters["pcap_ns"] = nanos(pcapTime) / filters;
  state.counters["speedup"] = nanos(pcapTime) / nanos(teskarTime);
  state.counters["best_speedup"] = nanos(pcapBest) / nanos(teskarBest);
  state.counters["teskar_cpu_ns"] = teskarCpu / filters;
  state.counters["pcap_cpu_ns"] = pcapCpu / filters;
  auto teskarWorst = slowestFilter([](const std::string &t) { return teskarRules(t); });
  auto pcapWorst = slowestFilter([dead](const std::string &t) { return pcapCompile(dead, t); });
  state.counters["teskar_worst_ns"] = teskarWorst.first;
  state.counters["pcap_worst_ns"] = pcapWorst.first;
  size_t listBytes = 0, bpfBytes = 0, rules = 0, insns = 0;
  for (const std::string &text : kFilters) {
    Installed t = teskarRules(text), p = pcapCompile(dead, text);
    listBytes = std::max(listBytes, t.bytes);
    bpfBytes = std::max(bpfBytes, p.bytes);
    rules += t.rules;
    insns += p.rules;
  }
  state.counters["teskar_max_bytes"] = (double)listBytes;
  state.counters["bpf_max_bytes"] = (double)bpfBytes;
  state.counters["rules"] = (double)rules;
  state.counters["bpf_insns"] = (double)insns;
  state.SetLabel("slowest: teskar '" + teskarWorst.second + "', pcap '" + pcapWorst.second + "'");
  pcap_close(dead);
}

}  // namespace

BENCHMARK(BM_TeskarRules)->DenseRange(0, (int)kFilters.size() - 1);
BENCHMARK(BM_PcapCompile)->DenseRange(0, (int)kFilters.size() - 1);
BENCHMARK(BM_RulesVersusCompile);
