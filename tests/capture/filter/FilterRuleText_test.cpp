// Rule lists as Fiberblaze expressions and NTPL commands: the exact text of
// each filter, or its refusal where the text would say more or less than
// the list; a refused list runs no command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Process.h"
#include "RuleLists.h"
#include "filter/teskar_rules.h"

namespace {

using filtertest::listOf;

// A filter text and what one of the card formats makes of it.
struct TextCase {
  const char *text;
  const char *expected;  // "refused" when refused
};

// Gives the expression, "refused", or "no list" when the text yields no rules at all. The three
// are kept apart so that a filter which fails earlier cannot pass for a refusal by the formatter.
std::string fbcardOf(const std::string &text, size_t size = 1024) {
  filtertest::RuleList list = listOf(text);
  if (!list)
    return "no list";
  // Filled with 'x' so that the empty string expected after a refusal has to be written by the
  // formatter and is not there by chance.
  std::vector<char> buffer(size, 'x');
  const char *out = teskar_rule_list_to_fbcard_text(list.get(), buffer.data(), size);
  if (!out) {
    EXPECT_EQ(buffer[0], '\0') << text;
    return "refused";
  }
  // On success the result is the caller's buffer, so it lives no longer than the vector; returning
  // a std::string copies it in time.
  EXPECT_EQ(out, buffer.data());
  return out;
}

TEST(FilterRuleText, FiberblazeExpressions) {
  // The syntax has strict comparisons only, so inclusive bounds move out by one: 1000-2000 becomes
  // > 999 and < 2001, and 1024-65535 needs just > 1023 because no port lies above 65535. A term
  // without a direction becomes two rules joined with "or", one for source and one for
  // destination. An empty filter gives an empty text, which is a success and not a refusal.
  const TextCase cases[] = {
      {"tcp dst port 80", "((ip.protocol = 6) and (tcp.dst = 80))"},
      {"tcp or udp", "((ip.protocol = 6) or (ip.protocol = 17))"},
      {"src net 10.0.0.0/8", "(ip.src = 10.0.0.0/8)"},
      {"dst net 192.168.0.0/16 and udp", "((ip.protocol = 17) and (ip.dst = 192.168.0.0/16))"},
      {"src host 1.2.3.4 and dst host 5.6.7.8", "((ip.src = 1.2.3.4/32) and (ip.dst = 5.6.7.8/32))"},
      // Either direction: the rule or its swapped copy.
      {"host 1.2.3.4", "((ip.src = 1.2.3.4/32) or (ip.dst = 1.2.3.4/32))"},
      {"tcp and port 80",
       "(((ip.protocol = 6) and (tcp.src = 80)) or ((ip.protocol = 6) and (tcp.dst = 80)))"},
      // Ranges keep their bounds.
      {"udp src portrange 1000-2000", "((ip.protocol = 17) and (udp.src > 999 and udp.src < 2001))"},
      {"tcp dst portrange 1024-65535", "((ip.protocol = 6) and (tcp.dst > 1023))"},
      {"vlan 10 and udp dst port 53", "((vlan.id = 10) and (ip.protocol = 17) and (udp.dst = 53))"},
      {"ip6 src host 2001:db8::1", "(ip6.src = 20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:00:01)"},
      {"icmp", "(ip.protocol = 1)"},
      {"", ""},
      // What the expression cannot say.
      {"not tcp", "refused"},
      {"ether src 00:11:22:33:44:55", "refused"},
      {"mpls 5", "refused"},
      {"gtp", "refused"},
      {"ip[0] = 69", "refused"},
      {"vlan", "refused"},
      {"ip6 src net 2001:db8::/32", "refused"},
      {"src net 10.0.0.0 mask 255.0.255.0", "refused"},
      {"src port 80", "refused"},
      {"sctp port 80", "refused"},
      {"icmp and dst port 7", "refused"},
      {"ip", "refused"},
      {"net 0.0.0.0/0", "refused"},
      // One rule that cannot be said refuses the list.
      {"udp or vlan", "refused"},
  };
  for (const TextCase &c : cases)
    EXPECT_EQ(fbcardOf(c.text), c.expected) << c.text;
}

// A text that does not fit is refused, never cut; one rule's append leaves
// the buffer as it was when refused.
TEST(FilterRuleText, FiberblazeTextsThatDoNotFitAreRefused) {
  const std::string text = "tcp and (port 1 or 2 or 3 or 4 or 5 or 6 or 7 or 8 or 9 or 10)";
  // Built once with ample room to learn the exact length, so the edge cases below follow the text
  // if its format changes.
  std::string whole = fbcardOf(text, 4096);
  ASSERT_GT(whole.size(), 100u);
  // Length plus one for the terminator is the smallest size that works; one byte less has to be
  // refused.
  EXPECT_EQ(fbcardOf(text, whole.size() + 1), whole);
  EXPECT_EQ(fbcardOf(text, whole.size()), "refused");
  EXPECT_EQ(fbcardOf(text + " or 11 or 12 or 13 or 14 or 15 or 16 or 17 or 18 or 19 or 20"), "refused");

  filtertest::RuleList ok = listOf("udp");
  filtertest::RuleList no = listOf("vlan");
  // Stands for text already written by earlier rules, which a refused append has to keep.
  char buffer[32] = "x or ";
  EXPECT_EQ(teskar_rule_to_fbcard_text(buffer, sizeof(buffer), no.get()), nullptr);
  EXPECT_STREQ(buffer, "x or ");
  // The full text needs 24 bytes with its terminator, 5 for the prefix, 18 for the term and 1 for
  // the end, so 12 is too small.
  EXPECT_EQ(teskar_rule_to_fbcard_text(buffer, 12, ok.get()), nullptr);
  EXPECT_STREQ(buffer, "x or ");
  EXPECT_EQ(teskar_rule_to_fbcard_text(buffer, sizeof(buffer), ok.get()), buffer);
  EXPECT_STREQ(buffer, "x or (ip.protocol = 17)");
}

struct Recorder {
  std::vector<std::string> commands;
  // Static with a void pointer, to fit the library's C callback; the context carries the recorder.
  // Each command is copied into a string, because the library may write the next one into the same
  // buffer.
  static void take(void *context, const char *command) {
    static_cast<Recorder *>(context)->commands.push_back(command);
  }
};

// Returns the assignments, one per line, or "refused". The macro definitions that come first are
// skipped here and checked in a test of their own.
std::string ntplOf(uint32_t stream, uint32_t port, const std::string &text) {
  filtertest::RuleList list = listOf(text);
  if (!list)
    return "no list";
  Recorder r;
  if (teskar_rule_list_to_ntpl_all(stream, port, &r, list.get(), Recorder::take) != 0) {
    // Refusing has to happen before the first command goes out, otherwise a card would be left
    // with part of a filter.
    EXPECT_TRUE(r.commands.empty()) << text << ": a refused list ran " << r.commands.size() << " commands";
    return "refused";
  }
  EXPECT_GE(r.commands.size(), 8u);
  std::string out;
  // The first eight commands are the macros, so the assignments start at index 8; with fewer
  // commands the loop does nothing.
  for (size_t i = 8; i < r.commands.size(); i++)
    out += r.commands[i] + "\n";
  return out;
}

TEST(FilterRuleText, NtplAssignments) {
  const struct {
    uint32_t stream, port;
    const char *text;
    const char *expected;
  } cases[] = {
      {3, 0, "vlan and udp dst port 53",
       "Assign[StreamId = 3] = Port == 0 AND ((Encapsulation == VLAN) AND (Layer4Protocol == UDP) AND "
       "mUdpDestPort == 53)\n"},
      {3, 0, "dst host 192.168.1.1", "Assign[StreamId = 3] = Port == 0 AND mIPv4DestAddr == [192.168.1.1]\n"},
      {3, 0, "", "Assign[StreamId = 3] = Port == 0\n"},
      {7, 2, "host 1.2.3.4",
       "Assign[StreamId = 7] = Port == 2 AND mIPv4SrcAddr == [1.2.3.4]\n"
       "Assign[StreamId = 7] = Port == 2 AND mIPv4DestAddr == [1.2.3.4]\n"},
      {1, 1, "tcp src port 22 and dst host 10.0.0.1",
       "Assign[StreamId = 1] = Port == 1 AND (Layer4Protocol == TCP) AND mIPv4DestAddr == [10.0.0.1] AND "
       "mTcpSrcPort == 22\n"},
      {255, 255, "icmp", "Assign[StreamId = 255] = Port == 255 AND (Layer4Protocol == ICMP)\n"},
      {0, 0, "ip6 src host ::1",
       "Assign[StreamId = 0] = Port == 0 AND mIPv6SrcAddr == [00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01]\n"},
      {3, 0, "vlan 10", "refused"},
      {3, 0, "src net 10.0.0.0/8", "refused"},
      {3, 0, "ip6 dst net 2001:db8::/32", "refused"},
      {3, 0, "tcp portrange 1-5", "refused"},
      {3, 0, "port 80", "refused"},
      {3, 0, "sctp", "refused"},
      {3, 0, "not tcp", "refused"},
      {3, 0, "ether src 00:11:22:33:44:55", "refused"},
      {3, 0, "mpls", "refused"},
      {3, 0, "gtp", "refused"},
      {3, 0, "tcp[0] = 1", "refused"},
      {3, 0, "ip", "refused"},
      {256, 0, "tcp", "refused"},
      {3, 256, "tcp", "refused"},
      // The first rule alone could be assigned; the list is refused whole.
      {3, 0, "tcp or vlan 10", "refused"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ntplOf(c.stream, c.port, c.text), c.expected) << c.text;
}

TEST(FilterRuleText, NtplMacrosAndTheOneRuleBuilder) {
  Recorder macros;
  teskar_ntpl_emit_macros(nullptr, &macros, Recorder::take);
  // A null callback adds nothing, so the count below stays at eight.
  teskar_ntpl_emit_macros(nullptr, &macros, nullptr);
  ASSERT_EQ(macros.commands.size(), 8u);
  EXPECT_EQ(macros.commands[0], "DefineMacro(\"mUdpSrcPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=0;DataType=ByteStr2]\")");
  EXPECT_EQ(macros.commands[7],
            "DefineMacro(\"mIPv6DestAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=24;DataType=IPv6Addr]\")");

  // One rule: its commands through the callback, the last left in the
  // buffer; a refusal or a buffer too small runs none.
  filtertest::RuleList both = listOf("udp port 53");
  filtertest::RuleList vlan = listOf("vlan 3");
  Recorder r;
  char buffer[128];
  // The port has no direction, so two commands are expected, source first; the macros are not sent
  // on this path.
  EXPECT_EQ(teskar_rule_list_to_ntpl(4, 1, &r, buffer, sizeof(buffer), both.get(), Recorder::take), 0);
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[1], "Assign[StreamId = 4] = Port == 1 AND (Layer4Protocol == UDP) AND mUdpDestPort == 53");
  EXPECT_STREQ(buffer, r.commands[1].c_str());
  EXPECT_EQ(teskar_rule_list_to_ntpl(4, 1, &r, buffer, sizeof(buffer), vlan.get(), Recorder::take), -1);
  // The size equals the length of the first command and leaves no room for its terminator, so not
  // even that one may run.
  EXPECT_EQ(teskar_rule_list_to_ntpl(4, 1, &r, buffer, r.commands[0].size(), both.get(), Recorder::take), -1);
  EXPECT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(teskar_rule_list_ntpl_check(4, 1, both.get(), r.commands[1].size() + 1), 0);
  // The second command is the longer one, by the extra letter in mUdpDestPort, and it decides the
  // size needed: the first would still fit here, yet the check fails.
  EXPECT_EQ(teskar_rule_list_ntpl_check(4, 1, both.get(), r.commands[1].size()), -1);
}

TEST(FilterRuleText, TextHelpers) {
  // An index above 0 puts a joiner before the term, in capitals when upper is set; 0 and -1 put
  // none. "a and b" takes 7 characters and a terminator, so size 8 works and size 7 fails with the
  // text unchanged.
  const struct {
    const char *before;
    size_t size;
    int index, upper;
    const char *term;
    int rc;
    const char *after;
  } terms[] = {
      {"", 16, 0, 0, "a", 0, "a"},
      {"a", 16, 1, 0, "b", 0, "a and b"},
      {"a", 16, 2, 1, "b", 0, "a AND b"},
      {"a", 16, -1, 1, "b", 0, "ab"},
      {"a", 7, 1, 0, "b", -1, "a"},
      {"a", 8, 1, 0, "b", 0, "a and b"},
  };
  for (const auto &t : terms) {
    char text[32];
    std::strcpy(text, t.before);
    EXPECT_EQ(teskar_append_term(text, t.size, t.index, t.upper, t.term), t.rc) << t.before << t.term;
    EXPECT_STREQ(text, t.after);
  }

  char buffer[20];
  const char *dotted = teskar_format_ipv4(0xC0A80101u, buffer, sizeof(buffer));
  ASSERT_NE(dotted, nullptr);
  EXPECT_STREQ(dotted, "192.168.1.1");
  // The address is written backwards from the end of the buffer: 11 characters and a terminator in
  // 20 bytes start at offset 8. Callers have to use the returned pointer, not the buffer.
  EXPECT_EQ(dotted + std::strlen(dotted), buffer + sizeof(buffer) - 1);
  // The longest address has 15 characters, so 16 bytes are enough and 15 are not.
  EXPECT_STREQ(teskar_format_ipv4(0xFFFFFFFFu, buffer, 16), "255.255.255.255");
  EXPECT_EQ(teskar_format_ipv4(0xFFFFFFFFu, buffer, 15), nullptr);

  const uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
  // Sixteen bytes need 32 digits, 15 colons and a terminator, 48 in total.
  char hex[48];
  EXPECT_STREQ(teskar_format_ipv6_hex(address, hex, sizeof(hex)), "20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:AB:CD");
  EXPECT_EQ(teskar_format_ipv6_hex(address, hex, 47), nullptr);
}

// The three commands of tarvex-filter print what the library gives.
TEST(FilterRuleText, TarvexFilterPrintsRulesTextsAndCommands) {
  const std::string program = std::string(TARVEX_BINARY_DIR) + "/tests/tarvex-filter/tarvex-filter";
  // A refusal is printed on stdout and ends with status 1. The successful ntpl case leaves out
  // empty, since its text is put together in the loop.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"rules", "tcp and port 80"}, 0, "proto 6 sport 80\nproto 6 dport 80\n"},
      {{"rules", "not (tcp or udp)"}, 1, "refused\n"},
      {{"rules", "tcp and"}, 1, "refused\n"},
      {{"fbcard", "tcp dst port 80"}, 0, "((ip.protocol = 6) and (tcp.dst = 80))\n"},
      {{"fbcard", "vlan"}, 1, "refused\n"},
      {{"ntpl", "3", "0", "udp dst port 53"}, 0, ""},
      {{"ntpl", "3", "0", "udp portrange 1-9"}, 1, "refused\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ProcessResult r = testsupport::runProgram(argv);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    // A refused ntpl call is compared directly like the other commands; a successful one goes on
    // to the text built below.
    if (c.args[0] != "ntpl" || c.status != 0) {
      EXPECT_EQ(r.out, c.out) << c.args.back();
      continue;
    }
    // The macros come from the library itself, so this compares the order and completeness of the
    // tool's output without repeating their text.
    std::string expected;
    Recorder macros;
    teskar_ntpl_emit_macros(nullptr, &macros, Recorder::take);
    for (const std::string &m : macros.commands)
      expected += m + "\n";
    expected += "Assign[StreamId = 3] = Port == 0 AND (Layer4Protocol == UDP) AND mUdpDestPort == 53\n";
    EXPECT_EQ(r.out, expected);
  }
}

}  // namespace
