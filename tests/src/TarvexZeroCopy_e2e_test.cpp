// The daemon on zero-copy "vq:" devices (SimNic devices named after its veth
// ends, each with its veth as wire): the device's checksum status reaches the
// decision, the mirrors hand an outside reader every forwarded frame as it
// was, and routing on one interface sends each packet back out of it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>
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

std::string hex(const Bytes &bytes) {
  std::string text;
  char pair[3];
  for (uint8_t b : bytes) {
    snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// A UDP datagram to port 9 from the WAN host to the LAN host; with a bad
// header checksum when asked.
Bytes datagram(const DaemonLab &lab, uint16_t port, const std::string &text, bool badChecksum = false) {
  Bytes frame = udpDatagram(lab.lanLink.macA, lab.wanLink.macA, lab.wanHost, lab.lanHost, port, 9, text);
  if (badChecksum) frame[14 + 10] ^= 0x5A;
  return frame;
}

// Sends the frames from the WAN host, in order, and gives back those of
// them that reached the LAN host (UDP to port 9), in the order they came.
std::vector<Bytes> sendAcross(const DaemonLab &lab, const std::vector<Bytes> &frames) {
  int receiver = -1;
  lab.lan.runIn([&] { receiver = packetSocket(lab.lanLink.ifindexA); });
  if (receiver < 0) return {};
  lab.wan.runIn([&] {
    int sender = packetSocket(lab.wanLink.ifindexA);
    for (const Bytes &frame : frames) send(sender, frame.data(), frame.size(), 0);
    close(sender);
  });
  std::vector<Bytes> got;
  for (Bytes &frame : receiveAll(receiver, 700))
    if (frame.size() >= 42 && frame[23] == 17 && frame[36] == 0 && frame[37] == 9) got.push_back(frame);
  close(receiver);
  return got;
}

std::string targetCounter(const DaemonLab &lab, const std::string &name) {
  return member(lab.api("/targets/stats?target_id=web1"), "data.targets.0.counters." + name);
}

// Waits until the target counter reads the value; what it read last.
std::string waitTargetCounter(const DaemonLab &lab, const std::string &name, const std::string &value) {
  std::string got;
  for (int i = 0; i < 40 && (got = targetCounter(lab, name)) != value; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return got;
}

// The daemon started and ready with these arguments, with target "web1"
// over the hosts' subnet added through the API.
void startWithTarget(DaemonLab &lab, const std::vector<std::string> &args) {
  lab.setAdminPassword();
  lab.start(args);
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  std::string reply = lab.api("/targets?action=add&target_id=web1&subnet=198.19.210.0/25");
  ASSERT_EQ(member(reply, "data.return"), "success") << reply;
}

// The same on model-2 SimNic devices with that many channels.
void startWithTarget(DaemonLab &lab, int channels) { startWithTarget(lab, lab.simNicArgs(2, channels)); }

// The queue ids of every processing thread's mirror m, from the daemon's
// "Created auxiliary queue" lines, with the interface names they give.
struct MirrorQueue {
  unsigned queue;
  std::string interfaces;
};
std::vector<MirrorQueue> mirrorQueues(const DaemonLab &lab, unsigned m) {
  std::vector<MirrorQueue> found;
  std::istringstream log(lab.log());
  for (std::string line; std::getline(log, line);) {
    size_t at = line.find("Created auxiliary queue ");
    unsigned cluster = 0, queue = 0, mirror = 0;
    int rest = 0;
    if (at != std::string::npos &&
        sscanf(line.c_str() + at, "Created auxiliary queue %u@%u for mirror %u on interface %n", &cluster, &queue,
               &mirror, &rest) == 3 &&
        rest > 0 && cluster == lab.clusterId && mirror == m)
      found.push_back({queue, line.substr(at + static_cast<size_t>(rest))});
  }
  return found;
}

}  // namespace

// A frame with a bad IPv4 header checksum is flagged by the device and
// discarded by the target's checksum rule, which counts it, on whichever
// channel it arrives; the same frames with their checksum right cross.
TEST(TarvexZeroCopy, BadIpChecksumFlaggedByTheDeviceIsDiscarded) {
  SKIP_UNLESS_ROOT();
  for (int channels : {1, 4}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    DaemonLab lab(channels);
    if (lab.hugepages.empty()) GTEST_SKIP() << "no hugetlbfs mount for the cluster";
    ASSERT_NO_FATAL_FAILURE(startWithTarget(lab, channels));
    EXPECT_EQ(targetCounter(lab, "discard_reason"), "{ }");

    // Many source ports: the device's hash spreads them over its channels.
    const int flows = 12;
    std::vector<Bytes> frames, good;
    for (int i = 0; i < flows; i++) {
      auto port = static_cast<uint16_t>(41000 + i);
      frames.push_back(datagram(lab, port, "checksum wrong " + std::to_string(i), true));
      good.push_back(datagram(lab, port, "checksum right " + std::to_string(i)));
    }
    frames.insert(frames.end(), good.begin(), good.end());
    std::vector<Bytes> crossed = sendAcross(lab, frames);
    const std::string wrong = std::to_string(flows);
    EXPECT_EQ(waitTargetCounter(lab, "discard_reason.ip_bad_checksum", wrong), wrong) << lab.api("/targets/stats");
    EXPECT_EQ(targetCounter(lab, "discarded_pkts"), wrong);
    EXPECT_EQ(waitTargetCounter(lab, "forwarded_pkts", wrong), wrong);
    // What crossed is the good frames, each once (the order of frames on
    // different channels may change).
    std::sort(crossed.begin(), crossed.end());
    std::sort(good.begin(), good.end());
    EXPECT_EQ(crossed, good);

    lab.signal(SIGTERM);
    EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
  }
}

// Two auxiliary queues, the second a mirror of forwarded traffic: a reader
// in another process on "vq:<cluster>@<queue>" gets every forwarded frame
// byte for byte, in order, and none of the discarded ones (from a blocked
// source). On SimNic devices the transmit queue keeps the buffer as the
// mirror does (two references); on plain devices with software distribution
// the transmit queue copies the frame out and the mirror's queue alone keeps
// the buffer. Each processing thread has mirror queues of its own: every
// thread's mirror 1 is read (the balancer hashes addresses, so one thread
// gets all the forwarded frames).
TEST(TarvexZeroCopy, MirrorOfForwardedTrafficReachesAnOutsideReader) {
  SKIP_UNLESS_ROOT();
  const struct {
    const char *platform;
    int queues;
    bool softwareDistribution;
  } platforms[] = {{"SimNic, 1 channel", 1, false}, {"plain devices, software distribution, 2 queues", 2, true}};
  for (const auto &p : platforms) {
    SCOPED_TRACE(p.platform);
    DaemonLab lab(p.queues);
    if (lab.hugepages.empty()) GTEST_SKIP() << "no hugetlbfs mount for the cluster";
    std::vector<std::string> args = p.softwareDistribution ? lab.daemonArgs() : lab.simNicArgs(2, p.queues);
    if (p.softwareDistribution) args.push_back("--sw-distribution");
    args.insert(args.end(), {"-O", "2"});
    // The discarded frames come from a blocked source (plain devices flag no
    // checksum): what the attacker-list paths store.
    const std::string attacker = "198.19.210.3";
    lab.redisCli("HSET tarvex.web1.profiles.BLACK ALL.DROP 1");
    lab.redisCli("HSET tarvex.web1.attackers.blocked " + attacker + "/32 BLACK");
    lab.redisCli("HINCRBY tarvex.web1.attackerslists blocked 1");
    ASSERT_NO_FATAL_FAILURE(startWithTarget(lab, args));
    std::string names = p.softwareDistribution ? lab.wanLink.nameB + "/" + lab.lanLink.nameB
                                               : "vq:" + lab.wanLink.nameB + "/vq:" + lab.lanLink.nameB;
    EXPECT_EQ(mirrorQueues(lab, 0).size(), static_cast<size_t>(p.queues)) << lab.log();
    std::vector<MirrorQueue> queues = mirrorQueues(lab, 1);
    ASSERT_EQ(queues.size(), static_cast<size_t>(p.queues)) << lab.log();
    for (const MirrorQueue &q : queues) EXPECT_EQ(q.interfaces, names);
    EXPECT_EQ(member(lab.api("/mirror/1/type?action=update&value=forwarded"), "data.type"), "forwarded");
    EXPECT_EQ(member(lab.api("/mirror/1/sampling?action=update&value=1"), "data.sampling"), "1");

    std::vector<FILE *> readers;
    char line[8192];
    for (const MirrorQueue &q : queues) {
      std::string command = std::string(TARVEX_BINARY_DIR) + "/tests/mirror_reader/zorvik_mirror_reader " +
                            lab.hugepages + " " + std::to_string(lab.clusterId) + "@" + std::to_string(q.queue) +
                            " 1500";
      FILE *reader = popen(command.c_str(), "r");
      ASSERT_NE(reader, nullptr);
      readers.push_back(reader);
      ASSERT_NE(fgets(line, sizeof line, reader), nullptr);
      ASSERT_STREQ(line, "ready\n");
    }

    // Forwarded frames of many lengths between discarded ones.
    std::vector<Bytes> frames, forwarded;
    for (int i = 0; i < 40; i++) {
      bool discard = i % 4 == 3;
      frames.push_back(udpDatagram(lab.lanLink.macA, lab.wanLink.macA, discard ? attacker : lab.wanHost,
                                   lab.lanHost, static_cast<uint16_t>(42000 + i), 9,
                                   std::string(20 + 31 * static_cast<size_t>(i), static_cast<char>('a' + i % 26))));
      if (!discard) forwarded.push_back(frames.back());
    }
    std::vector<Bytes> crossed = sendAcross(lab, frames);
    // What each reader got, UDP to port 9 only (the hosts' own traffic aside).
    std::vector<std::vector<std::string>> copies;
    for (FILE *reader : readers) {
      copies.emplace_back();
      while (fgets(line, sizeof line, reader)) {
        std::string copy(line);
        if (!copy.empty() && copy.back() == '\n') copy.pop_back();
        if (copy.size() >= 2 * 38 && copy.substr(46, 2) == "11" && copy.substr(72, 4) == "0009")
          copies.back().push_back(copy);
      }
      EXPECT_EQ(pclose(reader), 0);
    }

    ASSERT_EQ(crossed.size(), forwarded.size());
    for (size_t i = 0; i < forwarded.size(); i++) EXPECT_EQ(crossed[i], forwarded[i]) << i;
    std::vector<std::string> expected;
    for (const Bytes &frame : forwarded) expected.push_back(hex(frame));
    auto holder = std::find_if(copies.begin(), copies.end(), [](const auto &c) { return !c.empty(); });
    ASSERT_NE(holder, copies.end());
    EXPECT_EQ(*holder, expected);
    for (auto other = holder + 1; other != copies.end(); ++other) EXPECT_TRUE(other->empty()) << other->size();
    EXPECT_EQ(waitTargetCounter(lab, "discard_reason.blacklisted", "10"), "10");

    lab.signal(SIGTERM);
    EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
  }
}

// Routing on one interface in the one-arm lab: the daemon started with
// these arguments runs that many "IF" threads and routes between the two
// hosts through its one interface: ping and TCP cross, each packet once.
void expectRoutesOnOneArm(DaemonLab &lab, const std::vector<std::string> &args, int threads) {
  lab.setAdminPassword();
  lab.start(args);
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  EXPECT_EQ(lab.log().find("not available yet"), std::string::npos) << lab.log();
  std::string status = lab.api("/status");
  EXPECT_EQ(statusMember(status, "threads"), std::to_string(threads)) << status;
  EXPECT_EQ(lab.daemon.output("grep -lx IF /proc/" + std::to_string(lab.pid()) + "/task/*/comm | wc -l"),
            std::to_string(threads) + "\n");
  EXPECT_EQ(member(lab.api("/ip?action=update&interface=wan&value=" + lab.wanGateway), "data.wan_ip"),
            lab.wanGateway);

  // Each host's first packet to the gateway makes the daemon's kernel learn
  // it; the daemon then knows both as neighbours on its one interface.
  auto known = [&] {
    std::string reply = lab.api("/neigh");
    return reply.find("\"" + lab.wanHost + "\"") != std::string::npos &&
           reply.find("\"" + lab.lanHost + "\"") != std::string::npos;
  };
  for (int i = 0; i < 30 && !known(); i++) {
    lab.wan.run("ping -n -q -c 1 -W 1 " + lab.wanGateway + " >/dev/null 2>&1");
    lab.lan.run("ping -n -q -c 1 -W 1 " + lab.wanGateway + " >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(known()) << lab.api("/neigh") << lab.log();

  std::string ping = lab.wan.output("ping -n -c 5 -i 0.2 -W 2 " + lab.lanHost + " 2>&1");
  EXPECT_NE(ping.find(" 0% packet loss"), std::string::npos) << ping << lab.log();
  EXPECT_EQ(ping.find("DUP!"), std::string::npos) << ping;
  std::string why;
  EXPECT_TRUE(lab.tcpTransfer(2 * 1024 * 1024, &why)) << why;

  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
}

// The daemon on the WAN end alone, a "vq:" SimNic device: one thread per
// channel on the device's own queues.
TEST(TarvexZeroCopy, RoutesOnASingleInterface) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab(1, DaemonLab::Layout::kOneArm);
  if (lab.hugepages.empty()) GTEST_SKIP() << "no hugetlbfs mount for the cluster";
  expectRoutesOnOneArm(lab, lab.oneArmSimNicArgs(2, 1), 1);
}

// The same with software distribution on the plain veth end: the balancer
// feeds one thread per queue of the end, each sending on "end@thread".
TEST(TarvexZeroCopy, RoutesOnASingleInterfaceWithSoftwareDistribution) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab(2, DaemonLab::Layout::kOneArm);
  if (lab.hugepages.empty()) GTEST_SKIP() << "no hugetlbfs mount for the cluster";
  std::vector<std::string> args = lab.oneArmArgs();
  args.push_back("--sw-distribution");
  ASSERT_NO_FATAL_FAILURE(expectRoutesOnOneArm(lab, args, 2));
  EXPECT_NE(lab.log().find("Started VQ Balancer.."), std::string::npos) << lab.log();
}
