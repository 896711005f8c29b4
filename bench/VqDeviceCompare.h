// The two halves of vq_device_bench: a VQ device ring driven by the ring
// driver of models 2, 3, 4, 7 and 10 on a simulated NIC, and DPDK's
// rte_eth_rx_burst / rte_eth_tx_burst on its net_ring port with mbufs
// from and back to an rte_mempool. Both sides run the same four loops:
// receive and transmit, each with a pre-filled ring (the driver alone, the
// device's part done outside the timed stretch) and in thread mode (a
// device thread beside the driver's).
#pragma once

#include <cstdint>
#include <string>

#include "VqCompare.h"

namespace vqdevice {

constexpr unsigned kRingSlots = 4096;
constexpr unsigned kBurst = 32;

struct Figures {
  uint64_t packets = 0;
  double seconds = 0;       // the timed stretch
  double worstWindowNs = 0; // slowest 256 packets of the driver's side, per packet
  double driverCpuNs = 0;   // CPU of the driver's thread, per packet
  double deviceCpuNs = 0;   // thread mode: CPU of the device's thread, per packet
  uint64_t memoryBytes = 0; // buffers and rings
  uint64_t outOfOrder = 0;  // packets whose number was not the next
  std::string error;
};

// The slowest run of 256 packets, per packet, from the moment start().
struct WorstWindow {
  double worst = 0;
  double since = 0;
  unsigned count = 0;
  void start() { since = vqcompare::nowNs(), count = 0; }
  void add(unsigned n) {
    count += n;
    if (count < 256) return;
    double t = vqcompare::nowNs();
    double per = (t - since) / count;
    if (per > worst) worst = per;
    since = t;
    count = 0;
  }
};

enum class Mode { RxPrefilled, TxPrefilled, RxThread, TxThread };

bool dpdkStart(int core);
void dpdkStop();
// size: frame bytes; packets: at least this many go through.
Figures dpdkRun(Mode mode, unsigned size, uint64_t packets, int driverCpu, int deviceCpu);

}  // namespace vqdevice
