/*
 * Writes Ethernet frames to a pcap file through a libpcap handle opened without a device; the
 * constructor throws if the file cannot be created.
 */
#include "PcapDump.h"

#include <pcap/pcap.h>

#include <algorithm>

#include "TimeSource.h"
#include "Trace.h"

PcapDump::PcapDump(const char *path, TimeSource &timeSource) : timeSource(timeSource) {
  dead = pcap_open_dead(DLT_EN10MB, kSnapshotLength);
  if (dead) dumper = pcap_dump_open(dead, path);
  if (!dumper) {
    TRACE(Trace::kError, "Unable to create pcap dump file %s", path);
    // No destructor runs for an object whose constructor throws, so dead has to be closed here.
    if (dead) pcap_close(dead);
    throw 1;
  }
}

PcapDump::~PcapDump() {
  pcap_dump_close(dumper);
  pcap_close(dead);
}

void PcapDump::dump(const uint8_t *frame, uint32_t length) {
  struct pcap_pkthdr header = {};
  uint64_t micros = timeSource.micros();
  // 1500000 microseconds become 1 second and 500000 microseconds.
  header.ts.tv_sec = static_cast<time_t>(micros / 1000000);
  header.ts.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  header.len = length;
  header.caplen = std::min<uint32_t>(length, kSnapshotLength);
  pcap_dump(reinterpret_cast<u_char *>(dumper), &header, frame);
}
