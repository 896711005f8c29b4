// StackInterface on a real veth pair through the capture library's "stack"
// module: frames injected reach the host's socket, frames the host sends are
// polled, names with and without a module prefix, and open failures.
#include "StackInterface.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "MacAddress.h"
#include "HostPeerLink.h"
#include "TestSupport.h"
#include "Trace.h"
#include "UdpFrames.h"

using testsupport::VethPair;

namespace {

constexpr uint16_t kHostPort = 42111;
constexpr uint16_t kPeerPort = 42222;

class StackInterfaceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    setenv("ZORVIK_KMOD", "user", 1);
    net_ = std::make_unique<testsupport::HostPeerLink>("sif", kPeerPort);
    ASSERT_TRUE(net_->ok());
    link_ = &net_->link;
    hostUdp_ = testsupport::udpSocket(link_->addrA, kHostPort);
    ASSERT_GE(hostUdp_, 0);
  }
  void TearDown() override {
    if (hostUdp_ >= 0) close(hostUdp_);
    net_.reset();
  }

  std::string macText() const {
    MacAddress m;
    std::memcpy(m.bytes, link_->macA, 6);
    char text[MacAddress::kTextSize];
    return m.print(text, sizeof(text));
  }

  std::unique_ptr<testsupport::HostPeerLink> net_;
  const VethPair* link_ = nullptr;
  int hostUdp_ = -1;
};

// A plain interface name: the warning, the MAC, inject into the host stack,
// poll what the host sends (0 at once while it sends nothing).
TEST_F(StackInterfaceNetns, InjectsAndPollsOnPlainInterface) {
  testsupport::LogCapture log(Trace::kInfo);
  StackInterface stack(link_->nameA.c_str(), true);
  EXPECT_TRUE(log.contains("Stack injection enabled (-x/-X) on a standard interface"));
  EXPECT_TRUE(log.contains("Stack injection running on interface " + link_->nameA + " MAC: " + macText()))
      << log.log();
  EXPECT_EQ(std::memcmp(stack.getMac(), link_->macA, 6), 0);

  uint8_t* frame = nullptr;
  uint32_t length = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stack.poll(&frame, &length), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  const std::string in = "to-host-via-interface";
  auto f = testsupport::udpDatagram(link_->macA, link_->macB, link_->addrB, link_->addrA, kPeerPort, kHostPort, in);
  stack.inject(f.data(), static_cast<uint32_t>(f.size()));
  EXPECT_EQ(testsupport::udpReceive(hostUdp_, 2000), in);
  EXPECT_EQ(testsupport::udpReceive(net_->peerUdp, 300), "");

  const std::string out = "from-host-via-interface";
  ASSERT_TRUE(testsupport::udpSendTo(hostUdp_, link_->addrB, kPeerPort, out));
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    int rc = stack.poll(&frame, &length);
    ASSERT_GE(rc, 0);
    if (rc == 0) {
      usleep(1000);
      continue;
    }
    seen = testsupport::carries(std::vector<uint8_t>(frame, frame + length), out);
  }
  EXPECT_TRUE(seen);
}

// A name with a module prefix opens the stack device of its system name;
// without the transmit direction only the injecting handle exists.
TEST_F(StackInterfaceNetns, PrefixedNameUsesSystemInterface) {
  testsupport::LogCapture log(Trace::kInfo);
  std::string device = "vq:" + link_->nameA;
  StackInterface stack(device.c_str(), false);
  EXPECT_TRUE(log.contains("Configuring stack injection on " + link_->nameA + " (" + device + ")")) << log.log();
  EXPECT_FALSE(log.contains("on a standard interface"));
  const std::string in = "to-host-via-prefix";
  auto f = testsupport::udpDatagram(link_->macA, link_->macB, link_->addrB, link_->addrA, kPeerPort, kHostPort, in);
  stack.inject(f.data(), static_cast<uint32_t>(f.size()));
  EXPECT_EQ(testsupport::udpReceive(hostUdp_, 2000), in);
}

// Open failures: the reason is logged and 1 thrown, for each of the two
// handles, and when the MAC cannot be read ("none" opens a ring bound to no
// interface).
TEST_F(StackInterfaceNetns, OpenFailureThrowsOne) {
  struct Case {
    const char* device;
    bool withTransmit;
    const char* line;
  };
  const Case cases[] = {
      {"tvxnosuch0", true, "Stack socket initialisation failure (tx) opening stack:tvxnosuch0"},
      {"tvxnosuch0", false, "Stack socket initialisation failure (rx)"},
      {"none", false, "Error reading interface MAC address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testsupport::LogCapture log(Trace::kInfo);
    int thrown = 0;
    try {
      StackInterface stack(c.device, c.withTransmit);
    } catch (int e) {
      thrown = e;
    }
    EXPECT_EQ(thrown, 1);
    EXPECT_TRUE(log.contains(c.line)) << log.log();
    EXPECT_FALSE(log.contains("Stack injection running")) << log.log();
  }
}

}  // namespace
