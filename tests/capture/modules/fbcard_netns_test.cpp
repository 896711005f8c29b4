// The "fbcard" module on a veth pair: the stand-in card's ring and port are
// tied to one end, a raw socket in the peer's namespace sends and receives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "FbcardTestUtil.h"

namespace {

using vendortest::seqFrame;
using FbcardVethTest = vendortest::VethTest<fbcardtest::FbcardTest>;

TEST_F(FbcardVethTest, PeerFramesArriveInOrderThroughTheRing) {
  int ring = fbfake_add_ring(0, "a00");
  ASSERT_EQ(fbfake_wire_ring(0, ring, link_->nameA.c_str()), 0);
  ZorvikHandle *h = open("fbcard:0:a00");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(peerFramesArrive(h, 300).size(), 300u);
}

TEST_F(FbcardVethTest, FramesSentOnAPortReachThePeerIntact) {
  ASSERT_EQ(fbfake_wire_port(0, 0, link_->nameA.c_str()), 0);
  ZorvikHandle *h = open("fbcard:0:0", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(h, nullptr);
  const uint32_t n = 300;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < n; i++) frames.push_back(seqFrame(i, 60 + (i * 53) % 1400));
  for (uint32_t i = 0; i < n; i++)
    ASSERT_EQ(zorvik_send(h, frames[i].data(), uint32_t(frames[i].size()), i % 50 == 49), int(frames[i].size()));
  ASSERT_EQ(zorvik_flush_tx_packets(h), 0);
  auto got = peerFrames(500, n);
  ASSERT_EQ(got.size(), n);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(got[i], frames[i]) << i;
}

}  // namespace
