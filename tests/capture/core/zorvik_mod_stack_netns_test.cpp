// The "stack" module through the public API on a real veth pair: a datagram
// sent on a "stack:" handle reaches the host's socket and not the peer; a
// transmit-direction stack handle sees what the host sends, never what a
// capture handle sends.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "HostPeerLink.h"
#include "TestSupport.h"
#include "UdpFrames.h"
#include "zorvik.h"

using testsupport::carries;
using testsupport::VethPair;

namespace {

constexpr uint16_t kHostPort = 41111;
constexpr uint16_t kPeerPort = 41222;

class StackModule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    setenv("ZORVIK_KMOD", "user", 1);
    net_ = std::make_unique<testsupport::HostPeerLink>("stk", kPeerPort);
    ASSERT_TRUE(net_->ok());
    link_ = &net_->link;
    stackName_ = "stack:" + link_->nameA;
  }
  void TearDown() override {
    for (ZorvikHandle* h : handles_) zorvik_close(h);
    net_.reset();
  }

  // Opens, sets the socket mode (and direction when >= 0) and enables.
  ZorvikHandle* open(const std::string& name, int mode, int direction = -1) {
    ZorvikHandle* h = zorvik_open(name.c_str(), 1536, 0);
    EXPECT_NE(h, nullptr) << name << ": " << strerror(errno);
    if (!h) return nullptr;
    handles_.push_back(h);
    EXPECT_EQ(zorvik_set_socket_mode(h, mode), 0);
    if (direction >= 0) {
      EXPECT_EQ(zorvik_set_direction(h, direction), 0);
    }
    EXPECT_EQ(zorvik_enable(h), 0);
    return h;
  }

  bool peerSees(const std::string& text) const { return net_->peerSees(text); }

  std::unique_ptr<testsupport::HostPeerLink> net_;
  const VethPair* link_ = nullptr;
  std::vector<ZorvikHandle*> handles_;
  std::string stackName_;
};

// A datagram sent on a stack handle reaches the host's socket as if the peer
// had sent it, and never the peer.
TEST_F(StackModule, InjectedDatagramReachesHostNotPeer) {
  int hostUdp = testsupport::udpSocket(link_->addrA, kHostPort);
  ASSERT_GE(hostUdp, 0);
  ZorvikHandle* toHost = open(stackName_, 1);
  ASSERT_NE(toHost, nullptr);
  const std::string text = "into-the-stack";
  auto frame = testsupport::udpDatagram(link_->macA, link_->macB, link_->addrB, link_->addrA, kPeerPort, kHostPort, text);
  EXPECT_EQ(zorvik_send(toHost, frame.data(), static_cast<uint32_t>(frame.size()), 1), static_cast<int>(frame.size()));
  uint32_t from = 0;
  uint16_t fromPort = 0;
  EXPECT_EQ(testsupport::udpReceive(hostUdp, 2000, &from, &fromPort), text);
  EXPECT_EQ(from, testsupport::ipv4HostOrder(link_->addrB));
  EXPECT_EQ(fromPort, kPeerPort);
  EXPECT_FALSE(peerSees(text));
  close(hostUdp);
}

// A stack handle with direction 2 sees the datagram the host sends to the
// peer; frames sent through a capture handle on the same interface reach the
// peer but not the stack handle.
TEST_F(StackModule, TransmitDirectionSeesHostSendsOnly) {
  ZorvikHandle* fromHost = open(stackName_, 2, 2);
  ZorvikHandle* capture = open(link_->nameA, 1);
  ASSERT_NE(fromHost, nullptr);
  ASSERT_NE(capture, nullptr);

  const std::string captureText = "capture-send";
  auto frame = testsupport::udpDatagram(link_->macB, link_->macA, link_->addrA, link_->addrB, kHostPort, kPeerPort,
                                        captureText);
  EXPECT_EQ(zorvik_send(capture, frame.data(), static_cast<uint32_t>(frame.size()), 1), static_cast<int>(frame.size()));
  EXPECT_TRUE(peerSees(captureText));

  int hostUdp = testsupport::udpSocket(link_->addrA, kHostPort);
  ASSERT_GE(hostUdp, 0);
  const std::string hostText = "host-send";
  ASSERT_TRUE(testsupport::udpSendTo(hostUdp, link_->addrB, kPeerPort, hostText));
  close(hostUdp);

  int hostFrames = 0, captureFrames = 0;
  auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < quietUntil) {
    uint8_t* p = nullptr;
    ZorvikPacketHeader hdr;
    int rc = zorvik_recv(fromHost, &p, 0, &hdr, 0);
    ASSERT_GE(rc, 0);
    if (rc == 0) {
      EXPECT_GE(zorvik_poll(fromHost, 100), 0);
      continue;
    }
    std::vector<uint8_t> f(p, p + hdr.caplen);
    hostFrames += carries(f, hostText);
    captureFrames += carries(f, captureText);
  }
  EXPECT_EQ(hostFrames, 1);
  EXPECT_EQ(captureFrames, 0);
  EXPECT_EQ(testsupport::udpReceive(net_->peerUdp, 1000), captureText);
  EXPECT_EQ(testsupport::udpReceive(net_->peerUdp, 1000), hostText);
}

// What the stack module leaves out answers "not supported"; the handle keeps
// the interface's MAC.
TEST_F(StackModule, ReducedOperations) {
  ZorvikHandle* h = open(stackName_, 0);
  ASSERT_NE(h, nullptr);
  ZorvikHwRule rule{};
  EXPECT_EQ(zorvik_add_hw_rule(h, &rule), -7);
  EXPECT_EQ(zorvik_remove_hw_rule(h, 1), -7);
  EXPECT_EQ(zorvik_bounce_packet(h, 1), -7);
  EXPECT_EQ(zorvik_set_cluster(h, 1, 0), -7);
  EXPECT_EQ(zorvik_enable_rss_rehash(h), -7);
  uint8_t mac[6] = {};
  ASSERT_EQ(zorvik_get_device_mac(h, mac), 0);
  EXPECT_EQ(std::memcmp(mac, link_->macA, 6), 0);
}

// A name that no open nor any listed device knows fails.
TEST_F(StackModule, UnknownDeviceFails) {
  errno = 0;
  EXPECT_EQ(zorvik_open("stack:tvxnosuch0", 1536, 0), nullptr);
  EXPECT_NE(errno, 0);
}

}  // namespace
