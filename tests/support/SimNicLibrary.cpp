// The simulated NIC for other programs: a shared object (built, never
// installed) that the kernel-module stand-in loads when ZORVIK_SIMNIC_LIB
// names it. Its devices come from ZORVIK_SIMNIC, run in thread mode (threads
// named "simnic"), and their report goes to the file ZORVIK_SIMNIC_REPORT
// when the process ends.
//
//   ZORVIK_SIMNIC="NAME[:KEY=VALUE,...][;NAME...]"
//     model=2  channels=1  rx=512  tx=512  max=1536  ifindex=7
//     wire=veth:IFNAME  or  wire=pcap:PATH
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "SimNic.h"

using testsupport::SimNic;
using testsupport::SimNicConfig;

namespace {

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

uint32_t number(const std::string &key, const std::string &value) {
  char *end = nullptr;
  unsigned long v = strtoul(value.c_str(), &end, 0);
  if (value.empty() || *end) throw std::runtime_error("bad value for " + key + ": " + value);
  return static_cast<uint32_t>(v);
}

SimNicConfig parseDevice(const std::string &text) {
  SimNicConfig c;
  size_t colon = text.find(':');
  c.name = text.substr(0, colon);
  if (c.name.empty() || c.name.size() > 15) throw std::runtime_error("bad device name in " + text);
  if (colon == std::string::npos) return c;
  for (const std::string &kv : split(text.substr(colon + 1), ',')) {
    size_t eq = kv.find('=');
    std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (key == "model") c.model = number(key, value);
    else if (key == "channels") c.channels = number(key, value);
    else if (key == "rx") c.rxSlots = number(key, value);
    else if (key == "tx") c.txSlots = number(key, value);
    else if (key == "max") c.maxPacket = number(key, value);
    else if (key == "ifindex") c.ifindex = static_cast<int32_t>(number(key, value));
    else if (key == "wire" && value.rfind("veth:", 0) == 0) c.veth = value.substr(5);
    else if (key == "wire" && value.rfind("pcap:", 0) == 0) c.pcap = value.substr(5);
    else throw std::runtime_error("unknown setting " + kv);
  }
  return c;
}

struct Library {
  std::mutex lock;
  std::unique_ptr<SimNic> nic;
  std::string reportPath;

  ~Library() {
    if (!nic) return;
    nic->stopThread();
    if (!reportPath.empty()) {
      std::ofstream out(reportPath, std::ios::trunc);
      out << nic->reportText();
    }
    nic.reset();
  }
};

Library library;

}  // namespace

extern "C" __attribute__((visibility("default"))) const kmu_vq_provider *zorvik_simnic_provider(void) {
  std::lock_guard<std::mutex> g(library.lock);
  if (!library.nic) {
    try {
      const char *devices = getenv("ZORVIK_SIMNIC");
      auto nic = std::make_unique<SimNic>(false);
      for (const std::string &d : split(devices ? devices : "", ';')) nic->addDevice(parseDevice(d));
      const char *report = getenv("ZORVIK_SIMNIC_REPORT");
      library.reportPath = report ? report : "";
      // The device threads take their name from the thread that starts
      // them: "simnic", so that their CPU is told apart from the program's.
      char caller[16] = {};
      prctl(PR_GET_NAME, caller);
      prctl(PR_SET_NAME, "simnic");
      nic->startThread();
      prctl(PR_SET_NAME, caller);
      library.nic = std::move(nic);
    } catch (const std::exception &e) {
      fprintf(stderr, "simnic: %s\n", e.what());
      return nullptr;
    }
  }
  return SimNic::provider();
}
