// The software balancer over real veth ends through the kernel-module
// stand-in: host1 <-> [WAN end | LAN end] <-> host2. Both directions of each
// flow reach one output queue; the devices are promiscuous or not as the
// mode asks; the queues and pools it makes; each worker stopped once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../capture/vq/VqTestUtil.h"
#include "NetNs.h"
#include "Options.h"
#include "TestSupport.h"
#include "UdpFrames.h"
#include "TimeSource.h"
#include "ZorvikVQBalancer.h"
#include "ZorvikVQBridge.h"
#include "core/zorvik_kmod_abi.h"

using namespace testsupport;

// The statistics texts published through the kernel-module seam (what the
// module shows beside each ring), by socket: this program links the seam's
// setsockopt wrapped.
namespace {
std::mutex publishedLock;
std::map<int, std::string> published;
}  // namespace

extern "C" int __real_zorvik_kmod_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen);
extern "C" int __wrap_zorvik_kmod_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen) {
  if (level == ZORVIK_KMOD_LEVEL && optname == ZORVIK_SO_APPLICATION_STATS && optval) {
    std::lock_guard<std::mutex> hold(publishedLock);
    published[fd].assign(static_cast<const char *>(optval), optlen);
  }
  return __real_zorvik_kmod_setsockopt(fd, level, optname, optval, optlen);
}

namespace {

constexpr uint32_t kFrameSize = 1536;
constexpr uint16_t kFlowPort = 4242;
// Eight output queues of 8192 slots and the pools, in 2 MiB pages.
constexpr unsigned kPages = 80;

uint32_t clusterId() { return 30000 + static_cast<uint32_t>(getpid() % 10000); }

// Threads of this process with that name.
int threadsNamed(const std::string &name) {
  int count = 0;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) count++;
  }
  closedir(dir);
  return count;
}

// A joined thread may stay listed for a moment after its join returns.
int threadsNamedOnceSettled(const std::string &name, int expected) {
  int count = threadsNamed(name);
  for (int i = 0; i < 200 && count != expected; i++) {
    usleep(10000);
    count = threadsNamed(name);
  }
  return count;
}

// host1 <-> [bridge: left | right] <-> host2; the bridge's ends have a
// transmit queue for each of 4 processing threads.
struct Topology {
  NetNs host1{"vbh1"}, bridge{"vbbr"}, host2{"vbh2"};
  VethPair left{host1, bridge, 4}, right{host2, bridge, 4};
};

class ZorvikVQBalancerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    std::string why = huge.setUp(kPages);
    if (why.rfind("needs", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    net = std::make_unique<Topology>();
    newCluster();
  }
  void TearDown() override {
    bridges.clear();
    balancer.reset();
    cluster.reset();
    net.reset();
  }
  // A fresh cluster: device queues live until their cluster goes.
  void newCluster() {
    bridges.clear();
    balancer.reset();
    cluster.reset();
    // Tests running beside this one may hold the free hugepages for a moment.
    for (int attempt = 0; attempt < 50 && !cluster; attempt++) {
      if (attempt) usleep(100000);
      cluster.reset(zorvik_vq_create_cluster(clusterId(), kFrameSize, 0, 8 * 8192 + 256, -1,
                                             huge.mountPoint().c_str(), 0));
    }
    ASSERT_NE(cluster, nullptr) << strerror(errno);
  }
  void open(int32_t threads, bool withLan) {
    NetNs::Enter in(net->bridge);
    balancer = std::make_unique<ZorvikVQBalancer>(options, cluster.get(), net->left.nameB,
                                                  withLan ? net->right.nameB : std::string(), threads);
  }
  // The balancer over both devices and a bridge on its queues for each of
  // that many threads, with that many mirrors.
  void openBridges(int32_t threads, uint32_t mirrors) {
    options.htSize = 256;
    options.htMaxNumFlows = 1024;
    ASSERT_NO_THROW(open(threads, true));
    NetNs::Enter in(net->bridge);
    for (int32_t t = 0; t < threads; t++) {
      auto thread = static_cast<uint32_t>(t);
      ASSERT_NO_THROW(bridges.push_back(std::make_unique<ZorvikVQBridge>(
          options, cluster.get(), balancer->outputQueue(ZorvikVQBalancer::kWan, thread),
          balancer->outputQueue(ZorvikVQBalancer::kLan, thread), net->left.nameB, net->right.nameB, t, mirrors,
          time, kFrameSize, static_cast<uint32_t>(threads))));
    }
  }
  // Packet sockets that ask for it count in the promiscuity, not the flags.
  bool promiscuous(const std::string &device) {
    std::string out = net->bridge.output("ip -d link show dev " + device + " 2>/dev/null");
    size_t at = out.find("promiscuity ");
    return at != std::string::npos && out.compare(at, 13, "promiscuity 0") != 0;
  }

  vqtest::PrivateHugepages huge;
  std::unique_ptr<Topology> net;
  vqtest::ClusterPtr cluster;
  Options options;
  std::unique_ptr<ZorvikVQBalancer> balancer;
  TimeSource time;
  std::vector<std::unique_ptr<ZorvikVQBridge>> bridges;
};

// Flow k: a WAN host 198.18.x.y of its own (k in x and y) and a LAN host
// 198.19.x.y scattered over the /16, one datagram each way.
std::string wanAddress(int k) { return "198.18." + std::to_string(1 + k / 250) + "." + std::to_string(1 + k % 250); }
std::string lanAddress(int k) {
  uint32_t scatter = static_cast<uint32_t>(k + 1) * 2654435761u;
  return "198.19." + std::to_string(1 + (scatter >> 8) % 250) + "." + std::to_string(1 + (scatter >> 20) % 250);
}

void sendFlows(const NetNs &ns, int ifindex, int flows, bool fromWan) {
  NetNs::Enter in(ns);
  int fd = packetSocket(ifindex);
  ASSERT_GE(fd, 0) << strerror(errno);
  const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, src[6] = {0x02, 0, 0, 0, 0x10, 0x01};
  for (int k = 0; k < flows; k++) {
    std::string a = wanAddress(k), b = lanAddress(k);
    Bytes frame = fromWan ? udpDatagram(broadcast, src, a, b, kFlowPort, kFlowPort, "flow " + std::to_string(k))
                          : udpDatagram(broadcast, src, b, a, kFlowPort, kFlowPort, "flow " + std::to_string(k));
    ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  close(fd);
}

// The flow of a test datagram (by its WAN-side address), -1 for others.
int flowOf(const uint8_t *d, uint32_t length) {
  if (length < 42 || d[12] != 0x08 || d[13] != 0x00 || d[23] != 17) return -1;
  if ((d[36] << 8 | d[37]) != kFlowPort) return -1;
  // The WAN host's address is 198.18.x.y, the LAN host's 198.19.x.y.
  const uint8_t *wan = d[27] == 18 ? d + 26 : d + 30;
  return (wan[2] - 1) * 250 + (wan[3] - 1);
}

TEST_F(ZorvikVQBalancerNetns, BothDirectionsOfEachFlowReachOneOutputQueue) {
  constexpr int kThreads = 4, kFlows = 200;
  ASSERT_NO_THROW(open(kThreads, true));
  ASSERT_EQ(balancer->start(), 0);
  sendFlows(net->host1, net->left.ifindexA, kFlows, true);
  sendFlows(net->host2, net->right.ifindexA, kFlows, false);

  // queueOf[side][flow]: the output queue each datagram came out of.
  std::vector<std::vector<int>> queueOf(2, std::vector<int>(kFlows, -1));
  int seen = 0, twice = 0;
  VQBufferHandle handle = zorvik_vq_get_packet_handle(cluster.get());
  ASSERT_NE(handle, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen < 2 * kFlows && std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (uint32_t side : {ZorvikVQBalancer::kWan, ZorvikVQBalancer::kLan})
      for (int t = 0; t < kThreads; t++) {
        VQQueue *queue = balancer->outputQueue(side, static_cast<uint32_t>(t));
        while (zorvik_vq_recv_pkt(queue, &handle, 0) == 1) {
          any = true;
          int flow = flowOf(zorvik_vq_buffer_data(handle, queue), handle->length);
          if (flow < 0 || flow >= kFlows) continue;
          if (queueOf[side][flow] >= 0) twice++;
          queueOf[side][flow] = t;
          seen++;
        }
        zorvik_vq_sync_queue(queue, ZORVIK_VQ_SIDE_RECV);
      }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  balancer->close();
  zorvik_vq_release_packet_handle(cluster.get(), handle);

  EXPECT_EQ(twice, 0);
  std::map<int, int> flowsPerQueue;
  for (int k = 0; k < kFlows; k++) {
    ASSERT_GE(queueOf[0][k], 0) << "flow " << k << " never left the WAN worker";
    ASSERT_GE(queueOf[1][k], 0) << "flow " << k << " never left the LAN worker";
    EXPECT_EQ(queueOf[0][k], queueOf[1][k]) << "flow " << k << ": " << wanAddress(k) << " <-> " << lanAddress(k);
    flowsPerQueue[queueOf[0][k]]++;
  }
  // The hash spreads the flows over every queue.
  std::string counts;
  for (int t = 0; t < kThreads; t++) {
    EXPECT_GT(flowsPerQueue[t], 0) << "queue " << t;
    counts += " queue " + std::to_string(t) + ": " + std::to_string(flowsPerQueue[t]);
  }
  RecordProperty("flows_per_queue", counts);
  std::cout << "flows per queue (both directions each):" << counts << "\n";
}

// The same through the processing threads: 4 bridges on the balancer's
// queues, each of which counts as many packets from its WAN queue as from
// its LAN queue, and forwards every one of them.
TEST_F(ZorvikVQBalancerNetns, EachThreadGetsBothDirectionsOfItsFlows) {
  constexpr int kThreads = 4, kFlows = 200;
  constexpr int32_t kWanSide = ZorvikVQBridge::kCounterCount, kLanSide = kWanSide + ZorvikVQBridge::kSideCounters;
  ASSERT_NO_FATAL_FAILURE(openBridges(kThreads, 0));
  for (auto &b : bridges) b->start();
  ASSERT_EQ(balancer->start(), 0);
  sendFlows(net->host1, net->left.ifindexA, kFlows, true);
  sendFlows(net->host2, net->right.ifindexA, kFlows, false);

  auto counters = [&](int t) {
    std::vector<uint64_t> values(static_cast<size_t>(bridges[t]->getNumCounters()));
    bridges[t]->getCounters(values.data());
    return values;
  };
  auto total = [&](int32_t index) {
    uint64_t sum = 0;
    for (int t = 0; t < kThreads; t++) sum += counters(t)[static_cast<size_t>(index)];
    return sum;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (total(Bridge::kCounterForwardedPackets) < 2 * kFlows && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto &b : bridges) b->stop();
  balancer->close();

  std::string counts;
  uint64_t wanTotal = 0;
  for (int t = 0; t < kThreads; t++) {
    std::vector<uint64_t> v = counters(t);
    uint64_t wan = v[kWanSide + ZorvikBridge::kSideReceivedPackets], lan = v[kLanSide + ZorvikBridge::kSideReceivedPackets];
    EXPECT_EQ(wan, lan) << "thread " << t;
    EXPECT_GT(wan, 0u) << "thread " << t;
    EXPECT_EQ(v[Bridge::kCounterForwardedPackets], wan + lan) << "thread " << t;
    wanTotal += wan;
    counts += " thread " + std::to_string(t) + ": " + std::to_string(wan) + "+" + std::to_string(lan);
  }
  EXPECT_EQ(wanTotal, static_cast<uint64_t>(kFlows));
  RecordProperty("packets_per_thread", counts);
  std::cout << "WAN+LAN packets per thread:" << counts << "\n";
  bridges.clear();
}

// Mirrors on plain devices: each thread's multi-queue joins copying
// transmit device queues and by-reference SPSC mirror queues. The balancer
// and kThreads bridges with two mirrors each, the second a mirror of
// forwarded traffic; what the test sends from the WAN host, then the
// threads and workers stopped once the WAN side has received that many.
class MirroredBridges : public ZorvikVQBalancerNetns {
 protected:
  static constexpr int kThreads = 2;
  static constexpr int32_t kWanSide = ZorvikVQBridge::kCounterCount;
  static constexpr int32_t kLanSent = kWanSide + ZorvikVQBridge::kSideCounters + ZorvikVQBridge::kSideSentPackets;

  void run(const std::vector<Bytes> &fromWan) {
    ASSERT_NO_FATAL_FAILURE(openBridges(kThreads, 2));
    for (auto &b : bridges) {
      b->setMirrorType(1, ZorvikVQBridge::kMirrorForwarded);
      b->setMirrorSampling(1, 1);
      b->start();
    }
    ASSERT_EQ(balancer->start(), 0);
    {
      NetNs::Enter in(net->host1);
      int fd = packetSocket(net->left.ifindexA);
      ASSERT_GE(fd, 0) << strerror(errno);
      for (const Bytes &frame : fromWan)
        ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
      close(fd);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (total(kWanSide + ZorvikVQBridge::kSideReceivedPackets) < fromWan.size() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The last burst's verdicts come after its receive count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto &b : bridges) b->stop();
    balancer->close();
  }
  uint64_t counter(int t, int32_t index) {
    std::vector<uint64_t> values(static_cast<size_t>(bridges[t]->getNumCounters()));
    bridges[t]->getCounters(values.data());
    return values[static_cast<size_t>(index)];
  }
  uint64_t total(int32_t index) {
    uint64_t sum = 0;
    for (int t = 0; t < static_cast<int>(bridges.size()); t++) sum += counter(t, index);
    return sum;
  }
  // The flows of the copies in every thread's mirror 1, read as an outside
  // reader would; every mirror 0 must be empty.
  std::map<int, int> mirroredFlows() {
    std::map<int, int> flows;
    VQBufferHandle reader = zorvik_vq_get_packet_handle(cluster.get());
    EXPECT_NE(reader, nullptr);
    if (!reader) return flows;
    for (auto &b : bridges) {
      EXPECT_EQ(zorvik_vq_recv_pkt(b->mirrorQueue(0), &reader, 0), 0);
      while (zorvik_vq_recv_pkt(b->mirrorQueue(1), &reader, 0) > 0)
        flows[flowOf(zorvik_vq_buffer_data(reader, b->mirrorQueue(1)), reader->length)]++;
    }
    zorvik_vq_release_packet_handle(cluster.get(), reader);
    return flows;
  }
  // With the threads deleted (they give their buffers back; the workers did
  // when stopped), every buffer of the cluster is in exactly one place, or
  // in as many as its reference count says.
  std::string census() {
    bridges.clear();
    vqtest::Census census;
    census.cluster(cluster.get());
    return census.check(cluster.get());
  }
};

// Flow k from the WAN host to the LAN host with that many payload bytes.
Bytes flowFrame(int k, size_t payload) {
  const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, src[6] = {0x02, 0, 0, 0, 0x10, 0x01};
  std::string text = "flow " + std::to_string(k);
  text.resize(std::max(payload, text.size()), '.');
  return udpDatagram(broadcast, src, wanAddress(k), lanAddress(k), kFlowPort, kFlowPort, text);
}

// Every forwarded packet reaches its thread's forwarded-traffic mirror once,
// as the transmit device sent it, and no buffer is lost or left shared.
TEST_F(MirroredBridges, EveryForwardedPacketReachesTheMirrorAndNoBufferIsLost) {
  constexpr int kFlows = 150;
  std::vector<Bytes> frames;
  for (int k = 0; k < kFlows; k++) frames.push_back(flowFrame(k, 18 + static_cast<size_t>(k) * 7));
  ASSERT_NO_FATAL_FAILURE(run(frames));
  EXPECT_EQ(total(Bridge::kCounterForwardedPackets), static_cast<uint64_t>(kFlows));
  EXPECT_EQ(total(kLanSent), static_cast<uint64_t>(kFlows));
  std::map<int, int> flows = mirroredFlows();
  EXPECT_EQ(flows.size(), static_cast<size_t>(kFlows));
  for (const auto &[flow, copies] : flows) EXPECT_EQ(copies, 1) << "flow " << flow;
  EXPECT_EQ(census(), "");
}

// The texts published since the last call, by their first word.
std::map<std::string, int> publishedByKind() {
  std::lock_guard<std::mutex> hold(publishedLock);
  std::map<std::string, int> kinds;
  for (const auto &[fd, text] : published) kinds[text.substr(0, text.find(':'))]++;
  published.clear();
  return kinds;
}

// A bridge on its own device queues publishes a receive text on each of
// them; one fed by the balancer publishes none (its receive queues are no
// device queues), while the balancer publishes its own on the devices it
// reads. Both publish the transmit texts on their transmit device queues.
TEST_F(ZorvikVQBalancerNetns, OnlyABridgeOnItsOwnDeviceQueuesPublishesReceiveTexts) {
  for (bool fromBalancer : {false, true}) {
    SCOPED_TRACE(fromBalancer ? "balancer queues" : "own device queues");
    newCluster();
    if (fromBalancer) {
      ASSERT_NO_FATAL_FAILURE(openBridges(1, 0));
    } else {
      NetNs::Enter in(net->bridge);
      ZorvikBridgeDevices devices{net->left.nameB, net->right.nameB, net->left.nameB, net->right.nameB};
      ASSERT_NO_THROW(bridges.push_back(
          std::make_unique<ZorvikVQBridge>(options, cluster.get(), devices, 0, 0, 0, time, kFrameSize)));
    }
    publishedByKind();
    std::vector<uint64_t> values(static_cast<size_t>(bridges[0]->getNumCounters()));
    bridges[0]->getCounters(values.data());
    std::map<std::string, int> want = {{"SentPackets", 2}};
    if (!fromBalancer) want["Packets"] = 2;
    EXPECT_EQ(publishedByKind(), want);
    if (fromBalancer) {
      std::vector<uint64_t> lost(static_cast<size_t>(balancer->getNumCounters()));
      balancer->getCounters(lost.data());
      EXPECT_EQ(publishedByKind(), (std::map<std::string, int>{{"Dropped", 2}}));
    }
  }
}

// What the mode asks of the devices: promiscuous unless routing without
// force-promisc. One output queue and counter without a LAN, else per
// device; the pools that follow the threads' queues keep the next pool id
// equal to the next queue id.
TEST_F(ZorvikVQBalancerNetns, DevicesQueuesAndCountersFollowTheSettings) {
  const struct {
    int32_t threads;
    bool lan, routing, forcePromisc, promiscuous;
  } cases[] = {
      {1, false, false, false, true}, {1, false, true, false, false}, {4, true, false, false, true},
      {4, true, true, false, false},  {4, true, true, true, true},    {4, true, false, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + (c.lan ? " lan" : "") + (c.routing ? " routing" : "") +
                 (c.forcePromisc ? " force-promisc" : ""));
    newCluster();
    options.routing = c.routing;
    options.forcePromisc = c.forcePromisc;
    ASSERT_FALSE(promiscuous(net->left.nameB));
    ASSERT_NO_THROW(open(c.threads, c.lan));

    EXPECT_EQ(promiscuous(net->left.nameB), c.promiscuous);
    EXPECT_EQ(promiscuous(net->right.nameB), c.lan && c.promiscuous);
    int32_t devices = c.lan ? 2 : 1;
    EXPECT_EQ(balancer->deviceCount(), devices);
    ASSERT_EQ(balancer->getNumCounters(), devices);
    EXPECT_STREQ(balancer->getCounterName(0), "wan_distrib_lost");
    EXPECT_STREQ(balancer->getCounterName(devices), devices == 1 ? "lan_distrib_lost" : "unknown");
    EXPECT_EQ(balancer->getCounterKind(0), StatsInterface::kPackets);
    EXPECT_EQ(balancer->getCounterKind(2), 0);
    EXPECT_EQ(balancer->getGroupId(), 2);
    EXPECT_STREQ(balancer->getName(), "vq-balancer");
    std::vector<uint64_t> values(2, 99);
    EXPECT_EQ(balancer->getCounters(values.data()), 0);
    EXPECT_EQ(values[0], 0u);
    EXPECT_EQ(values[1], c.lan ? 0u : 99u);

    std::vector<VQQueue *> seen;
    for (uint32_t d = 0; d < 2; d++)
      for (uint32_t t = 0; t <= static_cast<uint32_t>(c.threads); t++) {
        VQQueue *q = balancer->outputQueue(d, t);
        bool exists = d < static_cast<uint32_t>(devices) && t < static_cast<uint32_t>(c.threads);
        EXPECT_EQ(q != nullptr, exists) << "device " << d << " thread " << t;
        if (!q) continue;
        uint32_t length = 0, metadata = 0;
        zorvik_vq_queue_buffer_sizes(q, &length, &metadata);
        EXPECT_EQ(length, kFrameSize);
        for (VQQueue *other : seen) EXPECT_NE(q, other);
        seen.push_back(q);
      }
    VQQueue *next = zorvik_vq_create_queue(cluster.get(), 32);
    VQBufferPool *pool = zorvik_vq_create_buffer_pool(cluster.get(), 1);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(zorvik_vq_get_pool_id(pool), zorvik_vq_get_queue_id(next));
    EXPECT_EQ(zorvik_vq_get_queue_id(next), static_cast<uint32_t>(devices * c.threads));
  }
}

// The processing threads' transmit queues on the same devices leave the
// promiscuous choice to the balancer's receive side.
TEST_F(ZorvikVQBalancerNetns, TransmitQueuesDoNotMakeADevicePromiscuous) {
  NetNs::Enter in(net->bridge);
  for (int32_t thread = 0; thread < 2; thread++) {
    std::string name = net->left.nameB + "@" + std::to_string(thread);
    EXPECT_NE(zorvik_vq_open_device(cluster.get(), name.c_str(), ZORVIK_VQ_DEVICE_SEND, ZORVIK_VQ_OPEN_RSS_14),
              nullptr)
        << name << ": " << strerror(errno);
  }
  EXPECT_FALSE(promiscuous(net->left.nameB));
  options.routing = true;
  ASSERT_NO_THROW(open(2, false));
  EXPECT_FALSE(promiscuous(net->left.nameB));
}

TEST_F(ZorvikVQBalancerNetns, StopThenDeleteStopsEachWorkerOnce) {
  ASSERT_NO_THROW(open(4, true));
  EXPECT_EQ(threadsNamedOnceSettled("vq-balancer", 0), 0);
  EXPECT_EQ(balancer->runningWorkers(), 0);
  // Closing before the start stops nothing.
  balancer->close();
  ASSERT_EQ(balancer->start(), 0);
  EXPECT_EQ(threadsNamedOnceSettled("vq-balancer", 2), 2);
  EXPECT_EQ(balancer->runningWorkers(), 2);
  // A second start while they run starts no more.
  ASSERT_EQ(balancer->start(), 0);
  EXPECT_EQ(threadsNamedOnceSettled("vq-balancer", 2), 2);
  balancer->close();
  EXPECT_EQ(threadsNamedOnceSettled("vq-balancer", 0), 0);
  EXPECT_EQ(balancer->runningWorkers(), 0);
  // A second close and the destructor find nothing left to stop (a second
  // kill would touch a freed worker).
  balancer->close();
  balancer.reset();

  // Deleted while it runs: the destructor stops both.
  newCluster();
  ASSERT_NO_THROW(open(2, true));
  ASSERT_EQ(balancer->start(), 0);
  EXPECT_EQ(threadsNamedOnceSettled("vq-balancer", 2), 2);
  balancer.reset();
  EXPECT_EQ(threadsNamedOnceSettled("vq-balancer", 0), 0);
}

TEST_F(ZorvikVQBalancerNetns, DeviceThatCannotBeOpenedThrowsOne) {
  NetNs::Enter in(net->bridge);
  int thrown = 0;
  try {
    ZorvikVQBalancer b(options, cluster.get(), "tvxnosuchdev0", "", 1);
  } catch (int code) {
    thrown = code;
  }
  EXPECT_EQ(thrown, 1);
}

}  // namespace
