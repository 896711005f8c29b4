// The random-source SYN flood the running daemon absorbs while a web server
// behind it keeps answering: the tarvex program on the namespace lab's middle
// ends, a target with the RFC method in mode AUTO, the LAN host's web server
// with SYN cookies off, hping3 flooding from the WAN host at a given gap
// between SYNs (0: as fast as it goes). Beside each protected row the peer:
// the same daemon, flood and server with no SYN check on the target.
//
// Per row: the flood rate the WAN host sent, the frames per second that
// reached the LAN host, the share of 20 requests answered (after the first
// answer, which waits for what leaked before the alarm to leave the server's
// SYN queue), the seconds to the TCP alarm's event, the daemon's CPU in cores
// and its resident memory. Needs root; skips otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "BenchTraffic.h"
#include "DaemonLab.h"
#include "FloodedServer.h"
#include "ProcessFigures.h"

namespace {

using testsupport::DaemonLab;
using testsupport::FloodedServer;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 20;

void BM_DaemonSynFlood(benchmark::State &state) {
  if (geteuid() != 0) {
    state.SkipWithError("skipped: needs root and network namespaces");
    return;
  }
  const int gapMicros = static_cast<int>(state.range(0));
  const bool protectedTarget = state.range(1) != 0;
  for (auto _ : state) {
    DaemonLab lab;
    lab.setAdminPassword();
    lab.redisCli("HSET tarvex.targets web " + lab.lanHost + "/32");
    if (protectedTarget) lab.redisCli("HSET tarvex.web.profiles.DEFAULT TCP.SYN.CHECK_METHOD RFC");
    FloodedServer server(lab);
    server.recordEvents();
    lab.start(server.daemonArgs());
    if (!lab.waitReady() || !server.startServer()) {
      state.SkipWithError("the lab daemon or its web server did not start");
      return;
    }
    server.startFlood(gapMicros);
    double eventSeconds = protectedTarget ? server.waitForTcpAlarm("web", std::chrono::seconds(10)) : -1;
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto window = std::chrono::seconds(3);
    uint64_t lan0 = server.lanReceived(), wan0 = server.wanSent();
    double cpu0 = benchtraffic::processSeconds(lab.pid());
    std::this_thread::sleep_for(window);
    uint64_t lan1 = server.lanReceived(), wan1 = server.wanSent();
    double cpu1 = benchtraffic::processSeconds(lab.pid());
    long rss = benchtraffic::rssKiB(lab.pid());

    Clock::time_point firstTry = Clock::now();
    bool answering = false;
    while (!answering && Clock::now() - firstTry < std::chrono::seconds(20)) answering = server.answered(1, 4) == 1;
    double firstAnswer = answering ? std::chrono::duration<double>(Clock::now() - firstTry).count() : -1;
    int answered = answering ? server.answered(kRequests, 4) : 0;
    server.stopFlood();

    const double seconds = std::chrono::duration<double>(window).count();
    state.counters["flood_kpps"] = static_cast<double>(wan1 - wan0) / seconds / 1e3;
    state.counters["reaching_lan_kpps"] = static_cast<double>(lan1 - lan0) / seconds / 1e3;
    state.counters["answered%"] = 100.0 * answered / kRequests;
    state.counters["first_answer_s"] = firstAnswer;
    state.counters["event_s"] = eventSeconds;
    state.counters["daemon_cores"] = (cpu1 - cpu0) / seconds;
    state.counters["daemon_rss_MiB"] = static_cast<double>(rss) / 1024;
    lab.signal(SIGTERM);
    lab.waitExit(std::chrono::seconds(10));
  }
}
BENCHMARK(BM_DaemonSynFlood)
    ->ArgNames({"gap_us", "rfc"})
    ->Args({200, 1})
    ->Args({200, 0})
    ->Args({20, 1})
    ->Args({20, 0})
    ->Args({5, 1})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
