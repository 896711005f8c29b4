// Host-stack injection of the kernel-module stand-in (option 134) on a real
// veth pair: what a stack socket sends goes into the host's own stack on the
// interface and never to the peer; what a stack socket receives is what the
// host stack transmits, never what capture sockets send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "KmodUserTestUtil.h"
#include "HostPeerLink.h"
#include "TestSupport.h"
#include "UdpFrames.h"

using namespace kmodtest;
using testsupport::Bytes;
using testsupport::carries;
using testsupport::udpSocket;
using testsupport::VethPair;

namespace {

constexpr uint16_t kHostPort = 40111;
constexpr uint16_t kPeerPort = 40222;

ssize_t seamSend(const Ring& ring, const std::vector<uint8_t>& f) {
  return zorvik_kmod_sendto(ring.fd(), f.data(), f.size(), 0, nullptr, 0);
}

class KmodUserStackNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    setenv("ZORVIK_KMOD", "user", 1);
    net_ = std::make_unique<testsupport::HostPeerLink>("kmus", kPeerPort);
    ASSERT_TRUE(net_->ok());
    link_ = &net_->link;
  }

  bool peerSees(const std::string& text) const { return net_->peerSees(text); }

  Bytes toHost(const std::string& text) const {
    return testsupport::udpDatagram(link_->macA, link_->macB, link_->addrB, link_->addrA, kPeerPort, kHostPort, text);
  }

  std::unique_ptr<testsupport::HostPeerLink> net_;
  const VethPair* link_ = nullptr;
};

// A datagram sent on a stack socket reaches the host's socket as if the peer
// had sent it; the peer and the capture rings of the interface never see it.
// The option works set before and after binding.
TEST_F(KmodUserStackNetns, InjectedDatagramReachesHostStackOnly) {
  int hostUdp = udpSocket(link_->addrA, kHostPort);
  ASSERT_GE(hostUdp, 0);
  Ring capture({link_->ifindexA}, {});
  ASSERT_TRUE(capture.ok());
  ASSERT_EQ(capture.enable(), 0);

  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "option before bind" : "option after bind");
    Ring stack({link_->ifindexA}, {.stackInjection = before});
    ASSERT_TRUE(stack.ok()) << strerror(errno);
    if (!before) {
      ASSERT_EQ(stack.setU32(ZORVIK_SO_STACK_INJECTION, 0), 0) << strerror(errno);
    }
    ASSERT_EQ(stack.setU32(ZORVIK_SO_SOCKET_MODE, ZORVIK_MODE_SEND_ONLY), 0);
    ASSERT_EQ(stack.enable(), 0);

    std::string text = before ? "stack-before" : "stack-after";
    Bytes frame = toHost(text);
    ASSERT_EQ(seamSend(stack, frame), static_cast<ssize_t>(frame.size())) << strerror(errno);

    uint32_t from = 0;
    uint16_t fromPort = 0;
    ASSERT_EQ(testsupport::udpReceive(hostUdp, 2000, &from, &fromPort), text);
    EXPECT_EQ(from, testsupport::ipv4HostOrder(link_->addrB));
    EXPECT_EQ(fromPort, kPeerPort);

    EXPECT_FALSE(peerSees(text)) << "the peer saw the injected frame";
    for (const auto& s : capture.drain(100)) EXPECT_FALSE(carries(s.frame, text)) << "a capture ring saw it";
  }
  close(hostUdp);

  // The same frame from a plain socket goes to the wire.
  Ring plain({link_->ifindexA}, {});
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain.enable(), 0);
  Bytes frame = toHost("plain-send");
  ASSERT_EQ(seamSend(plain, frame), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(peerSees("plain-send"));
}

// A transmit-only stack socket sees the datagram the host sends to the peer,
// and neither the frames a capture socket sends nor those the peer sends.
TEST_F(KmodUserStackNetns, StackReceiveSeesHostTransmissionsOnly) {
  Ring stack({link_->ifindexA}, {.direction = ZORVIK_DIR_TX_ONLY, .stackInjection = true});
  ASSERT_TRUE(stack.ok()) << strerror(errno);
  ASSERT_EQ(stack.setU32(ZORVIK_SO_SOCKET_MODE, ZORVIK_MODE_RECV_ONLY), 0);
  ASSERT_EQ(stack.enable(), 0);
  Ring capture({link_->ifindexA}, {});
  ASSERT_TRUE(capture.ok());
  ASSERT_EQ(capture.enable(), 0);

  ASSERT_EQ(seamSend(capture, testFrame(link_->macB, link_->macA, 7, 80)), 80);
  ASSERT_TRUE(sendFrame(net_->peerRaw, testFrame(link_->macA, link_->macB, 8, 80)));
  int hostUdp = udpSocket(link_->addrA, kHostPort);
  ASSERT_GE(hostUdp, 0);
  const std::string text = "from-the-host";
  ASSERT_TRUE(testsupport::udpSendTo(hostUdp, link_->addrB, kPeerPort, text));
  close(hostUdp);

  int datagrams = 0;
  for (const auto& s : stack.drain()) {
    EXPECT_EQ(testSeq(s.frame), -1) << "a frame of a capture socket or of the peer";
    EXPECT_EQ(s.rxDirection, 0);
    if (!carries(s.frame, text)) continue;
    datagrams++;
    ASSERT_GE(s.frame.size(), 14u);
    EXPECT_EQ(0, std::memcmp(s.frame.data(), link_->macB, 6));
    EXPECT_EQ(0, std::memcmp(s.frame.data() + 6, link_->macA, 6));
  }
  EXPECT_EQ(datagrams, 1);

  // The peer got it too: receiving on a stack socket takes nothing away.
  EXPECT_EQ(testsupport::udpReceive(net_->peerUdp, 1000), text);
}

// The option takes only its one argument, the 32-bit value 0.
TEST_F(KmodUserStackNetns, OptionArgumentIsChecked) {
  Ring ring({link_->ifindexA}, {});
  ASSERT_TRUE(ring.ok());
  errno = 0;
  EXPECT_EQ(ring.setU32(ZORVIK_SO_STACK_INJECTION, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  uint16_t shortValue = 0;
  errno = 0;
  EXPECT_EQ(zorvik_kmod_setsockopt(ring.fd(), 0, ZORVIK_SO_STACK_INJECTION, &shortValue, sizeof(shortValue)), -1);
  EXPECT_EQ(errno, EINVAL);
  // Refused settings leave the socket sending to the wire.
  ASSERT_EQ(ring.enable(), 0);
  Bytes frame = toHost("still-wire");
  ASSERT_EQ(seamSend(ring, frame), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(peerSees("still-wire"));
}

}  // namespace
