// Writes frames into a pcap file (Ethernet, snapshot length 16,384) stamped
// with the time source's current time. A debugging aid: no datapath step
// calls it.
#pragma once

#include <cstdint>

class TimeSource;
struct pcap;
struct pcap_dumper;

class PcapDump {
 public:
  static constexpr int kSnapshotLength = 16384;

  // Throws the integer 1 (after logging) when the file cannot be created.
  PcapDump(const char *path, TimeSource &timeSource);
  ~PcapDump();
  PcapDump(const PcapDump &) = delete;
  PcapDump &operator=(const PcapDump &) = delete;

  void dump(const uint8_t *frame, uint32_t length);

 private:
  TimeSource &timeSource;
  struct pcap *dead = nullptr;
  struct pcap_dumper *dumper = nullptr;
};
