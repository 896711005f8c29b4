// Frames per second bridged through the running daemon on simulated
// zero-copy devices ("vq:" names: SimNic devices of model 2 named after the
// daemon's two veth ends, each with its veth as wire, loaded into the daemon
// through the SimNic variables) beside the same daemon on the standard
// back-end on the same veths, in the same run. Rows for one channel (queue)
// per end and for four, at several rates the sender offers (thousands of
// 64-byte IPv4 UDP frames a second from the WAN host; 0: as fast as it can);
// a reader on the LAN host counts what arrives and the longest delay. Each
// row runs rounds of the two in turn, the order swapped every round, and
// reports the medians ("vq_*" and "std_*").
//
// CPU, as in daemon_bridge_bench: the sender and the reader on cores of
// their own, the daemon on the others; "fwd_cores" is the daemon process's
// CPU and the softirq time of the sender's core. Of the daemon's CPU,
// "device_cores" is the SimNic threads' (the device's work: a copy of each
// frame from and to its veth wire through packet sockets),
// "own_without_device_cores" the daemon's own threads'; "thread_<name>_cores"
// split it by thread name ("BR": processing threads, "T": the clock).
// "vq_nic_no_descriptor" counts frames the simulated devices dropped for want
// of a posted buffer over the daemon's run. Memory: resident set, and the
// hugepages the daemon maps (its cluster's buffers). Needs root; skips
// otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DaemonFigures.h"
#include "DaemonLab.h"

namespace {

using namespace benchtraffic;
using testsupport::DaemonLab;

constexpr int kModel = 2;
constexpr const char* kDeviceThreads = "simnic";

// Frames the simulated devices dropped for want of a posted buffer, summed
// over the devices of a SimNic report ("device NAME ... no_descriptor=N").
uint64_t noDescriptorFrames(const std::string& reportPath) {
  std::ifstream in(reportPath);
  std::string line;
  uint64_t total = 0;
  while (std::getline(in, line)) {
    size_t at = line.find(" no_descriptor=");
    if (line.rfind("device ", 0) == 0 && at != std::string::npos)
      total += std::stoull(line.substr(at + sizeof(" no_descriptor=") - 1));
  }
  return total;
}

// The daemon on "vq:" SimNic devices for one window.
bool runVq(DaemonLab& lab, int channels, double pps, Placement& at, DaemonWindow* out, uint64_t* noDescriptor,
           std::string* why) {
  const std::vector<std::string> saved = lab.environment;
  std::string report = lab.dir.file("simnic-report");
  unlink(report.c_str());
  std::vector<std::string> args = lab.simNicArgs(kModel, channels);
  lab.environment.push_back("ZORVIK_SIMNIC_REPORT=" + report);
  bool ok = measureDaemon(lab, args, pps, at, std::chrono::milliseconds(2000), out, why, kDeviceThreads);
  // The variables go with this start only: the standard back-end's daemon
  // loads no simulated devices.
  lab.environment = saved;
  *noDescriptor = noDescriptorFrames(report);
  return ok;
}

// The daemon on the standard back-end, with the same user as on SimNic
// devices (root, which SimNic needs): both write the same folders.
bool runStandard(DaemonLab& lab, double pps, Placement& at, DaemonWindow* out, std::string* why) {
  std::vector<std::string> args = lab.daemonArgs();
  args.insert(args.end(), {"-u", "root"});
  return measureDaemon(lab, args, pps, at, std::chrono::milliseconds(2000), out, why);
}

template <typename T>
T medianOf(std::vector<T> v) {
  if (v.empty()) return T{};
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Each thread name's median cores over the rounds, as counters.
void reportThreads(benchmark::State& state, const std::string& n, const std::vector<DaemonWindow>& rounds) {
  std::map<std::string, std::vector<double>> byName;
  for (const DaemonWindow& w : rounds)
    for (auto& [name, cores] : w.threadCores) byName[name].push_back(cores);
  for (auto& [name, cores] : byName) {
    cores.resize(rounds.size());  // a name missing from a round counts 0 there
    state.counters[n + "_thread_" + name + "_cores"] = medianOf(cores);
  }
}

void reportSide(benchmark::State& state, const std::string& n, const std::vector<DaemonWindow>& rounds) {
  std::vector<Figures> figures;
  std::vector<double> idle, idleDevice;
  for (const DaemonWindow& w : rounds) {
    figures.push_back(w.figures);
    idle.push_back(w.idleCores);
    idleDevice.push_back(w.idleDeviceCores);
  }
  report(state, n.c_str(), median(figures));
  state.counters[n + "_idle_cores"] = medianOf(idle);
  if (n == "vq") state.counters[n + "_idle_device_cores"] = medianOf(idleDevice);
  reportThreads(state, n, rounds);
}

void BM_DaemonVq(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const double pps = static_cast<double>(state.range(1)) * 1000;
  const int rounds = static_cast<int>(state.range(2));
  std::unique_ptr<DaemonLab> lab = bridgedLab(state, channels, true);
  if (!lab) return;
  Placement at = Placement::onFreeCores();
  std::vector<DaemonWindow> vq, standard;
  std::vector<uint64_t> noDescriptor;
  for (auto _ : state) {
    for (int r = 0; r < rounds; r++) {
      DaemonWindow v, s;
      uint64_t dropped = 0;
      std::string why;
      bool vqFirst = r % 2 == 0;
      bool ok = vqFirst ? runVq(*lab, channels, pps, at, &v, &dropped, &why) && runStandard(*lab, pps, at, &s, &why)
                        : runStandard(*lab, pps, at, &s, &why) && runVq(*lab, channels, pps, at, &v, &dropped, &why);
      if (!ok) {
        state.SkipWithError(why.c_str());
        return;
      }
      vq.push_back(v);
      standard.push_back(s);
      noDescriptor.push_back(dropped);
    }
  }
  reportSide(state, "vq", vq);
  reportSide(state, "std", standard);
  std::vector<Figures> v, s;
  for (auto& w : vq) v.push_back(w.figures);
  for (auto& w : standard) s.push_back(w.figures);
  reportShare(state, "vq", median(v), "std", median(s));
  state.counters["vq_nic_no_descriptor"] = static_cast<double>(medianOf(noDescriptor));
  state.counters["rounds"] = rounds;
}

// {channels, thousands of frames a second (0: as fast as it can), rounds}
BENCHMARK(BM_DaemonVq)
    ->Args({1, 50, 4})
    ->Args({1, 100, 4})
    ->Args({1, 200, 4})
    ->Args({1, 0, 4})
    ->Args({4, 50, 4})
    ->Args({4, 100, 4})
    ->Args({4, 200, 4})
    ->Args({4, 0, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
