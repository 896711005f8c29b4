// The measuring window of the daemon benchmarks in the namespace lab: a peer
// in the WAN namespace blasts 64-byte IPv4 UDP frames towards the LAN host
// while a reader in the LAN namespace counts what arrives; the forwarder's
// own CPU, the machine's busy time, and the figures as benchmark counters.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchTraffic.h"
#include "DaemonLab.h"
#include "ProcessFigures.h"

namespace benchtraffic {

struct Figures {
  uint64_t sent = 0, arrived = 0;
  double seconds = 0, ownCpu = 0, machineCpu = 0;
  // With a placement: softirq seconds on the sender's core, where the kernel
  // delivers the sender's frames (for the Linux bridge, all of its work).
  double senderSoftirq = 0;
  // Of ownCpu: the threads of simulated devices inside the forwarder's
  // process (they stand for a NIC's hardware, not the forwarder's work).
  double deviceCpu = 0;
  long rssKiB = 0, hugetlbKiB = 0;
  // The longest a frame took from the sender's sendmmsg to the reader.
  uint64_t worstNs = 0;
  // Frames the machine's kernel dropped for a full input backlog meanwhile.
  uint64_t backlogDrops = 0;
  // Frames the forwarder's packet sockets dropped meanwhile (-1: not known).
  int64_t socketDrops = -1;
  // The forwarder's CPU seconds: its own and its share of the sender's core.
  double forwarderCpu() const { return ownCpu + senderSoftirq; }
};

// Where the threads run: the sender and the reader each on a core of its
// own, the forwarder on any other core, so that the softirq time of the
// sender's core is the kernel's work on the sender's frames and nobody
// else's of ours. Softirq work run in a thread's own context is part of that
// thread's time (tick accounting), and so of ownCpu.
struct Placement {
  int sender = -1, reader = -1;
  cpu_set_t forwarder{}, saved{};

  // Cores 1 and 2 for the sender and the reader, when the machine has at
  // least four; nothing pinned otherwise.
  static Placement onFreeCores() {
    Placement p;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 4) return p;
    p.sender = 1;
    p.reader = 2;
    CPU_ZERO(&p.forwarder);
    for (int c = 0; c < n; c++)
      if (c != p.sender && c != p.reader) CPU_SET(c, &p.forwarder);
    return p;
  }
  bool pinned() const { return sender >= 0; }
  // Binds the calling thread, and the threads and processes it starts until
  // restore(), to the forwarder's cores.
  void bindForwarder() {
    sched_getaffinity(0, sizeof saved, &saved);
    if (pinned()) sched_setaffinity(0, sizeof forwarder, &forwarder);
  }
  void restore() const {
    if (pinned()) sched_setaffinity(0, sizeof saved, &saved);
  }
};

// Blasts from the WAN host for the window while the LAN host counts.
// ownCpu(sender, reader) gives the forwarder's CPU seconds so far; dstMac is
// the frames' destination (null: a made-up one, for bridges); at, when
// given, pins the sender and the reader and measures the softirq shares.
inline Figures measure(const testsupport::DaemonLab& lab, std::chrono::milliseconds window,
                       const std::function<double(std::thread&, std::thread&)>& ownCpu,
                       const uint8_t* dstMac = nullptr, double pps = 0, const Placement* at = nullptr) {
  std::atomic<bool> stopReader{false}, stopSender{false}, ready{false}, started{false};
  Figures f;
  int senderCore = at ? at->sender : -1, readerCore = at ? at->reader : -1;
  std::thread reader = lab.lan.thread([&] {
    pinSelf(readerCore);
    f.arrived = bareReader(lab.lanLink.ifindexA, stopReader, &ready, false, &f.worstNs);
  });
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint32_t from = ntohl(inet_addr(lab.wanHost.c_str())), to = ntohl(inet_addr(lab.lanHost.c_str()));
  std::thread sender = lab.wan.thread([&] {
    pinSelf(senderCore);
    started = true;
    f.sent = blastUdp(lab.wanLink.ifindexA, stopSender, from, to, pps, kBurst, dstMac, true);
  });
  while (!started.load()) std::this_thread::yield();
  double own0 = ownCpu(sender, reader), m0 = machineBusySeconds();
  double soft0 = senderCore >= 0 ? cpuSeconds(senderCore).softirq : 0;
  uint64_t drops0 = backlogDrops();
  std::this_thread::sleep_for(window);
  double own1 = ownCpu(sender, reader), m1 = machineBusySeconds();
  double soft1 = senderCore >= 0 ? cpuSeconds(senderCore).softirq : 0;
  f.ownCpu = own1 - own0;
  f.machineCpu = m1 - m0;
  f.senderSoftirq = soft1 - soft0;
  stopSender = true;
  sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stopReader = true;
  reader.join();
  f.backlogDrops = backlogDrops() - drops0;
  f.seconds = std::chrono::duration<double>(window).count();
  return f;
}

// Frames forwarded per second of the forwarder's CPU (with a placement).
inline double perForwarderCore(const Figures& f) {
  return f.forwarderCpu() > 0 ? static_cast<double>(f.arrived) / f.forwarderCpu() : 0;
}

inline void report(benchmark::State& state, const char* name, const Figures& f) {
  std::string n(name);
  double fwd = static_cast<double>(f.arrived) / f.seconds;
  state.counters[n + "_sent_Mpps"] = static_cast<double>(f.sent) / f.seconds / 1e6;
  state.counters[n + "_fwd_Mpps"] = fwd / 1e6;
  state.counters[n + "_loss_pct"] =
      f.sent > f.arrived ? 100.0 * static_cast<double>(f.sent - f.arrived) / static_cast<double>(f.sent) : 0;
  if (f.worstNs) state.counters[n + "_worst_ms"] = static_cast<double>(f.worstNs) / 1e6;
  state.counters[n + "_backlog_drops"] = static_cast<double>(f.backlogDrops);
  if (f.socketDrops >= 0) state.counters[n + "_socket_drops"] = static_cast<double>(f.socketDrops);
  state.counters[n + "_own_cores"] = f.ownCpu / f.seconds;
  state.counters[n + "_machine_cores"] = f.machineCpu / f.seconds;
  state.counters[n + "_Mpps_per_machine_core"] = f.machineCpu > 0 ? fwd / 1e6 / (f.machineCpu / f.seconds) : 0;
  if (f.forwarderCpu() > 0) {
    state.counters[n + "_sender_softirq_cores"] = f.senderSoftirq / f.seconds;
    state.counters[n + "_fwd_cores"] = f.forwarderCpu() / f.seconds;
    state.counters[n + "_kfps_per_fwd_core"] = perForwarderCore(f) / 1e3;
  }
  if (f.deviceCpu > 0) {
    state.counters[n + "_device_cores"] = f.deviceCpu / f.seconds;
    state.counters[n + "_own_without_device_cores"] = (f.ownCpu - f.deviceCpu) / f.seconds;
    double withoutDevice = f.forwarderCpu() - f.deviceCpu;
    if (withoutDevice > 0) state.counters[n + "_kfps_per_fwd_core_without_device"] = f.arrived / withoutDevice / 1e3;
  }
  if (f.rssKiB) state.counters[n + "_rss_MiB"] = static_cast<double>(f.rssKiB) / 1024;
  if (f.hugetlbKiB) state.counters[n + "_hugepages_MiB"] = static_cast<double>(f.hugetlbKiB) / 1024;
}

// a's share of b's rate, over all, per machine core and per forwarder core,
// as counters "<a>_pct_of_<b>", "<a>_per_core_pct_of_<b>" and
// "<a>_per_fwd_core_pct_of_<b>".
inline void reportShare(benchmark::State& state, const char* a, const Figures& fa, const char* b,
                        const Figures& fb) {
  std::string name = std::string(a) + "_", peer = std::string("pct_of_") + b;
  double perCoreA = fa.machineCpu > 0 ? fa.arrived / fa.machineCpu : 0;
  double perCoreB = fb.machineCpu > 0 ? fb.arrived / fb.machineCpu : 0;
  state.counters[name + "per_core_" + peer] = perCoreB > 0 ? 100.0 * perCoreA / perCoreB : 0;
  if (perForwarderCore(fb) > 0)
    state.counters[name + "per_fwd_core_" + peer] = 100.0 * perForwarderCore(fa) / perForwarderCore(fb);
  state.counters[name + peer] =
      fb.arrived > 0 ? 100.0 * static_cast<double>(fa.arrived) / static_cast<double>(fb.arrived) : 0;
}

// The median of each figure over rounds, taken figure by figure.
inline Figures median(const std::vector<Figures>& rounds) {
  Figures m;
  if (rounds.empty()) return m;
  auto mid = [&](auto field) {
    std::vector<decltype(field(rounds[0]))> v;
    for (const Figures& f : rounds) v.push_back(field(f));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  m.sent = mid([](const Figures& f) { return f.sent; });
  m.arrived = mid([](const Figures& f) { return f.arrived; });
  m.seconds = mid([](const Figures& f) { return f.seconds; });
  m.ownCpu = mid([](const Figures& f) { return f.ownCpu; });
  m.machineCpu = mid([](const Figures& f) { return f.machineCpu; });
  m.senderSoftirq = mid([](const Figures& f) { return f.senderSoftirq; });
  m.deviceCpu = mid([](const Figures& f) { return f.deviceCpu; });
  m.rssKiB = mid([](const Figures& f) { return f.rssKiB; });
  m.hugetlbKiB = mid([](const Figures& f) { return f.hugetlbKiB; });
  m.worstNs = mid([](const Figures& f) { return f.worstNs; });
  m.backlogDrops = mid([](const Figures& f) { return f.backlogDrops; });
  m.socketDrops = mid([](const Figures& f) { return f.socketDrops; });
  return m;
}

// Frames dropped so far by the packet sockets a process holds in the
// daemon's namespace (the "d" of ss's socket memory: a full receive buffer
// or ring).
inline uint64_t packetSocketDrops(const testsupport::DaemonLab& lab, pid_t pid) {
  std::string out = lab.daemon.output("ss -0 -m -p -H 2>/dev/null");
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  uint64_t total = 0;
  size_t start = 0;
  // One socket a line; its memory may be on the line or the next.
  while (start < out.size()) {
    size_t end = out.find("\np_", start);
    std::string socket = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t d = socket.find(",d");
    if (socket.find(owner) != std::string::npos && d != std::string::npos)
      total += std::strtoull(socket.c_str() + d + 2, nullptr, 10);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return total;
}

// The daemon's part of a round: started with these arguments on the
// forwarder's cores, its CPU over a second with no traffic once it is ready
// ("idle cores": what it costs whatever the rate), then the window, its
// memory at the end; then stopped. Threads named deviceThreads are
// simulated devices inside the daemon: their CPU is counted apart as well.
// threadCores gets each thread name's cores over the window.
struct DaemonWindow {
  Figures figures;
  double idleCores = 0, idleDeviceCores = 0;
  std::map<std::string, double> threadCores;
};

inline bool measureDaemon(testsupport::DaemonLab& lab, const std::vector<std::string>& args, double pps,
                          Placement& at, std::chrono::milliseconds window, DaemonWindow* out, std::string* why,
                          const std::string& deviceThreads = "") {
  at.bindForwarder();  // the daemon inherits the forwarder's cores
  lab.start(args);
  at.restore();
  if (!lab.waitReady()) {
    std::string log = lab.log();
    *why = "the daemon did not start: " + lab.output() + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    return false;
  }
  pid_t pid = lab.pid();
  auto deviceSeconds = [&] {
    auto byName = threadSecondsByName(pid);
    return deviceThreads.empty() ? 0.0 : byName[deviceThreads];
  };
  double idle0 = processSeconds(pid), idleDevice0 = deviceSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out->idleCores = processSeconds(pid) - idle0;
  out->idleDeviceCores = deviceSeconds() - idleDevice0;
  // measure takes the CPU once before the window and once after it.
  std::vector<std::map<std::string, double>> threads;
  std::vector<uint64_t> drops;
  out->figures = measure(lab, window, [&](std::thread&, std::thread&) {
    drops.push_back(packetSocketDrops(lab, pid));
    threads.push_back(threadSecondsByName(pid));
    return processSeconds(pid);
  }, nullptr, pps, &at);
  if (drops.size() == 2) out->figures.socketDrops = static_cast<int64_t>(drops[1] - drops[0]);
  out->figures.rssKiB = rssKiB(pid);
  out->figures.hugetlbKiB = hugetlbKiB(pid);
  if (threads.size() == 2) {
    double seconds = out->figures.seconds;
    for (auto& [name, s] : threads[1]) out->threadCores[name] = (s - threads[0][name]) / seconds;
    if (!deviceThreads.empty()) out->figures.deviceCpu = out->threadCores[deviceThreads] * seconds;
  }
  lab.signal(SIGTERM);
  lab.waitExit(std::chrono::seconds(10));
  return true;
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

// The bridged lab of a daemon benchmark, with the stand-in's user-space
// module, the administrator's password and the typical target on the hosts'
// network; null (the reason given to state) where it cannot be made: not
// root, no namespaces, or no hugetlbfs mount when the daemon needs one.
inline std::unique_ptr<testsupport::DaemonLab> bridgedLab(benchmark::State& state, int queues,
                                                          bool needsHugepages = false) {
  if (geteuid() != 0) {
    state.SkipWithError("skipped: needs root and network namespaces");
    return nullptr;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  std::unique_ptr<testsupport::DaemonLab> lab;
  try {
    lab = std::make_unique<testsupport::DaemonLab>(queues);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
  if (needsHugepages && lab->hugepages.empty()) {
    state.SkipWithError("no hugetlbfs mount for the cluster");
    return nullptr;
  }
  lab->setAdminPassword();
  storeTypicalTarget(*lab, "198.19.210.0/24");
  return lab;
}

}  // namespace benchtraffic
