// The SYN proxy in the real decision, replayed with the clock of each frame:
// the cookie SYN+ACK, the ACK that returns it in time, late and forged ACKs,
// and the symmetric proxy's handshake with the server and its translation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DecisionFixture.h"
#include "FrameLayers.h"
#include "IPSet.h"
#include "ReplayHarness.h"
#include "VirtualScrubber.h"

using namespace testsupport;
using VS = VirtualScrubber;

namespace {

constexpr int64_t kEpoch = 1700000000;
constexpr uint32_t kClientSeq = 1000, kServerSeq = 5000;
const uint8_t kClient[4] = {198, 18, 0, 1};
const uint8_t kOtherClient[4] = {198, 18, 0, 2};
const char *const kProxy =
    "target t1 198.19.0.0/16\nlan 02:00:00:00:00:02\n"
    "profile t1 DEFAULT TCP.SYN.CHECK_METHOD PROXY\nprofile t1 DEFAULT TCP.SYN.CHECK ENABLED\n";

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// TCP fields of an untagged IPv4 frame.
struct Tcp {
  const uint8_t *h;
  explicit Tcp(const Bytes &f) : h(f.data() + 34) {}
  uint32_t seq() const { return be32(h + 4); }
  uint32_t ack() const { return be32(h + 8); }
  uint8_t flags() const { return h[13]; }
  uint16_t window() const { return be16(h + 14); }
  int headerBytes() const { return (h[12] >> 4) * 4; }
};

Ipv4Options from(const uint8_t address[4]) {
  Ipv4Options ip = wanIp();
  ip.src = be32(address);
  return ip;
}

Bytes clientFrame(uint8_t flags, uint32_t seq, uint32_t ack, const Bytes &payload = {},
                  const uint8_t *address = kClient, uint16_t port = 40000) {
  TcpOptions t;
  t.seq = seq;
  t.ack = ack;
  t.window = 29200;
  if (flags == 0x02) t.options = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
  return tcpFrame(flags, t, payload, port, 80, from(address));
}

// From the server on the LAN side: its MAC is the source.
Bytes serverFrame(uint8_t flags, uint32_t seq, uint32_t ack, const Bytes &payload = {}) {
  TcpOptions t;
  t.seq = seq;
  t.ack = ack;
  Bytes f = tcpFrame(flags, t, payload, 80, 40000, lanIp());
  std::swap_ranges(f.begin(), f.begin() + 6, f.begin() + 6);
  return f;
}

class SynProxyReplay : public ::testing::Test {
 protected:
  void open(const std::string &extra, bool asymmetric) {
    ReplayConfig config;
    std::string error;
    ASSERT_TRUE(config.parse(kProxy + extra, &error)) << error;
    config.asymmetric = asymmetric;
    harness.reset(new ReplayHarness(config));
    ASSERT_TRUE(harness->ok()) << harness->error();
  }
  int32_t judge(Bytes &frame, uint64_t micros) {
    return harness->judge(frame.data(), static_cast<uint32_t>(frame.size()), kEpoch + int64_t(micros / 1000000),
                          static_cast<uint32_t>(micros % 1000000));
  }
  // The client's SYN at that time; the cookie of its SYN+ACK.
  uint32_t cookieFor(uint64_t micros, const uint8_t *address = kClient) {
    Bytes s = clientFrame(0x02, kClientSeq, 0, {}, address);
    size_t before = harness->sent().size();
    EXPECT_EQ(judge(s, micros), 1);
    EXPECT_EQ(harness->sent().size(), before + 1);
    return Tcp(harness->sent().back().data).seq();
  }
  int kindOf(const uint8_t address[4]) {
    return harness->scrubber(0, 0)->sourceList->lookupProfileKindIPv4(address, 32);
  }
  uint64_t counter(int index) { return harness->counter("t1", index); }

  std::unique_ptr<ReplayHarness> harness;
};

TEST_F(SynProxyReplay, SynIsAnsweredWithTheCookieAndTheWindowScaleBlock) {
  for (bool asymmetric : {false, true}) {
    SCOPED_TRACE(asymmetric ? "asymmetric" : "symmetric");
    open("", asymmetric);
    Bytes s = clientFrame(0x02, kClientSeq, 0);
    EXPECT_EQ(judge(s, 0), 1);
    ASSERT_EQ(harness->sent().size(), 1u);
    const SentFrame &reply = harness->sent()[0];
    EXPECT_EQ(reply.side, Bridge::kWan);
    const Bytes &r = reply.data;
    ASSERT_EQ(r.size(), 14u + 20 + 24);
    EXPECT_TRUE(std::equal(r.begin(), r.begin() + 6, s.begin() + 6));  // MACs swapped
    EXPECT_TRUE(std::equal(r.begin() + 6, r.begin() + 12, s.begin()));
    EXPECT_TRUE(std::equal(r.begin() + 26, r.begin() + 30, s.begin() + 30));  // addresses swapped
    EXPECT_TRUE(std::equal(r.begin() + 30, r.begin() + 34, s.begin() + 26));
    EXPECT_EQ(be16(&r[34]), 80);
    EXPECT_EQ(be16(&r[36]), 40000);
    Tcp t(r);
    EXPECT_EQ(t.flags(), 0x12);
    EXPECT_EQ(t.ack(), kClientSeq + 1);
    EXPECT_EQ(t.window(), 29200);
    EXPECT_EQ(t.headerBytes(), 24);
    EXPECT_EQ(Bytes(r.begin() + 54, r.end()), (Bytes{0x01, 0x03, 0x03, 0x05}));
    EXPECT_TRUE(ipv4HeaderChecksumValid(r));
    EXPECT_TRUE(transportChecksumValid(r));
    EXPECT_EQ(counter(VS::kSynProxyFirst), 1u);
  }
}

// Asymmetric mode: a valid ACK whitelists the client and is answered with a
// reset; a late one gets the default verdict and nothing else.
struct AckRow {
  const char *name;
  std::string extra;   // profile lines
  uint64_t synAt, ackAt;
  uint8_t ackFlags;
  int32_t verdict;
  bool valid;          // counted as a valid ACK
  bool reset;          // answered with a RST
  int clientKind;
};

void PrintTo(const AckRow &row, std::ostream *out) { *out << row.name; }

class SynProxyAsymmetricAck : public SynProxyReplay, public ::testing::WithParamInterface<AckRow> {};

TEST_P(SynProxyAsymmetricAck, Row) {
  const AckRow &row = GetParam();
  open(row.extra, true);
  uint32_t cookie = cookieFor(row.synAt);
  Bytes ack = clientFrame(row.ackFlags, kClientSeq + 1, cookie + 1);
  EXPECT_EQ(judge(ack, row.ackAt), row.verdict);
  EXPECT_EQ(counter(VS::kSynProxyFirst + 1), row.valid ? 1u : 0u);
  EXPECT_EQ(kindOf(kClient), row.clientKind);
  ASSERT_EQ(harness->sent().size(), row.reset ? 2u : 1u);
  if (row.reset) {
    const SentFrame &rst = harness->sent()[1];
    EXPECT_EQ(rst.side, Bridge::kWan);
    Tcp t(rst.data);
    EXPECT_EQ(t.flags(), 0x04);
    EXPECT_EQ(t.seq(), cookie + 1);
    EXPECT_EQ(t.ack(), 0u);
    EXPECT_EQ(t.window(), 0);
    EXPECT_EQ(t.headerBytes(), 20);
    EXPECT_TRUE(std::equal(rst.data.begin() + 30, rst.data.begin() + 34, kClient));
    // The client's next connection passes as WHITE.
    Bytes again = clientFrame(0x02, 77777, 0, {}, kClient, 40001);
    EXPECT_EQ(judge(again, row.ackAt + 100000), 0);
    EXPECT_EQ(harness->sent().size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SynProxyAsymmetricAck,
    ::testing::Values(
        AckRow{"ACK within the second whitelists and is reset", "", 0, 300000, 0x10, 1, true, true, IPSet::kKindWhite},
        AckRow{"ACK 1.99 s later is still valid", "", 0, 1990000, 0x10, 1, true, true, IPSet::kKindWhite},
        AckRow{"ACK 2 s later gets the default verdict (accept)", "", 0, 2000000, 0x10, 0, false, false, 0},
        AckRow{"ACK 2 s later gets the default verdict (drop)", "profile t1 DEFAULT DEFAULT DROP\n", 900000,
               2100000, 0x10, 1, false, false, 0},
        AckRow{"a valid ACK that carries RST is discarded and nothing else", "", 0, 300000, 0x14, 1, true, false, 0}),
    [](const ::testing::TestParamInfo<AckRow> &info) {
      std::string name = info.param.name;
      for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The cookie of one client turned into one for another by the arithmetic an
// unkeyed cookie allows (the XOR of the addresses, a step in the sequence
// number or the port) is refused in both modes.
TEST_F(SynProxyReplay, AckForgedFromAnotherFlowsCookieIsRefused) {
  for (bool asymmetric : {true, false}) {
    SCOPED_TRACE(asymmetric ? "asymmetric" : "symmetric");
    open("", asymmetric);
    const uint32_t cookie = cookieFor(0);
    const uint32_t addressXor = uint32_t(kClient[1] ^ kOtherClient[1]) | uint32_t(kClient[2] ^ kOtherClient[2]) << 8 |
                                uint32_t(kClient[3] ^ kOtherClient[3]) << 16;
    struct Forgery {
      const uint8_t *address;
      uint16_t port;
      uint32_t seq, ack;
    } forgeries[] = {
        {kOtherClient, 40000, kClientSeq + 1, cookie + 1},
        {kOtherClient, 40000, kClientSeq + 1, (cookie ^ addressXor) + 1},
        {kClient, 40000, kClientSeq + 2, cookie + 2},
        {kClient, 40001, kClientSeq + 1, (cookie ^ (40000 ^ 40001)) + 1},
        {kClient, 40001, kClientSeq + 1, (cookie ^ (((40000 ^ 40001) & 0xFF) << 8 | (40000 ^ 40001) >> 8)) + 1},
    };
    for (const Forgery &f : forgeries) {
      Bytes ack = clientFrame(0x10, f.seq, f.ack, {}, f.address, f.port);
      EXPECT_EQ(judge(ack, 200000), asymmetric ? 0 : 1);
    }
    EXPECT_EQ(counter(VS::kSynProxyFirst + 1), 0u);
    EXPECT_EQ(harness->sent().size(), 1u);  // no reset, no SYN to the server
    EXPECT_EQ(kindOf(kOtherClient), 0);
    EXPECT_EQ(kindOf(kClient), 0);
    // The genuine ACK still passes.
    Bytes genuine = clientFrame(0x10, kClientSeq + 1, cookie + 1);
    EXPECT_EQ(judge(genuine, 300000), 1);
    EXPECT_EQ(counter(VS::kSynProxyFirst + 1), 1u);
    EXPECT_EQ(kindOf(kClient), IPSet::kKindWhite);
  }
}

// Symmetric mode: the valid ACK opens the server side in the client's name,
// the server's SYN+ACK is completed by the scrubber and never reaches the
// client, and data is translated both ways for the flow's life.
TEST_F(SynProxyReplay, SymmetricProxyOpensTheServerSideAndTranslates) {
  open("", false);
  const uint32_t cookie = cookieFor(500000);
  Bytes ack = clientFrame(0x10, kClientSeq + 1, cookie + 1);
  EXPECT_EQ(judge(ack, 1900000), 1);
  ASSERT_EQ(harness->sent().size(), 2u);
  EXPECT_EQ(kindOf(kClient), IPSet::kKindWhite);
  const SentFrame &syn = harness->sent()[1];
  EXPECT_EQ(syn.side, Bridge::kLan);
  EXPECT_TRUE(std::equal(syn.data.begin(), syn.data.begin() + 12, ack.begin()));   // client's MACs
  EXPECT_TRUE(std::equal(syn.data.begin() + 26, syn.data.begin() + 38, ack.begin() + 26));  // addresses, ports
  Tcp s(syn.data);
  EXPECT_EQ(s.flags(), 0x02);
  EXPECT_EQ(s.seq(), kClientSeq);
  EXPECT_EQ(s.ack(), 0u);
  EXPECT_EQ(s.window(), 0xFFFF);
  EXPECT_EQ(Bytes(syn.data.begin() + 54, syn.data.end()), (Bytes{0x01, 0x03, 0x03, 0x05}));

  // A retransmitted ACK while the server has not answered opens nothing more.
  Bytes again = clientFrame(0x10, kClientSeq + 1, cookie + 1);
  EXPECT_EQ(judge(again, 1950000), 1);
  EXPECT_EQ(harness->sent().size(), 2u);

  Bytes synAck = serverFrame(0x12, kServerSeq, kClientSeq + 1);
  EXPECT_EQ(judge(synAck, 2100000), 1);
  ASSERT_EQ(harness->sent().size(), 3u);
  const SentFrame &done = harness->sent()[2];
  EXPECT_EQ(done.side, Bridge::kLan);
  EXPECT_TRUE(std::equal(done.data.begin() + 26, done.data.begin() + 30, kClient));
  Tcp d(done.data);
  EXPECT_EQ(d.flags(), 0x10);
  EXPECT_EQ(d.seq(), kClientSeq + 1);
  EXPECT_EQ(d.ack(), kServerSeq + 1);
  EXPECT_EQ(d.window(), 0x0804);
  EXPECT_EQ(d.headerBytes(), 20);

  // Client data: acknowledgement shifted to the server's numbers.
  Bytes request = clientFrame(0x18, kClientSeq + 1, cookie + 1, Bytes(10, 'q'));
  EXPECT_EQ(judge(request, 2200000), 0);
  EXPECT_EQ(Tcp(request).ack(), kServerSeq + 1);
  EXPECT_EQ(Tcp(request).seq(), kClientSeq + 1);
  EXPECT_TRUE(transportChecksumValid(request));
  // Server data: sequence shifted to the cookie's numbers.
  Bytes response = serverFrame(0x18, kServerSeq + 1, kClientSeq + 11, Bytes(20, 'r'));
  EXPECT_EQ(judge(response, 2300000), 0);
  EXPECT_EQ(Tcp(response).seq(), cookie + 1);
  EXPECT_EQ(Tcp(response).ack(), kClientSeq + 11);
  EXPECT_TRUE(transportChecksumValid(response));
  // Long after the cookie's lifetime the flow is still translated.
  Bytes later = clientFrame(0x10, kClientSeq + 11, cookie + 21);
  EXPECT_EQ(judge(later, 60000000), 0);
  EXPECT_EQ(Tcp(later).ack(), kServerSeq + 21);

  EXPECT_EQ(counter(VS::kSynProxyFirst + 1), 2u);  // valid ACKs
  EXPECT_EQ(counter(VS::kSynProxyFirst + 2), 1u);  // SYNs to the server
  EXPECT_EQ(counter(VS::kSynProxyFirst + 3), 1u);  // completed
  EXPECT_EQ(counter(VS::kSynProxyFirst + 4), 1u);  // LAN translated
  EXPECT_EQ(counter(VS::kSynProxyFirst + 5), 2u);  // WAN translated
}

// IPv6: the cookie covers the whole addresses; the reply and the reset go
// back to the client.
TEST_F(SynProxyReplay, Ipv6CookieIsAnsweredAndChecked) {
  ReplayConfig config;
  std::string error;
  ASSERT_TRUE(config.parse(std::string(kProxy) + "target t6 2001:db8::2/128\n"
                           "profile t6 DEFAULT TCP.SYN.CHECK_METHOD PROXY\nprofile t6 DEFAULT TCP.SYN.CHECK ENABLED\n",
                           &error))
      << error;
  config.asymmetric = true;
  harness.reset(new ReplayHarness(config));
  ASSERT_TRUE(harness->ok()) << harness->error();
  auto frame = [](uint8_t flags, uint32_t seq, uint32_t ack, uint8_t lastSourceByte) {
    Ipv6Addresses a;
    a.src[15] = lastSourceByte;
    TcpOptions t;
    t.seq = seq;
    t.ack = ack;
    return ethernet(0x86DD, ipv6(6, tcp(40000, 80, flags, {}, t), -1, a));
  };
  Bytes s = frame(0x02, kClientSeq, 0, 1);
  EXPECT_EQ(judge(s, 0), 1);
  ASSERT_EQ(harness->sent().size(), 1u);
  const Bytes &r = harness->sent()[0].data;
  ASSERT_EQ(r.size(), 14u + 40 + 24);
  EXPECT_TRUE(std::equal(r.begin() + 38, r.begin() + 54, s.begin() + 22));  // to the client
  EXPECT_TRUE(transportChecksumValid(r));
  const uint32_t cookie = be32(&r[54 + 4]);
  EXPECT_EQ(be32(&r[54 + 8]), kClientSeq + 1);

  // Another client differing in the last address byte only.
  Bytes forged = frame(0x10, kClientSeq + 1, cookie + 1, 3);
  EXPECT_EQ(judge(forged, 100000), 0);
  EXPECT_EQ(harness->sent().size(), 1u);
  Bytes genuine = frame(0x10, kClientSeq + 1, cookie + 1, 1);
  EXPECT_EQ(judge(genuine, 200000), 1);
  ASSERT_EQ(harness->sent().size(), 2u);
  EXPECT_EQ(harness->sent()[1].data[54 + 13], 0x04);
  EXPECT_EQ(harness->counter("t6", VS::kSynProxyFirst + 1), 1u);
}

// Symmetric mode: a late ACK opens nothing and is discarded; a SYN+ACK from
// the WAN side is always discarded.
TEST_F(SynProxyReplay, SymmetricLateAckAndWanSynAckAreDiscarded) {
  open("", false);
  const uint32_t cookie = cookieFor(0);
  Bytes late = clientFrame(0x10, kClientSeq + 1, cookie + 1);
  EXPECT_EQ(judge(late, 2500000), 1);
  Bytes wanSynAck = clientFrame(0x12, 9, 10);
  EXPECT_EQ(judge(wanSynAck, 2600000), 1);
  EXPECT_EQ(harness->sent().size(), 1u);
  EXPECT_EQ(counter(VS::kSynProxyFirst + 1), 0u);
  EXPECT_EQ(kindOf(kClient), 0);
}

}  // namespace
