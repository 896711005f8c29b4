// The DPDK half of vq_forward_bench: io forwarding, rte_eth_rx_burst on one
// net_ring port and rte_eth_tx_burst on another; a device thread enqueues
// mbufs onto the first port's ring and frees what the second one's holds.
#include <rte_errno.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_ring.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "VqCompare.h"
#include "VqDeviceCompare.h"
#include "VqForwardCompare.h"
#include "VqRingPort.h"

namespace vqforward {

namespace {

// Measures one core moving mbufs from one port's ring to another's, while a second thread plays
// the device at both ends. That thread keeps the first ring supplied and empties the second until
// done is set. Each ring thus has one producer and one consumer at a time, as the sp and sc calls
// need.
constexpr unsigned kSlots = 512;
constexpr unsigned kBurst = 32;
constexpr unsigned kPoolSize = 4 * kSlots + 1024;

struct Port : vqbench::RingPort {
  Port() : RingPort("vqf", kSlots, kPoolSize) {}
};

}  // namespace

Figures dpdkForward(unsigned size, uint64_t packets, int forwardCpu, int deviceCpu) {
  Figures f;
  Port in, out;
  if (!in.error.empty() || !out.error.empty()) {
    f.error = in.error.empty() ? out.error : in.error;
    return f;
  }
  std::atomic<bool> done{false};  // release by the forwarding core: stop
  std::atomic<uint64_t> delivered{0};
  // Plain variables: the device thread writes them, and join orders those writes before the reads
  // below.
  uint64_t deviceCpu0 = 0, deviceCpu1 = 0;
  std::thread device([&] {
    // Registering gives this thread an lcore id, which per-lcore mempool caches need; only a
    // registration made here is undone at the end.
    bool registered = rte_lcore_id() == LCORE_ID_ANY && rte_thread_register() == 0;
    vqcompare::pinTo(deviceCpu);
    deviceCpu0 = vqcompare::threadCpuNs();
    uint64_t gone = 0;
    while (!done.load(std::memory_order_acquire)) {
      rte_mbuf *m[kBurst];
      // When the pool runs short the refill is skipped, and the drain below still returns mbufs.
      if (rte_pktmbuf_alloc_bulk(in.pool, m, kBurst) == 0) {
        for (unsigned i = 0; i < kBurst; i++) {
          m[i]->data_len = static_cast<uint16_t>(size);
          m[i]->pkt_len = size;
        }
        unsigned k = rte_ring_sp_enqueue_burst(in.ring, reinterpret_cast<void **>(m), kBurst, nullptr);
        // The ring may take fewer than 32: with k at 20, the other 12 go back to the pool.
        rte_pktmbuf_free_bulk(m + k, kBurst - k);
      }
      void *objs[kBurst];
      unsigned k = rte_ring_sc_dequeue_burst(out.ring, objs, kBurst, nullptr);
      rte_pktmbuf_free_bulk(reinterpret_cast<rte_mbuf **>(objs), k);
      gone += k;
    }
    deviceCpu1 = vqcompare::threadCpuNs();
    delivered.store(gone, std::memory_order_relaxed);
    if (registered) rte_thread_unregister();
  });
  vqcompare::pinTo(forwardCpu);
  vqdevice::WorstWindow w;
  w.skip = 4096;  // the start-up left out
  uint64_t c0 = vqcompare::threadCpuNs();
  double t0 = vqcompare::nowNs();
  w.start();
  while (f.packets < packets) {
    rte_mbuf *m[kBurst];
    uint16_t n = rte_eth_rx_burst(in.port, 0, m, kBurst);
    if (n == 0) {
      _mm_pause();
      continue;
    }
    uint16_t k = rte_eth_tx_burst(out.port, 0, m, n);
    // Mbufs the second ring refuses are freed and not counted, so the loop runs until enough are
    // accepted; the last burst may overshoot by up to 31.
    rte_pktmbuf_free_bulk(m + k, n - k);
    f.packets += k;
    w.add(k);
  }
  f.seconds = (vqcompare::nowNs() - t0) / 1e9;
  f.cpuNs = static_cast<double>(vqcompare::threadCpuNs() - c0) / static_cast<double>(f.packets);
  // Must come before join, which would otherwise wait forever.
  done.store(true, std::memory_order_release);
  device.join();
  f.deviceCpuNs = static_cast<double>(deviceCpu1 - deviceCpu0) / static_cast<double>(f.packets);
  f.worstWindowNs = w.worst;
  f.worstCpuWindowNs = w.worstCpu;
  f.delivered = delivered.load(std::memory_order_relaxed);
  f.memoryBytes = in.memory() + out.memory();
  void *objs[kBurst];
  for (unsigned k; (k = rte_ring_sc_dequeue_burst(in.ring, objs, kBurst, nullptr)) != 0;)
    rte_pktmbuf_free_bulk(reinterpret_cast<rte_mbuf **>(objs), k);
  // Needs the join above, because the device thread was this ring's single consumer. Mbufs found
  // here are not in delivered.
  for (unsigned k; (k = rte_ring_sc_dequeue_burst(out.ring, objs, kBurst, nullptr)) != 0;)
    rte_pktmbuf_free_bulk(reinterpret_cast<rte_mbuf **>(objs), k);
  return f;
}

}  // namespace vqforward
