// Frames per second bridged through the running daemon (the tarvex program
// on the two middle ends of the namespace lab, a target with a typical
// profile), beside two peers on the same veth pairs in the same run: the
// small forwarding loop of capture handles and the kernel's Linux bridge.
// One row for one queue per end (one processing thread), one for four. A
// peer in the WAN namespace blasts 64-byte IPv4 UDP frames towards the
// target; a reader in the LAN namespace counts what arrives.
//
// CPU: "own" is what the forwarder itself used (the daemon process, or the
// loop's threads; the Linux bridge works inside the sender's softirq and has
// none of its own); "machine" is the busy time of every core (/proc/stat),
// sender and reader included. Per-core rates divide by the machine figure,
// which is the one all three have. Unpaced, each sender offers what it can
// (the bridge's is held to what the bridge forwards, since the bridge works
// inside its system calls); the paced rows offer one rate (thousands of
// frames a second, the second argument) to all three, so that their CPU is
// compared at equal work. Needs root; skips otherwise.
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

void BM_DaemonBridge(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("skipped: needs root and network namespaces");
    return;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  const int queues = static_cast<int>(state.range(0));
  const double pps = static_cast<double>(state.range(1)) * 1000;
  const auto window = std::chrono::milliseconds(2000);
  std::unique_ptr<DaemonLab> lab;
  try {
    lab = std::make_unique<DaemonLab>(queues);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  Figures loopFigures, linuxFigures, daemonFigures;
  for (auto _ : state) {
    {
      testsupport::ZorvikBridgeLoop loop(lab->daemon, lab->wanLink.nameB, lab->lanLink.nameB, false);
      if (!loop.ok()) {
        state.SkipWithError("cannot open the loop's capture handles");
        return;
      }
      loop.start();
      loopFigures = measure(*lab, window, [](std::thread& s, std::thread& r) {
        return clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - threadSeconds(s) - threadSeconds(r);
      }, nullptr, pps);
    }

    const std::string br = "tvxbr" + std::to_string(getpid() % 100000);
    lab->daemon.run("ip link add " + br + " type bridge && ip link set " + lab->wanLink.nameB + " master " + br +
                    " && ip link set " + lab->lanLink.nameB + " master " + br + " && ip link set " + br + " up");
    linuxFigures = measure(*lab, window, [](std::thread&, std::thread&) { return 0.0; }, nullptr, pps);
    lab->daemon.run("ip link del " + br);

    lab->setAdminPassword();
    storeTypicalTarget(*lab, "198.19.210.0/24");
    lab->start();
    if (!lab->waitReady()) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    pid_t pid = lab->pid();
    daemonFigures =
        measure(*lab, window, [pid](std::thread&, std::thread&) { return processSeconds(pid); }, nullptr, pps);
    daemonFigures.rssKiB = rssKiB(pid);
    lab->signal(SIGTERM);
    lab->waitExit(std::chrono::seconds(10));
  }
  report(state, "daemon", daemonFigures);
  report(state, "loop", loopFigures);
  report(state, "linux", linuxFigures);
  reportShare(state, "daemon", daemonFigures, "linux", linuxFigures);
  reportShare(state, "daemon", daemonFigures, "loop", loopFigures);
}

BENCHMARK(BM_DaemonBridge)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 100})
    ->Args({4, 100})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
