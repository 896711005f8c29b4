// Rule lists read back on real captures: for every filter whose tests the
// header records carry, the OR of its rules (drop rules for a negated list)
// and its packed blocks answer as the tree's software match, packet by
// packet, on the namespace lab's untagged and tagged traffic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LabCapture.h"
#include "RuleEval.h"
#include "filter/teskar_rules.h"

namespace {

using filtertest::Packet;
using filtertest::Tree;

// Adds nothing to LabCapture but a suite name of its own: the captures are recorded once for this
// suite, both tests read them, and each test skips without root.
class FilterRulesPcap : public filtertest::LabCapture {};

struct Case {
  const char *text;
  // False only drops the check on the match count; it does not claim that nothing matches. For
  // example, "src and dst host $A4" needs a packet from a host to itself.
  bool some;  // both answers occur in the lab's traffic
};

// Compares list, blocks and tree on every packet.
void checkCase(const std::string &text, bool some, const std::vector<Packet> &packets) {
  SCOPED_TRACE(text);
  Tree tree(teskar_tree_from_text(text.c_str(), nullptr));
  // A failed ASSERT leaves checkCase alone, so the caller's loop goes on to the next filter.
  ASSERT_TRUE(tree);
  TeskarRule *list = teskar_tree_to_rule_list(tree.get());
  TeskarRuleBlock *blocks = teskar_tree_to_packed_rules(tree.get());
  ASSERT_NE(list, nullptr);
  ASSERT_NE(blocks, nullptr);
  int matched = 0, listWrong = 0, blocksWrong = 0;
  std::string first;
  for (size_t i = 0; i < packets.size(); i++) {
    // Must be exactly 0 or 1: both rule answers come from bool, so any other nonzero value would
    // count as wrong and also skew the matched total.
    int want = teskar_tree_match(tree.get(), &packets[i].header);
    int byList = filtertest::listMatches(list, packets[i].header);
    matched += want;
    listWrong += byList != want;
    blocksWrong += filtertest::blocksMatch(blocks, packets[i].header) != want;
    // Keeps only the first packet where the list differs, by its zero-based index in the capture;
    // block mismatches are only counted.
    if (byList != want && first.empty())
      first = "packet " + std::to_string(i) + ": tree " + std::to_string(want);
  }
  EXPECT_EQ(listWrong, 0) << first;
  EXPECT_EQ(blocksWrong, 0);
  // Agreement proves little if a filter passes everything or nothing, so both answers must occur.
  if (some) {
    EXPECT_GT(matched, 0);
    EXPECT_LT(matched, static_cast<int>(packets.size()));
  }
  teskar_rule_list_release(list);
  teskar_packed_rules_release(blocks);
}

const Case kUntagged[] = {
    {"host $A4", true},
    {"src host $A4", true},
    {"dst host $B4", true},
    {"src and dst host $A4", false},
    {"host $A6", true},
    {"src host $B6", true},
    {"net $A4NET", true},
    {"dst net $A6NET", true},
    {"net 0.0.0.0/0", true},
    {"ip6 net ::/0", true},
    {"port 53", true},
    {"src port 53", true},
    {"tcp port $HTTP", true},
    {"udp port 53", true},
    {"tcp dst port $IPERF", true},
    {"portrange 1-1023", true},
    {"tcp portrange 5000-9000", true},
    {"src and dst portrange 1024-65535", true},
    {"tcp", true},
    {"udp", true},
    {"icmp", true},
    {"proto 58", true},
    {"ip", true},
    {"ip6", true},
    {"ether host $MACA", true},
    {"ether src $MACB", true},
    {"ether dst $MACB", true},
    {"ether src and dst $MACA", false},
    {"tcp or udp", true},
    {"(tcp or udp) and port 53", true},
    {"host $A4 and port 53", true},
    {"host $A4 and (port 53 or port $HTTP)", true},
    {"src host $A4 and dst host $B4", true},
    {"ether src $MACA and ip6 and tcp", true},
    {"ip and tcp and host $B4", true},
    {"tcp port 53 or $HTTP", true},
    {"host $A4 or $A6", true},
    {"host $B6 and dst port $HTTP", true},
    {"not tcp", true},
    {"not port 53", true},
    {"not ether src $MACA", true},
    {"not host $A4 and not port 53", true},
    {"not tcp and not udp and not icmp", true},
    {"not src host $A6 and not ip", true},
};

TEST_F(FilterRulesPcap, UntaggedCaptureListsAnswerAsTheTree) {
  // Header records are built once and reused for every filter; each Packet points into untagged_,
  // which must stay unchanged meanwhile.
  std::vector<Packet> all = packets(untagged_);
  for (const Case &c : kUntagged)
    checkCase(expand(c.text), c.some, all);
}

TEST_F(FilterRulesPcap, TaggedCaptureListsAnswerAsTheTree) {
  // "vlan" marked true needs frames with and without a tag in this capture.
  const Case cases[] = {
      {"vlan", true},
      {"vlan $VLAN", true},
      {"vlan 200", false},
      {"not vlan", true},
      {"vlan and ip6", true},
      {"vlan $VLAN and host $VA4", true},
      {"vlan $VLAN and tcp port $HTTP", true},
      {"not vlan $VLAN and not udp", true},
  };
  std::vector<Packet> all = packets(tagged_);
  for (const Case &c : cases)
    checkCase(expand(c.text), c.some, all);
}

}  // namespace
