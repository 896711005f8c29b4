// The "mlx" module's hardware rules and filters over the stand-in verbs
// provider: the flows each rule and filter makes, the default action, the
// filter applied at enable, and traffic through the stand-in NIC against
// libpcap's verdict for the same filter text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "MlxTestUtil.h"

namespace {

using namespace testsupport;
using mlxtest::dev;
using mlxtest::kDevice;
using mlxtest::kName;
using mlxtest::MlxTest;

const Mac kLoMac = {0, 0, 0, 0, 0, 0};  // lo's address

// The steering of a non-promiscuous enable with one queue.
const std::vector<std::string> kMacSteering = {"p3 eth dst=00:00:00:00:00:00", "p3 eth dst=ff:ff:ff:ff:ff:ff"};

std::string ip4(uint32_t network_order) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &network_order, text, sizeof(text));
}

std::string ip6(const uint8_t *a) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a, text, sizeof(text));
}

// Used on masks: a field whose mask is all zero takes no part in the match and is left out of the
// text.
bool zero(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

// One flow as text: priority, then each match item with its tested
// fields ("sniffer" first for flow type 3).
std::string describe(const uint8_t *bytes) {
  // The attribute is followed by num_of_specs items without gaps. Each item starts with its type
  // and size, so it can be read as an Ethernet spec as far as those two fields; the other structs
  // are used once the type is known.
  const auto *attr = reinterpret_cast<const ibv_flow_attr *>(bytes);
  std::string out = attr->type == IBV_FLOW_ATTR_SNIFFER ? "sniffer " : "";
  out += "p" + std::to_string(attr->priority);
  const uint8_t *at = bytes + sizeof(*attr);
  for (int i = 0; i < attr->num_of_specs; i++) {
    const auto *head = reinterpret_cast<const ibv_flow_spec_eth *>(at);
    switch (head->type) {
      case IBV_FLOW_SPEC_ETH: {
        out += " eth";
        // Only the value is printed, so the text does not tell a partial MAC mask from a full one.
        // An item that tests nothing reads as plain "eth".
        if (!zero(head->mask.dst_mac, 6)) {
          char mac[18];
          const uint8_t *m = head->val.dst_mac;
          snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
          out += std::string(" dst=") + mac;
        }
        if (head->mask.vlan_tag)
          out += " vlan=" + std::to_string(ntohs(head->val.vlan_tag)) + "/" +
                 std::to_string(ntohs(head->mask.vlan_tag));
        break;
      }
      case IBV_FLOW_SPEC_IPV4: {
        const auto *s = reinterpret_cast<const ibv_flow_spec_ipv4 *>(at);
        out += " ipv4";
        if (s->mask.src_ip) out += " src=" + ip4(s->val.src_ip) + "/" + ip4(s->mask.src_ip);
        if (s->mask.dst_ip) out += " dst=" + ip4(s->val.dst_ip) + "/" + ip4(s->mask.dst_ip);
        break;
      }
      case IBV_FLOW_SPEC_IPV6: {
        const auto *s = reinterpret_cast<const ibv_flow_spec_ipv6 *>(at);
        out += " ipv6";
        if (!zero(s->mask.src_ip, 16)) out += " src=" + ip6(s->val.src_ip) + "/" + ip6(s->mask.src_ip);
        if (!zero(s->mask.dst_ip, 16)) out += " dst=" + ip6(s->val.dst_ip) + "/" + ip6(s->mask.dst_ip);
        break;
      }
      case IBV_FLOW_SPEC_TCP:
      case IBV_FLOW_SPEC_UDP: {
        const auto *s = reinterpret_cast<const ibv_flow_spec_tcp_udp *>(at);
        out += head->type == IBV_FLOW_SPEC_TCP ? " tcp" : " udp";
        if (s->mask.src_port) out += " sport=" + std::to_string(ntohs(s->val.src_port));
        if (s->mask.dst_port) out += " dport=" + std::to_string(ntohs(s->val.dst_port));
        break;
      }
      // Dropping is an item of its own in the list, not a field of the attribute, so a drop rule
      // reads as its match followed by "drop".
      case IBV_FLOW_SPEC_ACTION_DROP:
        out += " drop";
        break;
      default:
        out += " ?" + std::to_string(head->type);
    }
    // Items differ in length, so the step is the size each one states; an unknown type is skipped
    // the same way.
    at += head->size;
  }
  return out;
}

// Every live flow of the stand-in, in creation order.
std::vector<std::string> flows() {
  std::vector<std::string> out;
  uint8_t bytes[512];
  // A return of 0 ends the walk. Only live flows are counted, so later ones move up when one is
  // removed.
  for (uint32_t i = 0; fakemlx_flow(i, bytes, sizeof(bytes), nullptr) != 0; i++) out.push_back(describe(bytes));
  return out;
}

// Ids whose slot holds a rule flow.
std::vector<uint32_t> ruleIds(ZorvikHandle *h) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < ZORVIK_MLX_RULE_SLOTS; i++)
    if (dev(h)->rule_slots[i] != nullptr) ids.push_back(i);
  return ids;
}

std::vector<uint32_t> iota(uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; i++) v.push_back(i);
  return v;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int inject(const Bytes &f) { return fakemlx_inject(kDevice, f.data(), uint32_t(f.size())); }

// Starts from zero bytes, so addresses, masks and VLAN that a test does not set stay out of the
// match. Ports and IPv4 addresses are in host order. Action 2 makes a pass flow, 0 one with a drop
// item, and 1 is refused with -2.
ZorvikHwRule hwRule(uint16_t id, uint8_t version, uint8_t proto, uint16_t sport = 0, uint16_t dport = 0,
                    uint32_t action = 2) {
  ZorvikHwRule r;
  memset(&r, 0, sizeof(r));
  r.rule_type = 4;
  r.rule_id = id;
  r.u.general.action = action;
  r.u.general.ip_version = version;
  r.u.general.proto = proto;
  r.u.general.sport = sport;
  r.u.general.dport = dport;
  return r;
}

Ipv6Addr addr6(const char *text) {
  Ipv6Addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// Source before destination, within each UDP before TCP, and for each protocol IPv4 before IPv6.
// Lists are compared in order, so the order in which the module makes its rules is tested too.
const std::vector<std::string> kPort53 = {
    "p0 eth ipv4 udp sport=53", "p0 eth ipv6 udp sport=53", "p0 eth ipv4 tcp sport=53", "p0 eth ipv6 tcp sport=53",
    "p0 eth ipv4 udp dport=53", "p0 eth ipv6 udp dport=53", "p0 eth ipv4 tcp dport=53", "p0 eth ipv6 tcp dport=53",
};

// Code 0 means that flows carry the filter. With -1 it has no form as rules: the steering stays as
// it was and no slot is filled.
struct FilterRow {
  const char *text;
  int code;                        // the module's answer
  std::vector<std::string> flows;  // every flow afterwards
  uint32_t rules;                  // rule flows, ids 0 up
};

const std::vector<FilterRow> kFilterRows = {
    {"host 10.0.0.1",
     0,
     {"p0 eth ipv4 src=10.0.0.1/255.255.255.255", "p0 eth ipv4 dst=10.0.0.1/255.255.255.255"},
     2},
    {"port 53", 0, kPort53, 8},
    {"not host 10.0.0.1",
     0,
     plus(kMacSteering, {"p3 eth", "p0 eth ipv4 src=10.0.0.1/255.255.255.255 drop",
                         "p0 eth ipv4 dst=10.0.0.1/255.255.255.255 drop"}),
     2},
    {"portrange 1000-2000", -1, kMacSteering, 0},
    {"net 2001:db8::/32",
     0,
     {"p0 eth ipv6 src=2001:db8::/ffff:ffff::", "p0 eth ipv6 dst=2001:db8::/ffff:ffff::"},
     2},
    {"tcp and not port 22", -1, kMacSteering, 0},
    {"udp", 0, {"p0 eth ipv4 udp", "p0 eth ipv6 udp"}, 2},
    {"ether src 02:00:00:00:00:02 and udp", -1, kMacSteering, 0},
    {"icmp or udp", -1, kMacSteering, 0},
    {"host (", -1, kMacSteering, 0},
};

// Each row runs after no filter, after a passing one and after a negated one, so that neither the
// rules nor the default action of an earlier filter may show in the result.
TEST_F(MlxTest, FiltersBecomeDefaultActionAndHardwareRules) {
  setenv("ZORVIK_RSS", "1", 1);
  for (const char *before : {"", "host 10.0.0.2", "not port 80"}) {
    for (const FilterRow &row : kFilterRows) {
      ZorvikHandle *h = open(kName);
      ASSERT_NE(h, nullptr);
      if (*before) {
        ASSERT_EQ(h->ops.set_bpf_filter(h, before), 0) << before;
      }
      // The module's entry is called directly to see its -1. zorvik_set_bpf_filter answers 0 for
      // filters such as "portrange 1000-2000" and runs them in software, as the traffic test
      // shows.
      EXPECT_EQ(h->ops.set_bpf_filter(h, row.text), row.code) << row.text << " after '" << before << "'";
      EXPECT_EQ(flows(), row.flows) << row.text << " after '" << before << "'";
      EXPECT_EQ(ruleIds(h), iota(row.rules)) << row.text;
      // The filter removed leaves the enable's steering.
      EXPECT_EQ(h->ops.remove_bpf_filter(h), 0);
      EXPECT_EQ(flows(), kMacSteering) << row.text;
      close(h);
    }
  }
}

TEST_F(MlxTest, HardwareRulesCodesAndMatchItems) {
  setenv("ZORVIK_RSS", "1", 1);
  ZorvikHandle *h = open(kName);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zorvik_set_default_hw_action(h, 1), 0);
  EXPECT_EQ(flows(), std::vector<std::string>{}) << "default drop leaves no steering";

  // Id 0xFFFF asks the module to pick one, and the pick is written back into the caller's struct.
  ZorvikHwRule first = hwRule(0xFFFF, 4, 6, 0, 80), second = hwRule(0xFFFF, 4, 17, 53, 0);
  ASSERT_EQ(zorvik_add_hw_rule(h, &first), 0);
  ASSERT_EQ(zorvik_add_hw_rule(h, &second), 0);
  EXPECT_EQ(first.rule_id, 0);
  EXPECT_EQ(second.rule_id, 1);

  // Four mask bytes of 0xFF make a /32 network. All cases share one handle, so the ids set by hand
  // must differ from each other and from 0 and 1.
  ZorvikHwRule masked6 = hwRule(20, 6, 0);
  masked6.u.general.src.v6[0] = 0x20;
  masked6.u.general.src.v6[1] = 0x01;
  masked6.u.general.src.v6[2] = 0x0d;
  masked6.u.general.src.v6[3] = 0xb8;
  memset(masked6.u.general.src_mask.v6, 0xFF, 4);
  // Action 0, so a drop rule. The destination ::1 has no mask set, which the module takes as the
  // full 128 bits.
  ZorvikHwRule exact6 = hwRule(21, 6, 6, 0, 443, 0);
  exact6.u.general.dst.v6[15] = 1;
  ZorvikHwRule net4 = hwRule(22, 4, 17, 0, 53);
  net4.priority = 7;
  net4.u.general.vlan_id = 10;
  net4.u.general.src.v4 = 0x0A000000;
  net4.u.general.src_mask.v4 = 0xFF000000;
  net4.u.general.dst.v4 = 0x0A000001;

  struct Case {
    const char *what;
    ZorvikHwRule rule;
    int code;
    std::string flow;  // the new flow, "" when none
  } cases[] = {
      {"taken id", hwRule(1, 4, 6), -4, ""},
      {"rule type 3", [] { ZorvikHwRule r = hwRule(30, 4, 6); r.rule_type = 3; return r; }(), -1, ""},
      {"action 1", hwRule(31, 4, 6, 0, 0, 1), -2, ""},
      {"ports without protocol", hwRule(32, 4, 0, 5, 0), -9, ""},
      {"protocol without IP version", hwRule(33, 0, 6), -8, ""},
      {"IPv4, protocol 1 with ports", hwRule(10, 4, 1, 5, 6), 0, "p0 eth ipv4"},
      {"IPv6 network keeps its mask", masked6, 0, "p0 eth ipv6 src=2001:db8::/ffff:ffff::"},
      {"IPv6 address without mask, drop", exact6, 0,
       "p0 eth ipv6 dst=::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff tcp dport=443 drop"},
      {"IPv4 net and host, VLAN, priority", net4, 0,
       "p7 eth vlan=10/4095 ipv4 src=10.0.0.0/255.0.0.0 dst=10.0.0.1/255.255.255.255 udp dport=53"},
      {"no IP version, no protocol", hwRule(11, 0, 0), 0, "p0 eth"},
  };
  // Accepted rules pile up on the handle, so each case is judged by what it changes: a refusal
  // leaves the list alone, a success adds one flow at the end. Protocol 1 with ports is accepted,
  // yet its flow tests only for IPv4.
  for (Case &c : cases) {
    std::vector<std::string> before = flows();
    EXPECT_EQ(zorvik_add_hw_rule(h, &c.rule), c.code) << c.what;
    std::vector<std::string> after = flows();
    if (c.flow.empty()) {
      EXPECT_EQ(after, before) << c.what;
    } else {
      ASSERT_EQ(after.size(), before.size() + 1) << c.what;
      EXPECT_EQ(after.back(), c.flow) << c.what;
    }
  }
  EXPECT_EQ(flows()[0], "p0 eth ipv4 tcp dport=80");
  EXPECT_EQ(flows()[1], "p0 eth ipv4 udp sport=53");

  // Removal by id: that rule's flow goes; an empty slot answers -1.
  EXPECT_EQ(zorvik_remove_hw_rule(h, 0), 0);
  EXPECT_EQ(flows()[0], "p0 eth ipv4 udp sport=53");
  EXPECT_EQ(zorvik_remove_hw_rule(h, 0), -1);
  EXPECT_EQ(zorvik_remove_hw_rule(h, 999), -1);
  // Ids 1, 10, 11 and 20 to 22 are still taken; 0 has just been freed.
  ZorvikHwRule again = hwRule(0xFFFF, 4, 6);
  EXPECT_EQ(zorvik_add_hw_rule(h, &again), 0);
  EXPECT_EQ(again.rule_id, 0) << "the lowest free id";

  // Other default actions are refused; pass installs the promiscuous flow.
  EXPECT_EQ(zorvik_set_default_hw_action(h, 2), -1);
  // The catch-all is made last but ranks by priority: it gets what no priority 0 rule matches, and
  // the rule at priority 7 now comes behind it.
  EXPECT_EQ(zorvik_set_default_hw_action(h, 0), 0);
  EXPECT_EQ(flows().back(), "p3 eth");
  EXPECT_EQ(mlxtest::priv(h)->promisc, 1);
}

TEST_F(MlxTest, SnifferModeAndRuleDebugLines) {
  setenv("ZORVIK_RSS", "1", 1);
  setenv("ZORVIK_MLX_SNIFFER_MODE", "1", 1);
  setenv("ZORVIK_HW_FILTERING_DEBUG", "1", 1);
  ZorvikHandle *h = open(kName);
  ASSERT_NE(h, nullptr);
  testing::internal::CaptureStdout();
  // With protocol and direction given, one rule for each IP version is enough, #0 and #1, so the
  // rule added by hand becomes #2.
  ASSERT_EQ(h->ops.set_bpf_filter(h, "udp dst port 53"), 0);
  ZorvikHwRule r = hwRule(0xFFFF, 4, 6, 1, 2);
  ASSERT_EQ(zorvik_add_hw_rule(h, &r), 0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // The lines are looked up one at a time, so their order is not checked. A port printed as 0 is
  // one the rule does not test.
  for (const char *line :
       {"[Mellanox] Setting default to DROP\n", "[Mellanox] Adding PASS rule\n", "[Mellanox] Configuring IPv4 rule #0\n",
        "[Mellanox] UDP Src Port = 0 Dst Port = 53\n", "[Mellanox] Configuring IPv6 rule #1\n", ": OK\n",
        "[Mellanox] Configuring IPv4 rule #2\n", "[Mellanox] TCP Src Port = 1 Dst Port = 2\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
  EXPECT_EQ(flows(), (std::vector<std::string>{"sniffer p0 eth ipv4 udp dport=53", "sniffer p0 eth ipv6 udp dport=53",
                                               "sniffer p0 eth ipv4 tcp sport=1 dport=2"}));
}

TEST_F(MlxTest, FilterSetBeforeEnableIsInstalledAtEnable) {
  setenv("ZORVIK_RSS", "1", 1);
  ZorvikHandle *h = open(kName, 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zorvik_set_bpf_filter(h, "host 10.0.0.1"), 0);
  EXPECT_EQ(fakemlx_live_flows(), 0u) << "waits as the pending list";
  ASSERT_EQ(zorvik_enable(h), 0);
  EXPECT_EQ(flows(), kFilterRows[0].flows) << "no steering flows beside the rules";
  EXPECT_GE(inject(cat({eth(0x0800, kLoMac), ipv4(17, 0x0A000001, 0x0A000009), udp(1, 2)})), 0);
  EXPECT_EQ(inject(cat({eth(0x0800, kLoMac), ipv4(17, 0x0A000002, 0x0A000009), udp(1, 2)})), FAKEMLX_NOT_STEERED);
}

TEST_F(MlxTest, FilterThatCannotBeInstalledFailsTheEnable) {
  setenv("ZORVIK_RSS", "1", 1);
  ZorvikHandle *h = open(kName, 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zorvik_set_bpf_filter(h, "port 53"), 0);
  // The failure strikes part way through the eight flows of "port 53", so the enable has rules of
  // its own to take down again.
  fakemlx_fail_flow(3);
  EXPECT_LT(zorvik_enable(h), 0);
  EXPECT_EQ(fakemlx_live_objects(), 0u) << "the device is left as without the enable";
  // The filter still waits: the next enable installs it whole.
  ASSERT_EQ(zorvik_enable(h), 0);
  // The injected failure was used up by the first enable, so this one gets through without being
  // re-armed.
  EXPECT_EQ(flows(), kPort53);
  EXPECT_EQ(ruleIds(h), iota(8));
}

TEST_F(MlxTest, ListFailingPartWayRestoresTheEnableSteering) {
  for (uint32_t flags : {0u, uint32_t(ZORVIK_MLX_OPEN_PROMISC)}) {
    setenv("ZORVIK_RSS", "1", 1);
    ZorvikHandle *h = open(kName, flags);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zorvik_set_bpf_filter(h, "host 10.0.0.2"), 0);
    std::vector<std::string> steering = flags ? std::vector<std::string>{"p3 eth"} : kMacSteering;
    // The filter first restores the steering (one or two flows), then the
    // fourth rule fails.
    fakemlx_fail_flow(int(steering.size()) + 3);
    EXPECT_EQ(zorvik_set_bpf_filter(h, "port 53"), -4);
    EXPECT_EQ(flows(), steering) << flags;
    EXPECT_EQ(ruleIds(h), std::vector<uint32_t>{}) << flags;
    close(h);
  }
}

// Untagged IPv4 and IPv6 TCP and UDP frames to our address, each with a
// distinct last byte.
std::vector<Bytes> trafficMix() {
  const uint32_t v4[] = {0x0A000001, 0x0A000002, 0x0A010009};
  const Ipv6Addr v6[] = {addr6("2001:db8::1"), addr6("2001:db8:1::2"), addr6("2001:db9::1")};
  const std::pair<int, int> hosts[] = {{0, 1}, {1, 0}, {1, 2}};
  const std::pair<uint16_t, uint16_t> ports[] = {{53, 1000}, {1500, 53}, {22, 4000}, {1234, 80}};
  std::vector<Bytes> mix;
  for (uint8_t proto : {6, 17})
    for (auto [s, d] : hosts)
      for (auto [sp, dp] : ports) {
        Bytes l4 = proto == 6 ? tcp(sp, dp) : udp(sp, dp);
        mix.push_back(cat({eth(0x0800, kLoMac), ipv4(proto, v4[s], v4[d]), l4}));
        mix.push_back(cat({eth(0x86DD, kLoMac), ipv6(proto, v6[s], v6[d]), l4}));
      }
  // The padding puts the mark behind the headers, which for TCP over IPv6 take 14 + 40 + 20 = 74
  // bytes. With 48 frames the index fits in one byte.
  for (size_t i = 0; i < mix.size(); i++) {
    mix[i].resize(std::max<size_t>(mix[i].size(), 80), 0);
    mix[i].push_back(uint8_t(i));
  }
  return mix;
}

bool pcapPasses(const std::string &text, const Bytes &frame) {
  // A dead handle compiles for Ethernet without opening a device. The text must be valid filter
  // syntax, since the compiled program is run right after.
  pcap_t *p = pcap_open_dead(DLT_EN10MB, 65535);
  bpf_program prog;
  EXPECT_EQ(pcap_compile(p, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << text;
  pcap_pkthdr hdr{};
  hdr.caplen = hdr.len = uint32_t(frame.size());
  bool pass = pcap_offline_filter(&prog, &hdr, frame.data()) != 0;
  pcap_freecode(&prog);
  pcap_close(p);
  return pass;
}

TEST_F(MlxTest, TrafficThroughTheNicKeepsEachFiltersMeaning) {
  const std::vector<Bytes> mix = trafficMix();
  setenv("ZORVIK_RSS", "2", 1);
  for (const char *before : {"", "host 10.0.0.1"}) {
    for (const FilterRow &row : kFilterRows) {
      std::string text = row.text;
      if (text == "host (") continue;  // neither side filters
      ZorvikHandle *h[2] = {open(kName + "@0"), open(kName + "@1")};
      ASSERT_NE(h[0], nullptr);
      ASSERT_NE(h[1], nullptr);
      // Each handle is given the filter: the rules are the device's, a
      // software fallback the handle's.
      for (ZorvikHandle *q : h) {
        if (*before) {
          ASSERT_EQ(zorvik_set_bpf_filter(q, before), 0);
        }
        ASSERT_EQ(zorvik_set_bpf_filter(q, row.text), 0) << text;
        // Both kinds of filter were answered with 0, so this flag is what tells them apart: it is
        // set where the module made no rules.
        EXPECT_EQ(zorvik_flag_get(&q->bpf_active), row.code != 0 ? 1 : 0) << text << ": software filtering";
      }
      size_t passed = 0;
      for (size_t i = 0; i < mix.size(); i++) {
        bool want = pcapPasses(text, mix[i]);
        passed += want;
        (void)inject(mix[i]);
        // Both queues are drained and counted together, because the hash decides where a frame
        // lands. A wanted frame must come exactly once, an unwanted one on neither queue.
        int got = 0;
        for (ZorvikHandle *q : h) {
          uint8_t *p;
          ZorvikPacketHeader hdr;
          while (zorvik_recv(q, &p, 0, &hdr, 0) == 1) {
            got++;
            EXPECT_EQ(Bytes(p, p + hdr.caplen), mix[i]) << text << " frame " << i;
          }
        }
        EXPECT_EQ(got, want ? 1 : 0) << text << " after '" << before << "', frame " << i;
      }
      EXPECT_GT(passed, 0u) << text;
      EXPECT_LT(passed, mix.size()) << text;
      close(h[1]);
      close(h[0]);
    }
  }
}

}  // namespace
