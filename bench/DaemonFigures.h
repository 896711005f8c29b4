// The measuring window of the daemon benchmarks in the namespace lab: a peer
// in the WAN namespace blasts 64-byte IPv4 UDP frames towards the LAN host
// while a reader in the LAN namespace counts what arrives; the forwarder's
// own CPU, the machine's busy time, and the figures as benchmark counters.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "BenchTraffic.h"
#include "DaemonLab.h"
#include "ProcessFigures.h"

namespace benchtraffic {

struct Figures {
  uint64_t sent = 0, arrived = 0;
  double seconds = 0, ownCpu = 0, machineCpu = 0;
  long rssKiB = 0;
};

// Blasts from the WAN host for the window while the LAN host counts.
// ownCpu(sender, reader) gives the forwarder's CPU seconds so far; dstMac is
// the frames' destination (null: a made-up one, for bridges).
inline Figures measure(const testsupport::DaemonLab& lab, std::chrono::milliseconds window,
                       const std::function<double(std::thread&, std::thread&)>& ownCpu,
                       const uint8_t* dstMac = nullptr, double pps = 0) {
  std::atomic<bool> stopReader{false}, stopSender{false}, ready{false}, started{false};
  Figures f;
  std::thread reader = lab.lan.thread([&] { f.arrived = bareReader(lab.lanLink.ifindexA, stopReader, &ready); });
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint32_t from = ntohl(inet_addr(lab.wanHost.c_str())), to = ntohl(inet_addr(lab.lanHost.c_str()));
  std::thread sender = lab.wan.thread([&] {
    started = true;
    f.sent = blastUdp(lab.wanLink.ifindexA, stopSender, from, to, pps, kBurst, dstMac);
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

inline void report(benchmark::State& state, const char* name, const Figures& f) {
  std::string n(name);
  double fwd = static_cast<double>(f.arrived) / f.seconds;
  state.counters[n + "_sent_Mpps"] = static_cast<double>(f.sent) / f.seconds / 1e6;
  state.counters[n + "_fwd_Mpps"] = fwd / 1e6;
  state.counters[n + "_own_cores"] = f.ownCpu / f.seconds;
  state.counters[n + "_machine_cores"] = f.machineCpu / f.seconds;
  state.counters[n + "_Mpps_per_machine_core"] = f.machineCpu > 0 ? fwd / 1e6 / (f.machineCpu / f.seconds) : 0;
  if (f.rssKiB) state.counters[n + "_rss_MiB"] = static_cast<double>(f.rssKiB) / 1024;
}

// a's share of b's rate, over all and per machine core, as counters
// "<a>_pct_of_<b>" and "<a>_per_core_pct_of_<b>".
inline void reportShare(benchmark::State& state, const char* a, const Figures& fa, const char* b,
                        const Figures& fb) {
  std::string name = std::string(a) + "_", peer = std::string("pct_of_") + b;
  double perCoreA = fa.machineCpu > 0 ? fa.arrived / fa.machineCpu : 0;
  double perCoreB = fb.machineCpu > 0 ? fb.arrived / fb.machineCpu : 0;
  state.counters[name + "per_core_" + peer] = perCoreB > 0 ? 100.0 * perCoreA / perCoreB : 0;
  state.counters[name + peer] =
      fb.arrived > 0 ? 100.0 * static_cast<double>(fa.arrived) / static_cast<double>(fb.arrived) : 0;
}

// The typical web target of the decision benchmark, stored as an operator
// stores it, on the LAN host's network (subnet).
inline void storeTypicalTarget(const testsupport::DaemonLab& lab, const std::string& subnet) {
  lab.redisCli("HSET tarvex.targets bench " + subnet);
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

}  // namespace benchtraffic
