// SYN cookies answered by the running daemon's SYN proxy beside the Linux
// kernel's own (nft SYNPROXY), on the same veth topology of the namespace
// lab: hping3 floods random-source SYNs from the WAN host at the LAN host's
// web port; every SYN+ACK that comes back lands on the WAN host's link end.
//
// tarvex: the daemon on the middle ends, the target with the proxy method
// always on. Kernel: the middle ends joined by a Linux bridge, the LAN host
// answering through nft SYNPROXY in its input hook (untracked SYNs, SYN
// cookies on). hping3 is bound to one core, where the kernel also runs the
// softirq work of the frames it sends: on the kernel leg that is the whole
// path (bridge, SYNPROXY, the reply), on the tarvex leg the hand-over to the
// daemon, whose own threads are measured as a process. Per leg: SYN+ACKs
// per second; the cores used (the generator's core, plus the daemon's on the
// tarvex leg) and SYN+ACKs per core used; for tarvex also per daemon core
// and its resident memory. Both per-core figures include the generator,
// which the kernel leg shares in full. The goal is the ratio of the
// per-core figures. Needs root; skips otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "BenchTraffic.h"
#include "DaemonLab.h"
#include "FloodedServer.h"
#include "ProcessFigures.h"

namespace {

using testsupport::DaemonLab;
using testsupport::FloodedServer;

constexpr auto kWindow = std::chrono::seconds(3);

// Busy jiffies of one core (user, system, interrupts, softirq), from /proc/stat.
unsigned long long busyJiffies(int core) {
  std::ifstream stat("/proc/stat");
  const std::string name = "cpu" + std::to_string(core);
  std::string word;
  while (stat >> word) {
    if (word != name) {
      stat.ignore(4096, '\n');
      continue;
    }
    unsigned long long user, nice, system, idle, iowait, irq, softirq;
    stat >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    return user + nice + system + irq + softirq;
  }
  return 0;
}

int floodCore() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1; }

uint64_t wanReceived(const DaemonLab &lab) {
  std::string text = lab.wan.output("cat /sys/class/net/" + lab.wanLink.nameA + "/statistics/rx_packets");
  return text.empty() ? 0 : std::stoull(text);
}

struct Leg {
  double perSecond = 0, floodCores = 0, daemonCores = 0;
  long rssKiB = 0;
};

// Floods from the bound core for a settling second, then measures the window
// (daemon: the lab's tarvex, or 0 for none).
Leg measure(const DaemonLab &lab, FloodedServer &server, pid_t daemon) {
  const int core = floodCore();
  server.startFlood(0);
  lab.wan.run("taskset -a -cp " + std::to_string(core) + " $(cat " + lab.dir.file("flood.pid") + ") >/dev/null");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  uint64_t rx0 = wanReceived(lab);
  unsigned long long c0 = busyJiffies(core);
  double d0 = daemon ? benchtraffic::processSeconds(daemon) : 0;
  std::this_thread::sleep_for(kWindow);
  uint64_t rx1 = wanReceived(lab);
  unsigned long long c1 = busyJiffies(core);
  double d1 = daemon ? benchtraffic::processSeconds(daemon) : 0;
  Leg leg;
  if (daemon) leg.rssKiB = benchtraffic::rssKiB(daemon);
  server.stopFlood();
  const double seconds = std::chrono::duration<double>(kWindow).count();
  leg.perSecond = static_cast<double>(rx1 - rx0) / seconds;
  leg.floodCores = static_cast<double>(c1 - c0) / (static_cast<double>(sysconf(_SC_CLK_TCK)) * seconds);
  leg.daemonCores = (d1 - d0) / seconds;
  return leg;
}

void BM_SynCookiesAnswered(benchmark::State &state) {
  if (geteuid() != 0) {
    state.SkipWithError("skipped: needs root and network namespaces");
    return;
  }
  for (auto _ : state) {
    Leg tarvex, kernel;
    {
      DaemonLab lab;
      lab.setAdminPassword();
      FloodedServer server(lab);
      server.proxyTarget("web");
      lab.start(server.daemonArgs());
      if (!lab.waitReady() || !server.startServer()) {
        state.SkipWithError("the lab daemon or its web server did not start");
        return;
      }
      tarvex = measure(lab, server, lab.pid());
      lab.signal(SIGTERM);
      lab.waitExit(std::chrono::seconds(10));
    }
    {
      DaemonLab lab;
      FloodedServer server(lab);
      lab.daemon.run("ip link add br0 type bridge && ip link set " + lab.wanLink.nameB + " master br0 && ip link set " +
                     lab.lanLink.nameB + " master br0 && ip link set br0 up");
      const std::string rules = lab.dir.file("synproxy.nft");
      std::ofstream(rules) << "table ip cookies {\n"
                              "  chain pre {\n"
                              "    type filter hook prerouting priority raw; policy accept;\n"
                              "    tcp dport " << FloodedServer::kPort << " tcp flags syn notrack\n"
                              "  }\n"
                              "  chain in {\n"
                              "    type filter hook input priority filter; policy accept;\n"
                              "    tcp dport " << FloodedServer::kPort
                           << " ct state invalid,untracked synproxy mss 1460 wscale 7 timestamp sack-perm\n"
                              "    ct state invalid drop\n"
                              "  }\n"
                              "}\n";
      if (lab.lan.run("sysctl -qw net.ipv4.tcp_syncookies=1 net.netfilter.nf_conntrack_tcp_loose=0 2>/dev/null; nft -f " +
                      rules) != 0) {
        state.SkipWithError("nft SYNPROXY could not be set up (nftables installed?)");
        return;
      }
      if (!server.startServer()) {
        state.SkipWithError("the web server behind the Linux bridge did not answer");
        return;
      }
      kernel = measure(lab, server, 0);
    }
    const double tarvexCores = tarvex.floodCores + tarvex.daemonCores;
    state.counters["tarvex_synack_kpps"] = tarvex.perSecond / 1e3;
    state.counters["tarvex_cores"] = tarvexCores;
    state.counters["tarvex_kpps_per_core"] = tarvex.perSecond / 1e3 / tarvexCores;
    state.counters["tarvex_daemon_cores"] = tarvex.daemonCores;
    state.counters["tarvex_kpps_per_daemon_core"] = tarvex.perSecond / 1e3 / tarvex.daemonCores;
    state.counters["tarvex_rss_MiB"] = static_cast<double>(tarvex.rssKiB) / 1024;
    state.counters["kernel_synack_kpps"] = kernel.perSecond / 1e3;
    state.counters["kernel_cores"] = kernel.floodCores;
    state.counters["kernel_kpps_per_core"] = kernel.perSecond / 1e3 / kernel.floodCores;
    state.counters["ratio_per_core"] = (tarvex.perSecond / tarvexCores) / (kernel.perSecond / kernel.floodCores);
  }
}
BENCHMARK(BM_SynCookiesAnswered)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
