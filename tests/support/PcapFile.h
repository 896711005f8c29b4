// Writes small capture files for tests through libpcap's dump functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FrameLayers.h"

namespace testsupport {

struct PcapRecord {
  Bytes data;               // the captured bytes
  uint32_t wireLength = 0;  // 0: the captured length
  int64_t seconds = 0;      // timestamp; 0: one second after the record before
  uint32_t micros = 0;
};

// Writes records into a pcap file of the given link-layer type (DLT_ value).
// Returns false when the file cannot be written.
bool writePcap(const std::string &path, int linkType, const std::vector<PcapRecord> &records);

}  // namespace testsupport
