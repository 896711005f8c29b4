// The per-packet decision, one row per rule: profile settings, a frame, the
// side, the clock, the verdict and the counters that must change (every other
// decision counter must stay).
// Rows leave the fields they do not need at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "DecisionFixture.h"
#include "FlowsHash.h"
#include "IPSet.h"
#include "Profile.h"

using namespace testsupport;
using VS = VirtualScrubber;

namespace {

// Drives the packet decision from tables: each factory function returns Row values for one stage,
// and the suites at the end of the file hand them to runRow through the Decision test. For a row,
// runRow builds a DecisionFixture, applies the settings, runs setup, moves the clock, sends the
// prime packets, snapshots the counters and then sends the packet under test. Verdict, counters
// and the row's own check are compared in that order. Rows also steer the static StubHooks and
// StubChecks, which stand outside the fixture object, so they are set from setup, after the
// fixture exists. Settings without a value pass a null pointer.
struct Setting {
  uint32_t kind;
  const char *name;
  const char *value;
};

// Rows are filled by position, so the field order is part of the contract: a field added in the
// middle would shift the values of the rows below. After the counters, "0, 1, 0, {}" reads as
// flags 0, prime 1, clock 0 and default bridge options.
struct Row {
  const char *name;
  std::vector<Setting> settings;
  Bytes frame;
  uint32_t side = Bridge::kWan;
  // 0 means forwarded and 1 discarded. Rows with odd stub verdicts such as 7 or -3 still expect
  // exactly 1 here.
  int32_t verdict = 0;
  std::vector<int> counters;          // each + 1 (forwarded ones are added for WAN forwards)
  // Packet flags handed to send along with the frame. The bad-checksum rows rely on them: an
  // ordinary frame is discarded because PACKET_FLAG_IP_CSUM_BAD is set, not because its bytes are
  // wrong.
  uint16_t flags = 0;
  int prime = 0;                      // identical packets sent before the one checked
  int64_t clock = 0;                  // seconds after the fixture's start
  BridgeOptions bridge = {};
  // Runs after the settings and before the clock moves, so times it stores count from the
  // fixture's start. It can list sources, create flows, change the target type or set stub
  // results.
  std::function<void(DecisionFixture &)> setup = nullptr;
  // Runs last, once the counters have been compared, so it is free to move the clock and send more
  // packets.
  std::function<void(DecisionFixture &)> check = nullptr;
  bool forwardCounted = true;         // a WAN forward counts c2 and c3
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on failure
// instead of a raw byte dump of the struct.
void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

// The profile a setting is applied to. An unlisted source is judged by D; rows that test the W, B
// or G profile first put the source into a list of that kind.
constexpr uint32_t D = kProfileDefault;
constexpr uint32_t W = kProfileWhite;
constexpr uint32_t B = kProfileBlack;
constexpr uint32_t G = kProfileGray;

// The counters the decision itself writes (countPacket's are not listed).
const std::vector<int> &decisionCounters() {
  // Built once, on first use. runRow pairs this list with its snapshot by index, so the order must
  // stay the same between calls. A counter missing here is not compared at all, even when a row
  // lists it, so a rule that writes a new counter needs an entry.
  static const std::vector<int> list = [] {
    std::vector<int> c = {2, 3, 4, 5, 6, 8, 9};
    for (int i = 18; i <= 30; i++) c.push_back(i);
    for (int i = 34; i <= 39; i++) c.push_back(i);
    for (int i = 42; i <= 47; i++) c.push_back(i);
    for (int i : {49, 50, 52, 53, 54, 55, 574, 575, 576}) c.push_back(i);
    return c;
  }();
  return list;
}

// A SYN with one TCP option: kind 2, length 4, then the segment size high byte first. For 1460
// (0x05B4) the bytes are 2, 4, 0x05, 0xB4. It also serves as the SYN that does have options.
Bytes synWithMss(uint16_t mss = 1460, uint16_t dstPort = 80) {
  TcpOptions t;
  t.options = {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
  return tcpFrame(0x02, t, {}, 40000, dstPort);
}

// The fragment word holds the more-fragments bit (0x2000) and the offset in units of 8 bytes. The
// rows pass 0x0010, which is 16 units or 128 bytes: a later fragment, whose inner bytes start with
// no transport header.
Bytes fragment(uint8_t protocol, uint16_t fragmentWord, const Bytes &inner) {
  Ipv4Options ip = wanIp();
  ip.fragmentWord = fragmentWord;
  return ethernet(0x0800, ipv4(protocol, inner, ip));
}

// Copies the characters without a terminating zero, so bytes("x") is a payload of exactly one
// byte.
Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Plays one row on a fixture of its own. It has to return void, because the ASSERT macros leave
// the function with a plain return.
void runRow(const Row &row) {
  SCOPED_TRACE(row.name);
  DecisionFixture fx(row.bridge);
  // A rejected setting ends the row here. Going on would test a profile that lacks the rule, and a
  // row that expects a forward could then pass for the wrong reason.
  for (const Setting &s : row.settings) ASSERT_EQ(fx.apply(s.kind, s.name, s.value), 0) << s.name;
  if (row.setup) row.setup(fx);
  // Set after setup, so the row's seconds also measure the age of whatever setup stored.
  fx.setClock(row.clock);
  for (int i = 0; i < row.prime; i++) {
    // The decision may edit the frame in place, so each prime packet starts from a fresh copy and
    // the row's own frame stays as built for the packet under test.
    Bytes copy = row.frame;
    // The verdict is ignored: these packets exist to fill meters and raise alarms. With a rate of
    // 1 and prime 1, the first packet uses up the allowance and the checked one exceeds it.
    fx.send(copy, row.side, row.flags);
  }
  std::vector<uint64_t> before;
  // Taken after the prime packets, so the differences below belong to the checked packet alone.
  // Discards that happened while priming do not show up.
  for (int c : decisionCounters()) before.push_back(fx.target->counter(c));

  Bytes frame = row.frame;
  EXPECT_EQ(fx.send(frame, row.side, row.flags), row.verdict);

  // A multiset, so the number of times a counter is listed is the increase expected. A counter
  // that is not listed gives 0, which makes an unexpected increment fail the row.
  std::multiset<int> expected(row.counters.begin(), row.counters.end());
  // The forward counters are expected for WAN packets only. A LAN row that forwards must leave
  // them unchanged.
  bool forwarded = row.verdict == 0 && row.side == Bridge::kWan && row.forwardCounted;
  for (size_t i = 0; i < decisionCounters().size(); i++) {
    int c = decisionCounters()[i];
    uint64_t want = expected.count(c);
    if (forwarded && c == VS::kForwardedPackets) want = 1;
    // Uses the size of the row's frame, not of the copy that went through send, plus a fixed
    // overhead per packet. The value replaces the count taken from the row instead of adding to
    // it.
    if (forwarded && c == VS::kForwardedBytes) want = row.frame.size() + VS::kByteOverhead;
    EXPECT_EQ(fx.target->counter(c) - before[i], want) << "counter " << c;
  }
  // Must stay behind the counter loop, since a check may send packets of its own, as the bandwidth
  // alarm row does.
  if (row.check) row.check(fx);
}

class Decision : public ::testing::TestWithParam<Row> {};

TEST_P(Decision, Row) { runRow(GetParam()); }

// GoogleTest accepts letters, digits and underscores in parameter names, so other characters
// become underscores. Names must stay unique within a suite after that change: "a-b" and "a b"
// would collide.
std::string rowName(const ::testing::TestParamInfo<Row> &info) {
  std::string name = info.param.name;
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

const uint8_t kSourceWan[4] = {198, 18, 0, 1};

// --- early forwards -------------------------------------------------------

std::vector<Row> earlyForwardRows() {
  // The first four rows pair an early forward with something that would otherwise discard the
  // packet, a black source under ALL.DROP or a bad IP checksum, so verdict 0 shows that those
  // steps were skipped. The DNS rows do the same for the DNS threshold. With a limit of 100, four
  // requests stay below it and pass in spite of a source rate of 1 and DEFAULT DROP, and the check
  // is not called. With a limit of 2, the fourth request is above it and the source rate discards
  // it.
  return {
      {"bypass_forwards_black_all_drop", {{D, "BYPASS", nullptr}, {B, "ALL.DROP", nullptr}}, udpFrame(1, 2, filler(8)),
       Bridge::kWan, 0, {}, 0, 0, 0, {}, [](DecisionFixture &fx) { fx.addSource("198.18.0.0/16", IPSet::kKindBlack); }},
      {"bypass_skips_bad_ip_checksum", {{D, "BYPASS", nullptr}}, udpFrame(1, 2, filler(8)), Bridge::kWan, 0, {},
       PACKET_FLAG_IP_CSUM_BAD},
      {"below_threshold_forwards_black_all_drop", {{D, "THRESHOLD", "100"}, {B, "ALL.DROP", nullptr}},
       udpFrame(1, 2, filler(8)), Bridge::kWan, 0, {}, 0, 0, 0, {},
       [](DecisionFixture &fx) { fx.addSource("198.18.0.0/16", IPSet::kKindBlack); }},
      {"below_threshold_skips_bad_ip_checksum", {{D, "THRESHOLD", "100"}}, udpFrame(1, 2, filler(8)), Bridge::kWan, 0,
       {}, PACKET_FLAG_IP_CSUM_BAD},
      // 1 Mbit/s is 125,000 bytes a second: 90 frames of 1,500 bytes exceed it.
      {"above_threshold_black_all_drop", {{D, "THRESHOLD", "1"}, {B, "ALL.DROP", nullptr}},
       withSize(udpFrame(1, 2, filler(8)), 1500), Bridge::kWan, 1, {VS::kBlackAllDropDiscards}, 0, 90, 0, {},
       [](DecisionFixture &fx) { fx.addSource("198.18.0.0/16", IPSet::kKindBlack); },
       [](DecisionFixture &fx) {
         // The prime frames raised this alarm. It has to be marked active and carry an end time in
         // the future.
         const AlarmSlot &slot = fx.target->alarms[VS::kAlarmBandwidth];
         EXPECT_EQ(slot.type.load(), 8);
         EXPECT_EQ(slot.reason.load(), 6);
         EXPECT_EQ(slot.active.load(), 1);
         uint32_t now = static_cast<uint32_t>(DecisionFixture::kStart);
         // The exact length is left open: an end 10 to 29 seconds after the start is accepted. The
         // packet sent at second 9 below therefore falls inside the alarm whatever length was
         // chosen.
         EXPECT_GE(slot.end.load(), now + 10);
         EXPECT_LE(slot.end.load(), now + 29);
         // Still discarded nine seconds later, whatever the traffic.
         fx.setClock(9);
         // One small frame comes nowhere near 125,000 bytes a second, so it is the running alarm,
         // not the current rate, that keeps the black source's ALL.DROP in force.
         Bytes frame = udpFrame(1, 2, filler(8));
         EXPECT_EQ(fx.send(frame, Bridge::kWan), 1);
       }},
      {"dns_below_threshold_skips_dns_meters",
       {{D, "DNS.REQUEST.CHECK_METHOD", "FORCETCP"}, {D, "DNS.REQUEST.THRESHOLD", "100"},
        {D, "DNS.REQUEST.RATE.SRC", "1"}, {D, "DEFAULT", "DROP"}},
       dnsFrame("www.example.com", 1), Bridge::kWan, 0, {VS::kDnsRequests}, 0, 3, 0, {}, nullptr,
       [](DecisionFixture &) { EXPECT_EQ(StubChecks::calls[3], 0); }},
      {"dns_above_threshold_meters_apply",
       {{D, "DNS.REQUEST.CHECK_METHOD", "FORCETCP"}, {D, "DNS.REQUEST.THRESHOLD", "2"},
        {D, "DNS.REQUEST.RATE.SRC", "1"}},
       dnsFrame("www.example.com", 1), Bridge::kWan, 1, {VS::kDnsRequests, VS::kDnsRateDiscards}, 0, 3},
  };
}

// --- profile-wide rules, checksums, hooks ---------------------------------

std::vector<Row> generalRows() {
  // Shared by most rows of this table. The IP.TTL.64 rows need it to carry a TTL of 64, and the
  // pattern row needs its filler payload to start with two 0xAB bytes.
  Bytes udp = udpFrame(1, 2, filler(8));
  // Lists the sender as WHITE, to show that a bad IP checksum is discarded even for a listed
  // source.
  auto white = [](DecisionFixture &fx) { fx.addSource("198.18.0.1/32", IPSet::kKindWhite); };
  auto hooks = BridgeOptions{};
  // Hooks take part only on a bridge created with this option; rows without it run the decision
  // with no plug-in stage.
  hooks.withPlugins = true;
  // The rows fix an order: the IP checksum comes before the packet hook, the hook before ALL.DROP,
  // and ALL.ACCEPT and TTL rules before the protocol filters. A negative hook result discards. A
  // positive packet hook result jumps to the accept stage, where patterns can still discard, so
  // that row expects two counters. Black sources have a counter of their own for ALL.DROP, while
  // gray and default share one. DEFAULT DROP on an unmatched protocol expects no decision counter,
  // hence the empty list with verdict 1.
  return {
      {"bad_ip_checksum_white_source", {}, udp, Bridge::kWan, 1, {VS::kIpChecksumDiscards}, PACKET_FLAG_IP_CSUM_BAD, 0,
       0, {}, white},
      {"black_all_drop", {{B, "ALL.DROP", nullptr}}, udp, Bridge::kWan, 1, {VS::kBlackAllDropDiscards}, 0, 0, 0, {},
       [](DecisionFixture &fx) { fx.addSource("198.18.0.0/16", IPSet::kKindBlack); }},
      {"gray_all_drop", {{G, "ALL.DROP", nullptr}}, udp, Bridge::kWan, 1, {VS::kAllDropDiscards}, 0, 0, 0, {},
       [](DecisionFixture &fx) { fx.addSource("198.18.0.0/16", IPSet::kKindGray); }},
      {"default_all_drop", {{D, "ALL.DROP", nullptr}}, udp, Bridge::kWan, 1, {VS::kAllDropDiscards}},
      {"global_black_beats_target_white", {{B, "ALL.DROP", nullptr}}, udp, Bridge::kWan, 1,
       {VS::kBlackAllDropDiscards}, 0, 0, 0, {},
       [](DecisionFixture &fx) {
         // The target's own entry is the more exact one, /32 against /24, and yet the black entry
         // of the bridge-wide set decides.
         fx.addSource("198.18.0.1/32", IPSet::kKindWhite);
         IpPrefix p;
         parsePrefix("198.18.0.0/24", &p);
         fx.bridge->globalAttackerSet()->addProfilePrefix(p, IPSet::kKindBlack, 0, 0);
       }},
      {"all_accept_skips_protocol_filters", {{D, "ALL.ACCEPT", nullptr}, {D, "UDP.DROP", nullptr}}, udp},
      {"ttl_drop", {{D, "IP.TTL.64.DROP", nullptr}}, udp, Bridge::kWan, 1, {VS::kTtlDiscards}},
      {"ttl_accept_skips_udp_drop", {{D, "IP.TTL.64.ACCEPT", nullptr}, {D, "UDP.DROP", nullptr}}, udp},
      {"default_drop_unmatched_protocol", {{D, "DEFAULT", "DROP"}}, protocolFrame(132), Bridge::kWan, 1, {}},
      {"default_pass_unmatched_protocol", {}, protocolFrame(132)},
      // Plug-in hooks: the first hook on the WAN side.
      {"packet_hook_negative_discards", {}, udp, Bridge::kWan, 1, {VS::kPacketHookDiscards}, 0, 0, 0, hooks,
       [](DecisionFixture &) { StubHooks::packetResult = -1; }},
      {"packet_hook_positive_goes_to_accept_stage", {{D, "PATTERN.1.DROP", "string,payload+0,\xAB\xAB"}}, udp,
       Bridge::kWan, 1, {VS::kPacketHookAccepts, VS::kPatternDiscards}, 0, 0, 0, hooks,
       [](DecisionFixture &) { StubHooks::packetResult = 5; }},
      {"packet_hook_positive_skips_all_drop", {{D, "ALL.DROP", nullptr}}, udp, Bridge::kWan, 0,
       {VS::kPacketHookAccepts}, 0, 0, 0, hooks, [](DecisionFixture &) { StubHooks::packetResult = 5; }},
      {"accept_hook_negative_discards", {}, udp, Bridge::kWan, 1, {VS::kAcceptHookDiscards}, 0, 0, 0, hooks,
       [](DecisionFixture &) { StubHooks::acceptResult = -1; }},
      {"accept_hook_positive_forwards", {}, udp, Bridge::kWan, 0, {}, 0, 0, 0, hooks,
       [](DecisionFixture &) { StubHooks::acceptResult = 5; },
       [](DecisionFixture &) { EXPECT_EQ(StubHooks::acceptCalls, 1); }},
      {"hooks_masked_off", {{D, "ALL.DROP", nullptr}}, udp, Bridge::kWan, 1, {VS::kAllDropDiscards}, 0, 0, 0, hooks,
       [](DecisionFixture &fx) {
         // A result of 5 would skip ALL.DROP, as an earlier row shows. The discard together with
         // zero hook calls proves that the mask kept the hook from running.
         StubHooks::packetResult = 5;
         fx.target->pluginMask.store(0);
       },
       [](DecisionFixture &) { EXPECT_EQ(StubHooks::packetCalls, 0); }},
      {"hooks_after_ip_checksum", {}, udp, Bridge::kWan, 1, {VS::kIpChecksumDiscards}, PACKET_FLAG_IP_CSUM_BAD, 0, 0,
       hooks, [](DecisionFixture &) { StubHooks::packetResult = 5; },
       [](DecisionFixture &) { EXPECT_EQ(StubHooks::packetCalls, 0); }},
  };
}

// --- TCP, ICMP, IPsec, GRE ------------------------------------------------

std::vector<Row> protocolRows() {
  // An ACK from port 40000 to port 80; the port rules below name these two numbers.
  Bytes ack = tcpFrame(0x10);
  TcpOptions shortHeader;
  // The data offset counts 32-bit words, so 4 states a header of 16 bytes, below the TCP minimum
  // of 20.
  shortHeader.dataOffset = 4;
  // Within a protocol, a port or type rule is judged before the protocol-wide DROP or ACCEPT, a
  // port DROP wins over a port ACCEPT, and an ACCEPT skips DEFAULT DROP. Later fragments have no
  // transport header and go straight to DEFAULT. In the TCP fragment row both TCP.DROP and DEFAULT
  // DROP are set; the empty counter list shows that DEFAULT discarded it, since TCP.DROP would
  // have counted. The MSS limit is inclusive: 1460 passes at 1460 and fails at 1000. Protocols 50,
  // 51 and 47 are ESP, AH and GRE.
  return {
      {"tcp_header_shorter_than_20", {}, tcpFrame(0x10, shortHeader), Bridge::kWan, 1, {VS::kTcpShortHeaderDiscards}},
      {"tcp_checksum_bad", {}, ack, Bridge::kWan, 1, {VS::kTcpChecksumDiscards}, PACKET_FLAG_L4_CSUM_BAD},
      {"tcp_mss_above_max", {{D, "TCP.MSS.MAX", "1000"}}, synWithMss(1460), Bridge::kWan, 1, {VS::kTcpMssDiscards}},
      {"tcp_mss_at_max", {{D, "TCP.MSS.MAX", "1460"}}, synWithMss(1460)},
      {"tcp_src_port_drop", {{D, "TCP.SRC.40000.DROP", nullptr}}, ack, Bridge::kWan, 1, {VS::kTcpPortDiscards}},
      {"tcp_dst_port_drop", {{D, "TCP.DST.80.DROP", nullptr}}, ack, Bridge::kWan, 1, {VS::kTcpPortDiscards}},
      {"tcp_port_drop_before_accept", {{D, "TCP.DST.80.DROP", nullptr}, {D, "TCP.SRC.40000.ACCEPT", nullptr}}, ack,
       Bridge::kWan, 1, {VS::kTcpPortDiscards}},
      {"tcp_port_accept_skips_tcp_drop", {{D, "TCP.DST.80.ACCEPT", nullptr}, {D, "TCP.DROP", nullptr}}, ack},
      {"tcp_drop", {{D, "TCP.DROP", nullptr}}, ack, Bridge::kWan, 1, {VS::kTcpPortDiscards}},
      {"tcp_accept_skips_default_drop", {{D, "TCP.ACCEPT", nullptr}, {D, "DEFAULT", "DROP"}}, ack},
      {"tcp_non_first_fragment_to_default", {{D, "TCP.DROP", nullptr}, {D, "DEFAULT", "DROP"}},
       fragment(6, 0x0010, filler(16)), Bridge::kWan, 1, {}},
      {"icmp_type_drop", {{D, "ICMP.TYPE.8.DROP", nullptr}}, icmpFrame(8), Bridge::kWan, 1, {VS::kIcmpDiscards}},
      {"icmp_type_accept_skips_icmp_drop", {{D, "ICMP.TYPE.8.ACCEPT", nullptr}, {D, "ICMP.DROP", nullptr}},
       icmpFrame(8)},
      {"icmp_drop", {{D, "ICMP.DROP", nullptr}}, icmpFrame(0), Bridge::kWan, 1, {VS::kIcmpDiscards}},
      {"icmp_accept_skips_default_drop", {{D, "ICMP.ACCEPT", nullptr}, {D, "DEFAULT", "DROP"}}, icmpFrame(0)},
      {"icmp_non_first_fragment_to_default", {{D, "ICMP.DROP", nullptr}}, fragment(1, 0x0010, filler(16))},
      {"esp_drop", {{D, "IPSEC.DROP", nullptr}}, protocolFrame(50), Bridge::kWan, 1, {VS::kIpsecDropDiscards}},
      {"ah_drop", {{D, "IPSEC.DROP", nullptr}}, protocolFrame(51), Bridge::kWan, 1, {VS::kIpsecDropDiscards}},
      {"esp_accept_skips_default_drop", {{D, "IPSEC.ACCEPT", nullptr}, {D, "DEFAULT", "DROP"}}, protocolFrame(50)},
      {"gre_drop", {{D, "GRE.DROP", nullptr}}, protocolFrame(47), Bridge::kWan, 1, {VS::kGreDropDiscards}},
      {"gre_accept_skips_default_drop", {{D, "GRE.ACCEPT", nullptr}, {D, "DEFAULT", "DROP"}}, protocolFrame(47)},
      {"gre_non_first_fragment_to_default", {{D, "GRE.DROP", nullptr}}, fragment(47, 0x0010, filler(16))},
  };
}

// --- UDP and DNS ----------------------------------------------------------

Bytes udpFirstFragment() {
  // Offset 0 with the more-fragments bit set: a first fragment, which still has its UDP header. It
  // carries 10 payload bytes, so a fragment maximum of 5 and a minimum of 11 both discard it.
  Ipv4Options ip = wanIp();
  ip.fragmentWord = 0x2000;
  return ethernet(0x0800, ipv4(17, udp(1111, 2222, filler(10)), ip));
}

// 20 payload bytes in the IP packet behind a UDP header whose length field
// says udpLength; totalLength overrides the IPv4 total length (the capture
// then holds less than the headers state).
Bytes udpStating(int udpLength, int totalLength = -1, uint16_t fragmentWord = 0) {
  Ipv4Options ip = wanIp();
  // Example: udpStating(500, 520) claims 500 - 8 = 492 payload bytes in both headers, but the IP
  // packet holds 20 + 8 + 20 = 48 bytes, so the rules see 20. With udpStating(9) the UDP length is
  // the smaller one and leaves 9 - 8 = 1 byte.
  ip.totalLength = totalLength;
  ip.fragmentWord = fragmentWord;
  return ethernet(0x0800, ipv4(17, udp(1111, 2222, filler(20), udpLength), ip));
}

Bytes dnsResponse() {
  Bytes f = dnsFrame("www.example.com", 1);
  // Skips the Ethernet, IPv4 and UDP headers (14 + 20 + 8 = 42) and two more bytes for the
  // transaction ID, to byte 44. Its top bit marks a DNS message as a response, which turns the
  // query into an answer.
  f[14 + 20 + 8 + 2] |= 0x80;
  return f;
}

std::vector<Row> udpRows() {
  // Ten payload bytes and a UDP checksum of zero. The length rows sit on either side of 10, and
  // the checksum rows depend on the zero: it is not treated as bad even when the flag says so, but
  // CHECKSUM0.DROP discards it.
  Bytes udp = udpFrame(1111, 2222, filler(10));
  // A later fragment without a UDP header. Unlike the TCP, ICMP and GRE rules, UDP.DROP still
  // applies to it, while the payload length rules are skipped.
  Bytes later = fragment(17, 0x0010, filler(16));
  Bytes dns = dnsFrame("www.example.com", 1);
  // Expected for each request that enters the DNS stage, whether it is then forwarded or
  // discarded. Responses, and requests accepted earlier by a port rule, do not count.
  int dnsq = VS::kDnsRequests;
  // Limits are inclusive, so the length rows come in pairs at the limit and one past it. For
  // a.b.example.com the subdomain is "a.b", 3 characters: a maximum of 2 discards it and 3 lets it
  // pass, while example.com has none. A DNS check verdict other than 0 discards and is reported as
  // 1; a pass overrides DEFAULT DROP. Without a check method, DEFAULT DROP on a request counts as
  // a DNS check discard, whereas on plain UDP it expects no counter.
  return {
      {"udp_non_first_fragment_drop", {{D, "UDP.FRAGMENT.DROP", nullptr}}, later, Bridge::kWan, 1,
       {VS::kUdpFragmentDiscards}},
      {"udp_non_first_fragment_to_udp_drop", {{D, "UDP.DROP", nullptr}}, later, Bridge::kWan, 1,
       {VS::kUdpPortDiscards}},
      {"udp_non_first_fragment_skips_length_rules", {{D, "UDP.PAYLOAD.MIN_LEN", "100"}}, later},
      {"udp_checksum_bad", {}, withUdpChecksum(udp, 0x1234), Bridge::kWan, 1, {VS::kUdpChecksumDiscards},
       PACKET_FLAG_L4_CSUM_BAD},
      {"udp_checksum_zero_not_bad", {}, udp, Bridge::kWan, 0, {}, PACKET_FLAG_L4_CSUM_BAD},
      {"udp_checksum_zero_drop", {{D, "UDP.CHECKSUM0.DROP", nullptr}}, udp, Bridge::kWan, 1,
       {VS::kUdpChecksumZeroDiscards}},
      {"udp_payload_below_min", {{D, "UDP.PAYLOAD.MIN_LEN", "11"}}, udp, Bridge::kWan, 1, {VS::kUdpLengthDiscards}},
      {"udp_payload_at_min", {{D, "UDP.PAYLOAD.MIN_LEN", "10"}}, udp},
      {"udp_payload_above_max", {{D, "UDP.PAYLOAD.MAX_LEN", "9"}}, udp, Bridge::kWan, 1, {VS::kUdpLengthDiscards}},
      {"udp_payload_padding_not_counted", {{D, "UDP.PAYLOAD.MAX_LEN", "2"}},
       withSize(udpFrame(1111, 2222, filler(2)), 60)},
      {"udp_payload_at_max", {{D, "UDP.PAYLOAD.MAX_LEN", "10"}}, udp},
      // The payload is the smaller of the UDP length less 8 and the bytes the
      // IP header states and the capture holds.
      {"udp_length_below_ip_length_above_max", {{D, "UDP.PAYLOAD.MAX_LEN", "0"}}, udpStating(9), Bridge::kWan, 1,
       {VS::kUdpLengthDiscards}},
      {"udp_length_below_ip_length_at_max", {{D, "UDP.PAYLOAD.MAX_LEN", "1"}}, udpStating(9)},
      {"udp_length_below_ip_length_at_min", {{D, "UDP.PAYLOAD.MIN_LEN", "1"}}, udpStating(9)},
      {"udp_length_below_ip_length_below_min", {{D, "UDP.PAYLOAD.MIN_LEN", "2"}}, udpStating(9), Bridge::kWan, 1,
       {VS::kUdpLengthDiscards}},
      {"udp_length_above_ip_length_at_max", {{D, "UDP.PAYLOAD.MAX_LEN", "20"}}, udpStating(200)},
      {"udp_length_above_ip_length_above_max", {{D, "UDP.PAYLOAD.MAX_LEN", "19"}}, udpStating(200), Bridge::kWan, 1,
       {VS::kUdpLengthDiscards}},
      {"udp_truncated_capture_counts_captured", {{D, "UDP.PAYLOAD.MAX_LEN", "20"}}, udpStating(500, 520)},
      {"udp_truncated_capture_below_min", {{D, "UDP.PAYLOAD.MIN_LEN", "21"}}, udpStating(500, 520), Bridge::kWan, 1,
       {VS::kUdpLengthDiscards}},
      // A UDP length below 8 gives no payload (no wrap to a large length).
      {"udp_length_below_8_at_max_0", {{D, "UDP.PAYLOAD.MAX_LEN", "0"}}, udpStating(5)},
      {"udp_length_below_8_below_min", {{D, "UDP.PAYLOAD.MIN_LEN", "1"}}, udpStating(5), Bridge::kWan, 1,
       {VS::kUdpLengthDiscards}},
      // A first fragment's UDP length states the whole datagram: the rules see
      // the 20 bytes this fragment carries.
      {"udp_first_fragment_counts_carried_bytes", {{D, "UDP.PAYLOAD.MAX_LEN", "20"},
       {D, "UDP.FRAGMENT.PAYLOAD.MAX_LEN", "20"}, {D, "UDP.FRAGMENT.PAYLOAD.MIN_LEN", "20"}},
       udpStating(1480, -1, 0x2000)},
      {"udp_first_fragment_carried_above_max", {{D, "UDP.FRAGMENT.PAYLOAD.MAX_LEN", "19"}},
       udpStating(1480, -1, 0x2000), Bridge::kWan, 1, {VS::kUdpFragmentDiscards}},
      {"udp_first_fragment_short_length_below_min", {{D, "UDP.FRAGMENT.PAYLOAD.MIN_LEN", "2"}},
       udpStating(9, -1, 0x2000), Bridge::kWan, 1, {VS::kUdpFragmentDiscards}},
      {"udp_first_fragment_above_max", {{D, "UDP.FRAGMENT.PAYLOAD.MAX_LEN", "5"}}, udpFirstFragment(), Bridge::kWan,
       1, {VS::kUdpFragmentDiscards}},
      {"udp_first_fragment_below_min", {{D, "UDP.FRAGMENT.PAYLOAD.MIN_LEN", "11"}}, udpFirstFragment(), Bridge::kWan,
       1, {VS::kUdpFragmentDiscards}},
      {"udp_first_fragment_drop", {{D, "UDP.FRAGMENT.DROP", nullptr}}, udpFirstFragment(), Bridge::kWan, 1,
       {VS::kUdpFragmentDiscards}},
      {"udp_whole_datagram_ignores_fragment_limits", {{D, "UDP.FRAGMENT.PAYLOAD.MAX_LEN", "5"}}, udp},
      {"udp_src_port_drop", {{D, "UDP.SRC.1111.DROP", nullptr}}, udp, Bridge::kWan, 1, {VS::kUdpPortDiscards}},
      {"udp_dst_port_drop", {{D, "UDP.DST.2222.DROP", nullptr}}, udp, Bridge::kWan, 1, {VS::kUdpPortDiscards}},
      {"udp_port_accept_skips_udp_drop", {{D, "UDP.SRC.1111.ACCEPT", nullptr}, {D, "UDP.DROP", nullptr}}, udp},
      {"udp_drop", {{D, "UDP.DROP", nullptr}}, udp, Bridge::kWan, 1, {VS::kUdpPortDiscards}},
      {"udp_accept_skips_default_drop", {{D, "UDP.ACCEPT", nullptr}, {D, "DEFAULT", "DROP"}}, udp},
      {"udp_default_drop", {{D, "DEFAULT", "DROP"}}, udp, Bridge::kWan, 1, {}},
      {"udp_ipv6_drop", {{D, "UDP.DROP", nullptr}}, ethernet(0x86DD, ipv6(17, ::testsupport::udp(1, 2, filler(4)))),
       Bridge::kWan, 1, {VS::kUdpPortDiscards}},
      // DNS stage.
      {"dns_type_drop", {{D, "DNS.REQUEST.TYPE.255.DROP", nullptr}}, dnsFrame("example.com", 255), Bridge::kWan, 1,
       {dnsq, VS::kDnsTypeDiscards}},
      {"dns_type_other_passes", {{D, "DNS.REQUEST.TYPE.255.DROP", nullptr}}, dnsFrame("example.com", 1),
       Bridge::kWan, 0, {dnsq}},
      {"dns_subdomain_above_max", {{D, "DNS.REQUEST.SUBDOMAIN_MAX_LEN", "2"}}, dnsFrame("a.b.example.com", 1),
       Bridge::kWan, 1, {dnsq, VS::kDnsSubdomainDiscards}},
      {"dns_subdomain_at_max", {{D, "DNS.REQUEST.SUBDOMAIN_MAX_LEN", "3"}}, dnsFrame("a.b.example.com", 1),
       Bridge::kWan, 0, {dnsq}},
      {"dns_two_labels_have_no_subdomain", {{D, "DNS.REQUEST.SUBDOMAIN_MAX_LEN", "1"}}, dnsFrame("example.com", 1),
       Bridge::kWan, 0, {dnsq}},
      {"dns_source_rate", {{D, "DNS.REQUEST.RATE.SRC", "1"}}, dns, Bridge::kWan, 1, {dnsq, VS::kDnsRateDiscards}, 0,
       1, 0, {}, nullptr,
       [](DecisionFixture &fx) {
         // Exceeding the rate must raise an alarm as well as discard. The end time is only
         // required to be set; its length is not checked.
         EXPECT_EQ(fx.target->alarms[VS::kAlarmDnsRate].type.load(), 3);
         EXPECT_GT(fx.target->alarms[VS::kAlarmDnsRate].end.load(), 0u);
       }},
      {"dns_transaction_id_rate", {{D, "DNS.REQUEST.RATE.TRANSACTION_ID", "1"}}, dns, Bridge::kWan, 1,
       {dnsq, VS::kDnsRateDiscards}, 0, 1},
      {"dns_check_discards", {{D, "DNS.REQUEST.CHECK_METHOD", "FORCETCP"}}, dns, Bridge::kWan, 1,
       {dnsq, VS::kDnsCheckDiscards}, 0, 0, 0, {}, [](DecisionFixture &) { StubChecks::verdict[3] = 1; }},
      {"dns_check_odd_verdict_counts_as_discard", {{D, "DNS.REQUEST.CHECK_METHOD", "FORCETCP"}}, dns, Bridge::kWan,
       1, {dnsq, VS::kDnsCheckDiscards}, 0, 0, 0, {}, [](DecisionFixture &) { StubChecks::verdict[3] = 7; }},
      {"dns_check_pass_overrides_default_drop",
       {{D, "DNS.REQUEST.CHECK_METHOD", "FORCETCP"}, {D, "DEFAULT", "DROP"}}, dns, Bridge::kWan, 0, {dnsq}},
      {"dns_plain_check_default_drop", {{D, "DEFAULT", "DROP"}}, dns, Bridge::kWan, 1, {dnsq, VS::kDnsCheckDiscards}},
      {"dns_response_is_plain_udp", {{D, "DNS.REQUEST.TYPE.1.DROP", nullptr}}, dnsResponse()},
      {"dns_port_accept_skips_dns_stage", {{D, "UDP.DST.53.ACCEPT", nullptr}, {D, "DNS.REQUEST.TYPE.1.DROP", nullptr}},
       dns},
  };
}

// --- accept stage ---------------------------------------------------------

std::vector<Row> acceptRows() {
  Bytes udp = udpFrame(1111, 2222, filler(10));
  Bytes syn = synWithMss();
  auto hooks = BridgeOptions{};
  hooks.withPlugins = true;
  // Breaks several rules at once: the host is not on the allowed list, the agent matches the field
  // rule, and the text "evil" matches the pattern. Each row enables the ones it needs, and the
  // counter tells which rule acted first.
  const char *badHost = "GET / HTTP/1.1\r\nHost: evil.org\r\nUser-Agent: bot\r\n\r\n";
  // Allowed by a rule that names just example.com, so the host rule has to cover names below the
  // configured domain too.
  const char *goodHost = "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
  // Most rows use a rate of 1 and one prime packet, so the second packet is the one over the
  // limit. Rows with two competing rules fix the order: HTTP rules, patterns, the UDP rate, the
  // general rate, then the accept hook. The SYN rate applies in this stage after ALL.ACCEPT but
  // not after a port ACCEPT, where the second SYN is still forwarded. The HTTP rules look at port
  // 80 alone: the same bad request to 8080 passes.
  return {
      {"udp_source_rate", {{D, "UDP.RATE.SRC", "1"}}, udp, Bridge::kWan, 1, {VS::kUdpRateDiscards}, 0, 1, 0, {},
       nullptr,
       [](DecisionFixture &fx) {
         // A rate alarm differs from the bandwidth alarm: it is not marked active, and its end is
         // exactly 10 seconds after the packet that raised it.
         const AlarmSlot &slot = fx.target->alarms[VS::kAlarmUdpRate];
         EXPECT_EQ(slot.type.load(), 6);
         EXPECT_EQ(slot.active.load(), 0);
         EXPECT_EQ(slot.end.load(), static_cast<uint32_t>(DecisionFixture::kStart) + 10);
       }},
      {"udp_destination_rate", {{D, "UDP.RATE.DST", "1"}}, udp, Bridge::kWan, 1, {VS::kUdpRateDiscards}, 0, 1},
      {"udp_rate_before_general_rate", {{D, "UDP.RATE.SRC", "1"}, {D, "RATE.SRC", "1"}}, udp, Bridge::kWan, 1,
       {VS::kUdpRateDiscards}, 0, 1},
      {"general_source_rate", {{D, "RATE.SRC", "1"}}, udp, Bridge::kWan, 1, {VS::kRateLimitDiscards}, 0, 1},
      {"general_destination_rate", {{D, "RATE.DST", "1"}}, icmpFrame(8), Bridge::kWan, 1, {VS::kRateLimitDiscards}, 0,
       1},
      {"pattern_drop", {{D, "PATTERN.1.DROP", "string,payload+any,\xAB\xAB\xAB"}}, udp, Bridge::kWan, 1,
       {VS::kPatternDiscards}},
      {"pattern_before_udp_rate", {{D, "PATTERN.1.DROP", "string,payload+any,\xAB"}, {D, "UDP.RATE.SRC", "1"}}, udp,
       Bridge::kWan, 1, {VS::kPatternDiscards}, 0, 1},
      {"http_host_not_allowed", {{D, "HTTP.REQUEST.HOST.1.PASS", "example.com"}}, httpFrame(badHost), Bridge::kWan, 1,
       {VS::kHttpRuleDiscards}},
      {"http_host_allowed", {{D, "HTTP.REQUEST.HOST.1.PASS", "example.com"}}, httpFrame(goodHost)},
      {"http_field_drop", {{D, "HTTP.REQUEST.FIELD.1.DROP", "User-Agent,bot"}}, httpFrame(badHost), Bridge::kWan, 1,
       {VS::kHttpRuleDiscards}},
      {"http_rule_before_pattern",
       {{D, "HTTP.REQUEST.FIELD.1.DROP", "User-Agent,bot"}, {D, "PATTERN.1.DROP", "string,payload+any,evil"}},
       httpFrame(badHost), Bridge::kWan, 1, {VS::kHttpRuleDiscards}},
      {"http_rules_only_port_80", {{D, "HTTP.REQUEST.FIELD.1.DROP", "User-Agent,bot"}},
       tcpFrame(0x18, {}, bytes(badHost), 40000, 8080)},
      {"accept_stage_syn_rate", {{D, "ALL.ACCEPT", nullptr}, {D, "TCP.SYN.RATE.SRC", "1"}}, syn, Bridge::kWan, 1,
       {VS::kSynRateDiscards}, 0, 1},
      {"accept_stage_synack_rate", {{D, "ALL.ACCEPT", nullptr}, {D, "TCP.SYNACK.RATE.DST", "1"}}, tcpFrame(0x12),
       Bridge::kWan, 1, {VS::kSynAckRateDiscards}, 0, 1},
      {"syn_rate_needs_all_accept_in_accept_stage", {{D, "TCP.DST.80.ACCEPT", nullptr}, {D, "TCP.SYN.RATE.SRC", "1"}},
       syn, Bridge::kWan, 0, {}, 0, 1},
      {"ipsec_rate", {{D, "IPSEC.RATE.SRC", "1"}}, protocolFrame(50), Bridge::kWan, 1, {VS::kIpsecRateDiscards}, 0, 1},
      {"gre_rate", {{D, "GRE.RATE.DST", "1"}}, protocolFrame(47), Bridge::kWan, 1, {VS::kGreRateDiscards}, 0, 1},
      {"general_rate_before_accept_hook", {{D, "RATE.SRC", "1"}}, udp, Bridge::kWan, 1, {VS::kRateLimitDiscards}, 0, 1,
       0, hooks, [](DecisionFixture &) { StubHooks::acceptResult = -1; }},
  };
}

// --- SYN stage ------------------------------------------------------------

PacketInfo parsedCopy(Bytes &frame) {
  // The result points into the vector's storage, so the vector must outlive it and must not be
  // resized meanwhile. Frame and length have to be set before parse, which reads the headers
  // through them.
  PacketInfo p{};
  p.frame = frame.data();
  p.length = static_cast<uint16_t>(frame.size());
  p.parse();
  return p;
}

// A flow of the WAN ACK frame, in the given state.
std::function<void(DecisionFixture &)> withFlow(int32_t state, int32_t type = kTargetWeb) {
  // The settings are captured by value, so the returned function stays valid after this call. It
  // also overwrites the target type, with web as the default; a row that needs another type must
  // pass it here.
  return [state, type](DecisionFixture &fx) {
    fx.target->type.store(type);
    // Static, so the bytes that the parsed packet points into remain after the function returns.
    // Each call assigns the same ACK frame again.
    static Bytes frame;
    frame = tcpFrame(0x10);
    PacketInfo p = parsedCopy(frame);
    // Passing true creates the record when none exists. The key comes from the ACK's addresses and
    // ports, and the LAN rows show that the reply direction finds the same flow.
    FlowRecord *flow = fx.bridge->flowTable().getFlow(p, true);
    // Leaves this function only; runRow carries on, and the failure is still recorded.
    ASSERT_NE(flow, nullptr);
    flow->state = state;
    // Without a current time here the flow could look idle for too long. The timeout below is in
    // microseconds, 10 seconds, and the rows that use this helper are judged at clock 0.
    flow->lastSeen = fx.time.micros();
    flow->idleTimeout = 10000000;
  };
}

// Puts the TCP alarm's end 10 seconds ahead, so a row can test behaviour under alarm without
// sending the traffic that would raise it. It must be judged less than 10 seconds after the start.
std::function<void(DecisionFixture &)> tcpAlarmRunning() {
  return [](DecisionFixture &fx) {
    fx.target->alarms[VS::kAlarmTcp].end.store(static_cast<uint32_t>(DecisionFixture::kStart) + 10);
  };
}

// Sets the results of three check slots: SYN at 0, HTTPS at 1 and SYN+ACK at 2. The DNS slot, 3,
// is left alone. A single nonzero argument shows by the discard which slot the decision used.
std::function<void(DecisionFixture &)> verdicts(int32_t syn, int32_t https = 0, int32_t synAck = 0) {
  return [=](DecisionFixture &) {
    StubChecks::verdict[0] = syn;
    StubChecks::verdict[1] = https;
    StubChecks::verdict[2] = synAck;
  };
}

std::vector<Row> synRows() {
  Bytes syn = synWithMss();
  Bytes ack = tcpFrame(0x10);
  TcpOptions seqZero;
  // Together with the options below, this leaves the zero sequence number as the only odd thing
  // about the SYN.
  seqZero.seq = 0;
  seqZero.options = {2, 4, 5, 0xB4};
  BridgeOptions asym;
  asym.asymmetric = true;
  // The checks behind the method are stubs, so these rows test when a check is run and how its
  // verdict is used, not the method itself.
  Setting rfc = {D, "TCP.SYN.CHECK_METHOD", "RFC"};
  Setting proxy = {D, "TCP.SYN.CHECK_METHOD", "PROXY"};
  // Added to rows that expect a forward, to prove that the packet was accepted outright and did
  // not merely fall through to a passing default.
  Setting drop = {D, "DEFAULT", "DROP"};
  auto mode = [](const char *m) { return Setting{D, "TCP.SYN.CHECK", m}; };
  int c26 = VS::kSynCheckDiscards;
  // DISABLED does not call the check and leaves the verdict to DEFAULT. AUTO and THRESHOLD accept
  // without a check until the TCP alarm runs. ENABLED checks at once. PROXY in symmetric mode does
  // not wait for the alarm, but in asymmetric mode it does. A check verdict of 0 forwards in spite
  // of DEFAULT DROP, and other values, 7 and -3 among them, discard. Flags 0x03 are SYN with FIN,
  // refused as invalid only when a method is set; without one, the later SYN rules still see the
  // packet.
  return {
      {"invalid_flags_with_method", {rfc}, tcpFrame(0x03), Bridge::kWan, 1, {VS::kTcpFlagsDiscards}},
      {"invalid_flags_without_method_passes", {}, tcpFrame(0x03)},
      {"invalid_flags_without_method_later_rules", {{D, "TCP.SYN.NOOPTION.DROP", nullptr}}, tcpFrame(0x03),
       Bridge::kWan, 1, {VS::kSynNoOptionsDiscards}},
      {"syn_sequence_zero", {{D, "TCP.SYN.NOSEQNUM.DROP", nullptr}}, tcpFrame(0x02, seqZero), Bridge::kWan, 1,
       {VS::kSynSeqZeroDiscards}},
      {"syn_sequence_set", {{D, "TCP.SYN.NOSEQNUM.DROP", nullptr}}, syn},
      {"syn_without_options", {{D, "TCP.SYN.NOOPTION.DROP", nullptr}}, tcpFrame(0x02), Bridge::kWan, 1,
       {VS::kSynNoOptionsDiscards}},
      {"syn_with_options", {{D, "TCP.SYN.NOOPTION.DROP", nullptr}}, syn},
      {"syn_with_payload", {{D, "TCP.SYN.PAYLOAD.DROP", nullptr}}, tcpFrame(0x02, {}, bytes("x")), Bridge::kWan, 1,
       {VS::kSynPayloadDiscards}},
      {"syn_padding_is_no_payload", {{D, "TCP.SYN.PAYLOAD.DROP", nullptr}}, withSize(tcpFrame(0x02), 60)},
      {"syn_rate_source", {{D, "TCP.SYN.RATE.SRC", "1"}}, syn, Bridge::kWan, 1, {VS::kSynRateDiscards}, 0, 1, 0, {},
       nullptr,
       [](DecisionFixture &fx) {
         // The rate discards and raises the alarm, but without AUTO_BLACKLIST the sender must not
         // be listed.
         EXPECT_EQ(fx.target->alarms[VS::kAlarmSynRate].type.load(), 4);
         EXPECT_EQ(fx.target->sourceList->blackCount, 0u);
       }},
      {"syn_rate_auto_blacklist", {{D, "TCP.SYN.RATE.DST", "1"}, {D, "TCP.SYN.AUTO_BLACKLIST", nullptr}}, syn,
       Bridge::kWan, 1, {VS::kSynRateDiscards}, 0, 1, 0, {}, nullptr,
       [](DecisionFixture &fx) {
         // The limit exceeded is the one per destination, and it is still the sender of that SYN
         // who gets listed as BLACK.
         EXPECT_EQ(fx.target->sourceList->blackCount, 1u);
         EXPECT_EQ(fx.target->sourceList->lookupProfileKindIPv4(kSourceWan), IPSet::kKindBlack);
       }},
      {"synack_rate", {{D, "TCP.SYNACK.RATE.SRC", "1"}}, tcpFrame(0x12), Bridge::kWan, 1, {VS::kSynAckRateDiscards},
       0, 1, 0, {}, nullptr,
       [](DecisionFixture &fx) { EXPECT_EQ(fx.target->alarms[VS::kAlarmSynAckRate].type.load(), 4); }},
      {"synack_session_accepts_and_tracks", {{D, "TCP.SYNACK.WL_SESSION", nullptr}, drop}, tcpFrame(0x12),
       Bridge::kWan, 0, {}, 0, 0, 0, {}, nullptr,
       [](DecisionFixture &fx) {
         // An ACK from the same peer, looked up without permission to create. Finding a flow
         // therefore proves that the forwarded SYN+ACK created it, and the packet count of 1 that
         // it was counted once.
         Bytes reply = tcpFrame(0x10);
         PacketInfo p = parsedCopy(reply);
         FlowRecord *flow = fx.bridge->flowTable().getFlow(p, false);
         ASSERT_NE(flow, nullptr);
         EXPECT_EQ(flow->packets, 1u);
         EXPECT_EQ(flow->idleTimeout, 10000000u);
       }},
      {"blocked_flow_game", {}, ack, Bridge::kWan, 1, {VS::kBlockedFlowDiscards}, 0, 0, 0, {},
       withFlow(FlowRecord::kStateBlocked, kTargetGame)},
      {"blocked_flow_web_not_tracked", {}, ack, Bridge::kWan, 0, {}, 0, 0, 0, {},
       withFlow(FlowRecord::kStateBlocked, kTargetWeb)},
      {"open_flow_isp_accepts", {drop}, ack, Bridge::kWan, 0, {}, 0, 0, 0, {}, withFlow(FlowRecord::kStateOpen, kTargetIsp)},
      {"disabled_default_drop", {mode("DISABLED"), rfc, drop}, syn, Bridge::kWan, 1, {VS::kSynDisabledDiscards}, 0, 0,
       0, {}, verdicts(0), [](DecisionFixture &) { EXPECT_EQ(StubChecks::calls[0], 0); }},
      {"disabled_default_pass", {mode("DISABLED"), rfc}, syn, Bridge::kWan, 0, {}, 0, 0, 0, {}, verdicts(1)},
      {"auto_armed_no_alarm_accepts", {mode("AUTO"), rfc, drop}, syn, Bridge::kWan, 0, {}, 0, 0, 0, {}, verdicts(1),
       [](DecisionFixture &) { EXPECT_EQ(StubChecks::calls[0], 0); }},
      {"auto_armed_alarm_runs_check", {mode("AUTO"), rfc}, syn, Bridge::kWan, 1, {c26}, 0, 0, 0, {},
       [](DecisionFixture &fx) {
         // With no alarm this mode accepts the SYN without a check, so the discard shows that the
         // running alarm brought the check in.
         tcpAlarmRunning()(fx);
         StubChecks::verdict[0] = 1;
       }},
      {"auto_rolls_detector_once_a_second", {mode("AUTO"), rfc}, syn, Bridge::kWan, 0, {}, 0, 0, 3, {}, nullptr,
       [](DecisionFixture &fx) {
         // The row's clock is 3, so the roll must be recorded for the third second after the
         // start, the second in which the packet arrived.
         EXPECT_EQ(fx.target->lastRollSecond, static_cast<uint32_t>(DecisionFixture::kStart + 3));
       }},
      {"threshold_armed_no_alarm_accepts", {mode("THRESHOLD"), rfc, drop}, syn, Bridge::kWan, 0, {}, 0, 0, 0, {},
       verdicts(1)},
      {"threshold_alarm_runs_check", {mode("THRESHOLD"), rfc}, syn, Bridge::kWan, 1, {c26}, 0, 0, 0, {},
       [](DecisionFixture &fx) {
         tcpAlarmRunning()(fx);
         StubChecks::verdict[0] = 1;
       },
       [](DecisionFixture &fx) { EXPECT_EQ(fx.target->lastRollSecond, 0u); }},
      // 1 Mbit/s of TCP: 90 frames of 1,500 bytes raise the TCP alarm.
      {"tcp_threshold_raises_alarm", {mode("THRESHOLD"), rfc, {D, "TCP.THRESHOLD", "1"}}, withSize(ack, 1500),
       Bridge::kWan, 1, {c26}, 0, 90, 0, {}, verdicts(1),
       [](DecisionFixture &fx) {
         // The prime frames total 90 x 1,500 = 135,000 bytes, above the 125,000 that 1 Mbit/s
         // allows in a second. The alarm they raise is what makes the checked packet run the stub,
         // which discards it.
         EXPECT_EQ(fx.target->alarms[VS::kAlarmTcp].reason.load(), VS::kReasonTcpThreshold);
         EXPECT_EQ(fx.target->alarms[VS::kAlarmTcp].active.load(), 1);
       }},
      {"enabled_runs_check", {mode("ENABLED"), rfc}, syn, Bridge::kWan, 1, {c26}, 0, 0, 0, {}, verdicts(1)},
      {"enabled_check_pass_overrides_default_drop", {mode("ENABLED"), rfc, drop}, syn, Bridge::kWan, 0, {}, 0, 0, 0,
       {}, verdicts(0)},
      {"check_odd_verdict_counts_as_discard", {mode("ENABLED"), rfc}, syn, Bridge::kWan, 1, {c26}, 0, 0, 0, {},
       verdicts(7)},
      {"check_negative_verdict_counts_as_discard", {mode("ENABLED"), rfc}, ack, Bridge::kWan, 1, {c26}, 0, 0, 0, {},
       verdicts(-3)},
      {"proxy_symmetric_not_armed_runs_check", {mode("AUTO"), proxy}, syn, Bridge::kWan, 1, {c26}, 0, 0, 0, {},
       verdicts(1)},
      {"proxy_asymmetric_armed_accepts", {mode("AUTO"), proxy, drop}, syn, Bridge::kWan, 0, {}, 0, 0, 0, asym,
       verdicts(1)},
      {"plain_check_default_drop", {drop}, syn, Bridge::kWan, 1, {c26}},
      {"https_uses_https_slot", {mode("ENABLED"), rfc}, synWithMss(1460, 443), Bridge::kWan, 1, {c26}, 0, 0, 0, {},
       verdicts(0, 1, 0), [](DecisionFixture &) { EXPECT_EQ(StubChecks::calls[1], 1); }},
      {"synack_asymmetric_uses_synack_slot", {mode("ENABLED"), rfc}, tcpFrame(0x12), Bridge::kWan, 1, {c26}, 0, 0, 0,
       asym, verdicts(0, 0, 1), [](DecisionFixture &) { EXPECT_EQ(StubChecks::calls[2], 1); }},
      {"synack_symmetric_uses_syn_slot", {mode("ENABLED"), rfc}, tcpFrame(0x12), Bridge::kWan, 0, {}, 0, 0, 0, {},
       verdicts(0, 0, 1), [](DecisionFixture &) { EXPECT_EQ(StubChecks::calls[0], 1); }},
      {"game_armed_no_alarm_creates_flow", {mode("AUTO"), rfc}, syn, Bridge::kWan, 0, {}, 0, 0, 0, {},
       [](DecisionFixture &fx) { fx.target->type.store(kTargetGame); },
       [](DecisionFixture &fx) { EXPECT_EQ(fx.bridge->flowTable().size(), 1u); }},
      {"session_only_threshold_switches_on", {{D, "TCP.SYN.WL_THRESHOLD", "1"}}, syn, Bridge::kWan, 0, {}, 0, 0, 0,
       {}, [](DecisionFixture &fx) { fx.addSource("203.0.113.9/32", IPSet::kKindWhite); },
       [](DecisionFixture &fx) {
         // The threshold is 1 and setup added one WHITE entry, for an address other than the
         // sender's. That is enough to switch the mode on although WL_SESSION_ONLY itself is not
         // set.
         EXPECT_EQ(fx.target->profileDefault->synWlSessionOnlyActive, 1);
         EXPECT_EQ(fx.target->alarms[VS::kAlarmSessionOnly].type.load(), 2);
       }},
      {"session_only_follows_setting_without_threshold", {{D, "TCP.SYN.WL_SESSION_ONLY", nullptr}}, syn,
       Bridge::kWan, 0, {}, 0, 0, 0, {}, nullptr,
       [](DecisionFixture &fx) { EXPECT_EQ(fx.target->profileDefault->synWlSessionOnlyActive, 1); }},
      // Established SYN-proxy flows of WHITE sources go to the check of D.
      {"proxy_flow_check_discards_uncounted", {proxy}, ack, Bridge::kWan, 1, {}, 0, 0, 0, {},
       [](DecisionFixture &fx) {
         // The order does not matter here, but both parts do: a WHITE source and a proxied flow
         // send the packet to D's check. Its discard counts nothing, hence the empty counter list.
         fx.addSource("198.18.0.1/32", IPSet::kKindWhite);
         withFlow(FlowRecord::kStateProxied)(fx);
         StubChecks::verdict[0] = 1;
       }},
      {"proxy_flow_skips_white_all_drop", {proxy, {W, "ALL.DROP", nullptr}}, ack, Bridge::kWan, 0, {}, 0, 0, 0, {},
       [](DecisionFixture &fx) {
         // The stub's verdict is left at its default, so the packet passes although W says
         // ALL.DROP. The next two rows take away the flow or the symmetric mode, and ALL.DROP
         // applies again.
         fx.addSource("198.18.0.1/32", IPSet::kKindWhite);
         withFlow(FlowRecord::kStateProxied)(fx);
       }},
      {"proxy_flow_needs_flow", {proxy, {W, "ALL.DROP", nullptr}}, ack, Bridge::kWan, 1, {VS::kAllDropDiscards}, 0, 0,
       0, {}, [](DecisionFixture &fx) { fx.addSource("198.18.0.1/32", IPSet::kKindWhite); }},
      {"proxy_flow_not_in_asymmetric", {proxy, {W, "ALL.DROP", nullptr}}, ack, Bridge::kWan, 1,
       {VS::kAllDropDiscards}, 0, 0, 0, asym,
       [](DecisionFixture &fx) {
         // The list entry and the flow match the forwarding row above, so the asymmetric bridge is
         // the one difference that explains the discard.
         fx.addSource("198.18.0.1/32", IPSet::kKindWhite);
         withFlow(FlowRecord::kStateProxied)(fx);
       }},
  };
}

// --- LAN side -------------------------------------------------------------

std::vector<Row> lanRows() {
  // LAN frames are the mirror of the WAN ones, from port 80 to 40000 with the addresses of lanIp,
  // so they belong to the same flow and their destination is the remote peer.
  Bytes syn = tcpFrame(0x02, {}, {}, 80, 40000, lanIp());
  Bytes ack = tcpFrame(0x10, {}, {}, 80, 40000, lanIp());
  Bytes udp = udpFrame(53, 33000, filler(8), lanIp());
  Setting proxy = {D, "TCP.SYN.CHECK_METHOD", "PROXY"};
  BridgeOptions asym;
  asym.asymmetric = true;
  auto hooks = BridgeOptions{};
  hooks.withPlugins = true;
  // The peer that a LAN packet was sent to must have become the one WHITE entry, so its answers
  // are recognised when they come in.
  auto whiteRemote = [](DecisionFixture &fx) {
    EXPECT_EQ(fx.target->sourceList->whiteCount, 1u);
    EXPECT_EQ(fx.target->sourceList->lookupProfileKindIPv4(kSourceWan), IPSet::kKindWhite);
  };
  // Nothing may be added: either the remote is already listed, here as BLACK, or the packet is of
  // a kind that does not whitelist.
  auto noWhite = [](DecisionFixture &fx) { EXPECT_EQ(fx.target->sourceList->whiteCount, 0u); };
  // ALL.DROP and DEFAULT DROP do not stop LAN traffic; the rows that discard do so through a check
  // or a packet hook. A SYN whitelists its unlisted remote, while UDP does so for the HSP target
  // type but not for web. The check runs for PROXY in symmetric mode alone, and its discard
  // expects no counter. Rows that set the stub to 1 and still expect 0 prove that the check was
  // skipped.
  return {
      {"lan_syn_whitelists_remote", {{D, "DEFAULT", "DROP"}}, syn, Bridge::kLan, 0, {}, 0, 0, 0, {}, nullptr,
       whiteRemote},
      {"lan_syn_keeps_listed_remote", {}, syn, Bridge::kLan, 0, {}, 0, 0, 0, {},
       [](DecisionFixture &fx) { fx.addSource("198.18.0.0/16", IPSet::kKindBlack); }, noWhite},
      {"lan_udp_hsp_whitelists_remote", {}, udp, Bridge::kLan, 0, {}, 0, 0, 0, {},
       [](DecisionFixture &fx) { fx.target->type.store(kTargetHsp); }, whiteRemote},
      {"lan_udp_web_not_whitelisted", {}, udp, Bridge::kLan, 0, {}, 0, 0, 0, {}, nullptr, noWhite},
      {"lan_ack_without_proxy", {{D, "ALL.DROP", nullptr}}, ack, Bridge::kLan, 0, {}, 0, 0, 0, {}, verdicts(1)},
      {"lan_ack_proxy_runs_check", {proxy}, ack, Bridge::kLan, 1, {}, 0, 0, 0, {}, verdicts(1),
       [](DecisionFixture &) {
         // Exactly one call, with the LAN side passed on, so the check can tell a server's packet
         // from a client's.
         EXPECT_EQ(StubChecks::calls[0], 1);
         EXPECT_EQ(StubChecks::lastSide, Bridge::kLan);
       }},
      {"lan_ack_proxy_odd_verdict_is_discard", {proxy}, ack, Bridge::kLan, 1, {}, 0, 0, 0, {}, verdicts(9)},
      {"lan_ack_proxy_asymmetric", {proxy}, ack, Bridge::kLan, 0, {}, 0, 0, 0, asym, verdicts(1)},
      {"lan_ack_proxy_white_without_flow", {proxy}, ack, Bridge::kLan, 0, {}, 0, 0, 0, {},
       [](DecisionFixture &fx) {
         // The source is WHITE but has no proxied flow, so the check is passed over even though
         // the stub would discard. The next row adds the flow and gets the discard.
         fx.addSource("198.18.0.1/32", IPSet::kKindWhite);
         StubChecks::verdict[0] = 1;
       }},
      {"lan_ack_proxy_white_with_flow", {proxy}, ack, Bridge::kLan, 1, {}, 0, 0, 0, {},
       [](DecisionFixture &fx) {
         fx.addSource("198.18.0.1/32", IPSet::kKindWhite);
         withFlow(FlowRecord::kStateProxied)(fx);
         StubChecks::verdict[0] = 1;
       }},
      {"lan_packet_hook_negative", {}, udp, Bridge::kLan, 1, {VS::kPacketHookDiscards}, 0, 0, 0, hooks,
       [](DecisionFixture &) { StubHooks::packetResult = -2; },
       [](DecisionFixture &) { EXPECT_EQ(StubHooks::sideSeen, Bridge::kLan); }},
      {"lan_packet_hook_positive", {proxy}, ack, Bridge::kLan, 0, {VS::kPacketHookAccepts}, 0, 0, 0, hooks,
       [](DecisionFixture &) {
         // A positive result accepts the packet ahead of the proxy check: the stub is set to
         // discard, yet the verdict is 0.
         StubHooks::packetResult = 5;
         StubChecks::verdict[0] = 1;
       }},
      {"lan_bypass_skips_hooks", {{D, "BYPASS", nullptr}}, udp, Bridge::kLan, 0, {}, 0, 0, 0, hooks,
       [](DecisionFixture &) { StubHooks::packetResult = -1; },
       [](DecisionFixture &) { EXPECT_EQ(StubHooks::packetCalls, 0); }},
      {"lan_not_counted", {}, udp, Bridge::kLan, 0, {}, 0, 0, 0, {}, nullptr,
       [](DecisionFixture &fx) { EXPECT_EQ(fx.target->counter(VS::kReceivedPackets), 0u); }},
  };
}

}  // namespace

// The first argument is a prefix that keeps the suites apart in the full test name, as in
// EarlyForwards/Decision.Row/bypass_skips_bad_ip_checksum. Row names therefore need to be unique
// within one table only, and a new factory is not run until it has a line here.
INSTANTIATE_TEST_SUITE_P(EarlyForwards, Decision, ::testing::ValuesIn(earlyForwardRows()), rowName);
INSTANTIATE_TEST_SUITE_P(General, Decision, ::testing::ValuesIn(generalRows()), rowName);
INSTANTIATE_TEST_SUITE_P(Protocols, Decision, ::testing::ValuesIn(protocolRows()), rowName);
INSTANTIATE_TEST_SUITE_P(Udp, Decision, ::testing::ValuesIn(udpRows()), rowName);
INSTANTIATE_TEST_SUITE_P(AcceptStage, Decision, ::testing::ValuesIn(acceptRows()), rowName);
INSTANTIATE_TEST_SUITE_P(SynStage, Decision, ::testing::ValuesIn(synRows()), rowName);
INSTANTIATE_TEST_SUITE_P(LanSide, Decision, ::testing::ValuesIn(lanRows()), rowName);
