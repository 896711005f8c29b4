// The replay harness and its program: captures written by the tests are
// judged with the clock of their timestamps and the side of their source MAC.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include "CommandOutput.h"
#include "DecisionFixture.h"
#include "PcapFile.h"
#include "ReplayHarness.h"
#include "TempDir.h"
#include "VirtualScrubber.h"

using namespace testsupport;
using VS = VirtualScrubber;

namespace {

// Tests the harness itself: how it takes time and side from a capture, spreads frames over
// bridges, refuses bad input and reports through its command-line program. Most tests write a
// small capture or configuration into a temporary directory, replay it and compare verdicts in
// frame order with the counters. Capture times are offsets from the fixed second below.
constexpr int64_t kEpoch = 1700000000;

// The microseconds are those within the second, so 1 and 500000 mean 1.5 s after kEpoch.
PcapRecord at(Bytes frame, int64_t seconds, uint32_t micros) {
  PcapRecord r;
  r.data = std::move(frame);
  r.seconds = kEpoch + seconds;
  r.micros = micros;
  return r;
}

// LAN frames carry this source MAC.
Bytes fromLan(Bytes frame) {
  // Must equal the address in the "lan" line of the configuration, or the frame is judged as
  // coming from the WAN.
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x03};
  // The source MAC follows the 6 bytes of the destination MAC, so the frame must have at least 12
  // bytes.
  memcpy(frame.data() + 6, mac, 6);
  return frame;
}

ReplayConfig parsed(const std::string &text) {
  ReplayConfig c;
  std::string error;
  EXPECT_TRUE(c.parse(text, &error)) << error;
  return c;
}

TEST(Replay, ClockFollowsTheCapture) {
  TempDir dir("replay");
  std::string path = dir.path() + "/rate.pcap";
  Bytes udp = udpFrame(1, 2, filler(8));
  ASSERT_TRUE(writePcap(path, DLT_EN10MB,
                        {at(udp, 0, 0), at(udp, 0, 100000), at(udp, 0, 200000), at(udp, 1, 500000)}));
  ReplayHarness harness(parsed("target t1 198.19.0.0/16\nprofile t1 DEFAULT UDP.RATE.SRC 2\n"));
  ASSERT_TRUE(harness.ok()) << harness.error();
  std::vector<int32_t> verdicts;
  ASSERT_TRUE(harness.replayFile(path, &verdicts)) << harness.error();
  // The limit is 2 per source: the third datagram, at 0.2 s, is over it, and the one at 1.5 s
  // passes again. By the clock of the machine all four would fall almost together.
  EXPECT_EQ(verdicts, (std::vector<int32_t>{0, 0, 1, 0}));
  EXPECT_EQ(harness.counter("t1", VS::kUdpRateDiscards), 1u);
  // Discarded datagrams count as received too.
  EXPECT_EQ(harness.counter("t1", VS::kReceivedPackets), 4u);
}

TEST(Replay, SideFollowsTheSourceMac) {
  TempDir dir("replay");
  std::string path = dir.path() + "/lan.pcap";
  // The same bytes are replayed twice, so the change of verdict from 1 to 0 can come only from the
  // LAN frame between them.
  Bytes fromOutside = tcpFrame(0x10);
  Bytes lanSyn = fromLan(tcpFrame(0x02, {}, {}, 80, 40000, lanIp()));
  // Dropped, then the target opens a connection to the remote, which is then
  // WHITE (its profile passes by default).
  ASSERT_TRUE(writePcap(path, DLT_EN10MB, {at(fromOutside, 0, 0), at(lanSyn, 0, 10), at(fromOutside, 0, 20)}));
  ReplayHarness harness(parsed("target t1 198.19.0.0/16\nprofile t1 DEFAULT DEFAULT DROP\nlan 02:00:00:00:00:03\n"));
  ASSERT_TRUE(harness.ok()) << harness.error();
  std::vector<int32_t> verdicts;
  ASSERT_TRUE(harness.replayFile(path, &verdicts));
  EXPECT_EQ(verdicts, (std::vector<int32_t>{1, 0, 0}));
  EXPECT_EQ(harness.counter("t1", VS::kReceivedPackets), 2u);  // WAN side only
}

TEST(Replay, SeveralBridgesShareTheTarget) {
  ReplayHarness harness(parsed("bridges 4\ntarget t1 198.19.0.0/16\nglobal 198.18.0.0/16 BLACK\n"
                               "profile t1 BLACK ALL.DROP\n"));
  ASSERT_TRUE(harness.ok()) << harness.error();
  ASSERT_EQ(harness.bridgeCount(), 4u);
  int discarded = 0;
  for (uint32_t i = 0; i < 400; i++) {
    Ipv4Options ip = wanIp();
    ip.src = 0xC6120000 | i;  // 198.18.x.y, all BLACK
    ip.dst = 0xC6130000 | (i * 7);
    Bytes f = udpFrame(1, 2, filler(8), ip);
    // A discard is verdict 1, so the sum of the verdicts is the number of discards.
    discarded += harness.judge(f.data(), static_cast<uint32_t>(f.size()), kEpoch, i);
  }
  EXPECT_EQ(discarded, 400);
  // The count by target name covers all bridges together, while the loop below asks each bridge's
  // scrubber on its own.
  EXPECT_EQ(harness.counter("t1", VS::kBlackAllDropDiscards), 400u);
  size_t used = 0;
  for (size_t b = 0; b < 4; b++) used += harness.scrubber(b, 0)->counter(VS::kReceivedPackets) > 0;
  // The split depends on the addresses, so the test asks only that more than one bridge got
  // traffic.
  EXPECT_GT(used, 1u);
}

TEST(Replay, RefusedSettingsAndBadLines) {
  // An unknown setting still parses and is refused only when the harness is built, whereas a
  // profile for an undeclared target already fails in parse().
  ReplayHarness harness(parsed("target t1 198.19.0.0/16\nprofile t1 DEFAULT NO.SUCH.SETTING\n"));
  EXPECT_FALSE(harness.ok());
  ReplayConfig c;
  std::string error;
  EXPECT_FALSE(c.parse("profile nobody DEFAULT ALL.DROP\n", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
  std::vector<int32_t> verdicts;
  ReplayHarness empty(ReplayConfig{});
  EXPECT_FALSE(empty.replayFile("/nonexistent/x.pcap", &verdicts));
}

TEST(ReplayProgram, WritesVerdictsAndCounters) {
  TempDir dir("replay");
  std::string capture = dir.path() + "/dns.pcap";
  std::string config = dir.path() + "/replay.conf";
  // The third record is 3 bytes, too short for an Ethernet header. It still gets an output line
  // with verdict 0, but it does not add to the DNS counts.
  ASSERT_TRUE(writePcap(capture, DLT_EN10MB,
                        {at(dnsFrame("www.example.com", 1), 0, 0), at(dnsFrame("www.example.com", 255), 0, 5),
                         at(Bytes{1, 2, 3}, 0, 9)}));
  writeFile(config, "# DNS target\ntarget dns 198.19.0.0/16\ntype dns DNS\nprofile dns DEFAULT DNS.REQUEST.TYPE.255.DROP\n");
  int status = -1;
  std::string out =
      commandOutput({TARVEX_BINARY_DIR "/tests/replay/tarvex-replay", "-r", capture, "-c", config}, &status);
  EXPECT_EQ(status, 0);
  // Each line gives the frame number from 1, the side and the verdict.
  EXPECT_NE(out.find("1 wan 0\n2 wan 1\n3 wan 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dns c43 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dns c44 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bridge0 discarded 1\n"), std::string::npos) << out;

  std::string missing = commandOutput({TARVEX_BINARY_DIR "/tests/replay/tarvex-replay", "-r", "/nonexistent"}, &status);
  // Status 1 is for a capture that cannot be read, 2 for a call without arguments.
  EXPECT_EQ(status, 1);
  commandOutput({TARVEX_BINARY_DIR "/tests/replay/tarvex-replay"}, &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
