// Targets through the running daemon in the namespace lab: a target added
// over the API judges traffic in every processing thread at once, counts it,
// fills its RRD files and serves them; its settings and lists come back
// after a restart and judge traffic as before; with -E it looks inside GRE/PPP.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "DaemonLab.h"
#include "FrameLayers.h"
#include "HttpClient.h"
#include "RrdTool.h"
#include "TestSupport.h"
#include "UdpFrames.h"

using namespace testsupport;

namespace {

#define SKIP_UNLESS_ROOT() \
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces"

constexpr size_t kOverhead = 24;         // bytes counted per packet beyond the frame
constexpr size_t kPingFrame = 98;        // Ethernet + IPv4 + ICMP header + 56 bytes
constexpr size_t kUdpPayload = 100;
constexpr size_t kUdpFrame = 14 + 20 + 8 + kUdpPayload;

std::string member(const std::string &reply, const std::string &path) { return jsonMember(reply, path); }

std::string counter(const DaemonLab &lab, const std::string &target, const std::string &name) {
  return member(lab.api("/targets/stats?target_id=" + target), "data.targets.0.counters." + name);
}

// Waits until a target counter reads the value (the threads count on their
// own time), and gives what it read last.
std::string waitCounter(const DaemonLab &lab, const std::string &target, const std::string &name,
                        const std::string &value) {
  std::string got;
  for (int i = 0; i < 40 && (got = counter(lab, target, name)) != value; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return got;
}

// A UDP datagram from the WAN host to the LAN host inside enhanced GRE
// carrying PPP, between two outer addresses that belong to no target.
Bytes greTunnelled(const DaemonLab &lab, uint16_t port) {
  Ipv4Options inner, outer;
  inner.src = ipv4HostOrder(lab.wanHost);
  inner.dst = ipv4HostOrder(lab.lanHost);
  outer.src = ipv4HostOrder("203.0.113.1");
  outer.dst = ipv4HostOrder("203.0.113.9");
  Bytes frame = ethernet(0x0800, ipv4(47, grePpp(0x0021, ipv4(17, udp(port, 9, filler(64)), inner)), outer));
  std::copy(lab.lanLink.macA, lab.lanLink.macA + 6, frame.begin());
  std::copy(lab.wanLink.macA, lab.wanLink.macA + 6, frame.begin() + 6);
  return frame;
}

}  // namespace

TEST(TarvexTargets, AddedTargetJudgesCountsAndRecords) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab(4);
  lab.setAdminPassword();
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

  time_t added = time(nullptr);
  std::string reply = lab.api("/targets?action=add&target_id=web1&subnet=198.19.210.0/25");
  ASSERT_EQ(member(reply, "data.return"), "success") << reply;
  // The add answers once every thread holds the subnet: the very next
  // packets, on whichever thread, are the target's.
  ASSERT_EQ(lab.pingReplies(lab.wanHost, 5), 5);
  const int flows = 64;
  lab.udpFromManyPorts(lab.wanHost, flows, kUdpPayload);
  const uint64_t packets = 5 + flows, bytes = 5 * (kPingFrame + kOverhead) + flows * (kUdpFrame + kOverhead);
  EXPECT_EQ(waitCounter(lab, "web1", "received_pkts", std::to_string(packets)), std::to_string(packets));
  std::string stats = lab.api("/targets/stats?target_id=web1");
  EXPECT_EQ(member(stats, "data.targets.0.id"), "web1");
  EXPECT_EQ(member(stats, "data.targets.0.counters.received_bytes"), std::to_string(bytes)) << stats;
  EXPECT_EQ(member(stats, "data.targets.0.counters.forwarded_pkts"), std::to_string(packets));
  EXPECT_EQ(member(stats, "data.targets.0.counters.discarded_pkts"), "0");
  EXPECT_EQ(member(stats, "data.targets.0.counters.icmp.total"), "5");
  EXPECT_EQ(member(stats, "data.targets.0.counters.udp.total"), std::to_string(flows));
  EXPECT_EQ(member(stats, "data.targets.0.counters.discard_reason"), "{ }");
  EXPECT_EQ(member(stats, "data.targets.0.counters.severity.3.thread"), "3");
  EXPECT_EQ(member(stats, "data.targets.0.counters.severity.4"), "");
  // The rest of the document, member by member.
  for (const char *path : {"discarded_bytes", "severity.0.any", "severity.0.tcp", "severity.0.syn", "lists.3.white",
                           "lists.3.black", "flows.3.count", "max_collision_lists.3.size", "ip.fragments",
                           "tcp.syn", "tcp.syn-ack", "tcp.ack", "tcp.ack-psh", "tcp.rst", "tcp.fragments",
                           "tcp.total", "tcp.total_bytes", "tcp.flags", "udp.fragments", "udp.total_bytes",
                           "icmp.total_bytes", "ipsec.total", "gre.total", "plugins.syn_rfc.total_syn",
                           "plugins.syn_rfc.new_sessions", "plugins.syn_rfc.good_syn",
                           "plugins.syn_rfc.good_asymm_synack", "plugins.syn_proxy.total_syn",
                           "plugins.syn_proxy.good_ack", "plugins.syn_proxy.injected_syn",
                           "plugins.syn_proxy.good_synack", "plugins.syn_proxy.lan_processed",
                           "plugins.syn_proxy.wan_processed", "plugins.dns.total_dns_req",
                           "plugins.dns.injected_resp", "plugins.user.pre_discarded", "plugins.user.pre_forwarded",
                           "plugins.user.post_discarded"})
    EXPECT_NE(member(stats, std::string("data.targets.0.counters.") + path), "") << path;
  EXPECT_EQ(member(stats, "data.targets.0.counters.plugins.syn_rfc.data"), "");  // without learning
  lab.api("/learn?target_id=web1&action=enable");
  stats = lab.api("/targets/stats?target_id=web1");
  EXPECT_EQ(member(stats, "data.targets.0.counters.plugins.syn_rfc.data.500.5000"), "0");

  // A subnet another target owns is refused; "global" is no target id.
  reply = lab.api("/targets?action=add&target_id=web2&subnet=198.19.210.0/25");
  EXPECT_EQ(member(reply, "data.return"), "error");
  EXPECT_EQ(member(reply, "data.description"), "subnet already defined");
  reply = lab.api("/targets?action=add&target_id=global&subnet=198.19.211.0/24");
  EXPECT_EQ(member(reply, "data.description"), "invalid id or subnet format");
  EXPECT_EQ(lab.redisCli("HKEYS tarvex.targets"), "web1\n");
  EXPECT_EQ(member(lab.api("/targets?action=list"), "data.targets"), "[ { \"id\": \"web1\", \"subnet\": [ \"198.19.210.0\\/25\" ] } ]");

  // Seven files with their data sources, updated by the RRD thread within
  // one period of 5 s.
  struct File {
    const char *name, *type;
    std::vector<std::string> sources;
  };
  const std::vector<File> files = {
      {"packets", "DERIVE", {"received", "forwarded", "discarded"}},
      {"bytes", "DERIVE", {"received", "forwarded", "discarded"}},
      {"l4", "DERIVE", {"tcp", "udp", "icmp", "other"}},
      {"frag", "DERIVE", {"udp-frag", "tcp-frag", "other-frag"}},
      {"tcp", "DERIVE", {"syn", "syn-ack", "ack", "ack-psh", "rst", "other"}},
      {"list", "GAUGE", {"white", "black"}},
      {"severity", "GAUGE", {"tcp-severity", "syn-severity", "global-threshold", "udp-rate", "dns-threshold", "dns-rate"}},
  };
  std::string folder = lab.dir.file("rrd") + "/targets/web1/";
  auto updated = [&] {
    for (const File &f : files)
      if (std::stoll("0" + rrdInfo(folder + f.name + ".rrd")["last_update"]) < added) return false;
    return true;
  };
  for (int i = 0; i < 60 && !updated(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(updated());
  for (const File &f : files) {
    auto info = rrdInfo(folder + f.name + ".rrd");
    size_t sources = 0;
    for (const auto &entry : info)
      if (entry.first.compare(0, 3, "ds[") == 0 && entry.first.find("].type") != std::string::npos) sources++;
    EXPECT_EQ(sources, f.sources.size()) << f.name;
    for (const std::string &ds : f.sources) EXPECT_EQ(info["ds[" + ds + "].type"], f.type) << f.name << " " << ds;
  }

  // The series and the recent means are bare JSON.
  reply = lab.api("/rrd/targets/web1/packets");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], '[') << reply;
  EXPECT_EQ(member(reply, "0.key"), "received");
  EXPECT_EQ(member(reply, "2.key"), "discarded");
  EXPECT_NE(member(reply, "0.values"), "");
  reply = lab.api("/last/targets/packets?counter=forwarded&interval=60");
  EXPECT_EQ(member(reply, "0.label"), "web1") << reply;
  EXPECT_EQ(lab.api("/last/targets/packets?counter=nosuch&interval=60"), "[]");

  // Without its subnet the target sees nothing more; deleted, it is gone
  // from every thread (no reference was left behind).
  reply = lab.api("/targets?action=del&target_id=web1&subnet=198.19.210.0/25");
  EXPECT_EQ(member(reply, "data.return"), "success") << reply;
  EXPECT_EQ(lab.pingReplies(lab.wanHost, 2), 2);
  EXPECT_EQ(counter(lab, "web1", "received_pkts"), std::to_string(packets));
  reply = lab.api("/targets?action=target_del&target_id=web1");
  EXPECT_EQ(member(reply, "data.return"), "success");
  EXPECT_EQ(member(lab.api("/targets/stats?target_id=web1"), "data.description"), "invalid id");
  EXPECT_EQ(lab.log().find("reference counter is"), std::string::npos) << lab.log();

  // A target whose stored subnets no longer name what its threads hold is
  // kept by every thread that still references it.
  EXPECT_EQ(member(lab.api("/targets?action=add&target_id=web3&subnet=198.19.211.0/24"), "data.return"), "success");
  lab.redisCli("HSET tarvex.targets web3 ''");
  EXPECT_EQ(member(lab.api("/targets?action=target_del&target_id=web3"), "data.return"), "success");
  EXPECT_TRUE(lab.waitForLog("Virtual Scrubber reference counter is 1, expected 0 deleting a victim",
                             std::chrono::seconds(1)));
  stats = lab.api("/targets/stats?target_id=*");
  EXPECT_EQ(member(stats, "data.targets.0.id"), "web3") << stats;
  EXPECT_EQ(member(stats, "data.targets.1"), "");
  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
}

// The LAN host's second address stands for an attacker in a BLACK list of
// the target; settings of another target ride along.
TEST(TarvexTargets, RestartBringsEverythingBack) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab(2);
  lab.setAdminPassword();
  const std::string attacker = "198.19.210.3";
  lab.wan.run("ip addr add " + attacker + "/24 dev " + lab.wanLink.nameA);
  // What the attacker-list paths store: a BLACK list and a BLACK profile.
  lab.redisCli("HSET tarvex.web1.profiles.BLACK ALL.DROP 1");
  lab.redisCli("HSET tarvex.web1.attackers.blocked " + attacker + "/32 BLACK");
  lab.redisCli("HINCRBY tarvex.web1.attackerslists blocked 1");
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

  const std::vector<std::string> changes = {
      "/targets?action=add&target_id=web1&subnet=198.19.210.0/25",
      "/targets/desc?action=update&target_id=web1&value=front%20door",
      "/targets?action=add&target_id=web2&subnet=198.19.211.0/24",
      "/targets/type?action=update&target_id=web2&value=dns",
      "/targets?action=add&target_id=web2&subnet=2001:db8::/32",
      "/targets/vlan/reforge?action=update&target_id=web2&value=70000",
      "/targets/plugins?action=disable&target_id=web2&plugin=beta",
  };
  for (const std::string &change : changes) {
    std::string reply = lab.api(change);
    EXPECT_EQ(member(reply, "status"), "200") << change << ": " << reply;
    EXPECT_NE(member(reply, "data.return"), "error") << change << ": " << reply;
  }

  auto judged = [&](const char *when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(lab.pingReplies(lab.wanHost, 3), 3);
    EXPECT_EQ(lab.pingReplies(attacker, 3), 0);
    EXPECT_EQ(waitCounter(lab, "web1", "discard_reason.blacklisted", "3"), "3");
    EXPECT_EQ(counter(lab, "web1", "forwarded_pkts"), "3");
    EXPECT_EQ(counter(lab, "web1", "lists"), "[ { \"thread\": 0, \"white\": 0, \"black\": 1 }, "
                                             "{ \"thread\": 1, \"white\": 0, \"black\": 1 } ]");
  };
  judged("first start");
  std::string before = member(lab.api("/targets?action=list"), "data.targets");
  // The lab's test plug-ins are loaded: the mask is stored by name.
  EXPECT_EQ(lab.redisCli("HGET tarvex.web2.settings ENABLED_PLUGINS"), "alpha,bare\n");

  // What the route paths store, for the bootstrap to apply.
  lab.redisCli("HSET tarvex.routingtable 198.19.213.0/24 198.19.210.9");
  lab.redisCli("HSET tarvex.routingtable 198.19.214.0/24 2001:db8::9");

  lab.signal(SIGTERM);
  ASSERT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  EXPECT_NE(lab.log().find("Loading Routing Table entry 198.19.213.0/24 -> 198.19.210.9"), std::string::npos);
  EXPECT_EQ(lab.log().find("Loading Routing Table entry 198.19.214.0/24"), std::string::npos);

  EXPECT_EQ(member(lab.api("/targets?action=list"), "data.targets"), before);
  EXPECT_NE(before.find("2001:db8::\\/32"), std::string::npos) << before;
  EXPECT_EQ(member(lab.api("/targets/desc?target_id=web1"), "data.desc"), "front door");
  EXPECT_EQ(member(lab.api("/targets/type?target_id=web2"), "data.value"), "DNS");
  EXPECT_EQ(member(lab.api("/targets/vlan/reforge?target_id=web2"), "data.dst_vlan_id"), "4464");
  std::string plugins = lab.api("/targets/plugins?target_id=web2");
  EXPECT_EQ(member(plugins, "data.plugins.0.enabled"), "true") << plugins;
  EXPECT_EQ(member(plugins, "data.plugins.2.name"), "beta");
  EXPECT_EQ(member(plugins, "data.plugins.2.enabled"), "false");
  EXPECT_TRUE(lab.waitForLog("Loading Virtual Scrubber web2 subnet 2001:db8::/32", std::chrono::seconds(1)));
  judged("after the restart");
  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
}

// With -E a target counts the packets of its addresses carried inside
// GRE/PPP whose outer header is not its own; without it, they are not its.
TEST(TarvexTargets, GreDecapsulationOptionReachesTheParser) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char *name;
    std::vector<std::string> extra;
    int counted;  // tunnelled datagrams the target counts
  };
  const int tunnelled = 8;
  const std::vector<Case> cases = {{"with -E", {"-E"}, tunnelled}, {"without -E", {}, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DaemonLab lab;
    lab.setAdminPassword();
    std::vector<std::string> args = lab.daemonArgs();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    lab.start(args);
    ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
    std::string reply = lab.api("/targets?action=add&target_id=web1&subnet=198.19.210.0/25");
    ASSERT_EQ(member(reply, "data.return"), "success") << reply;

    lab.wan.runIn([&] {
      int sender = packetSocket(lab.wanLink.ifindexA);
      ASSERT_GE(sender, 0);
      for (int i = 0; i < tunnelled; i++) {
        Bytes frame = greTunnelled(lab, static_cast<uint16_t>(41000 + i));
        EXPECT_EQ(send(sender, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
      }
      close(sender);
    });
    // One queue: the pings behind the tunnelled frames are counted after them.
    ASSERT_EQ(lab.pingReplies(lab.wanHost, 5), 5);
    const std::string received = std::to_string(5 + c.counted);
    EXPECT_EQ(waitCounter(lab, "web1", "received_pkts", received), received) << lab.api("/targets/stats");
    EXPECT_EQ(counter(lab, "web1", "udp.total"), std::to_string(c.counted));
    EXPECT_EQ(counter(lab, "web1", "gre.total"), "0");

    lab.signal(SIGTERM);
    EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
  }
}
