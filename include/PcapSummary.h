// PcapSummary: totals of the traffic of a capture file, as tarvex-pcap prints
// them. Frames are decoded with GRE decapsulation on.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>

#include "PacketInfo.h"

class PcapSummary {
 public:
  PcapSummary();

  // Counts one record: its captured bytes and its length on the wire.
  void add(const uint8_t *data, uint32_t capturedLength, uint32_t wireLength);

  // Counts every record of an open capture. Returns 0 at the end of the
  // file, -1 when a read failed (pcap_geterr tells why).
  int addAll(pcap_t *handle);

  // Writes the totals and one line per TCP flags combination seen.
  void print(FILE *out) const;

  uint64_t packets() const { return packets_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t fragments() const { return fragments_; }
  uint64_t tcp() const { return tcp_; }
  uint64_t udp() const { return udp_; }
  uint64_t gre() const { return gre_; }
  uint64_t tcpFlagsCount(uint8_t flags) const { return tcpFlags_[flags]; }

 private:
  PacketInfo info_;
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
  uint64_t fragments_ = 0;
  uint64_t tcp_ = 0;
  uint64_t udp_ = 0;
  uint64_t gre_ = 0;
  uint64_t tcpFlags_[256];
};
