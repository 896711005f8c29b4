// The daemon with software distribution on plain veth ends (through the
// kernel-module stand-in), in the namespace lab: the balancer reads each end
// whole and feeds one processing thread per queue of the ends.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonLab.h"
#include "HttpClient.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Starts the daemon with the software distribution switch and compares what it reports in status,
// log and statistics with what the kernel and real traffic show. Both tests need root and huge
// pages and end with SIGTERM and a clean exit. The skip is a macro because GTEST_SKIP returns from
// the function it stands in; inside a helper function the test would go on.
#define SKIP_UNLESS_ROOT() \
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces"

std::vector<std::string> withSwDistribution(std::vector<std::string> args) {
  args.push_back("--sw-distribution");
  return args;
}

// Packet sockets that ask for it count in the promiscuity, not the flags.
bool promiscuous(const NetNs &ns, const std::string &device) {
  std::string out = ns.output("ip -d link show dev " + device + " 2>/dev/null");
  size_t at = out.find("promiscuity ");
  // The 13 characters include the digit. A count above zero never starts with 0, so 10 is not
  // mistaken for it. A missing device gives no output and reads as false.
  return at != std::string::npos && out.compare(at, 13, "promiscuity 0") != 0;
}

TEST(TarvexLab, SoftwareDistributionFeedsFourThreads) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab(4);
  if (lab.hugepages.empty()) GTEST_SKIP() << "no hugetlbfs mount for the cluster";
  lab.setAdminPassword();
  lab.start(withSwDistribution(lab.daemonArgs()));
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

  std::string status = lab.api("/status");
  EXPECT_EQ(statusMember(status, "threads"), "4") << status;
  EXPECT_EQ(statusMember(status, "capture_mode"), "SW-Distribution") << status;
  EXPECT_NE(lab.log().find("Running the engine with 4 software queue(s)"), std::string::npos) << lab.log();
  EXPECT_NE(lab.log().find("Started VQ Balancer.."), std::string::npos) << lab.log();
  // Four queues on two ends: eight lines are expected in the log.
  for (int q = 0; q < 4; q++)
    for (const std::string *end : {&lab.wanLink.nameB, &lab.lanLink.nameB})
      EXPECT_NE(lab.log().find("Opening " + *end + "@" + std::to_string(q) + " [TX]"), std::string::npos)
          << lab.log();

  std::string ping = lab.wan.output("ping -c 5 -i 0.2 -W 2 " + lab.lanHost + " 2>&1");
  // The leading space matters: "100% packet loss" also contains "0% packet loss".
  EXPECT_NE(ping.find(" 0% packet loss"), std::string::npos) << ping;
  // A reply marked DUP! would mean that a packet was handled more than once.
  EXPECT_EQ(ping.find("DUP!"), std::string::npos) << ping;
  std::string why;
  EXPECT_TRUE(lab.tcpTransfer(10 * 1024 * 1024, &why)) << why;
  lab.udpFromManyPorts(lab.wanHost, 64, 200);

  // The balancer's counters join the statistics at the next round (5 s).
  std::string stats;
  // Polls for up to 20 seconds and stops once the counter appears.
  for (int i = 0; i < 80 && jsonMember(stats, "data.data.lan_distrib_lost_pkts").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    stats = lab.api("/stats");
  }
  for (const char *member : {"data.data.wan_distrib_lost_pkts", "data.data.lan_distrib_lost_pkts"}) {
    std::string lost = jsonMember(stats, member);
    EXPECT_FALSE(lost.empty()) << member << ": " << stats;
    // The values are printed, not judged: lost packets do not fail the test.
    std::cout << member << " = " << lost << "\n";
  }

  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
}

// Promiscuous unless routing mode without force-promisc.
TEST(TarvexLab, SoftwareDistributionPromiscuousAsTheModeAsks) {
  SKIP_UNLESS_ROOT();
  const struct {
    bool routing, forcePromisc, promiscuous;
  } cases[] = {{false, false, true}, {false, true, true}, {true, false, false}, {true, true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.routing ? "routing" : "bridging") + (c.forcePromisc ? ", force-promisc" : ""));
    DaemonLab lab(2, c.routing ? DaemonLab::Layout::kRouted : DaemonLab::Layout::kBridged);
    // Skipping here leaves the whole test, not just this case.
    if (lab.hugepages.empty()) GTEST_SKIP() << "no hugetlbfs mount for the cluster";
    lab.setAdminPassword();
    std::vector<std::string> args = withSwDistribution(lab.daemonArgs());
    if (c.forcePromisc) args.push_back("--force-promisc");
    // Shows that a promiscuous end found later is the daemon's doing.
    ASSERT_FALSE(promiscuous(lab.daemon, lab.wanLink.nameB));
    lab.start(args);
    ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
    EXPECT_EQ(statusMember(lab.api("/status"), "threads"), "2");
    EXPECT_EQ(promiscuous(lab.daemon, lab.wanLink.nameB), c.promiscuous);
    EXPECT_EQ(promiscuous(lab.daemon, lab.lanLink.nameB), c.promiscuous);
    lab.signal(SIGTERM);
    EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
    // The daemon has exited, so its hold on the device must be gone too.
    EXPECT_FALSE(promiscuous(lab.daemon, lab.wanLink.nameB));
  }
}

}  // namespace
