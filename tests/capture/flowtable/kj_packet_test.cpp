// Packets through a KJ table: decoding of every encapsulation to the inner
// flow, frames cut short at every length (exact-size buffers, so the
// sanitizers see any read past the captured bytes), fragments, and the
// actions of shunt and filter rules with the stand-in detection library.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FrameLayers.h"
#include "KjTestUtil.h"
#include "L7Payloads.h"
#include "TempDir.h"
#include "TunnelFrames.h"

namespace {

using namespace testsupport;

// Feeds hand-built Ethernet frames to a KJ table and checks which flow each one reaches, what is
// counted under it and what is ignored. Frames come from the layer builders, pass through feed as
// a heap copy, and the outcome is read from the current flow, its key and the table's statistics.
// Every test on frames makes its own table, so counts start at zero, and all frames carry the same
// time T. The last two tests leave frames aside and call the fragment table and the copying of
// detection texts directly.
constexpr uint64_t T = 1'700'000'000;
constexpr uint32_t kInnerSrc = 0xC6120001, kInnerDst = 0xC6130001;  // the builders' defaults
// These differ from the inner pair, so the addresses in a flow's key tell whether decoding went
// inside the tunnel or stopped at the outer header.
constexpr uint32_t kOuterSrc = 0x0A000001, kOuterDst = 0x0A000002;

struct TableDeleter {
  void operator()(KjTable *t) const { zorvik_kj_table_free(t); }
};
using Table = std::unique_ptr<KjTable, TableDeleter>;

// Hands the first `captured` bytes of frame (all when 0) to the table from a
// buffer of exactly that size; len stays the frame's length.
uint8_t feed(KjTable *t, const Bytes &frame, uint64_t sec, size_t captured = 0) {
  // A request beyond the frame is clamped: 64 captured bytes of a 54-byte frame hand over 54.
  // Since 0 means all, no caller can ask for an empty capture of a frame that has bytes.
  size_t n = captured == 0 || captured > frame.size() ? frame.size() : captured;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n == 0 ? 1 : n]);
  if (n != 0) memcpy(copy.get(), frame.data(), n);
  ZorvikPacketHeader h{};
  h.ts_sec = int64_t(sec);
  h.caplen = uint32_t(n);
  // caplen is what may be read and len the size on the wire, so a cut frame has caplen below len,
  // as with a snapshot length.
  h.len = uint32_t(frame.size());
  return zorvik_kj_handle_packet(t, copy.get(), &h, nullptr);
}

Ipv4Options outer() {
  Ipv4Options o;
  o.src = kOuterSrc;
  o.dst = kOuterDst;
  return o;
}

Bytes innerTcp() { return ipv4(6, tcp(40000, 80, 0x02, {})); }
Bytes innerTcp6() { return ipv6(6, tcp(40000, 80, 0x02, {})); }
Bytes overUdp(uint16_t sport, uint16_t dport, const Bytes &payload) {
  return ethernet(0x0800, ipv4(17, udp(sport, dport, payload), outer()));
}

// One frame and the key expected for its innermost flow. ICMP has no ports: the expected source
// port is 0 and the destination port holds type and code, so type 8 with code 3 gives 0x0803.
struct DecodeCase {
  const char *name;
  Bytes frame;
  uint8_t ipVersion;
  uint16_t sport, dport;
  uint16_t vlan;
  uint8_t tunnel;
  uint32_t tunnelId;
};

// Tags, MPLS and PPPoE are peeled off but expect tunnel 0, while GTP-U, CAPWAP, L2TP and VXLAN
// expect 1, 2, 4 and 5. For L2TP the id is the first number given to the builder (7, not 9);
// CAPWAP expects id 0. A tag inside VXLAN still ends up in the key, as 33 does.
std::vector<DecodeCase> decodeCases() {
  return {
      {"plain", ethernet(0x0800, innerTcp()), 4, 40000, 80, 0, 0, 0},
      {"vlan", ethernet(0x8100, vlanTag(100, 0x0800, innerTcp())), 4, 40000, 80, 100, 0, 0},
      {"two tags, the last wins",
       ethernet(0x8100, vlanTag(10, 0x8100, vlanTag(20, 0x0800, innerTcp()))), 4, 40000, 80, 20,
       0, 0},
      {"mpls", ethernet(0x8847, mplsLabels({100, 200, 300}, innerTcp())), 4, 40000, 80, 0, 0, 0},
      {"pppoe", ethernet(0x8864, pppoeSession(7, 0x0021, innerTcp())), 4, 40000, 80, 0, 0, 0},
      {"ipv6", ethernet(0x86DD, innerTcp6()), 6, 40000, 80, 0, 0, 0},
      {"ipv6 destination options",
       ethernet(0x86DD, ipv6(60, ipv6Extension(6, 1, tcp(40000, 80, 0x02, {})))), 6, 40000, 80,
       0, 0, 0},
      {"icmp", ethernet(0x0800, ipv4(1, icmp(8, 3, filler(8)))), 4, 0, 0x0803, 0, 0, 0},
      {"gtp-u", overUdp(2152, 2152, gtpU(0x1234, innerTcp())), 4, 40000, 80, 0, 1, 0x1234},
      {"gtp-u with a sequence number", overUdp(2152, 2152, gtpU(5, innerTcp(), true)), 4, 40000,
       80, 0, 1, 5},
      {"gtp-u with an extension header", overUdp(2152, 2152, gtpU(6, innerTcp(), false, true)), 4,
       40000, 80, 0, 1, 6},
      {"l2tp ipv4", overUdp(1701, 1701, l2tpPpp(7, 9, 0x0021, innerTcp())), 4, 40000, 80, 0, 4, 7},
      {"l2tp ipv6", overUdp(1701, 1701, l2tpPpp(8, 9, 0x0057, innerTcp6())), 6, 40000, 80, 0, 4,
       8},
      {"capwap", overUdp(50000, 5247, capwap80211(0x0800, innerTcp())), 4, 40000, 80, 0, 2, 0},
      {"vxlan", overUdp(50000, 4789, vxlan(4242, ethernet(0x0800, innerTcp()))), 4, 40000, 80, 0,
       5, 4242},
      {"vxlan with a tagged inner frame",
       overUdp(50000, 4789, vxlan(1, ethernet(0x8100, vlanTag(33, 0x0800, innerTcp())))), 4,
       40000, 80, 33, 5, 1},
  };
}

TEST(KjPacketDecode, EachEncapsulationReachesTheInnerFlow) {
  for (const DecodeCase &c : decodeCases()) {
    SCOPED_TRACE(c.name);
    // A new table for each case: the inner flow is the same in many of them, and with a shared
    // table the byte count below would add up over the cases.
    Table t(zorvik_kj_table_new(KJ_FLAG_DECODE_TUNNELS, 1000, 0, 0, 0));
    ASSERT_TRUE(t);
    EXPECT_EQ(feed(t.get(), c.frame, T), 0);
    KjFlow *f = zorvik_kj_current_flow(t.get());
    ASSERT_NE(f, nullptr);
    const KjFlowKey *k = zorvik_kj_flow_key(f);
    EXPECT_EQ(k->ip_version, c.ipVersion);
    EXPECT_EQ(k->src_port, c.sport);
    EXPECT_EQ(k->dst_port, c.dport);
    EXPECT_EQ(k->vlan_id, c.vlan);
    if (c.ipVersion == 4) {
      EXPECT_EQ(k->src.v4, kInnerSrc);
      EXPECT_EQ(k->dst.v4, kInnerDst);
    }
    uint32_t id = 0;
    EXPECT_EQ(zorvik_kj_flow_tunnel(f, &id), c.tunnel);
    EXPECT_EQ(id, c.tunnelId);
    if (c.ipVersion == 4) {
      // The flow is charged with the whole frame, Ethernet and outer headers included, not just
      // the inner packet.
      EXPECT_EQ(zorvik_kj_flow_direction(f, 0)->bytes, c.frame.size());
    }
  }
}

// The key then holds the outer addresses and port 4789, and the flow has no tunnel type.
TEST(KjPacketDecode, TunnelsStayOuterWithoutTheFlag) {
  Table t(zorvik_kj_table_new(0, 1000, 0, 0, 0));
  ASSERT_TRUE(t);
  feed(t.get(), overUdp(50000, 4789, vxlan(4242, ethernet(0x0800, innerTcp()))), T);
  KjFlow *f = zorvik_kj_current_flow(t.get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zorvik_kj_flow_key(f)->src.v4, kOuterSrc);
  EXPECT_EQ(zorvik_kj_flow_key(f)->dst_port, 4789);
  EXPECT_EQ(zorvik_kj_flow_tunnel(f, nullptr), 0);
}

// Every frame cut at every length: decoded or ignored, never read past.
TEST(KjPacketDecode, FramesCutShortAreNeverReadPast) {
  Table t(zorvik_kj_table_new(KJ_FLAG_DECODE_TUNNELS, 1000, 0, 0, 0));
  ASSERT_TRUE(t);
  for (const DecodeCase &c : decodeCases()) {
    SCOPED_TRACE(c.name);
    // Starts at 1 because feed takes 0 as the whole frame. The table is shared by all the cases,
    // so whatever one cut frame leaves behind is there for the next.
    for (size_t n = 1; n < c.frame.size(); n++) feed(t.get(), c.frame, T, n);
    const KjStats *before = zorvik_kj_get_stats(t.get());
    // The number is copied before the next feed, since the pointer may refer to counters that go
    // on changing. One packet may raise it by at most one.
    uint64_t ignored = before->packets_ignored;
    feed(t.get(), c.frame, T, 64);
    EXPECT_LE(zorvik_kj_get_stats(t.get())->packets_ignored, ignored + 1);
  }
  // Headers that claim more than was captured.
  Ipv4Options longIhl;
  // Both length fields count 4-byte words, so 15 claims a 60-byte header, here for IPv4 and below
  // for TCP.
  longIhl.ihl = 15;
  TcpOptions bigOffset;
  bigOffset.dataOffset = 15;
  // The last three claim too much in their own ways: an IPv6 extension of length 200 means (200 +
  // 1) * 8 = 1608 bytes where 8 are present, the L2TP header has an offset of 200 with nothing
  // behind it, and the GTP-U flags 0x37 announce optional fields after a header that ends at 8
  // bytes.
  for (const Bytes &frame :
       {ethernet(0x0800, ipv4(6, tcp(1, 2, 0x10, {}), longIhl)),
        ethernet(0x0800, ipv4(6, tcp(1, 2, 0x10, {}, bigOffset))),
        ethernet(0x86DD, ipv6(60, Bytes{6, 200, 0, 0, 0, 0, 0, 0})),
        overUdp(1701, 1701, Bytes{0x42, 0x02, 0, 0, 0, 1, 0, 1, 0, 200}),
        overUdp(2152, 2152, Bytes{0x37, 0xFF, 0, 0, 0, 0, 0, 1})}) {
    EXPECT_EQ(feed(t.get(), frame, T), 0);
  }
}

// The frame is 14 + 20 + 8 + 19950 = 19992 bytes, captured in full. It must be counted as ignored
// and leave no flow behind.
TEST(KjPacketDecode, LargeFrameIsIgnored) {
  Table t(zorvik_kj_table_new(0, 1000, 0, 0, 0));
  ASSERT_TRUE(t);
  EXPECT_EQ(feed(t.get(), ethernet(0x0800, ipv4(17, udp(1, 2, filler(19950)))), T), 0);
  EXPECT_EQ(zorvik_kj_get_stats(t.get())->packets_ignored, 1u);
  EXPECT_EQ(zorvik_kj_get_stats(t.get())->active_flows, 0u);
}

TEST(KjPacketDecode, VlanInOrOutOfTheKey) {
  Ipv4Options back;
  back.src = kInnerDst;
  back.dst = kInnerSrc;
  Bytes tagged = ethernet(0x8100, vlanTag(5, 0x0800, ipv4(6, tcp(40000, 80, 0x02, {}))));
  Bytes untaggedReply = ethernet(0x0800, ipv4(6, tcp(80, 40000, 0x12, {}), back));
  // With flags 0 the tag 5 is part of the key, so the untagged reply makes a second flow. With the
  // flag set, the reply matches the first flow in reverse and one flow remains.
  for (uint32_t flags : {0u, KJ_FLAG_NO_VLAN_IN_KEY}) {
    Table t(zorvik_kj_table_new(flags, 1000, 0, 0, 0));
    ASSERT_TRUE(t);
    feed(t.get(), tagged, T);
    feed(t.get(), untaggedReply, T);
    EXPECT_EQ(zorvik_kj_get_stats(t.get())->flows_created, flags == 0 ? 2u : 1u);
  }
}

// One UDP datagram in two pieces. The first has more-fragments set (0x2000) and carries 8 + 96 =
// 104 bytes; the second has offset word 13, which is 13 * 8 = 104, and no such bit, so it is the
// last. Only the first holds the ports, so the second can reach the flow only through what the
// table remembered. Changing the filler size of the first means changing the 13 too.
class KjPacketFragments : public ::testing::Test {
 protected:
  Bytes fragment(uint16_t word, const Bytes &inner, uint32_t src = kInnerSrc,
                 uint32_t dst = kInnerDst) {
    Ipv4Options o;
    o.fragmentWord = word;
    o.src = src;
    o.dst = dst;
    // The length of this fragment alone, header included: 124 for the first and 320 for the
    // second.
    o.totalLength = int(20 + inner.size());
    return ethernet(0x0800, ipv4(17, inner, o));
  }
  Bytes first() { return fragment(0x2000, udp(5000, 6000, filler(96), 400)); }
  Bytes second() { return fragment(13, filler(300)); }
  Table t{zorvik_kj_table_new(0, 1000, 0, 0, 0)};
};

TEST_F(KjPacketFragments, SecondFragmentAddsToItsFlow) {
  EXPECT_EQ(feed(t.get(), first(), T), 0);
  KjFlow *f = zorvik_kj_current_flow(t.get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(feed(t.get(), second(), T), 0);
  EXPECT_EQ(zorvik_kj_flow_direction(f, 0)->packets, 2u);
  EXPECT_EQ(zorvik_kj_flow_direction(f, 0)->bytes, first().size() + second().size());
  // The second fragment is counted as ignored, because it is not decoded, even though its bytes
  // went to the flow.
  EXPECT_EQ(zorvik_kj_get_stats(t.get())->packets_ignored, 1u);
  // The last fragment let the flow go: a repeat finds no flow.
  feed(t.get(), second(), T);
  EXPECT_EQ(zorvik_kj_flow_direction(f, 0)->packets, 2u);
}

// Another datagram whose lossy sum is the same (source + 3, destination - 1)
// is not counted under the flow.
TEST_F(KjPacketFragments, EntriesMatchOnAddressesNotOnTheSum) {
  feed(t.get(), first(), T);
  KjFlow *f = zorvik_kj_current_flow(t.get());
  ASSERT_NE(f, nullptr);
  feed(t.get(), fragment(13, filler(300), kInnerSrc + 3, kInnerDst - 1), T);
  EXPECT_EQ(zorvik_kj_flow_direction(f, 0)->packets, 1u);
}

// The entry made by the first fragment must not outlive the flow it refers to. After the flush the
// second fragment finds nothing, and it does not start a flow of its own. No flow pointer is kept
// here, as the flush releases it.
TEST_F(KjPacketFragments, EndedFlowLetsGoOfItsEntry) {
  feed(t.get(), first(), T);
  zorvik_kj_flush_all(t.get());  // releases the flow
  EXPECT_EQ(feed(t.get(), second(), T), 0);
  EXPECT_EQ(zorvik_kj_get_stats(t.get())->active_flows, 0u);
}

TEST(KjFragTable, ProbingIsBounded) {
  KjFragTable ft{};
  ASSERT_EQ(kj_frag_table_new(&ft, 1024), 0);
  // Every entry below has the same home slot.
  for (uint32_t i = 0; i < KJ_FRAG_PROBE_LIMIT; i++)
    ASSERT_NE(kj_frag_lookup(&ft, 100 + 3 * i, 1000 - i, 17, 1, 10), nullptr) << i;
  // Source plus three times destination is the same for all these pairs: 100 + 3 * 1000 = 3100 =
  // 103 + 3 * 999. With KJ_FRAG_PROBE_LIMIT live entries on that slot, one more gets a null result
  // although the table was made for 1024.
  EXPECT_EQ(kj_frag_lookup(&ft, 100 + 3 * KJ_FRAG_PROBE_LIMIT, 1000 - KJ_FRAG_PROBE_LIMIT, 17, 1, 10),
            nullptr);
  // Each is found again; once expired the slots serve again.
  EXPECT_NE(kj_frag_lookup(&ft, 100 + 3 * 5, 1000 - 5, 17, 1, 10), nullptr);
  // The same lookup that just failed succeeds KJ_FRAG_LIFETIME later, without any separate
  // clean-up call.
  EXPECT_NE(kj_frag_lookup(&ft, 100 + 3 * KJ_FRAG_PROBE_LIMIT, 1000 - KJ_FRAG_PROBE_LIMIT, 17, 1,
                           10 + KJ_FRAG_LIFETIME),
            nullptr);
  kj_frag_table_free(&ft);
}

// Texts taken from the detection state stay within their fields, however
// short the URL or unterminated the host name.
TEST(KjDpiExtras, TextsStayWithinTheirFields) {
  struct Case {
    std::string host, url;
    size_t hostLength;
    const char *path;  // nullptr: none kept
  };
  // An unterminated URL: the path runs to the end of the field.
  const std::string longPath(XANDRI_URL_SIZE - 8, '/');
  const Case cases[] = {
      {"www.example.com", "http:/", 15, nullptr},
      {"h", "http://", 1, nullptr},
      {"h", "http://h/", 1, ""},
      {"a\tb", "http://host/a/b", 1, "a/b"},
      {std::string(XANDRI_HOST_NAME_SIZE, 'x'), std::string(XANDRI_URL_SIZE, '/'),
       XANDRI_HOST_NAME_SIZE, longPath.c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    // Value-initialised, so the short texts copied in below are followed by zeros. Only the
    // full-size case fills both fields and leaves them without a terminator.
    std::unique_ptr<XandriFlow> state(new XandriFlow());
    memcpy(state->host_name, c.host.data(), std::min(c.host.size(), sizeof(state->host_name)));
    memcpy(state->url, c.url.data(), std::min(c.url.size(), sizeof(state->url)));
    KjFlow f;
    // The text pointers must start as null, or the check that no path was kept would read garbage.
    memset(&f, 0, sizeof(f));
    f.app_protocol = f.master_protocol = 7;
    f.dpi = state.get();
    kj_flow_keep_dpi_extras(&f);
    ASSERT_NE(f.host_name, nullptr);
    EXPECT_EQ(strlen(f.host_name), c.hostLength);
    if (c.path == nullptr) {
      EXPECT_EQ(f.url_path, nullptr);
    } else {
      ASSERT_NE(f.url_path, nullptr);
      EXPECT_STREQ(f.url_path, c.path);
    }
    // The kept texts are heap copies that belong to the flow. This flow lives on the stack and
    // never enters a table, so the test frees them; a null url_path is fine for free.
    free(f.host_name);
    free(f.url_path);
  }
}

}  // namespace
