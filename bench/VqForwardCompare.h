// The two halves of vq_forward_bench: a forwarding loop between two
// devices, one core receiving a burst on one and sending it on the other,
// while a device thread feeds the first and empties the second.
#pragma once

#include <cstdint>
#include <string>

namespace vqforward {

struct Figures {
  uint64_t packets = 0;      // forwarded in the timed stretch
  double seconds = 0;
  double worstWindowNs = 0;  // slowest 256 packets of the forwarding core, per packet
  double worstCpuWindowNs = 0;  // the same in its CPU time (time off the core left out)
  double cpuNs = 0;          // CPU of the forwarding core, per packet
  double deviceCpuNs = 0;    // CPU of the device threads, per packet
  uint64_t dropped = 0;      // frames the first device had no buffer for
  uint64_t memoryBytes = 0;  // buffers and rings of both devices
  uint64_t delivered = 0;    // came out of the second device
  std::string error;
};

// DPDK's io forwarding between two net_ring ports (the EAL is
// vqcompare::dpdkStart's).
Figures dpdkForward(unsigned size, uint64_t packets, int forwardCpu, int deviceCpu);

}  // namespace vqforward
