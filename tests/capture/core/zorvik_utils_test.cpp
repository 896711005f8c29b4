// Library utilities: text helpers, BPF over libpcap, the symbol loader and
// the interface queries that only read (on the loopback interface).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FrameBuilder.h"
#include "core/zorvik_handle.h"
#include "zorvik.h"

using namespace testsupport;
using namespace testsupport::raw;

namespace {

// Calls the library's helpers with small fixed inputs and checks both the return value and what is
// left in the caller's memory. The text helpers run over tables or deliberately tight buffers, and
// a BPF program goes through compile, match and free in that order. The symbol loader works on a
// table that ends with a null name. The interface queries need no opened device: a zeroed handle
// with a name and a descriptor is enough, and missing interfaces cover the failures.
TEST(ZorvikFormatNumber, Table) {
  // decimals works as a switch here: 1 gives two digits, so 12.5 becomes "12.50". The values at
  // 2^32 and 2^64 lie just beyond the integer types, where a conversion to one would overflow.
  // -0.4 without decimals loses its sign along with its fraction and prints "0".
  struct Case {
    double value;
    int decimals;
    const char *text;
  } cases[] = {
      {1234567.891, 1, "1'234'567.89"},
      {999, 0, "999"},
      {0, 0, "0"},
      {0, 1, "0.00"},
      {12.5, 1, "12.50"},
      {999.99, 1, "999.99"},
      {1000, 0, "1'000"},
      {1000.29, 1, "1'000.29"},
      {1001.999, 1, "1'001.99"},  // truncated, not rounded
      {999999, 0, "999'999"},
      {1000000, 0, "1'000'000"},
      {1000000000, 0, "1'000'000'000"},
      {4294967295.0, 0, "4'294'967'295"},
      {4294967296.0, 0, "4'294'967'296"},
      {1234567890123.0, 0, "1'234'567'890'123"},
      {1234567890123.5, 1, "1'234'567'890'123.50"},
      {18446744073709551616.0, 0, "18'446'744'073'709'551'616"},
      {1e21, 0, "1'000'000'000'000'000'000'000"},
      {-5, 0, "-5"},
      {-0.4, 0, "0"},
      {-12.5, 1, "-12.50"},
      {-999, 0, "-999"},
      {-1000, 0, "-1'000"},
      {-1234.5, 1, "-1'234.50"},
      {-1234567, 0, "-1'234'567"},
      {-5000000000.25, 1, "-5'000'000'000.25"},
  };
  for (const Case &c : cases) {
    char buf[64];
    EXPECT_STREQ(zorvik_format_number(buf, sizeof(buf), c.decimals, c.value), c.text)
        << c.value << " decimals " << c.decimals;
  }
}

TEST(ZorvikFormatNumber, SmallBufferAndOddValues) {
  // Four characters and the terminator fit, so "1'234'567" is cut to "1'23".
  char buf[5];
  EXPECT_STREQ(zorvik_format_number(buf, sizeof(buf), 0, 1234567), "1'23");
  char big[32];
  EXPECT_STREQ(zorvik_format_number(big, sizeof(big), 0, NAN), "nan");
  EXPECT_STREQ(zorvik_format_number(big, sizeof(big), 1, -INFINITY), "-inf");
  // With size 0 there is no room even for a terminator, so the buffer comes back untouched.
  char untouched[1] = {'x'};
  EXPECT_EQ(zorvik_format_number(untouched, 0, 0, 1), untouched);
  EXPECT_EQ(untouched[0], 'x');
}

TEST(ZorvikTextHelpers, MacIpv4AndProtocolNames) {
  const uint8_t mac[6] = {0x00, 0x1b, 0xac, 0x0f, 0xa0, 0xff};
  char buf[18];
  // 17 characters and the terminator fill the buffer exactly; the 'x' bytes would expose a missing
  // terminator.
  memset(buf, 'x', sizeof(buf));
  EXPECT_STREQ(zorvik_format_mac(mac, buf), "00:1B:AC:0F:A0:FF");

  // The address is in host order, its top byte printed first: 0xC0 is 192. No buffer is passed, so
  // each text is compared before the next call.
  EXPECT_STREQ(zorvik_format_ipv4(0xC0A80001), "192.168.0.1");
  EXPECT_STREQ(zorvik_format_ipv4(0xFFFFFFFF), "255.255.255.255");
  EXPECT_STREQ(zorvik_format_ipv4(0), "0.0.0.0");

  // Numbers without a name here come back as decimal text, up to the largest 16-bit value.
  struct {
    uint16_t proto;
    const char *name;
  } names[] = {{1, "ICMP"}, {6, "TCP"}, {17, "UDP"}, {47, "GRE"}, {132, "SCTP"}, {0, "0"}, {89, "89"}, {65535, "65535"}};
  for (const auto &n : names) EXPECT_STREQ(zorvik_proto_name(n.proto), n.name);
}

TEST(ZorvikTextHelpers, BoundedAppend) {
  char buf[10];
  size_t pos = 0;
  zorvik_format_append(buf, sizeof(buf), &pos, "%s", "hello");
  EXPECT_EQ(pos, 5u);
  // Eight characters after "hello" would make 13. Nine fit beside the terminator, so the text is
  // cut and pos stops at 9, the length actually stored, not the length wanted.
  zorvik_format_append(buf, sizeof(buf), &pos, "%s-%d", "world", 42);
  EXPECT_EQ(pos, 9u);
  EXPECT_STREQ(buf, "helloworl");
  zorvik_format_append(buf, sizeof(buf), &pos, "more");
  EXPECT_EQ(pos, 9u);
  EXPECT_STREQ(buf, "helloworl");
  zorvik_format_append(buf, sizeof(buf), &pos, "%s", "");
  EXPECT_EQ(pos, 9u);
  // A position already at the end leaves no byte to write, so neither the text nor pos may change.
  pos = sizeof(buf);
  zorvik_format_append(buf, sizeof(buf), &pos, "x");
  EXPECT_EQ(pos, sizeof(buf));
  EXPECT_STREQ(buf, "helloworl");
}

TEST(ZorvikBpf, CompileAndMatch) {
  struct bpf_program prog;
  ASSERT_EQ(zorvik_compile_bpf("tcp dst port 80", 1518, &prog), 0);
  EXPECT_GT(prog.bf_len, 0u);

  Bytes web = cat({eth(0x0800), ipv4(6, 0x0A000001, 0x0A000002), tcp(1234, 80)});
  Bytes dns = cat({eth(0x0800), ipv4(17, 0x0A000001, 0x0A000002), udp(1234, 53)});
  // The wire length comes before the captured length. The destination port is at 14 + 20 + 2 = 36,
  // so the capture of 36 bytes used below ends just before it.
  EXPECT_NE(zorvik_bpf_match(prog.bf_insns, web.data(), uint32_t(web.size()), uint32_t(web.size())), 0);
  EXPECT_EQ(zorvik_bpf_match(prog.bf_insns, dns.data(), uint32_t(dns.size()), uint32_t(dns.size())), 0);
  // A capture that stops before the port cannot match.
  EXPECT_EQ(zorvik_bpf_match(prog.bf_insns, web.data(), uint32_t(web.size()), 36), 0);
  zorvik_free_bpf(&prog);
  // Free clears the pointer and the length, which is what makes a second call harmless.
  EXPECT_EQ(prog.bf_insns, nullptr);
  EXPECT_EQ(prog.bf_len, 0u);
  zorvik_free_bpf(&prog);  // twice is harmless

  // An incomplete expression, a syntax error and a null text all give the same code.
  EXPECT_EQ(zorvik_compile_bpf("tcp port", 1518, &prog), -2);
  EXPECT_EQ(zorvik_compile_bpf("no such ((", 1518, &prog), -2);
  EXPECT_EQ(zorvik_compile_bpf(nullptr, 1518, &prog), -2);
  // The empty expression accepts everything.
  ASSERT_EQ(zorvik_compile_bpf("", 64, &prog), 0);
  EXPECT_NE(zorvik_bpf_match(prog.bf_insns, dns.data(), uint32_t(dns.size()), uint32_t(dns.size())), 0);
  zorvik_free_bpf(&prog);
}

TEST(ZorvikLoadSymbols, FillsOnlyEmptyEntries) {
  // Only its address matters: it is a non-null entry that the loader must leave alone.
  static int marker;
  ZorvikSymbol table[] = {
      {"strlen", nullptr},
      {"zorvik_no_such_function", nullptr},
      {"getpid", &marker},
      {nullptr, nullptr},
  };
  // The result counts the entries left empty: strlen is found, getpid was already set, and only
  // the made-up name remains.
  EXPECT_EQ(zorvik_load_symbols("libc.so.6", table), 1);
  ASSERT_NE(table[0].function, nullptr);
  auto len = reinterpret_cast<size_t (*)(const char *)>(table[0].function);
  EXPECT_EQ(len("abcd"), 4u);
  EXPECT_EQ(table[1].function, nullptr);
  EXPECT_EQ(table[2].function, &marker);

  ZorvikSymbol none[] = {{"strlen", nullptr}, {nullptr, nullptr}};
  // When the library cannot be loaded, its one entry counts as missing.
  EXPECT_EQ(zorvik_load_symbols("/nonexistent/libzorvik-none.so", none), 1);
  EXPECT_EQ(none[0].function, nullptr);
  EXPECT_EQ(zorvik_load_symbols("libc.so.6", nullptr), 0);
}

// The loopback interface's MTU (65536 here) through the handle's socket,
// and through a socket of its own when the handle's descriptor takes no
// interface ioctls.
TEST(ZorvikInterfaceQueries, LoopbackMtu) {
  ZorvikHandle h;
  // The handle was not opened by the library, so the test sets the fields it needs and closes the
  // descriptors itself.
  memset(&h, 0, sizeof(h));
  char lo[] = "lo";
  h.device_name = lo;
  h.socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(h.socket_fd, 0);
  uint32_t mtu = zorvik_get_device_mtu(&h);
  EXPECT_GE(mtu, 1500u);
  close(h.socket_fd);

  // An eventfd is a valid descriptor but no socket, so the interface request on it fails and the
  // query has to fall back.
  h.socket_fd = eventfd(0, 0);
  ASSERT_GE(h.socket_fd, 0);
  EXPECT_EQ(zorvik_get_device_mtu(&h), mtu);
  close(h.socket_fd);
  h.socket_fd = -1;
  EXPECT_EQ(zorvik_get_device_mtu(&h), mtu);

  char missing[] = "zvk-none0";
  h.device_name = missing;
  EXPECT_EQ(zorvik_get_device_mtu(&h), 0u);
  // Linux interface names have at most 15 characters, so this one has to give 0 without
  // overrunning the request's name field.
  char longName[] = "lo_but_far_too_long_name";
  h.device_name = longName;
  EXPECT_EQ(zorvik_get_device_mtu(&h), 0u);
  h.device_name = nullptr;
  EXPECT_EQ(zorvik_get_device_mtu(&h), 0u);
  EXPECT_EQ(zorvik_get_device_mtu(nullptr), 0u);
}

// 0 stands for an unknown speed and for a missing interface alike, so a caller cannot tell them
// apart.
TEST(ZorvikInterfaceQueries, UnknownSpeedAndMissingInterfaces) {
  EXPECT_EQ(zorvik_ethtool_link_speed("lo"), 0u);  // loopback reports no speed
  EXPECT_EQ(zorvik_ethtool_link_speed("vq:lo"), 0u);
  EXPECT_EQ(zorvik_ethtool_link_speed("zvk-none0"), 0u);
  EXPECT_EQ(zorvik_ethtool_link_speed(nullptr), 0u);

  // Reading the flags fails before anything is written.
  EXPECT_EQ(zorvik_set_if_promisc("zvk-none0", 1), -2);
  EXPECT_EQ(zorvik_set_if_promisc("zvk-none0@2;zvk-none1", 0), -2);
  EXPECT_EQ(zorvik_set_if_promisc("", 1), -2);
  EXPECT_EQ(zorvik_set_if_promisc(nullptr, 1), -2);
}

}  // namespace
