// A mixed capture for the flow table, built from the project's frame
// builders: TCP connections with handshakes, DNS, HTTP and TLS, ICMP echoes,
// fragmented UDP, VLAN-tagged TCP, each tunnel (GTP-U, L2TP, CAPWAP, VXLAN)
// and one-way UDP, with flows starting over a span longer than the idle and
// lifetime time-outs and some flows pausing past the idle time-out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FrameLayers.h"

namespace testsupport {

struct MixedCaptureOptions {
  size_t flows = 300000;
  uint64_t seed = 1;
  int64_t startSecond = 1'700'000'000;
  uint32_t spanSeconds = 240;  // flow starts spread over this
};

// Kinds of flow, in the order the generator cycles through them.
enum class MixedKind { Tcp, Dns, Http, Tls, Icmp, Fragments, VlanTcp, Gtp, L2tp, Capwap, Vxlan, OneWayUdp, Count };

struct MixedCapture {
  struct Packet {
    uint64_t offset;  // into data
    uint32_t length;
    int64_t seconds;
    uint32_t micros;
  };
  Bytes data;                   // every frame back to back
  std::vector<Packet> packets;  // in time order
  size_t flows = 0;
  const uint8_t *frame(size_t i) const { return data.data() + packets[i].offset; }
};

MixedCapture mixedCapture(const MixedCaptureOptions &o = {});
// Writes it as an Ethernet pcap file; false when the file cannot be written.
bool writeMixedPcap(const std::string &path, const MixedCapture &c);

}  // namespace testsupport
