// Filter trees flattened into rule lists: the printed list of each filter,
// or its refusal where a list would filter more or less than the tree.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "RuleLists.h"
#include "filter/teskar_rules.h"

namespace {

using filtertest::describe;
using filtertest::listOf;
using filtertest::rulesOf;

struct ListCase {
  const char *text;
  const char *rules;  // a rule per line, or "refused"
};

TEST(FilterRules, ListsOfPlainFilters) {
  const ListCase cases[] = {
      {"tcp and port 80", "proto 6 sport 80\nproto 6 dport 80\n"},
      {"tcp or udp", "proto 6\nproto 17\n"},
      {"(tcp or udp) and port 53", "proto 6 sport 53\nproto 6 dport 53\nproto 17 sport 53\nproto 17 dport 53\n"},
      {"src host 1.2.3.4 and dst host 5.6.7.8", "ip4 src 1.2.3.4/32 dst 5.6.7.8/32\n"},
      {"ip[0] & 15 = 5", "ip4 ip[0]&15=5\n"},
      {"tcp[13] & 2 != 0", "tcp[13]&2!=0\n"},
      // Either direction: the source side and the flag; a merge expands it.
      {"host 1.2.3.4", "ip4 src 1.2.3.4/32 either\n"},
      {"host 1.2.3.4 and port 80",
       "ip4 src 1.2.3.4/32 sport 80\nip4 dst 1.2.3.4/32 sport 80\n"
       "ip4 src 1.2.3.4/32 dport 80\nip4 dst 1.2.3.4/32 dport 80\n"},
      {"src and dst port 53", "sport 53 dport 53\n"},
      {"dst net 10.0.0.0 mask 255.0.255.0", "ip4 dst 10.0.0.0 mask 255.0.255.0\n"},
      {"ether src 00:11:22:33:44:55", "smac 00:11:22:33:44:55\n"},
      {"ether host 00:11:22:33:44:55 and ip6",
       "ip6 smac 00:11:22:33:44:55\nip6 dmac 00:11:22:33:44:55\n"},
      {"udp portrange 1000-2000", "proto 17 sport 1000-2000 either\n"},
      {"sctp dst port 9", "proto 132 dport 9\n"},
      {"ip6 src net 2001:db8::/32", "ip6 src 2001:db8::/32\n"},
      {"ip", "ip4\n"},
      {"ip6", "ip6\n"},
      {"icmp", "proto 1\n"},
      {"proto 58", "proto 58\n"},
      {"vlan", "vlan\n"},
      {"vlan 100 and tcp", "proto 6 vlan 100\n"},
      {"mpls 7", "mpls 7\n"},
      {"gtp", "gtp\n"},
      {"", "any\n"},
      // A /0 net still asks for its IP version.
      {"net 0.0.0.0/0", "ip4\n"},
      {"ip6 net ::/0", "ip6\n"},
      {"net 0.0.0.0/0 and tcp", "ip4 proto 6\n"},
  };
  for (const ListCase &c : cases)
    EXPECT_EQ(rulesOf(c.text), c.rules) << c.text;
}

// Negated rules are drop rules over a default pass: only an AND of negated
// primitives is one (not A and not B: drop A, drop B).
TEST(FilterRules, NegatedListsComeOnlyFromAndsOfNegatedPrimitives) {
  const ListCase cases[] = {
      {"not host 1.2.3.4 and not port 22", "not ip4 src 1.2.3.4/32 either\nnot sport 22 either\n"},
      {"not tcp", "not proto 6\n"},
      {"not vlan and not src and dst host 1.2.3.4", "not vlan\nnot ip4 src 1.2.3.4/32 dst 1.2.3.4/32\n"},
      {"not tcp and not udp and not icmp", "not proto 6\nnot proto 17\nnot proto 1\n"},
      // NOT over an operator: 'not (tcp or udp)' is not the list of 'tcp or udp'.
      {"not (tcp or udp)", "refused\n"},
      {"not (tcp and port 80)", "refused\n"},
      // An OR with a negated side would install as an AND.
      {"not host 1.2.3.4 or not port 22", "refused\n"},
      {"tcp or not udp", "refused\n"},
      // Mixed ANDs.
      {"not tcp and udp", "refused\n"},
      {"udp and not port 53", "refused\n"},
      {"not tcp and (udp or icmp)", "refused\n"},
  };
  for (const ListCase &c : cases)
    EXPECT_EQ(rulesOf(c.text), c.rules) << c.text;
}

// A primitive whose test the rule cannot hold gives no list, rather than a
// rule without the test (which would pass more).
TEST(FilterRules, PrimitivesARuleCannotHoldAreRefused) {
  const char *refused[] = {
      "ether proto 0x0806", "l7proto 5", "country \"IT\"", "asn 5", "src local", "dst remote", "device 3",
      "interface 2", "host 0.0.0.0", "net 0.0.0.0/8", "ip6 host ::", "inner host 1.2.3.4", "inner tcp port 80",
      "vlan 0", "mpls 0", "portrange 0-100", "port 0", "ip proto 0", "tcp and l7proto 7",
      "host 1.2.3.4 or device 1",
  };
  for (const char *text : refused)
    EXPECT_EQ(rulesOf(text), "refused\n") << text;
}

// Each conflict fails the merge and prints its line.
TEST(FilterRules, MergeConflictsFailWithTheirLine) {
  const struct {
    const char *text;
    const char *field;  // after "Conflict merging filters "
  } cases[] = {
      {"vlan 10 and vlan 10", "on VLAN"},
      {"mpls 1 and mpls 2", "on MPLS"},
      {"tcp and tcp port 80", "on protocol"},
      {"tcp and udp", "on protocol"},
      {"ether src 00:00:00:00:00:01 and ether src 00:00:00:00:00:02", "on src mac"},
      {"ether dst 00:00:00:00:00:01 and ether dst 00:00:00:00:00:02", "on dst mac"},
      {"host 1.2.3.4 and host 5.6.7.8", "on src ip"},
      {"dst net 10.0.0.0/8 and dst host 10.1.1.1", "on dst ip"},
      {"src host ::1 and src host ::2", "on src ipv6"},
      {"dst host ::1 and dst host ::2", "on dst ipv6"},
      {"port 80 and port 443", "on src port"},
      {"dst port 80 and dst portrange 1-100", "on dst port"},
  };
  for (const auto &c : cases) {
    std::string debug;
    EXPECT_EQ(listOf(c.text, &debug), nullptr) << c.text;
    EXPECT_TRUE(std::regex_search(
        debug, std::regex(std::string("(^|\n)\\[debug\\]\\[rules:[0-9]+\\] Conflict merging filters ") + c.field + "\n")))
        << c.text << ": " << debug;
  }
  // Different IP versions fail without a line.
  std::string debug;
  EXPECT_EQ(listOf("ip6 host ::1 and host 1.2.3.4", &debug), nullptr);
  EXPECT_EQ(debug, "");
}

// (port 1 or ... or N) and (host 10.0.0.1 or ... M hosts): every merge of
// two either-direction rules gives four, so 4NM rules.
std::string portsAndHosts(int ports, int hosts) {
  std::string text = "(port 1";
  for (int p = 2; p <= ports; p++)
    text += " or " + std::to_string(p);
  text += ") and (host 10.0.0.1";
  for (int h = 2; h <= hosts; h++)
    text += " or 10.0." + std::to_string(h / 256) + "." + std::to_string(h % 256);
  return text + ")";
}

// A product of 65,536 rules or more is no list.
TEST(FilterRules, CrossProductStopsShortOfSixtyFiveThousandRules) {
  filtertest::RuleList below = listOf(portsAndHosts(128, 127));
  ASSERT_NE(below, nullptr);
  EXPECT_EQ(teskar_rule_list_length(below.get()), 65024u);
  std::string debug;
  EXPECT_EQ(listOf(portsAndHosts(128, 128), &debug), nullptr);
  EXPECT_NE(debug.find("Too many rules (65536)"), std::string::npos) << debug.substr(0, 200);
}

// The merge by hand: swap flags move a rule's source fields to the
// destination, and the result carries neither NOT nor the flag.
TEST(FilterRules, MergeSwapsEachSideByItsFlag) {
  filtertest::RuleList a = listOf("ether src 00:00:00:00:00:0a and src host 10.0.0.1 and src port 7");
  filtertest::RuleList b = listOf("not dst host 10.0.0.2");
  ASSERT_TRUE(a && b);
  b->either_direction = 1;
  const struct {
    int swapA, swapB;
    const char *rule;
  } cases[] = {
      {0, 0, "ip4 smac 00:00:00:00:00:0a src 10.0.0.1/32 dst 10.0.0.2/32 sport 7\n"},
      {1, 0, "refused\n"},  // both destinations
      {0, 1, "refused\n"},  // both sources
      {1, 1, "ip4 dmac 00:00:00:00:00:0a src 10.0.0.2/32 dst 10.0.0.1/32 dport 7\n"},
  };
  for (const auto &c : cases) {
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    filtertest::RuleList merged(teskar_rule_merge(a.get(), b.get(), c.swapA, c.swapB));
    fflush(stdout);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(describe(merged.get()), c.rule) << c.swapA << c.swapB;
  }
}

// The block form: each block an OR of alternatives, the chain their AND,
// in one allocation.
std::string blocksOf(const std::string &text) {
  TeskarTree *tree = teskar_tree_from_text(text.c_str(), nullptr);
  EXPECT_NE(tree, nullptr) << text;
  fflush(stdout);
  ::testing::internal::CaptureStdout();
  TeskarRuleBlock *packed = teskar_tree_to_packed_rules(tree);
  fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  teskar_tree_release(tree);
  if (!packed)
    return "refused";
  std::string out;
  char line[256];
  for (const TeskarRuleBlock *b = packed; b; b = b->next) {
    out += out.empty() ? "" : " ; ";
    for (const TeskarRule *r = b->rules; r; r = r->next) {
      teskar_rule_describe(r, line, sizeof(line));
      out += std::string(r == b->rules ? "" : " | ") + line;
    }
  }
  teskar_packed_rules_release(packed);
  return out;
}

TEST(FilterRules, PackedBlocks) {
  const ListCase cases[] = {
      {"tcp and port 80", "proto 6 sport 80 | proto 6 dport 80"},
      {"(tcp or udp) and (port 53 or port 80)", "proto 6 | proto 17 ; sport 53 either | sport 80 either"},
      {"not tcp or udp", "not proto 6 | proto 17"},
      {"not tcp and udp", "not proto 6 ; proto 17"},
      {"host 1.2.3.4 and host 5.6.7.8", "refused"},
      {"not (tcp or udp)", "refused"},
      {"l7proto 3", "refused"},
      // An OR over an AND of several blocks cannot be one block.
      {"((tcp or udp) and (port 1 or port 2)) or icmp", "refused"},
  };
  for (const ListCase &c : cases)
    EXPECT_EQ(blocksOf(c.text), c.rules) << c.text;
}

}  // namespace
