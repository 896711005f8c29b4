// Parses from many threads at once, and beside libpcap's own compiler in
// the same process.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FilterText.h"

using filtertest::outcome;

namespace {

// Accepted and refused texts are mixed so that parses with different outcomes overlap; state
// shared between them would show as a changed tree or error text.
const char *const kMixed[] = {
    "tcp port 80",
    "host 1.2.3.4 or 5.6.7.8",
    "port 65616",
    "ether host 00:11:22:33:44:55 and not vlan 5",
    "net 192.168.1.1/24",
    "(tcp or udp) and dst portrange 1000-2000",
    "tcp and and",
    "ip6 net 2001:db8::/32 or field \"x\"",
    "1.2.3.4",
    "ip[0] & 15 = 5",
    "host 1::2::3",
    "",
    "tcp host 1.2.3.4",
    "src or dst host 10.1 and port (53 or 5353)",
};

TEST(FilterThreads, EightThreadsGetSerialResults) {
  // The baseline is taken before any thread starts. It shows only that results stay the same, not
  // that they are right.
  std::vector<std::string> serial;
  for (const char *filter : kMixed)
    serial.push_back(outcome(filter));

  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  const size_t n = serial.size();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is copied because the loop changes it while threads run; serial is shared but only read.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        // With 14 filters the threads start at 0, 5, 10, 1, 6, 11, 2 and 7, so they parse
        // different texts at once, and 300 rounds take each through the whole table at least 21
        // times.
        size_t i = (size_t)(t * 5 + r) % n;
        if (outcome(kMixed[i]) != serial[i])
          mismatches.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Joining orders every relaxed increment before the load below.
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// An Ethernet, IPv4 and TCP frame to port `port`.
std::vector<unsigned char> tcpFrame(uint16_t port) {
  // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP, so IPv4 starts at 14 and TCP at 34; bytes not
  // set below stay zero.
  std::vector<unsigned char> frame(54, 0);
  frame[12] = 0x08;                           // IPv4
  frame[14] = 0x45;                           // version 4, 20 bytes
  frame[17] = 40;                             // total length
  frame[22] = 64;                             // TTL
  frame[23] = 6;                              // TCP
  frame[36] = (unsigned char)(port >> 8);     // destination port
  frame[37] = (unsigned char)port;
  frame[46] = 0x50;                           // data offset
  return frame;
}

// False means either no match or a filter that did not compile.
bool pcapMatches(pcap_t *dead, const char *filter, uint16_t port) {
  struct bpf_program program;
  if (pcap_compile(dead, &program, filter, 0, PCAP_NETMASK_UNKNOWN) != 0)
    return false;
  std::vector<unsigned char> frame = tcpFrame(port);
  struct pcap_pkthdr header = {};
  header.caplen = header.len = (bpf_u_int32)frame.size();
  bool match = pcap_offline_filter(&program, &header, frame.data()) != 0;
  pcap_freecode(&program);
  return match;
}

TEST(FilterThreads, AlternatesWithPcapCompile) {
  // A dead handle compiles without a device; its Ethernet link type has to fit the frame from
  // tcpFrame.
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  ASSERT_NE(dead, nullptr);
  const std::string port80 = outcome("tcp port 80");
  for (int round = 0; round < 50; round++) {
    EXPECT_TRUE(pcapMatches(dead, "tcp port 80", 80));
    EXPECT_EQ(outcome("tcp port 80"), port80);
    // The same filter matched port 80 just above, so false here comes from the port and not from a
    // failed compile.
    EXPECT_FALSE(pcapMatches(dead, "tcp port 80", 81));
    EXPECT_EQ(outcome("tcp and and"), "refused\nsyntax error\n");
    struct bpf_program program;
    EXPECT_EQ(pcap_compile(dead, &program, "tcp and and", 0, PCAP_NETMASK_UNKNOWN), -1);
    EXPECT_NE(std::string(pcap_geterr(dead)).find("syntax error"), std::string::npos);
    // A reversed range is accepted and comes back ordered, 80 to 90.
    EXPECT_EQ(outcome("portrange 90-80"), "prim operation=7 port_low=80 port_high=90\n");
    EXPECT_TRUE(pcapMatches(dead, "tcp dst portrange 79-81", 80));
  }
  pcap_close(dead);
}

}  // namespace
