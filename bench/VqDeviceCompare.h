// The two halves of vq_device_bench: a VQ device ring driven by the ring
// driver of models 2, 3, 4, 7 and 10 on a simulated NIC, and DPDK's
// rte_eth_rx_burst / rte_eth_tx_burst on its net_ring port with mbufs
// from and back to an rte_mempool. Both sides run the same four loops:
// receive and transmit, each with a pre-filled ring (the driver alone, the
// device's part done outside the timed stretch) and in thread mode (a
// device thread beside the driver's).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "VqCompare.h"

namespace vqdevice {

constexpr unsigned kRingSlots = 4096;
constexpr unsigned kBurst = 32;

struct Figures {
  uint64_t packets = 0;
  double seconds = 0;       // the timed stretch
  double worstWindowNs = 0; // slowest 256 packets of the driver's side, per packet
  double worstCpuWindowNs = 0;  // the same in the thread's CPU time (time off the core left out)
  double driverCpuNs = 0;   // CPU of the driver's thread, per packet
  double deviceCpuNs = 0;   // thread mode: CPU of the device's thread, per packet
  uint64_t memoryBytes = 0; // buffers and rings
  uint64_t outOfOrder = 0;  // packets whose number was not the next
  std::string error;
};

// The slowest run of 256 packets, per packet, from the moment start(); with
// skip set, the first windows start after that many packets (a warm-up
// left out, its time too). worstCpu: the slowest in the thread's CPU time,
// which leaves out the time the scheduler gave the core to others.
struct WorstWindow {
  double worst = 0, worstCpu = 0;
  double since = 0, cpuSince = 0;
  unsigned count = 0;
  uint64_t skip = 0;
  void start() {
    since = vqcompare::nowNs(), count = 0;
    cpuSince = static_cast<double>(vqcompare::threadCpuNs());
  }
  void add(unsigned n) {
    if (skip) {
      skip = n >= skip ? 0 : skip - n;
      if (!skip) start();
      return;
    }
    count += n;
    if (count < 256) return;
    double t = vqcompare::nowNs(), c = static_cast<double>(vqcompare::threadCpuNs());
    double per = (t - since) / count, cpuPer = (c - cpuSince) / count;
    if (per > worst) worst = per;
    if (cpuPer > worstCpu) worstCpu = cpuPer;
    since = t;
    cpuSince = c;
    count = 0;
  }
};

enum class Mode { RxPrefilled, TxPrefilled, RxThread, TxThread };

// A side of the comparison. The driver's part: unsigned take() receives a
// burst and checks the packets' numbers; unsigned send() sends a burst of
// the application's frames. The device's part: unsigned fill(unsigned max)
// writes frames into the receive ring (at most max); unsigned drain()
// sends what the transmit ring holds; void flush() hands the driver's last
// sends to the device. void deviceThread(bool start) is called on the
// device's thread when it starts and ends; uint64_t outOfOrder.

// The driver alone: each round the device fills the ring (receive) or
// empties it (transmit) outside the timed stretch, then the driver empties
// or fills it against the clock.
template <class Side>
Figures prefilled(Side &side, bool receive, uint64_t packets) {
  Figures f;
  WorstWindow w;
  double cpu = 0;
  while (f.packets < packets) {
    unsigned filled = receive ? side.fill(kRingSlots) : 0;
    uint64_t c0 = vqcompare::threadCpuNs();
    double t0 = vqcompare::nowNs();
    w.start();
    unsigned moved = 0;
    for (;;) {
      unsigned k = receive ? side.take() : side.send();
      moved += k;
      w.add(k);
      if (receive ? (k == 0 || moved >= filled) : k < kBurst) break;
    }
    f.seconds += (vqcompare::nowNs() - t0) / 1e9;
    cpu += static_cast<double>(vqcompare::threadCpuNs() - c0);
    f.packets += moved;
    if (!receive) {
      side.flush();
      while (side.drain()) {
      }
    }
  }
  f.worstWindowNs = w.worst;
  f.worstCpuWindowNs = w.worstCpu;
  f.driverCpuNs = cpu / static_cast<double>(f.packets);
  f.outOfOrder = side.outOfOrder;
  return f;
}

// Thread mode: the device's thread feeds (receive) or empties (transmit)
// the ring while the driver's thread runs packets through it.
template <class Side>
Figures threaded(Side &side, bool receive, uint64_t packets, int driverCpu, int deviceCpu) {
  Figures f;
  std::atomic<int> go{0};         // release by the driver's thread: start
  std::atomic<bool> done{false};  // release by the driver's thread: stop
  uint64_t deviceCpuNs = 0;
  std::thread device([&] {
    side.deviceThread(true);
    vqcompare::pinTo(deviceCpu);
    while (!go.load(std::memory_order_acquire)) _mm_pause();
    uint64_t c0 = vqcompare::threadCpuNs();
    while (!done.load(std::memory_order_acquire)) {
      unsigned k = receive ? side.fill(kBurst) : side.drain();
      if (k == 0) _mm_pause();
    }
    deviceCpuNs = vqcompare::threadCpuNs() - c0;
    side.deviceThread(false);
  });
  vqcompare::pinTo(driverCpu);
  WorstWindow w;
  w.skip = 4096;
  go.store(1, std::memory_order_release);
  uint64_t c0 = vqcompare::threadCpuNs();
  double t0 = vqcompare::nowNs();
  w.start();
  while (f.packets < packets) {
    unsigned k = receive ? side.take() : side.send();
    f.packets += k;
    w.add(k);
    if (k == 0) _mm_pause();
  }
  f.seconds = (vqcompare::nowNs() - t0) / 1e9;
  f.driverCpuNs = static_cast<double>(vqcompare::threadCpuNs() - c0) / static_cast<double>(f.packets);
  done.store(true, std::memory_order_release);
  device.join();
  f.deviceCpuNs = static_cast<double>(deviceCpuNs) / static_cast<double>(f.packets);
  f.worstWindowNs = w.worst;
  f.worstCpuWindowNs = w.worstCpu;
  f.outOfOrder = side.outOfOrder;
  return f;
}

template <class Side>
Figures run(Side &side, Mode mode, uint64_t packets, int driverCpu, int deviceCpu) {
  bool receive = mode == Mode::RxPrefilled || mode == Mode::RxThread;
  if (mode == Mode::RxPrefilled || mode == Mode::TxPrefilled) return prefilled(side, receive, packets);
  return threaded(side, receive, packets, driverCpu, deviceCpu);
}

// DPDK's side (the EAL is vqcompare::dpdkStart's). size: frame bytes;
// packets: at least this many go through.
Figures dpdkRun(Mode mode, unsigned size, uint64_t packets, int driverCpu, int deviceCpu);

}  // namespace vqdevice
