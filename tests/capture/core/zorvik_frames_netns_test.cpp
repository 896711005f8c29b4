// Frame sizes through capture handles over the kernel-module stand-in: whole
// offloaded (GRO/TSO) frames beside tcpdump on the same interface, the send
// size rule on a real veth, names that open nothing, and channels over
// interfaces with different receive-queue counts.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "../kmod_user/KmodUserTestUtil.h"
#include "../kmod_user/PeerLinkTest.h"
#include "NetNs.h"
#include "TestSupport.h"
#include "ZorvikNetnsUtil.h"

extern "C" {
#include "core/zorvik_handle.h"
}

using namespace kmodtest;
using namespace zorviktest;
using testsupport::NetNs;
using testsupport::VethPair;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Frames seen by one capture: count, wire bytes, frames cut short, the largest.
struct Tally {
  uint64_t frames = 0, bytes = 0, cut = 0, largest = 0;
  void add(uint32_t caplen, uint32_t len) {
    frames++;
    bytes += len;
    if (caplen != len) cut++;
    if (len > largest) largest = len;
  }
};

Tally readPcap(const std::string& path) {
  Tally t;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    ADD_FAILURE() << err;
    return t;
  }
  pcap_pkthdr* hdr;
  const u_char* data;
  while (pcap_next_ex(p, &hdr, &data) == 1) t.add(hdr->caplen, hdr->len);
  pcap_close(p);
  return t;
}

// A background process of the test, stopped (SIGINT, then SIGKILL) when the
// object goes, also when the test fails.
class Background {
 public:
  // Starts argv in the calling thread's namespace.
  explicit Background(const std::vector<std::string>& argv, const std::string& errPath) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = freopen(errPath.c_str(), "w", stderr);
      (void)f;
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() { stop(); }
  // Interrupts the process and waits for it; its exit status.
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGINT);
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return status_;
      }
      usleep(50000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

class ZorvikOffloadNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    if (system("command -v iperf3 >/dev/null && command -v tcpdump >/dev/null") != 0)
      GTEST_SKIP() << "needs iperf3 and tcpdump";
    setenv("ZORVIK_KMOD", "user", 1);
    a_ = std::make_unique<NetNs>("zfo");
    b_ = std::make_unique<NetNs>("zfop");
    link_ = std::make_unique<VethPair>(*a_, *b_);
    // This test is about offloads: the veth defaults, and GRO on as well.
    for (auto [ns, name] : {std::pair{a_.get(), link_->nameA}, std::pair{b_.get(), link_->nameB}})
      ASSERT_EQ(ns->run("ethtool -K " + name + " tx on sg on tso on gso on gro on"), 0);
    char dir[] = "/tmp/zorvik-offload-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
    link_.reset();
    b_.reset();
    a_.reset();
  }

  // A bulk TCP send through the link: sender's namespace to the receiver's
  // address, while the handle and tcpdump (with its direction) capture on
  // the end in namespace A. Returns the handle's tally and tcpdump's, and
  // the frames tcpdump reports it dropped.
  void runBulk(const std::string& handleName, bool sendFromA, const std::string& tcpdumpDirection, Tally* ours,
               Tally* theirs, uint64_t* theirDrops) {
    std::vector<Tally> all(1);
    runBulk(handleName, sendFromA, tcpdumpDirection, &all, theirs, theirDrops);
    *ours = all[0];
  }

  // As above with ours->size() handles on the interface at once, each read
  // by a thread of its own.
  void runBulk(const std::string& handleName, bool sendFromA, const std::string& tcpdumpDirection,
               std::vector<Tally>* ours, Tally* theirs, uint64_t* theirDrops) {
    NetNs::Enter inA(*a_);
    std::vector<Handle> handles;
    for (size_t i = 0; i < ours->size(); i++) {
      handles.emplace_back(zorvik_open(handleName.c_str(), 65535, 0));
      ASSERT_NE(handles.back(), nullptr) << handleName << ": " << strerror(errno);
      ASSERT_EQ(zorvik_enable(handles.back().get()), 0);
    }

    std::string pcapPath = dir_ + "/tcpdump.pcap", tcpdumpErr = dir_ + "/tcpdump.err";
    Background tcpdump({"tcpdump", "-n", "-i", link_->nameA, "-Q", tcpdumpDirection, "-s", "0", "-B", "131072", "--immediate-mode",
                        "-w", pcapPath},
                       tcpdumpErr);
    bool listening = false;
    for (int i = 0; i < 100 && !listening; i++, usleep(50000))
      listening = slurp(tcpdumpErr).find("listening on") != std::string::npos;
    ASSERT_TRUE(listening) << slurp(tcpdumpErr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (size_t i = 0; i < handles.size(); i++) {
      readers.emplace_back([&, i] {
        ZorvikHandle* h = handles[i].get();
        ZorvikPacketHeader hdr;
        while (!stop.load(std::memory_order_relaxed)) {
          uint8_t* p = nullptr;
          int rc = zorvik_recv(h, &p, 0, &hdr, 0);
          if (rc == 1)
            (*ours)[i].add(hdr.caplen, hdr.len);
          else
            zorvik_poll(h, 10);
        }
      });
    }

    const NetNs& server = sendFromA ? *b_ : *a_;
    const NetNs& client = sendFromA ? *a_ : *b_;
    const std::string& serverAddr = sendFromA ? link_->addrB : link_->addrA;
    std::string serverPid = dir_ + "/iperf3.pid";
    EXPECT_EQ(server.run("iperf3 -s -1 -D -B " + serverAddr + " -I " + serverPid), 0);
    int rc = -1;
    for (int i = 0; i < 20 && rc != 0; i++) {
      usleep(100000);
      // Paced to a rate the stand-in's feeder keeps up with; the frames are
      // still the offloaded 64 KiB ones.
      rc = client.run("iperf3 -c " + serverAddr + " -n 200M -b 4G >/dev/null 2>&1");
    }
    EXPECT_EQ(rc, 0) << "iperf3 run";
    server.run("test -f " + serverPid + " && kill $(cat " + serverPid + ")");
    usleep(1000000);
    tcpdump.stop();
    stop = true;
    for (auto& t : readers) t.join();

    for (size_t i = 0; i < handles.size(); i++) {
      ZorvikStats st{};
      ASSERT_EQ(zorvik_stats(handles[i].get(), &st), 0);
      EXPECT_EQ(st.drop, 0u) << "handle " << i;
      EXPECT_EQ(st.recv, (*ours)[i].frames) << "handle " << i;
    }
    *theirs = readPcap(pcapPath);
    std::smatch m;
    std::string err = slurp(tcpdumpErr);
    ASSERT_TRUE(std::regex_search(err, m, std::regex("([0-9]+) packets? dropped by kernel"))) << err;
    *theirDrops = std::stoull(m[1]);
  }

  // Same frames as tcpdump, but for the ones it says it dropped; every one
  // whole; and offloaded frames far past the MTU among them.
  static void expectSameAsTcpdump(const Tally& ours, const Tally& theirs, uint64_t theirDrops) {
    EXPECT_GT(theirs.frames, 1000u);
    EXPECT_GE(ours.frames, theirs.frames);
    EXPECT_LE(ours.frames, theirs.frames + theirDrops);
    if (theirDrops == 0) {
      EXPECT_EQ(ours.bytes, theirs.bytes);
    }
    EXPECT_GE(ours.bytes, theirs.bytes);
    EXPECT_EQ(ours.cut, 0u);
    EXPECT_EQ(theirs.cut, 0u);
    EXPECT_GT(ours.largest, 8000u) << "no offloaded frame";
    EXPECT_EQ(ours.largest, theirs.largest);
    std::printf("frames %llu/%llu (tcpdump dropped %llu), bytes %llu/%llu, largest %llu\n",
                static_cast<unsigned long long>(ours.frames), static_cast<unsigned long long>(theirs.frames),
                static_cast<unsigned long long>(theirDrops), static_cast<unsigned long long>(ours.bytes),
                static_cast<unsigned long long>(theirs.bytes), static_cast<unsigned long long>(ours.largest));
  }

  std::unique_ptr<NetNs> a_, b_;
  std::unique_ptr<VethPair> link_;
  std::string dir_;
};

// A bulk transfer into namespace A: a handle with capture length 65535 gets
// every frame tcpdump gets on the interface, both directions, whole.
TEST_F(ZorvikOffloadNetns, ReceiveGetsWholeOffloadedFramesAsTcpdump) {
  Tally ours, theirs;
  uint64_t drops = 0;
  ASSERT_NO_FATAL_FAILURE(runBulk(link_->nameA, false, "inout", &ours, &theirs, &drops));
  expectSameAsTcpdump(ours, theirs, drops);
}

// Several handles on the interface at once, each fed by the stand-in on its
// own: every one gets all tcpdump gets, whole, and drops none.
TEST_F(ZorvikOffloadNetns, SeveralHandlesAtOnceEachGetEveryOffloadedFrame) {
  std::vector<Tally> ours(3);
  Tally theirs;
  uint64_t drops = 0;
  ASSERT_NO_FATAL_FAILURE(runBulk(link_->nameA, false, "inout", &ours, &theirs, &drops));
  for (const Tally& t : ours) expectSameAsTcpdump(t, theirs, drops);
}

// A bulk transfer out of namespace A: a "stack:" handle sees what the host
// stack sends there, TSO frames whole, as tcpdump sees the outgoing side.
TEST_F(ZorvikOffloadNetns, StackHandleSeesTheHostsLargeSendsWhole) {
  Tally ours, theirs;
  uint64_t drops = 0;
  ASSERT_NO_FATAL_FAILURE(runBulk("stack:" + link_->nameA, true, "out", &ours, &theirs, &drops));
  expectSameAsTcpdump(ours, theirs, drops);
}

class ZorvikFramesNetns : public PeerLinkTest {
 protected:
  ZorvikFramesNetns() : PeerLinkTest("zfr") {}
};

// One rule for every send: mtu + 14, and 4 more per 802.1Q tag (at most
// two); a larger frame gets -2 and EMSGSIZE before the kernel sees it, and
// what passes the rule is sent and arrives.
TEST_F(ZorvikFramesNetns, SendSizeRuleOnAVeth) {
  Handle h(zorvik_open(link_->nameA.c_str(), 1536, 0));
  ASSERT_NE(h, nullptr) << strerror(errno);
  ASSERT_EQ(h->mtu, 1500);
  ASSERT_EQ(zorvik_enable(h.get()), 0);
  struct Case {
    size_t size;
    std::vector<uint16_t> tags;
    uint16_t outerTpid;
    bool sent;
  } cases[] = {
      {1514, {}, 0x8100, true},
      {1515, {}, 0x8100, false},
      {1518, {}, 0x8100, false},
      {1519, {}, 0x8100, false},
      {1518, {100}, 0x8100, true},
      {1522, {100}, 0x8100, false},
      {1523, {100}, 0x8100, false},
      {1518, {100}, 0x88A8, false},  // an 802.1ad tag is not an 802.1Q one
      {1518, {100, 200}, 0x8100, true},
      {1527, {100, 200}, 0x8100, false},
  };
  uint32_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.tags.size()) + " tags");
    auto f = testFrame(link_->macB, link_->macA, seq, c.size, c.tags, c.outerTpid);
    ASSERT_EQ(f.size(), c.size);
    errno = 0;
    int rc = zorvik_send(h.get(), f.data(), static_cast<uint32_t>(f.size()), 1);
    if (c.sent) {
      EXPECT_EQ(rc, static_cast<int>(c.size));
    } else {
      EXPECT_EQ(rc, -2);
      EXPECT_EQ(errno, EMSGSIZE);
    }
    // The peer gets exactly the frames that were sent.
    std::set<int64_t> arrived;
    uint8_t buf[2048];
    pollfd p{peer_, POLLIN, 0};
    while (poll(&p, 1, c.sent ? 1000 : 150) > 0) {
      ssize_t n = recv(peer_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      int64_t s = testSeq(std::vector<uint8_t>(buf, buf + n));
      if (s >= 0) arrived.insert(s);
      if (c.sent && arrived.count(seq)) break;
    }
    EXPECT_EQ(arrived.count(seq), c.sent ? 1u : 0u);
    seq++;
  }
}

// Names that leave no interface to bind are refused at open.
TEST_F(ZorvikFramesNetns, NamesWithoutAnInterfaceAreRefused) {
  const char* names[] = {"", "default:", "stack:", "pcap:", "@", "@0-3", ",", ",@1", "default:@", "stack:@2",
                         "default:,"};
  for (const char* name : names) {
    errno = 0;
    ZorvikHandle* h = zorvik_open(name, 1536, 0);
    EXPECT_EQ(h, nullptr) << '"' << name << '"';
    EXPECT_EQ(errno, EINVAL) << '"' << name << '"';
    zorvik_close(h);
  }
  // The same forms with an interface in them open.
  for (const std::string& name : {link_->nameA, "default:" + link_->nameA, link_->nameA + "@0", link_->nameA + ","}) {
    Handle h(zorvik_open(name.c_str(), 1536, 0));
    EXPECT_NE(h, nullptr) << name << ": " << strerror(errno);
  }
}

// A handle over a 4-queue and a 2-queue interface reports 4 channels; every
// frame lands on one of them, each per-channel handle gets exactly the frames
// of its channel, and a flow keeps its channel whichever interface it
// crosses.
TEST_F(ZorvikFramesNetns, ChannelsOverInterfacesWithDifferentQueueCounts) {
  extra_.push_back(std::make_unique<VethPair>(*a_, *b_, 4));
  extra_.push_back(std::make_unique<VethPair>(*a_, *b_, 2));
  const VethPair& four = *extra_[0];
  const VethPair& two = *extra_[1];
  for (const VethPair* l : {&four, &two}) {
    int fd = peerSocket(*b_, l->ifindexB);
    ASSERT_GE(fd, 0);
    extraPeers_.push_back(fd);
  }
  for (const std::string& list : {two.nameA + "," + four.nameA, four.nameA + "," + two.nameA}) {
    SCOPED_TRACE(list);
    Handle all(zorvik_open(list.c_str(), 1536, 0));
    ASSERT_NE(all, nullptr) << strerror(errno);
    EXPECT_EQ(zorvik_get_rx_channel_count(all.get()), 4);
    ASSERT_EQ(zorvik_enable(all.get()), 0);
    ZorvikHandle* hs[64] = {};
    uint8_t n = zorvik_open_all_channels(list.c_str(), 1536, 0, hs);
    std::vector<Handle> channels;
    for (int c = 0; c < n; c++) {
      channels.emplace_back(hs[c]);
      ASSERT_EQ(zorvik_enable(hs[c]), 0);
    }
    ASSERT_EQ(n, 4);

    // Flow i goes one way on the 4-queue link and comes back on the other.
    const int flows = 48;
    std::vector<std::vector<uint8_t>> onFour, onTwo;
    for (int i = 0; i < flows; i++) {
      uint32_t x = 0xC6130000u + static_cast<uint32_t>(i), y = 0xC6130200u + static_cast<uint32_t>(i * 5);
      uint16_t px = static_cast<uint16_t>(3000 + i), py = static_cast<uint16_t>(4000 + i * 3);
      onFour.push_back(udpFrame(four.macA, four.macB, x, y, px, py));
      onTwo.push_back(udpFrame(two.macA, two.macB, y, x, py, px));
    }
    peerSend(onFour, extraPeers_[0]);
    peerSend(onTwo, extraPeers_[1]);

    auto flowOf = [](const Packet& p) {
      if (p.data.size() < 38 || p.data[12] != 0x08 || p.data[23] != 17) return -1;
      int sport = p.data[34] << 8 | p.data[35], dport = p.data[36] << 8 | p.data[37];
      return std::min(sport, dport) >= 3000 && std::min(sport, dport) < 3000 + flows ? std::min(sport, dport) : -1;
    };
    size_t total = 0;
    for (const auto& p : drain(all.get(), 300))
      if (flowOf(p) >= 0) total++;
    EXPECT_EQ(total, static_cast<size_t>(2 * flows));

    std::map<int, std::map<int, int>> seen;  // flow -> channel -> frames
    size_t onChannels = 0;
    for (int c = 0; c < n; c++) {
      for (const auto& p : drain(hs[c], 200)) {
        int flow = flowOf(p);
        if (flow < 0) continue;
        seen[flow][c]++;
        onChannels++;
      }
    }
    EXPECT_EQ(onChannels, total) << "each frame on exactly one channel below the count";
    std::set<int> used;
    for (const auto& [flow, byChannel] : seen) {
      ASSERT_EQ(byChannel.size(), 1u) << "flow " << flow << " on several channels";
      EXPECT_EQ(byChannel.begin()->second, 2) << "flow " << flow;
      used.insert(byChannel.begin()->first);
    }
    EXPECT_EQ(used.size(), 4u) << "48 flows use every channel";
  }
}

}  // namespace
