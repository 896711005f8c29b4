// tarvex-pcap against totals worked out by a scapy script from how it made
// each packet of a random mixed capture (tagged, IPv6 with extension headers,
// fragments, GRE/PPP, padding, and frames that count only as packets).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Process.h"

using namespace testsupport;

namespace {

const std::string kTool = std::string(TARVEX_BINARY_DIR) + "/tools/pcap/tarvex-pcap";
const std::string kScript = std::string(TARVEX_SOURCE_DIR) + "/tests/tools/pcap/mixed_capture.py";
const std::string kPython = "/usr/bin/python3";

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(TarvexPcapScapy, MatchesTheTotalsOfAMixedCapture) {
  ProcessResult probe = runProgram({kPython, "-c", "import scapy.all"});
  if (probe.status != 0) GTEST_SKIP() << "python3-scapy is not installed: " << probe.err;
  for (const char *seed : {"1", "2"}) {
    TempDir dir;
    std::string capture = dir.file("mixed.pcap");
    std::string expected = dir.file("expected.txt");
    ProcessResult made = runProgram({kPython, kScript, capture, expected, "2500", seed});
    ASSERT_EQ(made.status, 0) << made.err;
    ProcessResult r = runProgram({kTool, "-i", capture});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, slurp(expected)) << "seed " << seed;
  }
}
