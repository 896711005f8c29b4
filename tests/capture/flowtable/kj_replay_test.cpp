// The replay program on the mixed capture: every packet is counted, only the
// second fragments are left undecoded, every flow made is handed on, and a
// rule that discards HTTP gives discard verdicts only with detection on.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "CommandOutput.h"
#include "KjTestUtil.h"
#include "MixedCapture.h"
#include "TempDir.h"

namespace {

using namespace testsupport;

std::map<std::string, unsigned long long> parse(const std::string &out) {
  std::map<std::string, unsigned long long> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) m[line.substr(0, colon)] = std::stoull(line.substr(colon + 1));
  }
  return m;
}

class KjReplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kjtest::useStandin(); }
  std::map<std::string, unsigned long long> replay(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {std::string(TARVEX_BINARY_DIR) + "/tests/capture/kjreplay/kj_replay"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir.file("mixed.pcap"));
    int status = -1;
    std::string out = commandOutput(argv, &status);
    EXPECT_EQ(status, 0) << out;
    return parse(out);
  }
  TempDir dir{"kjreplay"};
};

TEST_F(KjReplay, MixedCaptureVerdictsAndStatistics) {
  MixedCaptureOptions o;
  o.flows = 2400;  // 200 of each kind
  MixedCapture c = mixedCapture(o);
  ASSERT_TRUE(writeMixedPcap(dir.file("mixed.pcap"), c));
  size_t perKind = o.flows / size_t(MixedKind::Count);

  auto off = replay({"-f", "0x4"});
  EXPECT_EQ(off["packets"], c.packets.size());
  EXPECT_EQ(off["verdict 0"], c.packets.size());
  EXPECT_EQ(off["packets_ignored"], perKind);  // the second fragments
  EXPECT_GE(off["flows_created"], o.flows);
  EXPECT_EQ(off["flows_refused"], 0u);
  EXPECT_EQ(off["ended"] + off["flushed"], off["flows_created"]);
  EXPECT_GT(off["ended"], 0u);  // the time-outs passed during the capture

  writeFile(dir.file("rules.conf"), "[filter]\nHTTP = discard\n");
  auto on = replay({"-f", "0x5", "-r", dir.file("rules.conf")});
  EXPECT_EQ(on["packets"], c.packets.size());
  // Each HTTP connection: the request, the response and the FIN.
  EXPECT_GE(on["verdict 2"], 3 * perKind - perKind / 6);
  EXPECT_LE(on["verdict 2"], 3 * perKind);
  EXPECT_EQ(on["verdict 0"] + on["verdict 2"], c.packets.size());
}

}  // namespace
