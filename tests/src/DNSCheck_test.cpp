// The DNS check called as the decision calls it, on a bridge whose sends are
// recorded: which packets are answered, on which side, and what the reply
// holds over IPv6 with a VLAN tag, where its UDP checksum is computed.
#include "DNSCheck.h"

#include <gtest/gtest.h>

#include <vector>

#include "Bridge.h"
#include "Checksum.h"
#include "FakeClock.h"
#include "FrameLayers.h"
#include "Options.h"
#include "PacketInfo.h"
#include "Profile.h"
#include "TimeSource.h"
#include "VirtualScrubber.h"

using namespace testsupport;
using VS = VirtualScrubber;

namespace {

// Stands in for a real bridge: it lends out one fixed buffer and keeps a copy of each frame sent.
// The capacity it reports is separate from the buffer's real 2048 bytes, so a test can claim less
// room; it must not claim more.
class SendingBridge : public Bridge {
 public:
  SendingBridge(const Options &options, TimeSource &time, uint32_t capacity)
      : Bridge(options, 0, 0, time), capacity(capacity) {}
  uint8_t *getTxBuffer() override { return buffer; }
  uint32_t getTxBufferSize() override { return capacity; }
  // The frame is copied because the next reply is written into the same buffer. Checksums are
  // forced, so what a reply left in those fields does not matter.
  int send(uint32_t side, uint32_t length) override {
    fixChecksums(buffer, static_cast<uint16_t>(length), true);
    sent.push_back({side, Bytes(buffer, buffer + length)});
    return static_cast<int>(length);
  }
  uint8_t buffer[2048] = {};
  uint32_t capacity;
  struct Sent {
    uint32_t side;
    Bytes frame;
  };
  std::vector<Sent> sent;
};

// Everything one call of the check needs. Members are built in declaration order, so the clock
// comes before the time source and that before the target. The bridge is a pointer because it is
// made only after the clock has ticked and htSize is set.
struct CheckRig {
  explicit CheckRig(uint32_t capacity = 2048) {
    time.tick();
    options.htSize = 64;
    bridge.reset(new SendingBridge(options, time, capacity));
  }
  // The packet info points into the caller's frame and is parsed afresh on each call; the result
  // is the check's own verdict.
  int32_t judge(Bytes &frame, uint32_t side) {
    PacketInfo p{};
    p.frame = frame.data();
    p.length = static_cast<uint16_t>(frame.size());
    p.parse();
    return check.check(bridge.get(), &target, &profile, side, &p);
  }
  FakeClock clock;
  TimeSource time{&clock};
  Options options;
  std::unique_ptr<SendingBridge> bridge;
  VirtualScrubber target{time};
  Profile profile;
  DNSCheck check;
};

// The tag 0x2007 holds priority 1 and VLAN id 7.
Bytes taggedIpv6Query(const Bytes &dns) {
  Ipv6Addresses a;
  return ethernet(0x8100, vlanTag(0x2007, 0x86DD, ipv6(17, udp(5353, 53, dns), -1, a)));
}

TEST(DnsCheck, RepliesOverTaggedIpv6OnTheSideOfTheQuery) {
  CheckRig s;
  Bytes query = taggedIpv6Query(dnsQuery("www.example.org", 28, 0x4321));
  // Ethernet with its tag, IPv6 and UDP: the DNS header starts at byte 66.
  const size_t headers = 18 + 40 + 8;
  ASSERT_EQ(s.judge(query, Bridge::kLan), Check::kDiscard);
  ASSERT_EQ(s.bridge->sent.size(), 1u);
  EXPECT_EQ(s.bridge->sent[0].side, Bridge::kLan);
  const Bytes &r = s.bridge->sent[0].frame;
  ASSERT_EQ(r.size(), query.size());
  EXPECT_EQ(loadBe16(&r[12]), 0x8100);
  EXPECT_EQ(loadBe16(&r[14]) & 0x0FFF, 0x007);  // the query's VLAN id
  EXPECT_EQ(loadBe16(&r[16]), 0x86DD);
  // In an IPv6 header the source is at bytes 8 to 23 and the destination at 24 to 39; the reply
  // must have them swapped, as it must the ports below.
  EXPECT_TRUE(std::equal(r.begin() + 18 + 8, r.begin() + 18 + 24, query.begin() + 18 + 24));  // source = asked
  EXPECT_TRUE(std::equal(r.begin() + 18 + 24, r.begin() + 18 + 40, query.begin() + 18 + 8));
  EXPECT_EQ(loadBe16(&r[58]), 53);
  EXPECT_EQ(loadBe16(&r[60]), 5353);
  EXPECT_TRUE(transportChecksumValid(r));
  EXPECT_EQ(loadBe16(&r[headers]), 0x4321);
  // 0x83 is response (0x80), truncated (0x02) and recursion desired (0x01). The truncated bit is
  // what makes a resolver ask again over TCP.
  EXPECT_EQ(r[headers + 2], 0x83);
  EXPECT_EQ(r[headers + 3], 0x20);
  // Whatever follows the 12-byte DNS header, the question included, comes back unchanged.
  EXPECT_TRUE(std::equal(r.begin() + headers + 12, r.end(), query.begin() + headers + 12));
  EXPECT_EQ(s.target.counter(VS::kDnsCheckReplies), 1u);
}

// Packets that are answered and those that are not.
TEST(DnsCheck, WhatIsAnswered) {
  struct Case {
    const char *name;
    // The top bit marks a response and the next four hold the opcode: 0x21 gives 4, 0x11 gives 2.
    uint8_t flags0;        // the DNS header's first flags byte
    // The last case offers 60 bytes, while Ethernet, IPv4, UDP, the DNS header and the question
    // alone take 14 + 20 + 8 + 12 + 17 = 71.
    uint32_t capacity;     // of the transmit buffer
    int32_t verdict;
    bool replied;
  };
  const Case cases[] = {
      {"query", 0x01, 2048, Check::kDiscard, true},
      {"notify (opcode 4) is a query", 0x21, 2048, Check::kDiscard, true},
      {"response", 0x81, 2048, Check::kContinue, false},
      {"opcode 2", 0x11, 2048, Check::kContinue, false},
      {"a reply larger than the buffer is not sent; the query still goes", 0x01, 60, Check::kDiscard, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CheckRig s(c.capacity);
    Bytes dns = dnsQuery("example.net", 1);
    dns[2] = c.flags0;
    Bytes frame = ethernet(0x0800, ipv4(17, udp(33000, 53, dns)));
    EXPECT_EQ(s.judge(frame, Bridge::kWan), c.verdict);
    EXPECT_EQ(s.bridge->sent.size(), c.replied ? 1u : 0u);
    // The counter follows replies sent, not queries discarded: it stays 0 when the reply does not
    // fit.
    EXPECT_EQ(s.target.counter(VS::kDnsCheckReplies), c.replied ? 1u : 0u);
  }
}

// Eleven bytes are one short of a DNS header, so there is nothing to answer. A query over TCP has
// to go on, since that is where the truncated reply sends the client.
TEST(DnsCheck, ShortPayloadsAndOtherProtocolsGoOn) {
  CheckRig s;
  Bytes shortUdp = ethernet(0x0800, ipv4(17, udp(33000, 53, filler(11, 0))));
  Bytes tcpQuery = ethernet(0x0800, ipv4(6, tcp(33000, 53, 0x18, dnsQuery("a.b", 1))));
  EXPECT_EQ(s.judge(shortUdp, Bridge::kWan), Check::kContinue);
  EXPECT_EQ(s.judge(tcpQuery, Bridge::kWan), Check::kContinue);
  EXPECT_TRUE(s.bridge->sent.empty());
}

}  // namespace
