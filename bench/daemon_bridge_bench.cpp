// Frames per second bridged through the running daemon (the tarvex program
// on the two middle ends of the namespace lab, a target with a typical
// profile), beside two peers on the same veth pairs in the same run: the
// small forwarding loop of capture handles and the kernel's Linux bridge.
// Rows for one queue per end (one processing thread) and for four, at
// several rates every sender offers (thousands of 64-byte IPv4 UDP frames a
// second from a peer in the WAN namespace; 0: as fast as it can); a reader
// in the LAN namespace counts what arrives. Each row runs rounds of the
// three in turn and reports the medians.
//
// CPU: the sender and the reader run on cores of their own, the forwarder
// on the others (when the machine has them). The forwarder's cores
// ("fwd_cores") are its own CPU time (the daemon process, or the loop's
// threads; the softirq work of their sends runs in their context and is part
// of it) and the softirq time of the sender's core (the kernel's delivery of
// the sender's frames: for the Linux bridge all of its forwarding, for the
// others their receive). The sender's own sends and the reader are the same
// for all three and left out. "daemon_idle_cores" is the daemon's CPU over
// a second with no traffic, once it is ready. "machine" is the busy
// time of every core, other work on the machine included. Needs root; skips
// otherwise.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "BenchTraffic.h"
#include "DaemonFigures.h"
#include "DaemonLab.h"
#include "ProcessFigures.h"
#include "ZorvikBridgeLoop.h"

namespace {

using namespace benchtraffic;
using testsupport::DaemonLab;

// One round: the loop, the Linux bridge and the daemon in turn, each offered
// the same rate, each on the placement's cores.
struct Round {
  Figures loop, linux, daemon;
  double daemonIdleCores = 0;
};

bool runRound(DaemonLab& lab, double pps, Placement& at, Round* out, std::string* why) {
  const auto window = std::chrono::milliseconds(2000);
  {
    // The loop's threads inherit the forwarder's cores from this thread.
    at.bindForwarder();
    testsupport::ZorvikBridgeLoop loop(lab.daemon, lab.wanLink.nameB, lab.lanLink.nameB, false);
    if (!loop.ok()) {
      at.restore();
      *why = "cannot open the loop's capture handles";
      return false;
    }
    loop.start();
    at.restore();
    out->loop = measure(lab, window, [](std::thread& s, std::thread& r) {
      return clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - threadSeconds(s) - threadSeconds(r);
    }, nullptr, pps, &at);
  }

  const std::string br = "tvxbr" + std::to_string(getpid() % 100000);
  lab.daemon.run("ip link add " + br + " type bridge && ip link set " + lab.wanLink.nameB + " master " + br +
                 " && ip link set " + lab.lanLink.nameB + " master " + br + " && ip link set " + br + " up");
  out->linux = measure(lab, window, [](std::thread&, std::thread&) { return 0.0; }, nullptr, pps, &at);
  lab.daemon.run("ip link del " + br);

  DaemonWindow d;
  if (!measureDaemon(lab, lab.daemonArgs(), pps, at, window, &d, why)) return false;
  out->daemon = d.figures;
  out->daemonIdleCores = d.idleCores;
  return true;
}

void BM_DaemonBridge(benchmark::State& state) {
  const int queues = static_cast<int>(state.range(0));
  const double pps = static_cast<double>(state.range(1)) * 1000;
  const int rounds = static_cast<int>(state.range(2));
  std::unique_ptr<DaemonLab> lab = bridgedLab(state, queues);
  if (!lab) return;
  Placement at = Placement::onFreeCores();
  std::vector<Figures> loop, linux, daemon;
  std::vector<double> idle;
  for (auto _ : state) {
    for (int r = 0; r < rounds; r++) {
      Round round;
      std::string why;
      if (!runRound(*lab, pps, at, &round, &why)) {
        state.SkipWithError(why.c_str());
        return;
      }
      loop.push_back(round.loop);
      linux.push_back(round.linux);
      daemon.push_back(round.daemon);
      idle.push_back(round.daemonIdleCores);
    }
  }
  Figures d = median(daemon), l = median(loop), k = median(linux);
  report(state, "daemon", d);
  report(state, "loop", l);
  report(state, "linux", k);
  reportShare(state, "daemon", d, "linux", k);
  reportShare(state, "daemon", d, "loop", l);
  reportShare(state, "loop", l, "linux", k);
  std::nth_element(idle.begin(), idle.begin() + static_cast<long>(idle.size() / 2), idle.end());
  state.counters["daemon_idle_cores"] = idle[idle.size() / 2];
  state.counters["rounds"] = rounds;
}

// {queues, thousands of frames a second per sender (0: as fast as it can),
// rounds}
BENCHMARK(BM_DaemonBridge)
    ->Args({1, 50, 3})
    ->Args({1, 100, 3})
    ->Args({1, 200, 3})
    ->Args({1, 0, 3})
    ->Args({4, 50, 3})
    ->Args({4, 100, 3})
    ->Args({4, 200, 3})
    ->Args({4, 0, 3})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
