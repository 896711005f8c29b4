// Software matching on hand-built header records: what real captures cannot
// show (the switches, the IPv6 last-word form, inner parts, the callbacks,
// hand-built trees), and many threads on shared trees and headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter/teskar.h"

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a refused filter text leaves an
// empty Tree and no release call.
struct TreeDeleter {
  void operator()(TeskarTree *t) const { teskar_tree_release(t); }
};
using Tree = std::unique_ptr<TeskarTree, TreeDeleter>;

// A refused text is recorded as a non-fatal failure and comes back as an empty Tree. Loops over
// many texts test for that and go on with the next one; other callers use the result directly.
Tree parse(const char *text) {
  Tree tree(teskar_tree_from_text(text, nullptr));
  EXPECT_TRUE(tree) << text;
  return tree;
}

// Sets every process-wide switch from TESKAR_MATCH_* bits.
void setSwitches(unsigned bits) {
  // The setters take a tree as their first argument, but none is needed here because the switches
  // belong to the process. Comparing with 0 turns the masked bit into a plain 0 or 1, whatever the
  // bit's position.
  teskar_set_mac_matching(nullptr, (bits & TESKAR_MATCH_MAC) != 0);
  teskar_set_l4_protocol_matching(nullptr, (bits & TESKAR_MATCH_L4_PROTOCOL) != 0);
  teskar_set_l7_matching(nullptr, (bits & TESKAR_MATCH_L7) != 0);
  teskar_set_inner_matching(nullptr, (bits & TESKAR_MATCH_INNER) != 0);
  teskar_set_ipv6_last_word_only(nullptr, (bits & TESKAR_MATCH_IPV6_LAST_WORD) != 0);
}

// The process-wide switches are back at their defaults after each test.
class FilterMatch : public ::testing::Test {
 protected:
  // TearDown also runs when a failed ASSERT leaves the test body early, so a test that dies with
  // switches changed does not alter the answers of the next one.
  void TearDown() override { setSwitches(TESKAR_MATCH_DEFAULT); }
};

// An L3/L4 part; an address with ':' is IPv6.
TeskarHeaderPart part(const char *src, const char *dst, uint8_t l4 = 0, uint16_t sport = 0, uint16_t dport = 0) {
  // The part starts as all zeros. An IPv4 address fills just the first four bytes of src and dst,
  // and the bytes behind them stay zero.
  TeskarHeaderPart p{};
  // The source alone picks the family. A destination of the other family makes inet_pton return
  // something other than 1, and the expectation below fails.
  bool v6 = std::strchr(src, ':') != nullptr;
  p.eth_type = v6 ? 0x86DD : 0x0800;
  p.ip_version = v6 ? 6 : 4;
  p.l4_protocol = l4;
  EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, src, p.src), 1) << src;
  EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, dst, p.dst), 1) << dst;
  // Records hold ports in network byte order, so callers pass ordinary numbers and the swap is
  // done here.
  p.src_port = htons(sport);
  p.dst_port = htons(dport);
  return p;
}

TeskarPacketHeader outer(const TeskarHeaderPart &p) {
  TeskarPacketHeader h{};
  h.outer = p;
  return h;
}

TeskarPacketHeader tunnelled(const TeskarHeaderPart &out, const TeskarHeaderPart &in) {
  TeskarPacketHeader h = outer(out);
  h.inner = in;
  return h;
}

// The IP part is a fixed TCP one, so that in the link-layer cases the answer depends on the two
// addresses copied in here.
TeskarPacketHeader withMacs(const uint8_t src[6], const uint8_t dst[6]) {
  TeskarPacketHeader h = outer(part("10.0.0.1", "10.0.0.2", 6, 1000, 80));
  std::memcpy(h.src_mac, src, 6);
  std::memcpy(h.dst_mac, dst, 6);
  return h;
}

// An id of 0 means that the tag is absent: "vlan" fails on (0, 0) and matches on (100, 0), while
// "vlan 200" matches (100, 200) through the inner tag.
TeskarPacketHeader withVlans(uint16_t outerId, uint16_t innerId) {
  TeskarPacketHeader h = outer(part("10.0.0.1", "10.0.0.2", 17, 1000, 53));
  h.outer_vlan_id = outerId;
  h.inner_vlan_id = innerId;
  return h;
}

// The cases tell these fields apart: with input 3 and output 4, "device 4" fails because it looks
// at the input side, while "interface 4" matches. "l7proto 7" accepts the 7 in either the master
// or the app field.
TeskarPacketHeader withIds(uint16_t in, uint16_t out, uint16_t master, uint16_t app) {
  TeskarPacketHeader h = outer(part("10.0.0.1", "10.0.0.2", 6, 1000, 443));
  h.input_device = in;
  h.output_device = out;
  h.l7_master_protocol = master;
  h.l7_app_protocol = app;
  return h;
}

// An IPv4 part carrying the bytes of an IPv6 one: same addresses, wrong type.
TeskarPacketHeader asIpv4(TeskarHeaderPart p) {
  // The part was passed by value, so relabelling it leaves the caller's IPv6 part as it was.
  p.eth_type = 0x0800;
  p.ip_version = 4;
  return outer(p);
}

// One row of the table. The switches are the whole set to match under, not a change to the
// defaults, so 0 means that each of them is off.
struct Case {
  const char *text;
  TeskarPacketHeader header;
  unsigned switches;
  int expected;
};

constexpr unsigned kAll = TESKAR_MATCH_DEFAULT;
// The last-word switch is the one added to the defaults; the four sets below each take one switch
// away.
constexpr unsigned kLastWord = kAll | TESKAR_MATCH_IPV6_LAST_WORD;
constexpr unsigned kNoMac = kAll & ~TESKAR_MATCH_MAC;
constexpr unsigned kNoL4 = kAll & ~TESKAR_MATCH_L4_PROTOCOL;
constexpr unsigned kNoL7 = kAll & ~TESKAR_MATCH_L7;
constexpr unsigned kNoInner = kAll & ~TESKAR_MATCH_INNER;

const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kOtherMac[6] = {0x02, 0, 0, 0, 0, 0x09};

// Builds the table anew on each call. The node-walk and thread tests use it too, but only for its
// headers, so a new row also widens what those two tests cover.
std::vector<Case> cases() {
  const TeskarHeaderPart tcp80 = part("10.0.0.2", "10.0.0.1", 6, 40000, 80);
  const TeskarHeaderPart udp80 = part("10.0.0.2", "10.0.0.1", 17, 40000, 80);
  const TeskarHeaderPart icmp = part("10.0.0.2", "10.0.0.1", 1);
  // Both addresses end in the 32-bit word 0x00010002, the same as ::1:2 in the next part. A
  // last-word comparison therefore takes the two for equal, and a full one does not; a filter for
  // ::1:3 ends in 0x00010003 and fails either way.
  const TeskarHeaderPart full6 = part("2001:db8::1:2", "2001:db8::99", 6, 40000, 443);
  const TeskarHeaderPart lastWord6 = part("::1:2", "::5", 6, 40000, 443);  // records keeping only the last word
  const TeskarHeaderPart gtp = part("192.0.2.1", "192.0.2.2", 17, 2152, 2152);
  const TeskarHeaderPart inner4 = part("1.2.3.4", "10.9.9.9", 6, 3333, 80);
  const TeskarHeaderPart inner6 = part("2001:db8:5::1", "2001:db8:5::2", 17, 5000, 53);
  // ARP has no IP version, so it stays 0 and only the EtherType can match.
  TeskarPacketHeader arp{};
  arp.outer.eth_type = 0x0806;
  return {
      // The empty tree matches everything.
      {"", outer(tcp80), kAll, 1},
      {"", TeskarPacketHeader{}, kAll, 1},
      // Protocols.
      {"not (tcp or udp)", outer(icmp), kAll, 1},
      {"not (tcp or udp)", outer(tcp80), kAll, 0},
      {"not (tcp or udp)", outer(udp80), kAll, 0},
      {"tcp", outer(full6), kAll, 1},
      {"ip", outer(full6), kAll, 0},
      {"ip6", outer(full6), kAll, 1},
      {"ip proto 17", outer(tcp80), kAll, 0},
      {"ip proto 17", outer(tcp80), kNoL4, 1},
      {"icmp", outer(tcp80), kNoL4, 1},
      {"ether proto 0x806", arp, kAll, 1},
      {"ether proto 0x806", outer(tcp80), kNoL4, 0},
      // IPv4 hosts and nets.
      {"host 10.0.0.1", outer(tcp80), kAll, 1},
      {"host 10.0.0.1", outer(part("a00:1::", "a00:1::")), kAll, 0},
      {"src host 10.0.0.1", outer(tcp80), kAll, 0},
      {"dst host 10.0.0.1", outer(tcp80), kAll, 1},
      {"src or dst host 10.0.0.1", outer(tcp80), kAll, 1},
      {"src and dst net 10.0.0.0/8", outer(tcp80), kAll, 1},
      {"src and dst net 10.0.0.0/8", outer(part("10.0.0.2", "192.168.0.1")), kAll, 0},
      {"net 10", outer(part("10.200.1.1", "192.0.2.1")), kAll, 1},
      {"net 10.0.0.0/31", outer(part("10.0.0.2", "10.0.0.3")), kAll, 0},
      // IPv6: every word, or only the last one.
      {"ip6 host 2001:db8::1:2", outer(full6), kAll, 1},
      {"ip6 host 2001:db8::1:2", outer(lastWord6), kAll, 0},
      {"ip6 host 2001:db8::1:2", outer(lastWord6), kLastWord, 1},
      {"ip6 host 2001:db8::1:3", outer(lastWord6), kLastWord, 0},
      {"ip6 net 2001:db8::/32", outer(lastWord6), kAll, 0},
      {"ip6 net 2001:db8::/32", outer(lastWord6), kLastWord, 1},
      {"ip6 net 2001:db8::/32", asIpv4(lastWord6), kLastWord, 0},
      {"net 2001:db8:0:1::/64", outer(part("2001:db8:0:1::99", "::1")), kAll, 1},
      {"net 2001:db8:0:1::/64", outer(part("2001:db8:0:2::1", "::1")), kAll, 0},
      {"dst host 2001:db8::99", outer(full6), kAll, 1},
      {"src and dst host 2001:db8::99", outer(full6), kAll, 0},
      // Ports, compared in host order.
      {"src and dst port 53", outer(part("10.0.0.1", "10.0.0.2", 17, 53, 53)), kAll, 1},
      {"src and dst port 53", outer(part("10.0.0.1", "10.0.0.2", 17, 53, 1000)), kAll, 0},
      {"portrange 1-1023", outer(part("10.0.0.1", "10.0.0.2", 6, 80, 40000)), kAll, 1},
      {"dst portrange 1-1023", outer(part("10.0.0.1", "10.0.0.2", 6, 80, 40000)), kAll, 0},
      {"portrange 256-300", outer(part("10.0.0.1", "10.0.0.2", 6, 1, 1)), kAll, 0},
      {"tcp port 80", outer(udp80), kAll, 0},
      {"tcp port 80", outer(udp80), kNoL4, 1},
      {"udp port 80", outer(udp80), kAll, 1},
      {"sctp port 80", outer(part("10.0.0.1", "10.0.0.2", 132, 80, 9)), kAll, 1},
      // Link-layer addresses.
      {"ether host 00:11:22:33:44:55", withMacs(kMac, kOtherMac), kAll, 1},
      {"ether host 00:11:22:33:44:55", withMacs(kOtherMac, kOtherMac), kAll, 0},
      {"ether host 00:11:22:33:44:55", withMacs(kOtherMac, kOtherMac), kNoMac, 1},
      {"not ether host 00:11:22:33:44:55", withMacs(kOtherMac, kOtherMac), kNoMac, 0},
      {"ether src 00:11:22:33:44:55", withMacs(kOtherMac, kMac), kAll, 0},
      {"ether dst 00:11:22:33:44:55", withMacs(kOtherMac, kMac), kAll, 1},
      // VLAN: alone, a tagged packet; with an id, either tag.
      {"vlan", withVlans(0, 0), kAll, 0},
      {"vlan", withVlans(100, 0), kAll, 1},
      {"vlan", withVlans(100, 200), kAll, 1},
      {"vlan 200", withVlans(100, 200), kAll, 1},
      {"vlan 200", withVlans(100, 0), kAll, 0},
      {"vlan 100", withVlans(0, 0), kAll, 0},
      // Inner (tunnelled) parts.
      {"inner host 1.2.3.4", tunnelled(gtp, inner4), kAll, 1},
      {"inner host 1.2.3.4", outer(part("1.2.3.4", "10.0.0.1")), kAll, 0},
      {"inner host 1.2.3.4", TeskarPacketHeader{}, kNoInner, 1},
      {"not inner host 1.2.3.4", TeskarPacketHeader{}, kNoInner, 0},
      {"inner tcp dst port 80", tunnelled(gtp, inner4), kAll, 1},
      {"inner tcp dst port 80", outer(tcp80), kAll, 0},
      {"outer host 1.2.3.4", tunnelled(gtp, inner4), kAll, 0},
      {"outer host 192.0.2.1", tunnelled(gtp, inner4), kAll, 1},
      {"inner net 2001:db8:5::/48", tunnelled(gtp, inner6), kAll, 1},
      {"inner ip proto 17", tunnelled(gtp, inner6), kAll, 1},
      {"inner ip proto 17", tunnelled(gtp, inner4), kAll, 0},
      {"inner port 53 and udp port 2152", tunnelled(gtp, inner6), kAll, 1},
      // L7 protocols, devices and interfaces.
      {"l7proto 7", withIds(0, 0, 7, 0), kAll, 1},
      {"l7proto 7", withIds(0, 0, 5, 7), kAll, 1},
      {"l7proto 7", withIds(0, 0, 5, 6), kAll, 0},
      {"l7proto 7", withIds(0, 0, 5, 6), kNoL7, 1},
      {"device 3", withIds(3, 4, 0, 0), kAll, 1},
      {"device 4", withIds(3, 4, 0, 0), kAll, 0},
      {"interface 4", withIds(3, 4, 0, 0), kAll, 1},
      // What the records do not hold never matches.
      {"mpls 5", outer(tcp80), kAll, 0},
      {"mpls 5", outer(tcp80), 0, 0},
      {"not mpls 5", outer(tcp80), kAll, 1},
      {"ip[0] = 69", outer(tcp80), kAll, 0},
      {"tcp[13] & 2 != 0", outer(tcp80), 0, 0},
      {"gtp", tunnelled(gtp, inner4), kAll, 0},
  };
}

// Each case through the internal form and through the process-wide setters.
TEST_F(FilterMatch, HandBuiltHeadersUnderEachSwitch) {
  for (const Case &c : cases()) {
    Tree tree = parse(c.text);
    if (!tree)
      continue;
    std::string what = std::string(c.text) + " (switches " + std::to_string(c.switches) + ")";
    // This form takes the switches as an argument, while the calls after setSwitches read the
    // process-wide ones. Both routes must give the same answer.
    EXPECT_EQ(teskar_tree_match_switched(tree.get(), &c.header, nullptr, c.switches), c.expected) << what;
    setSwitches(c.switches);
    EXPECT_EQ(teskar_match_switches(), c.switches) << what;
    EXPECT_EQ(teskar_tree_match(tree.get(), &c.header), c.expected) << what;
    EXPECT_EQ(teskar_tree_match_with_arg(tree.get(), &c.header, nullptr), c.expected) << what;
    // Starting from the root node by hand must give the same answer as asking the whole tree.
    EXPECT_EQ(teskar_node_match(tree.get(), tree->root, &c.header, nullptr), c.expected) << what;
    // With the defaults back, the next case's explicit switches can differ from the process-wide
    // ones, so an answer taken from the wrong set would show.
    setSwitches(kAll);
  }
}

TEST_F(FilterMatch, SwitchesStartOnExceptTheLastWord) {
  EXPECT_EQ(teskar_match_switches(), kAll);
  Tree tree = parse("tcp");
  // The switch is set through one tree and read through another. The record is TCP, so "udp" can
  // match it only because the protocol test is now passed without looking.
  teskar_set_l4_protocol_matching(tree.get(), 0);  // the tree is not what it acts on
  Tree other = parse("udp");
  TeskarPacketHeader h = outer(part("10.0.0.1", "10.0.0.2", 6));
  EXPECT_EQ(teskar_tree_match(other.get(), &h), 1);
}

// Trees the parser never hands out: NOT on an empty node, missing children,
// a kind it does not know, NOT on AND and OR.
TEST_F(FilterMatch, HandBuiltTrees) {
  // The two records differ only in the protocol, so a changed answer comes from a protocol test
  // and not from addresses or ports.
  TeskarPacketHeader tcp = outer(part("10.0.0.1", "10.0.0.2", 6, 1000, 80));
  TeskarPacketHeader udp = outer(part("10.0.0.1", "10.0.0.2", 17, 1000, 80));

  // Each edit of a parsed tree's nodes is followed by a refresh of its program.
  Tree empty = parse("");
  // NOT on an empty node is ignored: the tree still matches everything instead of nothing.
  empty->root->negated = 1;
  ASSERT_EQ(teskar_tree_refresh(empty.get()), 0);
  EXPECT_EQ(teskar_tree_match(empty.get(), &tcp), 1);
  // A zeroed tree has neither root nor program and counts as empty. It lives on the stack and is
  // not held in a Tree, so it is never passed to the release function.
  TeskarTree rootless{};
  EXPECT_EQ(teskar_tree_match(&rootless, &tcp), 1);

  Tree halfAnd = parse("tcp and udp");
  // The subtree must be released before the pointer is cleared, because afterwards nothing in the
  // tree leads to it.
  teskar_node_release(halfAnd->root->right);
  halfAnd->root->right = nullptr;
  ASSERT_EQ(teskar_tree_refresh(halfAnd.get()), 0);
  EXPECT_EQ(teskar_tree_match(halfAnd.get(), &tcp), 1);
  EXPECT_EQ(teskar_tree_match(halfAnd.get(), &udp), 0);
  // The missing child counts as passed, so the AND comes down to "tcp", and NOT turns that into
  // "not tcp".
  halfAnd->root->negated = 1;
  ASSERT_EQ(teskar_tree_refresh(halfAnd.get()), 0);
  EXPECT_EQ(teskar_tree_match(halfAnd.get(), &tcp), 0);
  EXPECT_EQ(teskar_tree_match(halfAnd.get(), &udp), 1);

  Tree unknown = parse("tcp or udp");
  // A node of unknown kind fails, and NOT does not turn that into a match. The TCP record
  // therefore gets 0 from both children, and the UDP record gets its 1 from the right child alone.
  unknown->root->left->kind = 9;
  unknown->root->left->negated = 1;
  ASSERT_EQ(teskar_tree_refresh(unknown.get()), 0);
  EXPECT_EQ(teskar_tree_match(unknown.get(), &tcp), 0);
  EXPECT_EQ(teskar_tree_match(unknown.get(), &udp), 1);
  EXPECT_EQ(teskar_node_match(unknown.get(), unknown->root->left, &udp, nullptr), 0);

  Tree notAnd = parse("tcp and port 80");
  // The UDP record also has port 80, so only the protocol makes the AND fail and the negated tree
  // match.
  notAnd->root->negated = 1;
  ASSERT_EQ(teskar_tree_refresh(notAnd.get()), 0);
  EXPECT_EQ(teskar_tree_match(notAnd.get(), &tcp), 0);
  EXPECT_EQ(teskar_tree_match(notAnd.get(), &udp), 1);
  Tree notOr = parse("tcp or udp");
  notOr->root->negated = 1;
  ASSERT_EQ(teskar_tree_refresh(notOr.get()), 0);
  EXPECT_EQ(teskar_tree_match(notOr.get(), &tcp), 0);
  TeskarPacketHeader icmp = outer(part("10.0.0.1", "10.0.0.2", 1));
  EXPECT_EQ(teskar_tree_match(notOr.get(), &icmp), 1);
  // not ((not (tcp and port 80)) and host 10.0.0.2)
  Tree chain = parse("tcp and port 80 and host 10.0.0.2");
  // The parser groups from the left, so root->left is (tcp and port 80). For the TCP record that
  // is 1, negated 0, the outer AND 0, and the root's NOT gives 1. For UDP it is 0, negated 1, the
  // host matches too, and the root gives 0.
  chain->root->negated = 1;
  chain->root->left->negated = 1;  // (tcp and port 80) negated
  ASSERT_EQ(teskar_tree_refresh(chain.get()), 0);
  EXPECT_EQ(teskar_tree_match(chain.get(), &tcp), 1);
  EXPECT_EQ(teskar_tree_match(chain.get(), &udp), 0);

  // A null tree or a null header gives 0, even with the empty tree that matches every real header.
  EXPECT_EQ(teskar_tree_match(nullptr, &tcp), 0);
  EXPECT_EQ(teskar_tree_match(empty.get(), nullptr), 0);
}

// The program a parse or a copy makes gives what walking the nodes gives:
// trees whose tests fold into one step, and trees where a step that looks
// foldable is also reached from elsewhere.
TEST_F(FilterMatch, ProgramAgreesWithTheNodeWalk) {
  const char *const texts[] = {
      "",
      "host 10.0.0.1 or 10.0.0.2 or 10.0.0.3 or 1.2.3.4",
      "(udp and host 10.0.0.9) or host 10.0.0.2",
      "host 10.0.0.1 or (tcp and host 10.0.0.2) or host 10.0.0.3",
      "(host 10.0.0.7 or host 10.0.0.2) and (host 10.0.0.1 or host 192.0.2.9)",
      "not (host 10.0.0.1 or 10.0.0.2) and port 80",
      "not host 10.0.0.1 and not host 10.0.0.2",
      "not host 10.0.0.9 and not host 10.0.0.2 or udp",
      "src host 10.0.0.1 or dst host 10.0.0.2 or src and dst net 10.0.0.0/8",
      "host 10.0.0.1 or inner host 10.0.0.1 or inner host 1.2.3.4",
      "host 10.0.0.1 and host 10.0.0.2",
      "tcp port 80 or udp port 80 or port 53 or portrange 1-1023",
      "dst port 40000 or src port 80 or src and dst portrange 50-60",
      "inner tcp port 80 or inner udp port 53 or inner portrange 1-100",
      "not (tcp or udp)",
      "tcp or udp or icmp or ip6 or ip or ether proto 0x806",
      "inner ip proto 17 or inner ip proto 6",
      "net 10.0.0.0/8 or ether host 00:11:22:33:44:55 or ip6 host 2001:db8::99",
      "vlan or vlan 100 or mpls 5 or l7proto 7",
      "not (port 80 and not (host 10.0.0.1 or 10.0.0.2)) or (icmp and not ip6)",
  };
  // The last set turns everything off, so tests that a switch lets pass without looking are also
  // compared.
  const unsigned switchSets[] = {kAll, kLastWord, kNoMac, kNoL4, kNoL7, kNoInner, 0};
  const std::vector<Case> all = cases();
  for (const char *text : texts) {
    Tree tree = parse(text);
    if (!tree)
      continue;
    Tree copy(teskar_tree_copy(tree.get()));
    ASSERT_TRUE(copy) << text;
    ASSERT_NE(tree->program, nullptr) << text;
    // This is a shallow copy that shares the nodes with the parsed tree. It is a plain struct, so
    // nothing is released when it goes out of scope, and it must not outlive the original.
    // Clearing its program pointer leaves the nodes as the only thing to walk.
    TeskarTree walked = *tree;
    walked.program = nullptr;
    for (unsigned switches : switchSets)
      for (const Case &c : all) {
        int expected = teskar_tree_match_switched(&walked, &c.header, nullptr, switches);
        EXPECT_EQ(teskar_tree_match_switched(tree.get(), &c.header, nullptr, switches), expected)
            << text << " on the header of '" << c.text << "' (switches " << switches << ")";
        // The copy is checked against the same walk of the original's nodes, so a mistake in
        // copying the nodes shows as well as one in the program.
        EXPECT_EQ(teskar_tree_match_switched(copy.get(), &c.header, nullptr, switches), expected) << text;
      }
  }
}

struct CustomCalls {
  int calls = 0;
  std::string name, value;
  int answer = 0;
};

// A null argument is answered with 0 before anything is recorded, so a call without an argument
// leaves the counter alone.
int customField(const char *name, const char *value, void *arg) {
  auto *c = static_cast<CustomCalls *>(arg);
  if (!c)
    return 0;
  c->calls++;
  // Name and value are copied into strings, so the test can read them after the match has
  // returned.
  c->name = name;
  c->value = value;
  return c->answer;
}

TEST_F(FilterMatch, CustomFieldMatcherGetsNameValueAndArgument) {
  TeskarPacketHeader tcp = outer(part("10.0.0.1", "10.0.0.2", 6, 1000, 80));
  TeskarPacketHeader udp = outer(part("10.0.0.1", "10.0.0.2", 17, 1000, 80));
  Tree tree = parse("country \"IT\"");
  EXPECT_EQ(tree->custom_field_matcher, nullptr);
  CustomCalls calls;
  // The answer is 5, not 1, because any non-zero answer must come out of the match as exactly 1.
  calls.answer = 5;
  EXPECT_EQ(teskar_tree_match_with_arg(tree.get(), &tcp, &calls), 0);  // no matcher: fails
  EXPECT_EQ(calls.calls, 0);
  teskar_set_custom_field_matcher(tree.get(), customField);
  EXPECT_EQ(teskar_tree_match_with_arg(tree.get(), &tcp, &calls), 1);
  EXPECT_EQ(calls.calls, 1);
  EXPECT_EQ(calls.name, "country");
  EXPECT_EQ(calls.value, "IT");
  EXPECT_EQ(teskar_tree_match(tree.get(), &tcp), 0);  // argument 0
  calls.answer = 0;
  EXPECT_EQ(teskar_tree_match_with_arg(tree.get(), &tcp, &calls), 0);

  Tree number = parse("asn 64512");
  teskar_set_custom_field_matcher(number.get(), customField);
  calls.answer = 1;
  EXPECT_EQ(teskar_tree_match_with_arg(number.get(), &tcp, &calls), 1);
  // The number reaches the callback as text, just as a quoted value does.
  EXPECT_EQ(calls.value, "64512");

  // The first decisive child ends an AND or an OR.
  struct Early {
    const char *text;
    const TeskarPacketHeader *header;
    // How often the custom matcher must be asked. For "(udp and country)" on a TCP record the AND
    // ends at udp, so the count is 0; for "udp or country" the first child fails and leaves the
    // decision to the second, so it is 1.
    int calls;
  } early[] = {
      {"tcp and country \"IT\"", &udp, 0},
      {"tcp or country \"IT\"", &tcp, 0},
      {"udp or country \"IT\"", &tcp, 1},
      {"tcp and (udp or country \"IT\")", &tcp, 1},
      {"(udp and country \"IT\") or tcp", &tcp, 0},
  };
  for (const Early &e : early) {
    Tree t = parse(e.text);
    teskar_set_custom_field_matcher(t.get(), customField);
    CustomCalls c;
    c.answer = 1;
    // The result is left unused; only the number of calls matters here.
    teskar_tree_match_with_arg(t.get(), e.header, &c);
    EXPECT_EQ(c.calls, e.calls) << e.text;
  }
}

// Names the matcher was asked about, in order; "f<N>" answers `hit`.
struct Asked {
  std::string names;
  std::string hit;
};

// The argument is used without a null check, so a tree with this matcher has to be matched with an
// Asked behind the argument.
int askedField(const char *name, const char *, void *arg) {
  auto *a = static_cast<Asked *>(arg);
  a->names += std::string(name) + " ";
  return a->hit == name;
}

// Chains longer than the matcher walks at once: leaves from left to right,
// up to the first that decides, whatever the length.
TEST_F(FilterMatch, LongChainsKeepOrderAndStopAtTheFirstDecisiveLeaf) {
  // orText asks for any of the 40 leaves and andText for none of them. "all" lists the names in
  // order with a space after each, in the same form that askedField records them.
  std::string orText, andText, all;
  for (int i = 1; i <= 40; i++) {
    std::string leaf = "f" + std::to_string(i);
    orText += (i > 1 ? " or " : "") + leaf + " \"x\"";
    andText += (i > 1 ? " and not " : "not ") + leaf + " \"x\"";
    all += leaf + " ";
  }
  Tree anyOf = parse(orText.c_str());
  Tree noneOf = parse(andText.c_str());
  TeskarPacketHeader h{};
  struct Row {
    const char *hit;
    int any, none;
    // It holds for both trees: the leaf that makes the OR true is the same one whose NOT makes the
    // AND false. "none" is no leaf's name, so all 40 are asked.
    int asked;  // leaves asked
  } rows[] = {{"f1", 1, 0, 1}, {"f16", 1, 0, 16}, {"f17", 1, 0, 17}, {"f33", 1, 0, 33}, {"f40", 1, 0, 40},
              {"none", 0, 1, 40}};
  for (const Row &r : rows) {
    for (TeskarTree *tree : {anyOf.get(), noneOf.get()}) {
      teskar_set_custom_field_matcher(tree, askedField);
      // Each tree gets a fresh record, since the names are appended and would otherwise run on
      // from the tree before.
      Asked asked{"", r.hit};
      EXPECT_EQ(teskar_tree_match_with_arg(tree, &h, &asked), tree == anyOf.get() ? r.any : r.none) << r.hit;
      // Names differ in length, so the expected prefix is found by stepping past one space per
      // leaf. For two leaves, end goes from 0 to 3 to 6, which cuts out "f1 f2 ".
      size_t end = 0;
      for (int i = 0; i < r.asked; i++)
        end = all.find(' ', end) + 1;
      EXPECT_EQ(asked.names, all.substr(0, end)) << r.hit;
    }
  }

  // NOT inside a chain ends it there: not (a or b) or c is not a chain of three.
  Tree mixed = parse("not (f1 \"x\" or f2 \"x\") or f3 \"x\" or f4 \"x\"");
  teskar_set_custom_field_matcher(mixed.get(), askedField);
  // A hit on f2 makes the group true and its NOT false, so f3 and f4 still have to be asked and
  // both fail. With f0 no leaf hits, the negated group is true after f1 and f2, and the OR ends
  // there.
  Asked f2{"", "f2"};
  EXPECT_EQ(teskar_tree_match_with_arg(mixed.get(), &h, &f2), 0);
  EXPECT_EQ(f2.names, "f1 f2 f3 f4 ");
  Asked f0{"", "f0"};
  EXPECT_EQ(teskar_tree_match_with_arg(mixed.get(), &h, &f0), 1);
  EXPECT_EQ(f0.names, "f1 f2 ");
}

// Local: 10.0.0.0/8 and fd00::/8. Records each question.
struct LocalCalls {
  // The pointers themselves are kept, not the bytes, so the test can tell which field of which
  // header was asked about. They are valid only as long as that header lives.
  std::vector<const uint8_t *> asked;
  std::vector<int> versions;
};

// A null argument means that nothing is recorded; the thread test relies on this. Any version
// other than 4 is read as IPv6, where fd00::/8 comes down to a first byte of 0xfd.
int isLocal(const uint8_t *address, int version, void *arg) {
  auto *c = static_cast<LocalCalls *>(arg);
  if (c) {
    c->asked.push_back(address);
    c->versions.push_back(version);
  }
  return version == 4 ? address[0] == 10 : address[0] == 0xfd;
}

TEST_F(FilterMatch, LocalAndRemoteForEveryDirection) {
  // Source/destination local (L) or remote (R).
  const TeskarPacketHeader headers[] = {
      outer(part("10.0.0.1", "10.0.0.2")),       // LL
      outer(part("10.0.0.1", "192.0.2.1")),      // LR
      outer(part("192.0.2.1", "10.0.0.1")),      // RL
      outer(part("192.0.2.1", "198.51.100.1")),  // RR
      outer(part("2001:db8::1", "fd00::1")),     // RL over IPv6
  };
  struct Row {
    const char *text;
    // One digit per header. The two adjacent literals join into five characters, the four IPv4
    // headers first and the IPv6 one last.
    const char *answers;  // per header above
    // The LR header has a local source and a remote destination. "src or dst local" is decided by
    // the source, 1 question; "src or dst remote" fails on the source and needs the destination,
    // 2; "src and dst remote" already fails on the source, 1.
    int asked;            // questions for the LR header
  } rows[] = {
      {"src local", "1100" "0", 1},
      {"dst local", "1010" "1", 1},
      {"src or dst local", "1110" "1", 1},
      {"host local", "1110" "1", 1},
      {"src and dst local", "1000" "0", 2},
      {"src remote", "0011" "1", 1},
      {"dst remote", "0101" "0", 1},
      {"src or dst remote", "0111" "1", 2},
      {"host remote", "0111" "1", 2},
      {"src and dst remote", "0001" "0", 1},
      {"not src local", "0011" "1", 1},
  };
  for (const Row &r : rows) {
    Tree tree = parse(r.text);
    if (!tree)
      continue;
    // Without a matcher every local/remote test is passed.
    EXPECT_EQ(teskar_tree_match(tree.get(), &headers[0]), r.text[0] != 'n') << r.text;
    teskar_set_local_remote_matcher(tree.get(), isLocal);
    for (size_t i = 0; i < sizeof(headers) / sizeof(headers[0]); i++) {
      LocalCalls calls;
      EXPECT_EQ(teskar_tree_match_with_arg(tree.get(), &headers[i], &calls), r.answers[i] - '0')
          << r.text << " on header " << i;
      for (size_t q = 0; q < calls.asked.size(); q++) {
        // The callback gets pointers into the caller's own header, so comparing addresses in
        // memory is enough to show that no other part was used.
        EXPECT_TRUE(calls.asked[q] == headers[i].outer.src || calls.asked[q] == headers[i].outer.dst) << r.text;
        EXPECT_EQ(calls.versions[q], i == 4 ? 6 : 4) << r.text;
      }
      // Questions are counted only for the LR header, where source and destination give different
      // answers.
      if (i == 1) {
        EXPECT_EQ(static_cast<int>(calls.asked.size()), r.asked) << r.text;
      }
    }
  }
  // Source and destination of the right part: only what the direction needs.
  Tree src = parse("src local");
  teskar_set_local_remote_matcher(src.get(), isLocal);
  LocalCalls calls;
  teskar_tree_match_with_arg(src.get(), &headers[0], &calls);
  // This has to be an ASSERT, because the next line reads the first element.
  ASSERT_EQ(calls.asked.size(), 1u);
  EXPECT_EQ(calls.asked[0], headers[0].outer.src);
  // Neither IPv4 nor IPv6: fails without asking.
  TeskarPacketHeader arp{};
  arp.outer.eth_type = 0x0806;
  LocalCalls none;
  EXPECT_EQ(teskar_tree_match_with_arg(src.get(), &arp, &none), 0);
  EXPECT_TRUE(none.asked.empty());
}

// Eight threads over the same trees and headers get the results of one.
TEST_F(FilterMatch, EightThreadsGetSingleThreadResults) {
  const char *const texts[] = {
      "host 10.0.0.1 or 2001:db8::99",
      "tcp port 80 or udp port 53",
      "not (tcp or udp)",
      "vlan and not vlan 200",
      "inner host 1.2.3.4 and outer udp port 2152",
      "ip6 net 2001:db8::/32",
      "src and dst net 10.0.0.0/8 or ether host 00:11:22:33:44:55",
      "src local and not dst local",
      "l7proto 7 or device 3",
      "portrange 1-1023 and not mpls 5",
  };
  std::vector<Tree> trees;
  for (const char *text : texts) {
    trees.push_back(parse(text));
    // The matcher is set before any thread starts; from then on the threads only read the trees.
    teskar_set_local_remote_matcher(trees.back().get(), isLocal);
  }
  std::vector<TeskarPacketHeader> headers;
  for (const Case &c : cases())
    headers.push_back(c.header);

  // The answers lie in one flat list, tree by tree and header by header within each tree. The
  // threads must loop in the same nesting for their running index to meet the right entry.
  std::vector<int> serial;
  for (const Tree &t : trees)
    for (const TeskarPacketHeader &h : headers)
      serial.push_back(teskar_tree_match(t.get(), &h));

  constexpr int kThreads = 8, kRounds = 2000;
  // Only the total matters, so relaxed counting is enough; the joins below make every increment
  // visible before the total is read.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      // The null argument keeps isLocal from recording anything, so the threads share no writable
      // data except the mismatch counter.
      for (int r = 0; r < kRounds; r++) {
        // The index starts again each round, as each round goes through the whole serial list
        // once.
        size_t i = 0;
        for (const Tree &tree : trees)
          for (const TeskarPacketHeader &h : headers)
            if (teskar_tree_match_with_arg(tree.get(), &h, nullptr) != serial[i++])
              mismatches.fetch_add(1, std::memory_order_relaxed);
      }
    });
  // The threads use the trees, headers and serial answers by reference, so they must all have
  // ended before those locals go away.
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
