// The "nt" module on a veth pair: a port of the stand-in adapter is tied to
// one end, a raw socket in the peer's namespace sends and receives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "NtTestUtil.h"

namespace {

using vendortest::seqFrame;
using NtVethTest = vendortest::VethTest<nttest::NtTest>;

TEST_F(NtVethTest, PeerFramesArriveInPacketAndSegmentMode) {
  ASSERT_EQ(ntfake_wire_port(1, link_->nameA.c_str()), 0);
  struct Case {
    const char *what;
    uint32_t flags;
    uint32_t timestamps;
  } cases[] = {{"packets", 0, NT_TS_10NS_1970}, {"segments", ZORVIK_OPEN_VENDOR_MODE, NT_TS_PCAP_NSEC}};
  for (const Case &c : cases) {
    ZorvikHandle *h = open("nt:1", c.flags);
    ASSERT_NE(h, nullptr) << c.what;
    // The stream id is known only once the handle is open, so the timestamp type is set here,
    // before the peer sends anything. Segment mode needs a PCAP type to be readable by the module.
    ntfake_set_timestamp_type(nttest::priv(h)->stream_id, c.timestamps);
    auto seen = peerFramesArrive(h, 300);
    EXPECT_EQ(seen.size(), 300u) << c.what;
    // A lower bound is enough here: a stamp scaled or based wrongly would usually land far from
    // the present, while the exact conversion is checked in nt_test.cpp with fixed values.
    for (const ZorvikPacketHeader &hdr : seen) EXPECT_GT(hdr.ts_sec, 1600000000) << c.what;
    close(h);
  }
}

TEST_F(NtVethTest, FramesSentOnAPortReachThePeerIntact) {
  ASSERT_EQ(ntfake_wire_port(2, link_->nameA.c_str()), 0);
  ZorvikHandle *h = open("nt:2", 0, ZORVIK_SOCKET_SEND_ONLY);
  ASSERT_NE(h, nullptr);
  const uint32_t n = 300;
  std::vector<std::vector<uint8_t>> frames;
  // Lengths run from 60 to at most 1459 and wrap: i = 26 gives 1438, i = 27 gives 60 + 1431 % 1400
  // = 91. As 53 and 1400 share no factor, the 300 lengths all differ.
  for (uint32_t i = 0; i < n; i++) frames.push_back(seqFrame(i, 60 + (i * 53) % 1400));
  for (uint32_t i = 0; i < n; i++)
    ASSERT_EQ(zorvik_send(h, frames[i].data(), uint32_t(frames[i].size()), 0), int(frames[i].size()));
  auto got = peerFrames(500, n);
  ASSERT_EQ(got.size(), n);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(got[i], frames[i]) << i;
}

}  // namespace
