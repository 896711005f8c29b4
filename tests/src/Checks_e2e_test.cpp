// The SYN RFC check and the DNS check in the running daemon, in the
// namespace lab: a web server with SYN cookies off that a random-source SYN
// flood silences keeps answering behind the RFC method in mode AUTO, and
// dig behind the DNS check is sent to TCP and answered there. Behind the
// symmetric SYN proxy a download arrives whole and the flooded server keeps
// answering.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "DaemonLab.h"
#include "FloodedServer.h"
#include "TestSupport.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

#define SKIP_UNLESS_ROOT() \
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces"

constexpr int kFloodGapMicros = 200;  // 5000 SYNs a second asked of hping3
constexpr int kRequests = 20;

size_t occurrences(const std::string &text, const std::string &word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
  return n;
}

bool stopDaemon(DaemonLab &lab) {
  lab.signal(SIGTERM);
  return lab.waitExit(std::chrono::seconds(10)) == 0;
}

}  // namespace

TEST(ChecksLab, RfcMethodKeepsTheServerAnsweringThroughASynFlood) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab;
  lab.setAdminPassword();
  lab.redisCli("HSET tarvex.targets web " + lab.lanHost + "/32");
  FloodedServer server(lab);
  server.recordEvents();

  // Unprotected: the target has no SYN check.
  lab.start(server.daemonArgs());
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  ASSERT_TRUE(server.startServer());
  server.startFlood(kFloodGapMicros);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int unprotected = server.answered(8, 2);
  uint64_t lanBefore = server.lanReceived(), wanBefore = server.wanSent();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  uint64_t reachedUnprotected = server.lanReceived() - lanBefore, sentUnprotected = server.wanSent() - wanBefore;
  server.stopFlood();
  ASSERT_TRUE(stopDaemon(lab)) << lab.log();
  EXPECT_LT(unprotected * 4, 8) << unprotected << " of 8 answered without protection";
  EXPECT_GT(reachedUnprotected * 2, sentUnprotected);

  // Protected: the RFC method in mode AUTO. A fresh listening socket, since
  // the old one's queue is still full of half-open connections.
  lab.redisCli("HSET tarvex.web.profiles.DEFAULT TCP.SYN.CHECK_METHOD RFC");
  lab.start(server.daemonArgs());
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  ASSERT_TRUE(server.startServer());
  server.startFlood(kFloodGapMicros);
  double eventSeconds = server.waitForTcpAlarm("web", std::chrono::seconds(10));
  ASSERT_GE(eventSeconds, 0) << server.events() << lab.log();
  EXPECT_LT(eventSeconds, 3.5);

  lanBefore = server.lanReceived();
  wanBefore = server.wanSent();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  uint64_t reached = server.lanReceived() - lanBefore, sent = server.wanSent() - wanBefore;
  // What leaked before the alarm may fill the server's SYN queue for a few
  // seconds: the first answer ends that, then the requests are counted.
  Clock::time_point firstTry = Clock::now();
  bool answering = false;
  while (!answering && Clock::now() - firstTry < std::chrono::seconds(30)) answering = server.answered(1, 4) == 1;
  double firstAnswerSeconds = std::chrono::duration<double>(Clock::now() - firstTry).count();
  ASSERT_TRUE(answering);
  int protectedAnswers = server.answered(kRequests, 4);
  server.stopFlood();

  // The flood is discarded; at least 95 % of the requests are answered.
  EXPECT_LT(reached * 100, sent) << reached << " of " << sent << " frames reached the LAN host";
  EXPECT_GE(protectedAnswers * 100, kRequests * 95) << protectedAnswers << " of " << kRequests;
  std::string stats = lab.api("/stats");
  RecordProperty("event_seconds", std::to_string(eventSeconds));
  RecordProperty("first_answer_seconds", std::to_string(firstAnswerSeconds));
  RecordProperty("flood_pps", std::to_string(sent / 2));
  RecordProperty("reaching_server_pps_unprotected", std::to_string(reachedUnprotected / 2));
  RecordProperty("reaching_server_pps", std::to_string(reached / 2));
  RecordProperty("answered_unprotected", std::to_string(unprotected) + "/8");
  RecordProperty("answered", std::to_string(protectedAnswers) + "/" + std::to_string(kRequests));
  EXPECT_TRUE(stopDaemon(lab)) << lab.log();
}

TEST(ChecksLab, SymmetricProxyCarriesADownloadAndShieldsTheServerFromASynFlood) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab;
  lab.setAdminPassword();
  FloodedServer server(lab);
  server.proxyTarget("web");
  const std::string file = lab.dir.file("www") + "/big.bin";
  ASSERT_EQ(system(("head -c 5242880 /dev/urandom > " + file).c_str()), 0);
  const std::string expected = lab.daemon.output("sha256sum " + file + " | cut -d' ' -f1");

  lab.start(server.daemonArgs());
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  ASSERT_TRUE(server.startServer()) << lab.log();
  const std::string url = "http://" + lab.lanHost + ":" + std::to_string(FloodedServer::kPort) + "/big.bin";
  std::string got = lab.wan.output("curl -s -m 60 " + url + " | sha256sum | cut -d' ' -f1");
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(expected.empty());

  // Random-source SYNs are answered by the daemon and never reach the server.
  uint64_t lanBefore = server.lanReceived(), wanBefore = server.wanSent();
  server.startFlood(kFloodGapMicros);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int answers = server.answered(kRequests, 4);
  uint64_t reached = server.lanReceived() - lanBefore, sent = server.wanSent() - wanBefore;
  got = lab.wan.output("curl -s -m 60 " + url + " | sha256sum | cut -d' ' -f1");
  server.stopFlood();
  EXPECT_GE(answers * 100, kRequests * 95) << answers << " of " << kRequests;
  EXPECT_LT(reached * 20, sent) << reached << " of " << sent << " frames reached the LAN host";
  EXPECT_EQ(got, expected) << "download under the flood";

  std::string stats = lab.api("/stats");
  RecordProperty("flood_frames", std::to_string(sent));
  RecordProperty("reaching_server_frames", std::to_string(reached));
  RecordProperty("answered", std::to_string(answers) + "/" + std::to_string(kRequests));
  EXPECT_TRUE(stopDaemon(lab)) << lab.log();
}

TEST(ChecksLab, DigIsSentToTcpByTheDnsCheck) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab;
  lab.setAdminPassword();
  lab.redisCli("HSET tarvex.targets dns " + lab.lanHost + "/32");
  lab.redisCli("HSET tarvex.dns.profiles.DEFAULT DNS.REQUEST.CHECK_METHOD FORCETCP");
  std::string pid = lab.dir.file("dnsmasq.pid");
  lab.lan.run("dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root --bind-interfaces --listen-address=" +
              lab.lanHost + " --address=/www.lab.example/198.19.210.77 --log-facility=" + lab.dir.file("dnsmasq.log") +
              " --log-queries >/dev/null 2>&1 & echo $! > " + pid);
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

  std::string dig = lab.wan.output("dig +notcp +tries=1 +time=3 @" + lab.lanHost + " www.lab.example A 2>&1");
  // The truncated reply came from the daemon over UDP, the answer from the
  // server over TCP.
  EXPECT_NE(dig.find(";; Truncated, retrying in TCP mode."), std::string::npos) << dig;
  EXPECT_NE(dig.find("198.19.210.77"), std::string::npos) << dig;
  EXPECT_NE(dig.find("(TCP)"), std::string::npos) << dig;
  std::string log = readFile(lab.dir.file("dnsmasq.log"));
  EXPECT_EQ(occurrences(log, "query[A] www.lab.example from " + lab.wanHost), 1u) << "only the TCP query reaches the server: " << log;

  lab.lan.run("kill $(cat " + pid + ") 2>/dev/null");
  EXPECT_TRUE(stopDaemon(lab)) << lab.log();
}
