// tarvex-replay on a capture made by scapy: a SYN flood against a destination
// limit, DNS queries of a dropped type, ICMP, and a remote that the target's
// own SYNs whitelisted.
#include <gtest/gtest.h>

#include <string>

#include "Process.h"
#include "TempDir.h"

using namespace testsupport;

namespace {

const std::string kReplay = std::string(TARVEX_BINARY_DIR) + "/tests/replay/tarvex-replay";
const std::string kScript = std::string(TARVEX_SOURCE_DIR) + "/tests/replay/attack_capture.py";
const std::string kPython = "/usr/bin/python3";

bool has(const std::string &out, const std::string &line) { return out.find(line + "\n") != std::string::npos; }

}  // namespace

TEST(ReplayScapy, JudgesAnAttackCapture) {
  ProcessResult probe = runProgram({kPython, "-c", "import scapy.all"});
  if (probe.status != 0) GTEST_SKIP() << "python3-scapy is not installed: " << probe.err;
  TempDir dir;
  std::string capture = dir.file("attack.pcap");
  std::string config = dir.file("replay.conf");
  ProcessResult made = runProgram({kPython, kScript, capture});
  ASSERT_EQ(made.status, 0) << made.err;
  writeFile(config,
            "target web 198.19.0.0/16\n"
            "lan 02:00:00:00:00:03\n"
            "profile web DEFAULT TCP.SYN.RATE.DST 50\n"
            "profile web DEFAULT DNS.REQUEST.TYPE.255.DROP\n"
            "profile web DEFAULT ICMP.DROP\n"
            "profile web DEFAULT UDP.DST.9999.DROP\n");
  ProcessResult r = runProgram({kReplay, "-r", capture, "-c", config});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string &out = r.out;
  EXPECT_TRUE(has(out, "1 lan 0")) << out;
  EXPECT_TRUE(has(out, "web c0 240")) << out;   // WAN packets only
  EXPECT_TRUE(has(out, "web c10 200")) << out;  // SYNs
  EXPECT_TRUE(has(out, "web c20 150")) << out;  // over the destination SYN limit
  EXPECT_TRUE(has(out, "web c43 20")) << out;
  EXPECT_TRUE(has(out, "web c44 20")) << out;
  EXPECT_TRUE(has(out, "web c42 10")) << out;
  EXPECT_TRUE(has(out, "web c34 5")) << out;    // only the source that was not whitelisted
  EXPECT_TRUE(has(out, "web c2 55")) << out;    // 50 SYNs and 5 whitelisted datagrams
  EXPECT_TRUE(has(out, "bridge0 discarded 185")) << out;
}
