// Another program on a simulated VQ device: the kernel-module stand-in of
// that process loads the SimNic shared object named by ZORVIK_SIMNIC_LIB,
// which makes the devices of ZORVIK_SIMNIC (here with a pcap file as wire)
// and writes its report to ZORVIK_SIMNIC_REPORT at exit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PcapFile.h"
#include "Process.h"
#include "VqTestUtil.h"

using namespace vqtest;
using namespace testsupport;

namespace {

class SimNicOtherProcess : public HugepageTest {};

struct Report {
  std::map<std::string, uint64_t> counters;
  std::map<uint32_t, std::vector<uint32_t>> tails;  // register -> values written
  std::vector<std::string> faults;
};

Report parseReport(const std::string &text, const std::string &device) {
  Report r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind, name;
    l >> kind >> name;
    if (name != device) continue;
    if (kind == "device") {
      std::string kv;
      while (l >> kv) r.counters[kv.substr(0, kv.find('='))] = std::stoull(kv.substr(kv.find('=') + 1));
    } else if (kind == "tail") {
      std::string reg;
      uint32_t value;
      l >> reg >> value;
      r.tails[static_cast<uint32_t>(std::stoul(reg, nullptr, 16))].push_back(value);
    } else if (kind == "fault") {
      r.faults.push_back(line);
    }
  }
  return r;
}

TEST_F(SimNicOtherProcess, ProgramReceivesAndSendsThroughTheSharedObject) {
  TempDir dir("simnic-proc");
  std::vector<PcapRecord> records;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < 300; i++) {
    Bytes f(60 + i % 200, 0);
    for (size_t k = 0; k < f.size(); k++) f[k] = static_cast<uint8_t>(k * 13 + i);
    f[12] = 0x88, f[13] = 0xB5;  // local experimental EtherType: no RSS fields
    bytes += f.size();
    records.push_back({f});
  }
  ASSERT_TRUE(writePcap(dir.file("wire.pcap"), 1, records));
  setenv("ZORVIK_SIMNIC_LIB", TARVEX_BINARY_DIR "/tests/support/libzorvik_simnic.so", 1);
  setenv("ZORVIK_SIMNIC", ("simp:model=2,rx=256,tx=256,wire=pcap:" + dir.file("wire.pcap")).c_str(), 1);
  setenv("ZORVIK_SIMNIC_REPORT", dir.file("report").c_str(), 1);
  ProcessResult run = runProgram({TARVEX_BINARY_DIR "/tests/capture/vq/zorvik_vq_device_peer", mountPoint(), "simp", "300"});
  unsetenv("ZORVIK_SIMNIC_LIB");
  unsetenv("ZORVIK_SIMNIC");
  unsetenv("ZORVIK_SIMNIC_REPORT");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "received=300 sent=300 bytes=" + std::to_string(bytes) + "\n");

  Report r = parseReport(readFile(dir.file("report")), "simp");
  EXPECT_EQ(r.counters["received"], 300u);
  EXPECT_EQ(r.counters["no_descriptor"], 0u);
  EXPECT_EQ(r.counters["sent"], 300u);
  // One receive and one send handle, each attached and detached once.
  EXPECT_EQ(r.counters["attaches"], 2u);
  EXPECT_EQ(r.counters["detaches"], 2u);
  EXPECT_EQ(r.counters["faults"], 0u);
  EXPECT_TRUE(r.faults.empty()) << r.faults.front();
  // Receive tail: 0 and 255 at start, then once per 129 packets (batch 128)
  // with the slot received last. Transmit tail: 0 twice at start, at packets
  // 129 and 258 (batch 128), and at the flushed last packet.
  EXPECT_EQ(r.tails[0x1018], (std::vector<uint32_t>{0, 255, 127, 0}));
  EXPECT_EQ(r.tails[0x6018], (std::vector<uint32_t>{0, 0, 129, 2, 44}));
}

}  // namespace
