// Frames per second routed through the running daemon (routing mode, one
// processing thread, a target with a typical profile on the LAN subnet), and
// beside it in the same run the kernel's own IPv4 forwarding between the
// same veth ends of the routed namespace lab. The WAN host blasts 64-byte
// UDP frames to the router's WAN MAC for the LAN host; the LAN host counts
// what arrives. Both routers reach the LAN host through the same permanent
// neighbour entry and the same default route.
//
// CPU: "own" is what the router itself used (the daemon process; the kernel
// forwards inside the sender's softirq and has none of its own); "machine"
// is the busy time of every core, sender and reader included. Needs root;
// skips otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "BenchTraffic.h"
#include "DaemonFigures.h"
#include "DaemonLab.h"
#include "ProcessFigures.h"

namespace {

using namespace benchtraffic;
using testsupport::DaemonLab;

std::string macText(const unsigned char m[6]) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

void BM_DaemonRouting(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("skipped: needs root and network namespaces");
    return;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  const auto window = std::chrono::milliseconds(2000);
  std::unique_ptr<DaemonLab> lab;
  try {
    lab = std::make_unique<DaemonLab>(1, DaemonLab::Layout::kRouted);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // The router's addresses, and the LAN host as a permanent neighbour: what
  // both routers use.
  lab->daemon.run("ip addr add " + lab->wanGateway + "/32 dev " + lab->wanLink.nameB + " && ip addr add " +
                  lab->lanGateway + "/32 dev " + lab->lanLink.nameB + " && ip neigh replace " + lab->lanHost +
                  " lladdr " + macText(lab->lanLink.macA) + " dev " + lab->lanLink.nameB + " nud permanent");
  Figures kernelFigures, daemonFigures;
  for (auto _ : state) {
    lab->daemon.run("sysctl -qw net.ipv4.ip_forward=1");
    kernelFigures = measure(*lab, window, [](std::thread&, std::thread&) { return 0.0; }, lab->wanLink.macB);
    lab->daemon.run("sysctl -qw net.ipv4.ip_forward=0");

    lab->setAdminPassword();
    storeTypicalTarget(*lab, lab->lanSubnet);
    lab->redisCli("HSET tarvex.routingtable 0.0.0.0/0 " + lab->lanHost);
    lab->start();
    if (!lab->waitReady()) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    pid_t pid = lab->pid();
    daemonFigures = measure(*lab, window, [pid](std::thread&, std::thread&) { return processSeconds(pid); },
                            lab->wanLink.macB);
    daemonFigures.rssKiB = rssKiB(pid);
    lab->signal(SIGTERM);
    lab->waitExit(std::chrono::seconds(10));
  }
  report(state, "daemon", daemonFigures);
  report(state, "kernel", kernelFigures);
  reportShare(state, "daemon", daemonFigures, "kernel", kernelFigures);
}

BENCHMARK(BM_DaemonRouting)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
