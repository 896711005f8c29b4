// The filter language from text to tree: one row per filter text with the
// printed tree (fields that are not zero) or the refusal and its errors.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "FilterText.h"
#include "filter/teskar.h"

using filtertest::outcome;
using filtertest::treeText;

namespace {

// One expectation of the table-driven parser tests. Both members point at string literals, so the
// rows own nothing and need no cleanup.
struct Row {
  // The text goes to the parser unchanged, blanks and control bytes included, and is printed again
  // when the row fails.
  const char *text;
  // Compared as a whole, so line order, indentation and the final newline count. A tree prints one
  // node per line, children two spaces deeper than their operator; a refusal prints "refused" and
  // then one error per line. A field missing from a line is an assertion too, since it has to be
  // zero: "ip[0] = 69" shows neither bytes_offset nor bytes_op because the offset is 0 and
  // equality is operator 0, while "!=" shows bytes_op=1.
  const char *expected;
};

const Row kRows[] = {
    // Empty texts match everything.
    {"",
     "empty\n"},
    {"   \t\r\n",
     "empty\n"},
    // MAC forms (six, letters only, either case), a mixed one, and MACs outside the link level.
    {"ether host 00:11:22:33:44:55",
     "prim protocol=1 operation=1 mac=00:11:22:33:44:55\n"},
    {"ether host 00-11-22-33-44-55",
     "prim protocol=1 operation=1 mac=00:11:22:33:44:55\n"},
    {"ether host 00.11.22.33.44.55",
     "prim protocol=1 operation=1 mac=00:11:22:33:44:55\n"},
    {"ether host 0011.2233.4455",
     "prim protocol=1 operation=1 mac=00:11:22:33:44:55\n"},
    {"ether host 001122334455",
     "prim protocol=1 operation=1 mac=00:11:22:33:44:55\n"},
    {"ether host 0:1:2:3:4:5",
     "prim protocol=1 operation=1 mac=00:01:02:03:04:05\n"},
    {"ether host deadbeefcafe",
     "prim protocol=1 operation=1 mac=de:ad:be:ef:ca:fe\n"},
    {"ether host AA:bb:Cc:dD:EE:ff",
     "prim protocol=1 operation=1 mac=aa:bb:cc:dd:ee:ff\n"},
    {"ether host 00:11-22:33:44:55",
     "refused\nbogus ethernet address 00:\n'portrange' modifier expected with number ranges\nillegal qualifier of 'portrange'\nbogus ethernet address :33:44:\nsyntax error\n"},
    {"host 00:11:22:33:44:55",
     "prim protocol=1 operation=1 mac=00:11:22:33:44:55\n"},
    {"src 00:11:22:33:44:55",
     "prim protocol=1 direction=1 mac=00:11:22:33:44:55\n"},
    {"ip host 00:11:22:33:44:55",
     "refused\neth address applied to unsupported protocol\n"},
    {"tcp host 00:11:22:33:44:55",
     "refused\neth address applied to unsupported protocol\n"},
    {"ip6 host 00:11:22:33:44:55",
     "refused\neth address applied to unsupported protocol\n"},
    {"port 00:11:22:33:44:55",
     "refused\neth address applied to unsupported qualifier\n"},
    {"host 00:11:22:33:44",
     "refused\nbogus ethernet address 00:11:22:33:\n"},
    {"tcp and 00:11:22:33:44:55",
     "refused\neth address applied to unsupported direction\neth address applied to unsupported protocol\n"},
    // Numbers: three bases, the 32-bit limit, names that look like numbers.
    {"ip proto 6",
     "prim protocol=2 operation=5 protocol_number=6\n"},
    {"ip proto 0x11",
     "prim protocol=2 operation=5 protocol_number=17\n"},
    {"ip proto 0X11",
     "prim protocol=2 operation=5 protocol_number=17\n"},
    {"ip proto 010",
     "prim protocol=2 operation=5 protocol_number=8\n"},
    {"ip proto 08",
     "prim protocol=2 operation=5 protocol_number=8\n"},
    {"vlan 0x1F",
     "prim protocol=1 operation=8 vlan_given=1 vlan=31\n"},
    {"0x \"v\"",
     "prim operation=12 custom_name=\"0x\" custom_value=\"v\"\n"},
    {"1e5 \"v\"",
     "prim operation=12 custom_name=\"1e5\" custom_value=\"v\"\n"},
    {"net 4294967295",
     "prim operation=2 ip=255.255.255.255 ip_mask=255.255.255.255\n"},
    {"host 4294967296",
     "refused\nnumber 4294967296 out of range\n"},
    {"ip proto (6)",
     "prim protocol=2 operation=5 protocol_number=6\n"},
    // IPv4 forms and their checks.
    {"host 1.2.3.4",
     "prim operation=1 ip=1.2.3.4 ip_mask=255.255.255.255\n"},
    {"host 10.1",
     "prim operation=1 ip=10.1.0.0 ip_mask=255.255.0.0\n"},
    {"net 10.1.2",
     "prim operation=2 ip=10.1.2.0 ip_mask=255.255.255.0\n"},
    {"net 10",
     "prim operation=2 ip=10.0.0.0 ip_mask=255.0.0.0\n"},
    {"net 0",
     "prim operation=2 ip_mask=255.255.255.255\n"},
    {"net 256",
     "prim operation=2 ip=1.0.0.0 ip_mask=255.255.0.0\n"},
    {"net 192.168.1.0/24",
     "prim operation=2 ip=192.168.1.0 ip_mask=255.255.255.0\n"},
    {"net 192.168.1.1/24",
     "refused\nnon-network bits set in \"192.168.1.1/24\"\n"},
    {"net 0.0.0.0/0",
     "prim operation=2\n"},
    {"net 1.0.0.0/0",
     "refused\nnon-network bits set in \"1.0.0.0/0\"\n"},
    {"net 1.2.3.4/(24)",
     "refused\nnon-network bits set in \"1.2.3.4/24\"\n"},
    {"net 10.0.0.0 mask 255.0.0.0",
     "prim operation=2 ip=10.0.0.0 ip_mask=255.0.0.0\n"},
    {"net 10.1.0.0 mask 255.0.0.0",
     "refused\nnon-network bits set in \"10.1.0.0 mask 255.0.0.0\"\n"},
    {"net 1.2.3.0/33",
     "refused\nmask length must be <= 32\n"},
    {"host 1.2.3.4.5",
     "refused\nillegal char '.'\nsyntax error\n"},
    {"host 1.2.3.256",
     "refused\nip address part out of range in 1.2.3.256\n"},
    {"net 10.0.0.0 mask 255.256.0.0",
     "refused\nip address part out of range in 255.256.0.0\n"},
    {"host 1.2.3.0/24",
     "refused\nmask syntax for networks only\n"},
    {"tcp net 1.2.3.0/24",
     "refused\nnet mask applied to unsupported protocol\n"},
    {"ip net 1.2.3.0/24",
     "prim protocol=2 operation=2 ip=1.2.3.0 ip_mask=255.255.255.0\n"},
    {"port 1.2.3.4",
     "refused\nip syntax for host and network only\n"},
    {"ip host 1.2.3.4",
     "prim protocol=2 operation=1 ip=1.2.3.4 ip_mask=255.255.255.255\n"},
    {"tcp host 1.2.3.4",
     "refused\nhost or net applied to unsupported protocol\n"},
    {"udp host 1.2.3.4",
     "refused\nhost or net applied to unsupported protocol\n"},
    {"sctp host 1.2.3.4",
     "refused\nhost or net applied to unsupported protocol\n"},
    {"icmp host 1.2.3.4",
     "refused\nhost or net applied to unsupported protocol\n"},
    {"ip6 host 1.2.3.4",
     "refused\nhost or net applied to unsupported protocol\n"},
    {"ether host 1.2.3.4",
     "refused\nhost or net applied to unsupported protocol\n"},
    {"ether host 5",
     "refused\nhost or net applied to unsupported protocol\n"},
    {"ether net 10",
     "refused\nhost or net applied to unsupported protocol\n"},
    {"tcp net 10",
     "refused\nhost or net applied to unsupported protocol\n"},
    {"tcp and 1.2.3.4",
     "refused\nhost or net applied to unsupported protocol\nhost or net applied to unsupported direction\n"},
    {"tcp and 80",
     "refused\nhost or net applied to unsupported protocol\nhost or net applied to unsupported direction\n"},
    // IPv6 forms, bogus addresses and their checks.
    {"host ::1",
     "prim protocol=6 operation=1 ip6=::1 ip6_mask=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n"},
    {"ip6 host ::1",
     "prim protocol=6 operation=1 ip6=::1 ip6_mask=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n"},
    {"host 2001:db8:0:0:1:0:0:1",
     "prim protocol=6 operation=1 ip6=2001:db8::1:0:0:1 ip6_mask=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n"},
    {"host 1:2:3:4:5:6:7:8",
     "prim protocol=6 operation=1 ip6=1:2:3:4:5:6:7:8 ip6_mask=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n"},
    {"host ::ffff:1.2.3.4",
     "prim protocol=6 operation=1 ip6=::ffff:1.2.3.4 ip6_mask=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n"},
    {"outer ip6 src net 2001:db8::/32",
     "prim header=1 protocol=6 direction=1 operation=2 ip6=2001:db8:: ip6_mask=ffff:ffff::\n"},
    {"net fe80::/10",
     "prim protocol=6 operation=2 ip6=fe80:: ip6_mask=ffc0::\n"},
    {"host fe80::/10",
     "refused\nmask syntax for networks only\n"},
    {"net ::/129",
     "refused\nmask length must be <= 128\n"},
    {"net 2001:db8::1/32",
     "refused\nnon-network bits set in \"2001:db8::1/32\"\n"},
    {"tcp host ::1",
     "refused\ninvalid proto modifies applied to ipv6\n"},
    {"port ::1",
     "refused\ninvalid qualifier against IPv6 address\n"},
    {"tcp and ::1",
     "refused\ninvalid proto modifies applied to ipv6\nnet mask applied to unsupported direction\n"},
    {"host ::ffff:1.2.3.256",
     "refused\nbogus IPv6 address ::ffff:1.2.3.256\nsyntax error\n"},
    {"host 1::2::3",
     "refused\nbogus ethernet address 1::2::\n"},
    // Ports and ranges.
    {"tcp port 80",
     "prim protocol=4 operation=3 port_low=80 port_high=80\n"},
    {"ip port 80",
     "refused\nillegal qualifier of 'port'\n"},
    {"icmp port 80",
     "refused\nillegal qualifier of 'port'\n"},
    {"port 65535",
     "prim operation=3 port_low=65535 port_high=65535\n"},
    {"port 65616",
     "refused\nport 65616 out of range\n"},
    {"portrange 80-90",
     "prim operation=7 port_low=80 port_high=90\n"},
    {"portrange 90-80",
     "prim operation=7 port_low=80 port_high=90\n"},
    {"portrange 80-",
     "refused\nillegal 'portrange' value\n"},
    {"portrange -1",
     "refused\nillegal 'portrange' value\n"},
    {"portrange 1000",
     "prim operation=7 port_low=1000 port_high=1000\n"},
    {"udp portrange 1000-2000",
     "prim protocol=5 operation=7 port_low=1000 port_high=2000\n"},
    {"ip portrange 1-2",
     "refused\nillegal qualifier of 'portrange'\n"},
    {"portrange 1-70000",
     "refused\nport 70000 out of range\n"},
    {"port 80-90",
     "refused\n'portrange' modifier expected with number ranges\n"},
    {"host foo",
     "refused\n'portrange' modifier expected with number ranges\nillegal 'portrange' value\n"},
    // Quotes and illegal tokens.
    {"field \"a b\"",
     "prim operation=12 custom_name=\"field\" custom_value=\"a b\"\n"},
    {"field 'x'",
     "prim operation=12 custom_name=\"field\" custom_value=\"x\"\n"},
    {"field \"unterminated",
     "refused\nillegal token: \"\nsyntax error\n"},
    {"field 42",
     "prim operation=12 custom_name=\"field\" custom_value=\"42\"\n"},
    {"field 4294967295",
     "prim operation=12 custom_name=\"field\" custom_value=\"4294967295\"\n"},
    {"tcp # x",
     "refused\nillegal token: #\nsyntax error\n"},
    {"tcp $$",
     "refused\nillegal token: $$\n"},
    {"tcp;",
     "refused\nillegal token: ;\n"},
    {"tcp \xc3\xa9",
     "refused\nillegal token: \xc3\xa9\n"},
    {"tcp \x01",
     "refused\nillegal token: \x01\n"},
    {"tcp .",
     "refused\nillegal char '.'\n"},
    // Keyword case.
    {"tcp AND udp",
     "and\n  prim protocol=2 operation=5 protocol_number=6\n  prim protocol=2 operation=5 protocol_number=17\n"},
    {"tcp OR udp",
     "or\n  prim protocol=2 operation=5 protocol_number=6\n  prim protocol=2 operation=5 protocol_number=17\n"},
    {"tcp && udp",
     "and\n  prim protocol=2 operation=5 protocol_number=6\n  prim protocol=2 operation=5 protocol_number=17\n"},
    {"tcp || udp",
     "or\n  prim protocol=2 operation=5 protocol_number=6\n  prim protocol=2 operation=5 protocol_number=17\n"},
    {"tcp And udp",
     "refused\nsyntax error\n"},
    {"NOT tcp",
     "refused\nsyntax error\n"},
    {"Host 1.2.3.4",
     "refused\nsyntax error\n"},
    {"TCP",
     "refused\nsyntax error\n"},
    // Precedence and not.
    {"tcp or udp and icmp",
     "and\n  or\n    prim protocol=2 operation=5 protocol_number=6\n    prim protocol=2 operation=5 protocol_number=17\n  prim protocol=2 operation=5 protocol_number=1\n"},
    {"not tcp and udp",
     "and\n  prim protocol=2 operation=5 not=1 protocol_number=6\n  prim protocol=2 operation=5 protocol_number=17\n"},
    {"tcp and (udp or icmp)",
     "and\n  prim protocol=2 operation=5 protocol_number=6\n  or\n    prim protocol=2 operation=5 protocol_number=17\n    prim protocol=2 operation=5 protocol_number=1\n"},
    {"! tcp",
     "prim protocol=2 operation=5 not=1 protocol_number=6\n"},
    {"not not tcp",
     "prim protocol=2 operation=5 protocol_number=6\n"},
    {"((tcp or udp))",
     "or\n  prim protocol=2 operation=5 protocol_number=6\n  prim protocol=2 operation=5 protocol_number=17\n"},
    // Qualifier inheritance after and/or and in parenthesised id lists.
    {"host 1.2.3.4 or 5.6.7.8",
     "or\n  prim operation=1 ip=1.2.3.4 ip_mask=255.255.255.255\n  prim operation=1 ip=5.6.7.8 ip_mask=255.255.255.255\n"},
    {"src host 1.2.3.4 and 5.6.7.8",
     "and\n  prim direction=1 operation=1 ip=1.2.3.4 ip_mask=255.255.255.255\n  prim direction=1 operation=1 ip=5.6.7.8 ip_mask=255.255.255.255\n"},
    {"tcp port 80 or 443",
     "or\n  prim protocol=4 operation=3 port_low=80 port_high=80\n  prim protocol=4 operation=3 port_low=443 port_high=443\n"},
    {"port (80 or 443)",
     "or\n  prim operation=3 port_low=80 port_high=80\n  prim operation=3 port_low=443 port_high=443\n"},
    {"host (1.2.3.4 and not 5.6.7.8)",
     "and\n  prim operation=1 ip=1.2.3.4 ip_mask=255.255.255.255\n  prim operation=1 not=1 ip=5.6.7.8 ip_mask=255.255.255.255\n"},
    {"tcp dst port (80 or (443 and not 8080))",
     "or\n  prim protocol=4 direction=2 operation=3 port_low=80 port_high=80\n  and\n    prim protocol=4 direction=2 operation=3 port_low=443 port_high=443\n    prim protocol=4 direction=2 operation=3 not=1 port_low=8080 port_high=8080\n"},
    {"host 1.2.3.4 or tcp or 5.6.7.8",
     "refused\nhost or net applied to unsupported protocol\nhost or net applied to unsupported direction\n"},
    // Directions and headers.
    {"src or dst host 1.2.3.4",
     "prim direction=3 operation=1 ip=1.2.3.4 ip_mask=255.255.255.255\n"},
    {"dst or src host 1.2.3.4",
     "prim direction=3 operation=1 ip=1.2.3.4 ip_mask=255.255.255.255\n"},
    {"dst and src port 80",
     "prim direction=4 operation=3 port_low=80 port_high=80\n"},
    {"src and dst port 80",
     "prim direction=4 operation=3 port_low=80 port_high=80\n"},
    {"src 1.2.3.4",
     "prim direction=1 ip=1.2.3.4 ip_mask=255.255.255.255\n"},
    {"outer host 1.2.3.4",
     "prim header=1 operation=1 ip=1.2.3.4 ip_mask=255.255.255.255\n"},
    {"inner tcp port 80",
     "prim header=2 protocol=4 operation=3 port_low=80 port_high=80\n"},
    // Protocols alone, header bytes.
    {"tcp",
     "prim protocol=2 operation=5 protocol_number=6\n"},
    {"ip",
     "prim protocol=1 operation=5 protocol_number=2048\n"},
    {"ip6",
     "prim protocol=1 operation=5 protocol_number=34525\n"},
    {"sctp",
     "prim protocol=2 operation=5 protocol_number=132\n"},
    {"udp",
     "prim protocol=2 operation=5 protocol_number=17\n"},
    {"icmp",
     "prim protocol=2 operation=5 protocol_number=1\n"},
    {"link",
     "refused\nUnexpected protocol\n"},
    {"ether",
     "refused\nUnexpected protocol\n"},
    {"ip[0] == 69",
     "prim protocol=1 operation=11 protocol_number=2048 bytes_protocol=2 bytes_mask=255 bytes_value=69\n"},
    {"ip[0] = 69",
     "prim protocol=1 operation=11 protocol_number=2048 bytes_protocol=2 bytes_mask=255 bytes_value=69\n"},
    {"ip[0] & 15 = 5",
     "prim protocol=1 operation=11 protocol_number=2048 bytes_protocol=2 bytes_mask=15 bytes_value=5\n"},
    {"tcp[(13)] & (0x12) != (2)",
     "prim protocol=2 operation=11 protocol_number=6 bytes_protocol=4 bytes_offset=13 bytes_mask=18 bytes_op=1 bytes_value=2\n"},
    {"ip[0] > 1",
     "prim protocol=1 operation=11 protocol_number=2048 bytes_protocol=2 bytes_mask=255 bytes_op=3 bytes_value=1\n"},
    {"ip[0] >= 1",
     "prim protocol=1 operation=11 protocol_number=2048 bytes_protocol=2 bytes_mask=255 bytes_op=5 bytes_value=1\n"},
    {"ip[0] < 1",
     "prim protocol=1 operation=11 protocol_number=2048 bytes_protocol=2 bytes_mask=255 bytes_op=2 bytes_value=1\n"},
    {"ip[0] <= 1",
     "prim protocol=1 operation=11 protocol_number=2048 bytes_protocol=2 bytes_mask=255 bytes_op=4 bytes_value=1\n"},
    {"link[0] = 1",
     "refused\nUnexpected protocol\n"},
    {"ip[0] = 300",
     "refused\nheader byte value 300 out of range\n"},
    {"ip[70000] = 1",
     "refused\nheader byte offset 70000 out of range\n"},
    {"ip[0] & 256 = 1",
     "refused\nheader byte mask 256 out of range\n"},
    // VLAN, MPLS, GTP, local/remote, L7, devices.
    {"vlan",
     "prim protocol=1 operation=8\n"},
    {"vlan 100",
     "prim protocol=1 operation=8 vlan_given=1 vlan=100\n"},
    {"vlan 4095",
     "prim protocol=1 operation=8 vlan_given=1 vlan=4095\n"},
    {"vlan 5000",
     "refused\nvlan id 5000 out of range\n"},
    {"mpls",
     "prim protocol=1 operation=9\n"},
    {"mpls 5",
     "prim protocol=1 operation=9 mpls_given=1 mpls=5\n"},
    {"mpls 70000",
     "refused\nmpls label 70000 out of range\n"},
    {"gtp",
     "prim protocol=7\n"},
    {"src and dst local",
     "prim protocol=2 direction=4 operation=13\n"},
    {"tcp dst remote",
     "prim protocol=2 direction=2 operation=14\n"},
    {"outer src local",
     "prim protocol=2 direction=1 operation=13\n"},
    {"l7proto dns",
     "refused\nl7proto with protocol name not supported (Teskar library compiled without Xandri support)\n"},
    {"l7proto 7",
     "prim operation=10 l7=7\n"},
    {"l7proto 70000",
     "refused\nl7proto id 70000 out of range\n"},
    {"device 3",
     "prim operation=15 device=3\n"},
    {"interface 4",
     "prim operation=16 interface=4\n"},
    {"device eth0",
     "refused\nDevice name not supported 'eth0'\n"},
    {"interface eth0",
     "refused\nDevice name not supported 'eth0'\n"},
    {"device 70000",
     "refused\ndevice id 70000 out of range\n"},
    {"ether proto 0x86dd",
     "prim protocol=1 operation=5 protocol_number=34525\n"},
    {"ether proto 65536",
     "refused\nprotocol number 65536 out of range\n"},
    {"ip proto 300",
     "refused\nprotocol number 300 out of range\n"},
    // Syntax errors.
    {"1.2.3.4",
     "refused\nsyntax error\n"},
    {"80",
     "refused\nsyntax error\n"},
    {"dir 1",
     "refused\nsyntax error\n"},
    {"local",
     "refused\nsyntax error\n"},
    {"outer tcp",
     "refused\nsyntax error\n"},
    {"inner ip",
     "refused\nsyntax error\n"},
    {"src",
     "refused\nsyntax error\n"},
    {"tcp -",
     "refused\nsyntax error\n"},
    {"tcp : udp",
     "refused\nsyntax error\n"},
    {"tcp | udp",
     "refused\nsyntax error\n"},
    {"tcp * udp",
     "refused\nsyntax error\n"},
    {"tcp + udp",
     "refused\nsyntax error\n"},
    {"tcp or",
     "refused\nsyntax error\n"},
    {"()",
     "refused\nsyntax error\n"},
};

TEST(FilterParse, TextsGiveTheirTreesOrTheirRefusals) {
  // Capture has to start before the first text is parsed, so that an echo from any row is seen.
  // gtest reports failures on stdout as well, so the report of a failing row lands in the captured
  // text and the closing check fails along with it; look there for the row.
  testing::internal::CaptureStdout();
  // Rows are checked with EXPECT, so one wrong row does not hide the ones after it.
  for (const Row &row : kRows)
    EXPECT_EQ(outcome(row.text), row.expected) << "filter: '" << row.text << "'";
  // Pushes what still sits in the C stdio buffer into the capture before it is read, so a single
  // echoed character is enough to fail the check below.
  fflush(stdout);
  // The scanner has no default rule: nothing it reads is echoed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The scanner takes the longest match, keywords first and then the earlier
// literal: twelve digits are a MAC, not a number; "0x1g" is a name.
TEST(FilterParse, LongestMatchAndLiteralOrder) {
  // Each text has a shorter reading that must lose. "hosts" and "ip6x" begin with keywords yet are
  // names, because the longer match wins over host and ip6. Eight groups of zeros are an IPv6
  // address, whose ip6 field is not printed because it is zero. With nine groups the longest match
  // is a run of eight groups with a trailing colon, which is reported as a bogus ethernet address.
  // "1-2-3" reads as the range 1-2 followed by something the grammar has no place for.
  const Row rows[] = {
      {"ether host 123456789012", "prim protocol=1 operation=1 mac=12:34:56:78:90:12\n"},
      {"0x1g \"v\"", "prim operation=12 custom_name=\"0x1g\" custom_value=\"v\"\n"},
      {"hosts \"v\"", "prim operation=12 custom_name=\"hosts\" custom_value=\"v\"\n"},
      {"ip6x 1", "prim operation=12 custom_name=\"ip6x\" custom_value=\"1\"\n"},
      {"host 0:0:0:0:0:0:0:0", "prim protocol=6 operation=1 ip6_mask=ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n"},
      {"host 1:2:3:4:5:6:7:8:9", "refused\nbogus ethernet address 1:2:3:4:5:6:7:8:\n"},
      {"portrange a-b", "refused\nillegal 'portrange' value\nsyntax error\n"},
      {"portrange 1-2-3", "refused\nsyntax error\n"},
  };
  // The filter text goes into the message because the tree or error text alone does not tell which
  // row failed.
  for (const Row &row : rows)
    EXPECT_EQ(outcome(row.text), row.expected) << "filter: '" << row.text << "'";
}

// Name resolver handed to the parser in place of a real protocol table. It covers three answers: a
// usable id, an id that is too large, and a name it does not know.
int resolveL7(const char *name) {
  if (strcmp(name, "dns") == 0)
    return 5;
  // Returns the same number that the main table uses in "l7proto 70000", so the named and the
  // numeric form can be compared by their error text.
  if (strcmp(name, "huge") == 0)
    return 70000;
  // A negative result means the name is unknown; it must differ from any usable id, as 5 does
  // here.
  return -1;
}

// Without a resolver "l7proto dns" is refused in the main table; here the same text is accepted
// because a callback supplies the id.
TEST(FilterParse, L7NamesGoThroughTheResolver) {
  EXPECT_EQ(outcome("l7proto dns", resolveL7), "prim operation=10 l7=5\n");
  // An unknown name does not refuse the filter. The node is built with its operation set and its
  // l7 field left at zero, which is why no l7 is printed.
  EXPECT_EQ(outcome("l7proto unknown", resolveL7), "prim operation=10\n");
  // The resolver's answer is range checked like a number written in the text, and the error quotes
  // the id, not the name.
  EXPECT_EQ(outcome("l7proto huge", resolveL7), "refused\nl7proto id 70000 out of range\n");
}

// A tree nesting deeper than the walks allow is refused, however the parser
// stack stands; deep nesting through the stack is refused by the stack.
std::string joined(const char *head, const char *item, const char *op, int count) {
  std::string text = head;
  // The operator is put before each item except the first, so the text neither starts nor ends
  // with one; a dangling operator would be refused as a syntax error and hide the limit under
  // test.
  for (int i = 0; i < count; i++)
    text += std::string(i ? op : "") + item;
  return text;
}

// Two separate limits are probed, each close to its edge: the depth of the finished tree and the
// depth of the parser stack. Both report the same error, so the shape of the text decides which
// one a case reaches.
TEST(FilterParse, DepthLimits) {
  // The texts are built at run time, so the case owns a std::string instead of pointing at a
  // literal as Row does.
  struct Case {
    std::string text;
    // True when a tree has to come back, false when the text has to be refused with exactly one
    // "memory exhausted" line.
    bool accepted;
  };
  // Operators group to the left, so n joined terms make n-1 operators in a chain and n levels
  // counting the lowest leaf: 10000 terms still pass and 10001 do not, whether the qualifier is
  // repeated, inherited or set before a parenthesised list. The last three cases build no deep
  // tree, since "not not tcp" folds into one node and parentheses add none. There it is the parser
  // stack that fills up: 9990 nested "not" fit, 10000 do not.
  const Case cases[] = {
      {joined("", "host 1.2.3.4", " or ", 10000), true},
      {joined("", "host 1.2.3.4", " or ", 10001), false},
      {joined("", "host 1.2.3.4", " or ", 100000), false},
      {joined("host ", "1.2.3.4", " or ", 10001), false},
      {"host (" + joined("", "1.2.3.4", " and ", 10001) + ")", false},
      {joined("", "not ", "", 9990) + "tcp", true},
      {joined("", "not ", "", 10000) + "tcp", false},
      {std::string(10001, '(') + "tcp" + std::string(10001, ')'), false},
  };
  for (const Case &c : cases) {
    // Accepted cases are checked for a tree alone, not for its printed form, which would run to
    // thousands of nested lines.
    if (c.accepted) {
      TeskarTree *tree = teskar_tree_from_text(c.text.c_str(), nullptr);
      // The longest text here is well over a megabyte, so a failure message shows its first 40
      // characters and no more.
      EXPECT_NE(tree, nullptr) << c.text.substr(0, 40) << "...";
      // The caller owns the tree. EXPECT_NE does not stop the test, so a failed case reaches this
      // call with a null pointer, which the copy test below also passes in.
      teskar_tree_release(tree);
    } else {
      // The whole outcome is compared, so a second error after the limit is hit, such as a syntax
      // error, would fail the case.
      EXPECT_EQ(outcome(c.text), "refused\nmemory exhausted\n") << c.text.substr(0, 40) << "...";
    }
  }
}

// The depth check: pass or fail, the levels it writes, the all-negated flag
// and its debug lines (line numbers aside).
std::string withoutLineNumbers(const std::string &text) {
  // Turns "[debug][rules:212]" into "[debug][rules:N]". The tag and the message are still compared
  // word for word, and text without the tag comes back unchanged, so an empty expectation still
  // means that nothing was printed.
  return std::regex_replace(text, std::regex(R"(\[rules:[0-9]+\])"), "[rules:N]");
}

// The check is run on parsed trees and judged by all that it leaves behind: its return value, the
// flag on the tree, the level on the root node and its debug output.
TEST(FilterParse, DepthCheck) {
  struct Case {
    const char *text;
    // Highest level the check may accept. A chain of one operator is level 0, and each change
    // between "and" and "or" on the way up adds one.
    int max_levels;
    // 1 when the tree passes, 0 when it is refused.
    int result;
    // Expected flag after the call, 1 when each term of the filter is negated. The empty filter
    // counts as all negated, and "not (tcp or udp)" does not, although the filter as a whole is
    // negated.
    uint32_t all_negated;
    const char *levels;  // level of the root, when the check reaches it
    // Exact output with the line numbers masked; empty when the check has to stay silent.
    const char *debug;
  };
  // Levels are worked out from the leaves up. In the third case the vlan "or" is level 0, the
  // "and" around it 1 and the "or" with host 2, which exceeds the limit of 1; the check stops
  // there, so the message says 2 and the root is not reached. In the second case the root itself
  // is the node that exceeds the limit, so its level 1 is already written although the check
  // fails. "tcp and udp and icmp" passes with limit 0 because its operators are the same.
  const Case cases[] = {
      {"host 1.2.3.4 and (port 80 or port 443)", 1, 1, 0, "1", ""},
      {"host 1.2.3.4 and (port 80 or port 443)", 0, 0, 0, "1",
       "[debug][rules:N] Too many nested levels (1) or different operators mixed: not supported with capture "
       "filters\n"},
      {"(tcp or udp) and (host 1.2.3.4 or (port 53 and (vlan 1 or vlan 2)))", 1, 0, 0, "",
       "[debug][rules:N] Too many nested levels (2) or different operators mixed: not supported with capture "
       "filters\n"},
      {"tcp and udp and icmp", 0, 1, 0, "0", ""},
      {"(tcp or udp) and (port 53 or port 54)", 1, 1, 0, "1", ""},
      {"not host 1.2.3.4 and not port 22", 1, 1, 1, "0", ""},
      {"not host 1.2.3.4 and port 22", 1, 1, 0, "0", ""},
      {"not (tcp or udp)", 1, 1, 0, "0", ""},
      {"", 1, 1, 1, "0", ""},
  };
  for (const Case &c : cases) {
    TeskarTree *tree = teskar_tree_from_text(c.text, nullptr);
    // An ASSERT, because the next line writes through the pointer; it ends the whole test, not
    // just this case.
    ASSERT_NE(tree, nullptr) << c.text;
    // 7 is neither of the expected flag values, so the comparison below proves that the check
    // wrote the flag itself, on refusal as well as on success.
    tree->all_negated = 7;
    // Starts after parsing and ends before the comparisons, so the captured text holds the output
    // of the check and nothing else.
    testing::internal::CaptureStdout();
    int result = teskar_tree_depth_check(tree, c.max_levels);
    fflush(stdout);
    std::string debug = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.text;
    EXPECT_EQ(tree->all_negated, c.all_negated) << c.text;
    EXPECT_EQ(withoutLineNumbers(debug), c.debug) << c.text;
    // An empty string marks the case where the check stops below the root, so there is no level to
    // compare. The empty filter is compared, which means that its tree has a root node too.
    if (*c.levels) {
      // The level is turned into text because the table needs a form that can also say "not
      // compared".
      EXPECT_EQ(std::to_string(tree->root->level), c.levels) << c.text;
    }
    teskar_tree_release(tree);
  }
}

// Trees the parser never hands out: an operator with a missing child and a
// node of an unknown kind.
TEST(FilterParse, DepthCheckRefusesBrokenTrees) {
  // The tree is a zeroed local and its nodes are put together by hand, since the parser cannot be
  // made to return these shapes.
  TeskarTree tree = {};
  tree.root = teskar_node_new();
  tree.root->kind = TESKAR_AND;
  // Only the left child is set; the missing right one is what the first check has to report.
  tree.root->left = teskar_node_new();
  testing::internal::CaptureStdout();
  EXPECT_EQ(teskar_tree_depth_check(&tree, 1), 0);
  fflush(stdout);
  EXPECT_EQ(withoutLineNumbers(testing::internal::GetCapturedStdout()),
            "[debug][rules:N] Empty operator subtree\n");
  // A kind that the check does not know, placed below a valid operator so that the walk has to go
  // down to find it.
  tree.root->left->kind = 9;
  // The right child is filled in as well, so that the missing child can no longer explain the
  // refusal and the unknown kind has to.
  tree.root->right = teskar_node_new();
  testing::internal::CaptureStdout();
  EXPECT_EQ(teskar_tree_depth_check(&tree, 1), 0);
  fflush(stdout);
  EXPECT_EQ(withoutLineNumbers(testing::internal::GetCapturedStdout()), "[debug][rules:N] Unexpected node type\n");
  // Releases the nodes through the root and not through teskar_tree_release, because the
  // TeskarTree itself lives on the stack.
  teskar_node_release(tree.root);
}

// Equality is checked by the printed tree, depth by comparing pointers and then by using the copy
// after the original is gone.
TEST(FilterParse, CopyIsDeepAndEqual) {
  // The filter mixes what a copy can get wrong: a node with strings of its own, a nested operator
  // and a negated term.
  TeskarTree *tree = teskar_tree_from_text("field \"x\" or (tcp port 80 and not host 1.2.3.4)", nullptr);
  ASSERT_NE(tree, nullptr);
  // Set on the original only, to show that the copy starts with index_class 0 instead of
  // inheriting it.
  tree->index_class = 2;
  TeskarTree *copy = teskar_tree_copy(tree);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(treeText(copy, 1), treeText(tree, 1));
  EXPECT_EQ(copy->index_class, 0u);
  EXPECT_NE(copy->root->left, tree->root->left);
  // The strings need their own copies too; a shared pointer would be released twice, once with
  // each tree.
  EXPECT_NE(copy->root->left->custom_name, tree->root->left->custom_name);
  // The original goes first on purpose of the next check: a node or string still shared with it
  // would then be read after its release.
  teskar_tree_release(tree);
  EXPECT_EQ(treeText(copy), "or\n  prim operation=12 custom_name=\"field\" custom_value=\"x\"\n  and\n"
                            "    prim protocol=4 operation=3 port_low=80 port_high=80\n"
                            "    prim operation=1 not=1 ip=1.2.3.4 ip_mask=255.255.255.255\n");
  teskar_tree_release(copy);
  // Copying a missing node gives a missing node, so a caller can copy a child without testing it
  // first.
  EXPECT_EQ(teskar_node_copy(nullptr), nullptr);
  // No expectation is attached; releasing null passes by returning.
  teskar_tree_release(nullptr);
}

TEST(FilterParse, Helpers) {
  struct Case {
    const char *text;
    int result;
    uint32_t value;
    int bits;
  };
  const Case cases[] = {
      {"10", 0, 10, 8},           {"10.1", 0, 0x0a01, 16},   {"1.2.3.4", 0, 0x01020304, 32},
      {"1.2.3.256", -1, 0x01020300, 32}, {"255.255.255.255", 0, 0xffffffff, 32},
  };
  for (const Case &c : cases) {
    // Both outputs are cleared for each case, so a value left over from the case before cannot
    // satisfy the comparison.
    uint32_t value = 0;
    int bits = 0;
    EXPECT_EQ(teskar_parse_dotted_net(c.text, &value, &bits), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(bits, c.bits) << c.text;
  }
  uint8_t address[16] = {};
  EXPECT_TRUE(teskar_ipv6_is_zero(address));
  // Sets the very last byte, which a test that stopped short of 16 bytes would miss.
  address[15] = 1;
  EXPECT_FALSE(teskar_ipv6_is_zero(address));
}

}  // namespace
