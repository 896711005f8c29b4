// Forwarding rate of a small bridge made of capture handles (receive-only
// and send-only handles per end, one thread per direction) against the
// kernel's Linux bridge on the same veth pairs, in one run. A peer blasts
// 64-byte frames from one host; the other host counts what arrives.
// Needs root and network namespaces; skips otherwise.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "BenchTraffic.h"
#include "ZorvikBridgeLoop.h"

namespace {

using namespace benchtraffic;
using testsupport::BridgeTopology;
using testsupport::ZorvikBridgeLoop;

struct Window {
  uint64_t sent = 0, arrived = 0;
  double seconds = 0;
  // CPU seconds within the window: this process less the peer's sender and
  // reader threads (the forwarding threads and the stand-in's own), the
  // sender thread (the kernel's forwarding of a Linux bridge runs mostly in
  // its softirq), and the whole machine (busy time of all cores, /proc/stat).
  double fwdCpu = 0, senderCpu = 0, machineCpu = 0;
};

// Blasts from host1 for the window while host2 counts arrivals.
Window measure(const BridgeTopology& t, std::chrono::milliseconds window) {
  std::atomic<bool> stopReader{false}, stopSender{false}, ready{false};
  Window w;
  std::thread reader = t.host2.thread([&] { w.arrived = bareReader(t.right.ifindexA, stopReader, &ready); });
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> started{false};
  std::thread sender = t.host1.thread([&] {
    started = true;
    w.sent = blast(t.left.ifindexA, stopSender);
  });
  while (!started.load()) std::this_thread::yield();
  double p0 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID), s0 = threadSeconds(sender), r0 = threadSeconds(reader);
  double m0 = machineBusySeconds();
  std::this_thread::sleep_for(window);
  double p1 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID), s1 = threadSeconds(sender), r1 = threadSeconds(reader);
  double m1 = machineBusySeconds();
  w.senderCpu = s1 - s0;
  w.fwdCpu = (p1 - p0) - (s1 - s0) - (r1 - r0);
  w.machineCpu = m1 - m0;
  stopSender = true;
  sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames still in flight
  stopReader = true;
  reader.join();
  w.seconds = std::chrono::duration<double>(window).count();
  return w;
}

void BM_BridgeZorvikVsLinux(benchmark::State& state) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "zorvik_bridge_bench: skipped, needs root and network namespaces\n");
    state.SkipWithError("skipped: needs root and network namespaces");
    return;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  std::unique_ptr<BridgeTopology> t;
  try {
    t = std::make_unique<BridgeTopology>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorvik_bridge_bench: skipped, %s\n", e.what());
    state.SkipWithError("skipped: cannot create network namespaces");
    return;
  }
  const auto window = std::chrono::milliseconds(2000);
  Window zorvik, linux;
  for (auto _ : state) {
    {
      ZorvikBridgeLoop loop(*t, false);
      if (!loop.ok()) {
        state.SkipWithError("cannot open the bridge's capture handles");
        return;
      }
      loop.start();
      Window w = measure(*t, window);
      loop.stop();
      zorvik.sent += w.sent;
      zorvik.arrived += w.arrived;
      zorvik.seconds += w.seconds;
      zorvik.fwdCpu += w.fwdCpu;
      zorvik.senderCpu += w.senderCpu;
      zorvik.machineCpu += w.machineCpu;
    }
    const std::string br = "zbr" + std::to_string(getpid() % 100000);
    t->bridge.run("ip link add " + br + " type bridge && ip link set " + t->left.nameB + " master " + br +
                  " && ip link set " + t->right.nameB + " master " + br + " && ip link set " + br + " up");
    Window w = measure(*t, window);
    t->bridge.run("ip link del " + br);
    linux.sent += w.sent;
    linux.arrived += w.arrived;
    linux.seconds += w.seconds;
    linux.fwdCpu += w.fwdCpu;
    linux.senderCpu += w.senderCpu;
    linux.machineCpu += w.machineCpu;
  }
  state.counters["zorvik_sent_fps"] = static_cast<double>(zorvik.sent) / zorvik.seconds;
  state.counters["zorvik_fwd_fps"] = static_cast<double>(zorvik.arrived) / zorvik.seconds;
  state.counters["linux_sent_fps"] = static_cast<double>(linux.sent) / linux.seconds;
  state.counters["linux_fwd_fps"] = static_cast<double>(linux.arrived) / linux.seconds;
  // CPU in cores over the window.
  state.counters["zorvik_fwd_cores"] = zorvik.fwdCpu / zorvik.seconds;
  state.counters["zorvik_sender_cores"] = zorvik.senderCpu / zorvik.seconds;
  state.counters["zorvik_machine_cores"] = zorvik.machineCpu / zorvik.seconds;
  state.counters["linux_fwd_cores"] = linux.fwdCpu / linux.seconds;
  state.counters["linux_sender_cores"] = linux.senderCpu / linux.seconds;
  state.counters["linux_machine_cores"] = linux.machineCpu / linux.seconds;
  state.counters["zorvik_pct_of_linux"] =
      linux.arrived > 0 ? 100.0 * static_cast<double>(zorvik.arrived) / static_cast<double>(linux.arrived) : 0;
}

BENCHMARK(BM_BridgeZorvikVsLinux)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
