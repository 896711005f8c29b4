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
// which is the one all three have. Needs root; skips otherwise.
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
#include "DaemonLab.h"
#include "ZorvikBridgeLoop.h"

namespace {

using namespace benchtraffic;
using testsupport::DaemonLab;

struct Figures {
  uint64_t sent = 0, arrived = 0;
  double seconds = 0, ownCpu = 0, machineCpu = 0;
  long rssKiB = 0;
};

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Blasts from the WAN host for the window while the LAN host counts.
// ownCpu(sender, reader) gives the forwarder's CPU seconds so far.
Figures measure(const DaemonLab& lab, std::chrono::milliseconds window,
                const std::function<double(std::thread&, std::thread&)>& ownCpu) {
  std::atomic<bool> stopReader{false}, stopSender{false}, ready{false}, started{false};
  Figures f;
  std::thread reader = lab.lan.thread([&] { f.arrived = bareReader(lab.lanLink.ifindexA, stopReader, &ready); });
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint32_t from = ntohl(inet_addr(lab.wanHost.c_str())), to = ntohl(inet_addr(lab.lanHost.c_str()));
  std::thread sender = lab.wan.thread([&] {
    started = true;
    f.sent = blastUdp(lab.wanLink.ifindexA, stopSender, from, to);
  });
  while (!started.load()) std::this_thread::yield();
  double own0 = ownCpu(sender, reader), m0 = machineBusySeconds();
  std::this_thread::sleep_for(window);
  double own1 = ownCpu(sender, reader), m1 = machineBusySeconds();
  f.ownCpu = own1 - own0;
  f.machineCpu = m1 - m0;
  stopSender = true;
  sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stopReader = true;
  reader.join();
  f.seconds = std::chrono::duration<double>(window).count();
  return f;
}

// The typical web target of the decision benchmark, stored as an operator
// stores it, on the LAN host's network.
void storeTypicalTarget(const DaemonLab& lab) {
  lab.redisCli("HSET tarvex.targets bench 198.19.210.0/24");
  const char* settings[][2] = {{"TCP.SYN.CHECK", "AUTO"},          {"TCP.THRESHOLD", "1000"},
                               {"TCP.SYN.RATE.DST", "1000000"},    {"UDP.RATE.SRC", "1000000"},
                               {"RATE.DST", "10000000"},           {"TCP.DST.23.DROP", "TRUE"},
                               {"UDP.DST.1900.DROP", "TRUE"},      {"UDP.SRC.19.DROP", "TRUE"},
                               {"ICMP.TYPE.13.DROP", "TRUE"},      {"IP.TTL.0.DROP", "TRUE"},
                               {"TCP.MSS.MAX", "9000"},            {"DNS.REQUEST.RATE.SRC", "100000"}};
  for (auto& s : settings) lab.redisCli(std::string("HSET tarvex.bench.profiles.DEFAULT ") + s[0] + " " + s[1]);
  lab.redisCli("HSET tarvex.bench.profiles.BLACK ALL.DROP TRUE");
  lab.redisCli("HSET tarvex.bench.profiles.GRAY RATE.SRC 1000");
}

void report(benchmark::State& state, const char* name, const Figures& f) {
  std::string n(name);
  double fwd = static_cast<double>(f.arrived) / f.seconds;
  state.counters[n + "_sent_Mpps"] = static_cast<double>(f.sent) / f.seconds / 1e6;
  state.counters[n + "_fwd_Mpps"] = fwd / 1e6;
  state.counters[n + "_own_cores"] = f.ownCpu / f.seconds;
  state.counters[n + "_machine_cores"] = f.machineCpu / f.seconds;
  state.counters[n + "_Mpps_per_machine_core"] = f.machineCpu > 0 ? fwd / 1e6 / (f.machineCpu / f.seconds) : 0;
  if (f.rssKiB) state.counters[n + "_rss_MiB"] = static_cast<double>(f.rssKiB) / 1024;
}

void BM_DaemonBridge(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("skipped: needs root and network namespaces");
    return;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  const int queues = static_cast<int>(state.range(0));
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
      });
    }

    const std::string br = "tvxbr" + std::to_string(getpid() % 100000);
    lab->daemon.run("ip link add " + br + " type bridge && ip link set " + lab->wanLink.nameB + " master " + br +
                    " && ip link set " + lab->lanLink.nameB + " master " + br + " && ip link set " + br + " up");
    linuxFigures = measure(*lab, window, [](std::thread&, std::thread&) { return 0.0; });
    lab->daemon.run("ip link del " + br);

    lab->setAdminPassword();
    storeTypicalTarget(*lab);
    lab->start();
    if (!lab->waitReady()) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    pid_t pid = lab->pid();
    daemonFigures = measure(*lab, window, [pid](std::thread&, std::thread&) { return processSeconds(pid); });
    daemonFigures.rssKiB = rssKiB(pid);
    lab->signal(SIGTERM);
    lab->waitExit(std::chrono::seconds(10));
  }
  report(state, "daemon", daemonFigures);
  report(state, "loop", loopFigures);
  report(state, "linux", linuxFigures);
  double linuxPerCore = linuxFigures.machineCpu > 0 ? linuxFigures.arrived / linuxFigures.machineCpu : 0;
  double daemonPerCore = daemonFigures.machineCpu > 0 ? daemonFigures.arrived / daemonFigures.machineCpu : 0;
  state.counters["daemon_per_core_pct_of_linux"] = linuxPerCore > 0 ? 100.0 * daemonPerCore / linuxPerCore : 0;
  state.counters["daemon_pct_of_linux"] =
      linuxFigures.arrived > 0 ? 100.0 * static_cast<double>(daemonFigures.arrived) / linuxFigures.arrived : 0;
  state.counters["daemon_pct_of_loop"] =
      loopFigures.arrived > 0 ? 100.0 * static_cast<double>(daemonFigures.arrived) / loopFigures.arrived : 0;
}

BENCHMARK(BM_DaemonBridge)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
