// The daemon as a router between two subnets, in the routed namespace lab:
// its addresses and routes set through the API, its neighbours learnt from
// its namespace's kernel, every hop's MAC addresses rewritten, and gateways
// without a neighbour probed and reported.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "DaemonLab.h"
#include "HttpClient.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

std::string macText(const unsigned char m[6]) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

std::string upper(std::string text) {
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The path of the row of an array whose member has that value ("" when
// none), e.g. "data.neightable.2".
std::string rowWith(const std::string &reply, const std::string &array, const std::string &member,
                    const std::string &value) {
  for (int i = 0;; i++) {
    std::string row = array + "." + std::to_string(i);
    std::string found = jsonMember(reply, row + "." + member);
    if (found.empty()) return "";
    if (found == value) return row;
  }
}

// The "/neigh" row of an address as "interface ifindex mac", "" when absent.
std::string neighbourRow(const DaemonLab &lab, const std::string &ip) {
  std::string reply = lab.api("/neigh"), row = rowWith(reply, "data.neightable", "ip", ip);
  if (row.empty()) return "";
  return jsonMember(reply, row + ".interface") + " " + jsonMember(reply, row + ".ifindex") + " " +
         jsonMember(reply, row + ".mac");
}

// The gw_mac of a destination in the "/route" listing, "" when absent.
std::string gatewayMac(const DaemonLab &lab, const std::string &destination) {
  std::string reply = lab.api("/route"), row = rowWith(reply, "data.routingtable", "destination", destination);
  return row.empty() ? "" : jsonMember(reply, row + ".gw_mac");
}

// The Ethernet source and destination of every ICMP echo of that kind seen
// in a tcpdump -e listing, one "src>dst" per frame.
std::vector<std::string> echoMacs(const std::string &listing, const std::string &kind) {
  std::vector<std::string> macs;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("ICMP echo " + kind) == std::string::npos) continue;
    std::istringstream words(line);
    std::string time, src, arrow, dst;
    words >> time >> src >> arrow >> dst;
    if (!dst.empty() && dst.back() == ',') dst.pop_back();
    macs.push_back(src + ">" + dst);
  }
  return macs;
}

// Stored settings of a routed lab: an address on each side, the default
// route to the LAN host, and target "srv" over the LAN subnet with a second
// WAN source, returned, blacklisted.
std::string storeRoutedTarget(DaemonLab &lab) {
  lab.setAdminPassword();
  const std::string attacker = "198.19.221.9";
  lab.wan.run("ip addr add " + attacker + "/24 dev " + lab.wanLink.nameA);
  lab.redisCli("SET tarvex.ip.wan " + lab.wanGateway);
  lab.redisCli("SET tarvex.ip.lan " + lab.lanGateway);
  lab.redisCli("HSET tarvex.routingtable 0.0.0.0/0 " + lab.lanHost);
  lab.redisCli("HSET tarvex.srv.profiles.BLACK ALL.DROP 1");
  lab.redisCli("HSET tarvex.srv.attackers.blocked " + attacker + "/32 BLACK");
  lab.redisCli("HINCRBY tarvex.srv.attackerslists blocked 1");
  lab.redisCli("HSET tarvex.targets srv " + lab.lanSubnet);
  return attacker;
}

}  // namespace

TEST(Routing, RoutesBetweenTwoSubnets) {
  if (!isRoot()) GTEST_SKIP() << "needs root for namespaces";
  DaemonLab lab(1, DaemonLab::Layout::kRouted);
  lab.setAdminPassword();
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

  // An address on each side through the API.
  EXPECT_EQ(jsonMember(lab.api("/ip?action=update&interface=wan&value=" + lab.wanGateway), "data.wan_ip"),
            lab.wanGateway);
  EXPECT_EQ(jsonMember(lab.api("/ip?action=update&interface=lan&value=" + lab.lanGateway), "data.lan_ip"),
            lab.lanGateway);

  // A default route towards the LAN host; "default" is stored as 0.0.0.0/0.
  EXPECT_EQ(jsonMember(lab.api("/route?action=add&destination=default&gw=" + lab.lanHost), "data.return"),
            "success");
  EXPECT_EQ(lab.redisCli("HGET tarvex.routingtable 0.0.0.0/0"), lab.lanHost + "\n");

  // The WAN host's first packet makes the daemon's kernel learn it; "/neigh"
  // shows it within 2 s.
  auto firstPacket = std::chrono::steady_clock::now();
  lab.wan.run("ping -n -q -c 1 -W 1 " + lab.wanGateway + " >/dev/null 2>&1");
  std::string expected = "wan " + std::to_string(lab.wanLink.ifindexB) + " " + upper(macText(lab.wanLink.macA));
  std::string row;
  while ((row = neighbourRow(lab, lab.wanHost)) != expected &&
         std::chrono::steady_clock::now() - firstPacket < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(row, expected) << lab.api("/neigh") << lab.log();

  // The gateway is probed (no neighbour yet) and then resolved.
  std::string lanMac = upper(macText(lab.lanLink.macA));
  for (int i = 0; i < 50 && gatewayMac(lab, "0.0.0.0/0") != lanMac; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gatewayMac(lab, "0.0.0.0/0"), lanMac) << lab.api("/route") << lab.log();
  EXPECT_EQ(neighbourRow(lab, lab.lanHost), "lan " + std::to_string(lab.lanLink.ifindexB) + " " + lanMac);

  // Ping across, every frame rewritten for its next hop, each reply once.
  std::string lanDump = lab.dir.file("lan.txt"), wanDump = lab.dir.file("wan.txt");
  lab.lan.run("timeout 8 tcpdump -l -e -n -i " + lab.lanLink.nameA + " icmp > " + lanDump + " 2>/dev/null &");
  lab.wan.run("timeout 8 tcpdump -l -e -n -i " + lab.wanLink.nameA + " icmp > " + wanDump + " 2>/dev/null &");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string ping = lab.wan.output("ping -n -c 5 -i 0.2 -W 1 " + lab.lanHost + " 2>&1");
  EXPECT_NE(ping.find("5 packets transmitted, 5 received"), std::string::npos) << ping << lab.log();
  EXPECT_EQ(ping.find("DUP!"), std::string::npos) << ping;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string towardsLan = macText(lab.lanLink.macB) + ">" + macText(lab.lanLink.macA);
  std::string towardsWan = macText(lab.wanLink.macB) + ">" + macText(lab.wanLink.macA);
  for (int i = 0; i < 50 && echoMacs(readFile(wanDump), "reply").size() < 5; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> requests = echoMacs(readFile(lanDump), "request");
  std::vector<std::string> replies = echoMacs(readFile(wanDump), "reply");
  EXPECT_EQ(requests, std::vector<std::string>(5, towardsLan)) << readFile(lanDump);
  EXPECT_EQ(replies, std::vector<std::string>(5, towardsWan)) << readFile(wanDump);

  // 10 MB over TCP, whole.
  std::string why;
  EXPECT_TRUE(lab.tcpTransfer(10 * 1000 * 1000, &why)) << why << lab.log();

  // A gateway without a neighbour: probed, logged unreachable, listed with
  // the zero MAC, and removed again.
  EXPECT_EQ(jsonMember(lab.api("/route?action=add&destination=198.19.230.0/24&gw=198.19.222.77"), "data.return"),
            "success");
  EXPECT_EQ(gatewayMac(lab, "198.19.230.0/24"), "00:00:00:00:00:00");
  EXPECT_TRUE(lab.waitForLog("No ARP Table entry for 198.19.222.77, forcing update.. 0", std::chrono::seconds(5)))
      << lab.log();
  EXPECT_TRUE(lab.waitForLog("Gateway 198.19.222.77 is unreachable (no entry in the ARP Table)",
                             std::chrono::seconds(5)));
  EXPECT_EQ(gatewayMac(lab, "198.19.230.0/24"), "00:00:00:00:00:00");
  EXPECT_EQ(jsonMember(lab.api("/route?action=del&destination=198.19.230.0/24"), "data.return"), "success");
  EXPECT_EQ(gatewayMac(lab, "198.19.230.0/24"), "");
  EXPECT_EQ(lab.redisCli("HEXISTS tarvex.routingtable 198.19.230.0/24"), "0\n");
  EXPECT_EQ(jsonMember(lab.api("/route?action=add&destination=default&gw=2001:db8::1"), "data.description"),
            "invalid CIDR or IP format");
}

// After a restart the stored addresses and routes come back from Redis, the
// neighbours from the kernel, and routed packets are judged by their target:
// a blacklisted source is dropped, the others are routed.
TEST(Routing, RestartBringsRoutesBackAndTargetsJudge) {
  if (!isRoot()) GTEST_SKIP() << "needs root for namespaces";
  DaemonLab lab(1, DaemonLab::Layout::kRouted);
  const std::string attacker = storeRoutedTarget(lab);

  for (const char *run : {"first start", "restart"}) {
    SCOPED_TRACE(run);
    lab.start();
    ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
    EXPECT_TRUE(lab.waitForLog("Loading Routing Table entry 0.0.0.0/0 -> " + lab.lanHost, std::chrono::seconds(2)));
    // The gateway's neighbour is resolved within a few housekeeping rounds.
    std::string lanMac = upper(macText(lab.lanLink.macA));
    for (int i = 0; i < 50 && gatewayMac(lab, "0.0.0.0/0") != lanMac; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(gatewayMac(lab, "0.0.0.0/0"), lanMac) << lab.log();
    // Replies reach the WAN host once the daemon knows it as a neighbour:
    // its first word with its gateway makes the kernel learn it.
    lab.wan.run("ping -n -q -c 1 -W 1 " + lab.wanGateway + " >/dev/null 2>&1");
    for (int i = 0; i < 30 && neighbourRow(lab, lab.wanHost).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lab.pingReplies(lab.wanHost, 3), 3) << lab.log();
    EXPECT_EQ(lab.pingReplies(attacker, 3), 0);
    std::string reply;
    for (int i = 0; i < 40; i++) {
      reply = lab.api("/targets/stats?target_id=srv");
      if (jsonMember(reply, "data.targets.0.counters.discard_reason.blacklisted") == "3") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(jsonMember(reply, "data.targets.0.counters.discard_reason.blacklisted"), "3") << reply;
    EXPECT_EQ(jsonMember(reply, "data.targets.0.counters.forwarded_pkts"), "3") << reply;
    lab.signal(SIGTERM);
    ASSERT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
  }
}

// Peer policies by MAC on the routed path: a DROP peer's frames go nowhere,
// a PASS peer's are routed without the decision (a blacklisted source gets
// through), and once removed the decision judges them again.
TEST(Routing, PeerPoliciesDropOrPassByMac) {
  if (!isRoot()) GTEST_SKIP() << "needs root for namespaces";
  DaemonLab lab(1, DaemonLab::Layout::kRouted);
  const std::string attacker = storeRoutedTarget(lab);
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  std::string lanMac = upper(macText(lab.lanLink.macA)), wanMac = upper(macText(lab.wanLink.macA));
  for (int i = 0; i < 50 && gatewayMac(lab, "0.0.0.0/0") != lanMac; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(gatewayMac(lab, "0.0.0.0/0"), lanMac) << lab.log();
  // Both WAN sources become neighbours of the daemon's kernel first.
  for (const std::string &source : {lab.wanHost, attacker}) {
    lab.wan.run("ping -n -q -c 1 -W 1 -I " + source + " " + lab.wanGateway + " >/dev/null 2>&1");
    for (int i = 0; i < 30 && neighbourRow(lab, source).empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(lab.pingReplies(lab.wanHost, 3), 3) << lab.log();
  EXPECT_EQ(lab.pingReplies(attacker, 3), 0);

  auto peers = [&](const std::string &query) { return jsonMember(lab.api("/peers?" + query), "data.return"); };
  // Passed both ways (the replies are judged on their own), the blacklisted
  // source is answered.
  EXPECT_EQ(peers("action=add&address=" + wanMac + "&policy=pass"), "success");
  EXPECT_EQ(peers("action=add&address=" + lanMac + "&policy=pass"), "success");
  EXPECT_EQ(lab.redisCli("HGET tarvex.peers " + wanMac), "PASS\n");
  EXPECT_EQ(lab.pingReplies(attacker, 3), 3) << lab.log();
  EXPECT_EQ(peers("action=del&address=" + lanMac), "success");

  EXPECT_EQ(peers("action=add&address=" + wanMac + "&policy=drop"), "success");
  EXPECT_EQ(lab.redisCli("HGET tarvex.peers " + wanMac), "DROP\n");
  EXPECT_EQ(lab.pingReplies(lab.wanHost, 3), 0);
  EXPECT_EQ(peers("action=del&address=" + wanMac), "success");
  EXPECT_EQ(lab.pingReplies(lab.wanHost, 3), 3);
  EXPECT_EQ(lab.pingReplies(attacker, 3), 0);

  // The LAN peer dropped: the requests routed to it (destination MAC) and
  // its replies (source MAC).
  EXPECT_EQ(peers("action=add&address=" + lanMac + "&policy=drop"), "success");
  EXPECT_EQ(lab.pingReplies(lab.wanHost, 3), 0);
  EXPECT_EQ(peers("action=del&address=" + lanMac), "success");
  EXPECT_EQ(lab.pingReplies(lab.wanHost, 3), 3);
  std::string listed = lab.api("/peers");
  EXPECT_EQ(listed.find(wanMac), std::string::npos) << listed;
  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
}
