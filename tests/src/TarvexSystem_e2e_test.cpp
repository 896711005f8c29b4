// The system-wide settings through the running daemon in the namespace lab:
// the global VLAN rewrite retags frames on the wire, peer policies reach
// every thread, users added over the API log in (and stop when deleted),
// interface addresses reach the kernel, and every stored setting comes back
// after a restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DaemonLab.h"
#include "HttpClient.h"
#include "TestSupport.h"
#include "UdpFrames.h"

using namespace testsupport;

namespace {

#define SKIP_UNLESS_ROOT() \
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces"

std::string member(const std::string &reply, const std::string &path) { return jsonMember(reply, path); }

// The VLAN ids of the frames to UDP port 9 that reach the LAN host when the
// WAN host sends count of them tagged with vlanId, as one text ("100 100"),
// 0 for an untagged frame. The tag is read back from the frame or, when the
// link took it off, from the packet's metadata.
std::string vlanIdsAcross(const DaemonLab &lab, int vlanId, int count) {
  int receiver = -1;
  lab.lan.runIn([&] { receiver = packetSocket(lab.lanLink.ifindexA); });
  if (receiver < 0) return "no receiver";
  int on = 1;
  setsockopt(receiver, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
  timeval timeout{0, 300000};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  lab.wan.runIn([&] {
    int sender = packetSocket(lab.wanLink.ifindexA);
    Bytes frame = udpDatagram(lab.lanLink.macA, lab.wanLink.macA, lab.wanHost, lab.lanHost, 40000, 9, "tagged");
    uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(0x20 | (vlanId >> 8)), static_cast<uint8_t>(vlanId)};
    frame.insert(frame.begin() + 12, tag, tag + 4);
    for (int i = 0; i < count; i++) send(sender, frame.data(), frame.size(), 0);
    close(sender);
  });

  std::string ids;
  uint8_t buffer[2048];
  char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  for (int quiet = 0; quiet < 3;) {
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(receiver, &message, 0);
    if (n < 0) {
      quiet++;
      continue;
    }
    int id = -1;
    size_t l3 = 12;
    if (n >= 18 && buffer[12] == 0x81 && buffer[13] == 0x00) {
      id = ((buffer[14] << 8) | buffer[15]) & 0x0FFF;
      l3 = 16;
    } else {
      id = 0;
      for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
        auto *aux = reinterpret_cast<tpacket_auxdata *>(CMSG_DATA(c));
        if (aux->tp_status & TP_STATUS_VLAN_VALID) id = aux->tp_vlan_tci & 0x0FFF;
      }
    }
    // IPv4, UDP, destination port 9.
    bool ours = static_cast<size_t>(n) >= l3 + 2 + 28 && buffer[l3] == 0x08 && buffer[l3 + 1] == 0x00 &&
                buffer[l3 + 2 + 9] == 17 && buffer[l3 + 2 + 22] == 0 && buffer[l3 + 2 + 23] == 9;
    if (ours) ids += (ids.empty() ? "" : " ") + std::to_string(id);
  }
  close(receiver);
  return ids;
}

// Sends count UDP datagrams from that port to port 9, from the WAN host to
// the LAN host.
void udpToLan(const DaemonLab &lab, uint16_t port, int count) {
  lab.wan.runIn([&] {
    int sender = packetSocket(lab.wanLink.ifindexA);
    Bytes frame = udpDatagram(lab.lanLink.macA, lab.wanLink.macA, lab.wanHost, lab.lanHost, port, 9, "mirrored");
    for (int i = 0; i < count; i++) send(sender, frame.data(), frame.size(), 0);
    close(sender);
  });
}

std::string hex(const unsigned char *bytes, size_t n) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// The HTTP status of "/status" for those credentials.
std::string loginStatus(const DaemonLab &lab, const std::string &user, const std::string &password) {
  return lab.daemon.output("curl -s -o /dev/null -w '%{http_code}' -m 10 -u '" + user + ":" + password +
                           "' 'http://127.0.0.1:" + std::to_string(lab.httpPort) + "/status'");
}

}  // namespace

TEST(TarvexSystem, VlanRewriteOnTheWireAndPeerPolicies) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab;
  lab.setAdminPassword();
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

  // A tagged frame crosses with its tag; the rewrite retags it at once.
  EXPECT_EQ(vlanIdsAcross(lab, 100, 3), "100 100 100");
  std::string reply = lab.api("/vlan/id/100/reforge?action=update&value=200");
  EXPECT_EQ(member(reply, "data.src_vlan_id"), "100") << reply;
  EXPECT_EQ(member(reply, "data.dst_vlan_id"), "200");
  EXPECT_EQ(vlanIdsAcross(lab, 100, 3), "200 200 200");
  EXPECT_EQ(vlanIdsAcross(lab, 101, 1), "101");
  EXPECT_EQ(member(lab.api("/vlan/id/100/reforge"), "data.dst_vlan_id"), "200");
  EXPECT_EQ(member(lab.api("/vlan/id"), "data.list"), "[ { \"src_vlan_id\": 100, \"dst_vlan_id\": 200 } ]");
  EXPECT_EQ(member(lab.api("/vlan/id/7"), "data.list.0.src_vlan_id"), "100");

  // Source ids outside the table, or too long to read: refused, and nothing
  // is stored. Signed numbers are no rewrite path: they list.
  for (const char *path : {"/vlan/id/4096/reforge", "/vlan/id/65636/reforge", "/vlan/id/99999999999/reforge"})
    EXPECT_EQ(member(lab.api(std::string(path) + "?action=update&value=300"), "status"), "404") << path;
  for (const char *path : {"/vlan/id/-1/reforge", "/vlan/id/+5/reforge"})
    EXPECT_EQ(member(lab.api(std::string(path) + "?action=update&value=300"), "data.list.0.dst_vlan_id"), "200");
  EXPECT_EQ(lab.redisCli("KEYS 'tarvex.vlan_id.*'"), "tarvex.vlan_id.id.100.reforge\n");

  // Peer policies (applied to frames in routing mode): every thread takes
  // them, and they are listed by MAC.
  char mac[18];
  const unsigned char *m = lab.wanLink.macA;
  snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  EXPECT_EQ(member(lab.api("/peers?action=add&address=" + std::string(mac) + "&policy=DROP"), "data.description"),
            "invalid address or policy");
  EXPECT_EQ(member(lab.api("/peers?action=add&address=nonsense&policy=drop"), "data.description"),
            "invalid address or policy");
  EXPECT_EQ(member(lab.api("/peers?action=add&address=" + std::string(mac) + "&policy=drop"), "data.return"),
            "success");
  EXPECT_EQ(member(lab.api("/peers?action=add&address=02:00:00:00:00:01&policy=pass"), "data.return"), "success");
  reply = lab.api("/peers?action=list");
  EXPECT_EQ(lab.redisCli("HGET tarvex.peers " + std::string(mac)), "DROP\n");
  EXPECT_EQ(lab.redisCli("HGET tarvex.peers 02:00:00:00:00:01"), "PASS\n");
  EXPECT_NE(reply.find("{ \"address\": \"" + std::string(mac) + "\", \"policy\": \"DROP\" }"), std::string::npos)
      << reply;
  EXPECT_EQ(member(lab.api("/peers?action=block"), "status"), "404");
  EXPECT_EQ(lab.log().find("datapath update failure"), std::string::npos) << lab.log();

  // Without the right to change addresses (privileges dropped) the kernel's
  // refusal is the answer.
  EXPECT_EQ(member(lab.api("/ip?action=update&interface=wan&value=198.19.210.60"), "data.description"),
            "unable to set the address: Operation not permitted");

  // Both come back after a restart.
  lab.signal(SIGTERM);
  ASSERT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  EXPECT_NE(lab.log().find("Loading Peer policy " + std::string(mac) + " DROP"), std::string::npos) << lab.log();
  EXPECT_EQ(vlanIdsAcross(lab, 100, 2), "200 200");
  EXPECT_EQ(member(lab.api("/peers?action=del&address=" + std::string(mac)), "data.return"), "success");
  EXPECT_EQ(member(lab.api("/peers?action=del&address=zz"), "data.description"), "invalid address");
  EXPECT_EQ(lab.redisCli("HKEYS tarvex.peers"), "02:00:00:00:00:01\n");
  EXPECT_EQ(lab.log().find("datapath update failure"), std::string::npos) << lab.log();
  // Rewriting an id to itself, or to 0, removes the rewrite.
  EXPECT_EQ(member(lab.api("/vlan/id/100/reforge?action=update&value=100"), "data.dst_vlan_id"), "0");
  EXPECT_EQ(lab.redisCli("KEYS 'tarvex.vlan_id.*'"), "\n");
  EXPECT_EQ(vlanIdsAcross(lab, 100, 2), "100 100");
  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
}

TEST(TarvexSystem, UsersAddressesAndMirrorSettings) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab;
  lab.setAdminPassword();
  // Kept as root: addresses can be changed.
  std::vector<std::string> args = lab.daemonArgs();
  args.insert(args.end(), {"-u", "root"});
  lab.start(args);
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

  // Add, list, update with and without a password, delete; the login
  // follows every step.
  const std::string secret = "s3cret-Of-ops", other = "n3w-pass";
  std::string reply = lab.api("/users?action=add&username=ops&fullname=Op%20Erator&group=users&password=" + secret);
  EXPECT_EQ(member(reply, "data.return"), "success") << reply;
  EXPECT_EQ(loginStatus(lab, "ops", secret), "200");
  EXPECT_EQ(loginStatus(lab, "ops", "wrong"), "401");
  std::string users = member(lab.api("/users?action=list"), "data.users");
  EXPECT_NE(users.find("\"ops\""), std::string::npos) << users;
  EXPECT_NE(users.find("\"admin\""), std::string::npos) << users;
  EXPECT_EQ(lab.redisCli("GET tarvex.user.ops.full_name"), "Op Erator\n");
  EXPECT_EQ(member(lab.api("/users?action=update&username=ops&fullname=Ops&group=admins"), "data.return"),
            "success");
  EXPECT_EQ(lab.redisCli("GET tarvex.user.ops.group"), "admins\n");
  EXPECT_EQ(loginStatus(lab, "ops", secret), "200");
  EXPECT_EQ(member(lab.api("/users?action=update&username=ops&PASSWORD=" + other), "data.return"), "success");
  EXPECT_EQ(loginStatus(lab, "ops", secret), "401");
  EXPECT_EQ(loginStatus(lab, "ops", other), "200");

  // Refusals: an empty password, an update of nobody, names that would be
  // cut, no action.
  const std::string longName(40, 'u');
  struct Refusal {
    std::string query, description;
  } refusals[] = {
      {"action=add&username=eve&password=", "invalid password"},
      {"action=add&username=eve", "invalid password"},
      {"action=add&username=eve&password=" + std::string(64, 'p'), "invalid password"},
      {"action=update&username=eve", "username not found"},
      {"action=add&username=" + longName + "&password=x", "invalid username format"},
      {"action=add&username=%20&password=x", "invalid username format"},
      {"action=del&username=eve", "username not found"},
  };
  for (const Refusal &r : refusals)
    EXPECT_EQ(member(lab.api("/users?" + r.query), "data.description"), r.description) << r.query;
  EXPECT_EQ(lab.redisCli("KEYS 'tarvex.user.eve*'"), "\n");
  EXPECT_EQ(lab.redisCli("KEYS 'tarvex.user.u*'"), "\n");
  EXPECT_EQ(member(lab.api("/users"), "status"), "404");

  EXPECT_EQ(member(lab.api("/users?action=del&username=ops"), "data.return"), "success");
  EXPECT_EQ(loginStatus(lab, "ops", other), "401");
  EXPECT_EQ(lab.redisCli("KEYS 'tarvex.user.ops*'"), "\n");
  // No password reached the log, whatever the case of its name, although
  // the requests did.
  EXPECT_NE(lab.log().find("Request: /users Args: action=update&username=ops&PASSWORD=***"), std::string::npos);
  EXPECT_EQ(lab.log().find(secret), std::string::npos);
  EXPECT_EQ(lab.log().find(other), std::string::npos);

  // The WAN end's address reaches the kernel; addresses that the request
  // cannot carry are refused and not stored.
  reply = lab.api("/ip?action=update&interface=WAN&value=198.19.210.60");
  EXPECT_EQ(member(reply, "data.wan_ip"), "198.19.210.60") << reply;
  EXPECT_EQ(member(reply, "data.lan_ip"), "0.0.0.0");
  EXPECT_NE(lab.daemon.output("ip -4 -o addr show dev " + lab.wanLink.nameB).find("198.19.210.60/32"),
            std::string::npos);
  EXPECT_EQ(member(lab.api("/ip?action=update&interface=wan&value=198.19.210.60"), "data.wan_ip"),
            "198.19.210.60");
  EXPECT_EQ(member(lab.api("/ip?action=update&interface=lan&value=2001:db8::1"), "data.description"),
            "invalid address");
  EXPECT_EQ(member(lab.api("/ip?action=update&interface=dmz&value=198.19.210.61"), "status"), "404");
  EXPECT_EQ(member(lab.api("/ipfoo"), "data.wan_ip"), "198.19.210.60");
  EXPECT_EQ(lab.redisCli("GET tarvex.ip.lan"), "\n");

  // Mirror settings: stored by name, answered by name, refused outside the
  // table or for a rate that is no number.
  EXPECT_EQ(member(lab.api("/mirror/2"), "data.type"), "all");
  EXPECT_EQ(member(lab.api("/mirror/2"), "data.sampling"), "0");
  EXPECT_EQ(member(lab.api("/mirror/1/type?action=update&value=forwarded"), "data.type"), "forwarded");
  EXPECT_EQ(member(lab.api("/mirror/1/direction?action=update&value=lan"), "data.direction"), "lan");
  EXPECT_EQ(member(lab.api("/mirror/1/sampling?action=update&value=10"), "data.sampling"), "10");
  EXPECT_EQ(lab.redisCli("GET tarvex.auxout.1.traffic_type"), "FORWARDED\n");
  EXPECT_EQ(lab.redisCli("GET tarvex.auxout.1.direction"), "LAN\n");
  EXPECT_EQ(member(lab.api("/mirror/1/type"), "data.type"), "forwarded");
  EXPECT_EQ(member(lab.api("/mirror/1/direction"), "data.direction"), "lan");
  EXPECT_EQ(member(lab.api("/mirror/1"), "data.sampling"), "10");
  for (const char *path : {"/mirror/3/sampling?action=update&value=10x", "/mirror/-1/type?action=update&value=all",
                           "/mirror/30/direction?action=update&value=wan", "/mirror/4294967297/sampling",
                           "/mirror/1/type?action=erase", "/mirror"})
    EXPECT_EQ(member(lab.api(path), "status"), "404") << path;
  EXPECT_EQ(lab.redisCli("KEYS 'tarvex.auxout.*'").find("auxout.3"), std::string::npos);
  EXPECT_EQ(lab.redisCli("KEYS 'tarvex.auxout.*'").find("auxout.30"), std::string::npos);

  // Routes belong to routing mode.
  EXPECT_EQ(member(lab.api("/route?action=add&destination=default&gw=198.19.210.9"), "status"), "404");
  EXPECT_EQ(member(lab.api("/neigh"), "status"), "404");

  // After a restart the stored settings answer as before.
  lab.signal(SIGTERM);
  ASSERT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
  lab.daemon.run("ip addr flush dev " + lab.wanLink.nameB);
  lab.start(args);
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  EXPECT_NE(lab.daemon.output("ip -4 -o addr show dev " + lab.wanLink.nameB).find("198.19.210.60/32"),
            std::string::npos);
  EXPECT_TRUE(lab.waitForLog("Setting mirror 1 type = FORWARDED", std::chrono::seconds(1)));
  EXPECT_EQ(member(lab.api("/mirror/1/type"), "data.type"), "forwarded");
  EXPECT_EQ(loginStatus(lab, "admin", DaemonLab::kAdminPassword), "200");
  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
}

// A reader attached to a mirror's queue in the daemon's cluster gets a copy
// of each forwarded frame once the mirror is set to forwarded traffic, and
// nothing while it is set to discarded traffic only.
TEST(TarvexSystem, MirrorOfForwardedTrafficGetsCopies) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab;
  if (lab.hugepages.empty()) GTEST_SKIP() << "no hugetlbfs mount for the cluster";
  lab.setAdminPassword();
  std::vector<std::string> args = lab.daemonArgs();
  args.insert(args.end(), {"-O", "2"});
  lab.start(args);
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  std::string prefix = "Created auxiliary queue " + std::to_string(lab.clusterId) + "@";
  std::string log = lab.log();
  size_t at = log.find(prefix);
  ASSERT_NE(at, std::string::npos) << log;
  unsigned queue = static_cast<unsigned>(atoi(log.c_str() + at + prefix.size()));
  EXPECT_NE(log.find(" for mirror 1 on interface "), std::string::npos);

  // The daemon takes the first hugetlbfs mount it finds, which need not be
  // the lab's own.
  std::string mount = lab.daemon.output("for m in $(awk '$3 == \"hugetlbfs\" {print $2}' /proc/mounts); do "
                                        "[ -e $m/zorvik_vq_" + std::to_string(lab.clusterId) +
                                        " ] && echo -n $m && break; done");
  ASSERT_FALSE(mount.empty());

  // One mirror reader, which prints a line per copy it receives.
  auto read = [&](int copies, const std::function<void()> &traffic) {
    std::string command = "timeout 10 " + std::string(TARVEX_BINARY_DIR) + "/tests/capture/vq/zorvik_vq_peer " +
                          mount + " dump " + std::to_string(lab.clusterId) + " " + std::to_string(queue) +
                          " " + std::to_string(copies);
    FILE *peer = popen(command.c_str(), "r");
    std::vector<std::string> lines;
    char line[512];
    if (!peer) return lines;
    if (fgets(line, sizeof line, peer) && std::string(line) == "ready\n") {
      traffic();
      while (fgets(line, sizeof line, peer)) lines.push_back(line);
    }
    pclose(peer);
    return lines;
  };

  // One reader for both settings: the pool of a queue holds the one buffer
  // a reader swaps in.
  std::vector<std::string> copies = read(4, [&] {
    EXPECT_EQ(member(lab.api("/mirror/0/sampling?action=update&value=1"), "data.sampling"), "1");
    EXPECT_EQ(member(lab.api("/mirror/0/type?action=update&value=discarded"), "data.type"), "discarded");
    udpToLan(lab, 40001, 3);
    EXPECT_EQ(member(lab.api("/mirror/0/type?action=update&value=forwarded"), "data.type"), "forwarded");
    EXPECT_EQ(member(lab.api("/mirror/0/direction?action=update&value=wan"), "data.direction"), "wan");
    udpToLan(lab, 40002, 4);
  });
  ASSERT_EQ(copies.size(), 4u);
  // Each is a frame of the second round from the WAN host to the LAN host,
  // as it was sent.
  std::string head = hex(lab.lanLink.macA, 6) + hex(lab.wanLink.macA, 6) + "0800";
  for (const std::string &copy : copies) {
    EXPECT_EQ(copy.compare(0, head.size(), head), 0) << copy;
    EXPECT_EQ(copy.substr(68, 8), "9c420009") << copy;
  }
  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
}
