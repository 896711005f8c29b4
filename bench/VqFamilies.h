// Figures of vq_families_bench: per-core receive and transmit of a ring
// driver on the simulated NIC, and of DPDK's net_ring port, measured alike:
// the device side (filling the receive ring, draining the transmit ring) is
// outside the timed calls.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace vqfamilies {

struct Figures {
  uint64_t packets = 0;
  double busyNs = 0;         // time inside the timed calls
  double worstBurstNs = 0;   // slowest burst of the run, per packet
  uint64_t cpuNs = 0;        // thread CPU over the timed calls
  uint64_t memoryBytes = 0;  // buffers and rings the run set up
  uint64_t registerWrites = 0;  // tail writes inside the timed calls (trapped by the simulated NIC)

  double mpps() const { return busyNs > 0 ? packets / busyNs * 1e3 : 0; }
};

inline double nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

inline uint64_t threadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

struct PortRun {
  Figures rx, tx;
  std::string error;
};

// DPDK half: an rte_eth_from_rings port, rx_burst and tx_burst of 32.
PortRun netRingRun(uint32_t frameBytes, uint64_t packets, int core);

}  // namespace vqfamilies
