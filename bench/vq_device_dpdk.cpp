// The DPDK half of vq_device_bench: a net_ring port over one rte_ring, its
// receive and transmit bursts, mbufs allocated from and freed back to an
// rte_mempool.
#include <rte_errno.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_ring.h>

#include <cstring>
#include <string>

#include "VqDeviceCompare.h"
#include "VqRingPort.h"

namespace vqdevice {

namespace {

constexpr unsigned kPoolSize = 2 * kRingSlots + 1024;

struct Port : vqbench::RingPort {
  Port() : RingPort("vqd", kRingSlots, kPoolSize) {}
};

struct DpdkSide {
  DpdkSide(Port &port, unsigned frame) : p(port), size(frame) {}
  Port &p;
  unsigned size;
  // The device's thread and the driver's write their own cache lines.
  alignas(64) uint32_t deviceNumber = 0;  // of the next frame the device makes
  bool registered = false;
  alignas(64) uint32_t number = 0;  // of the next frame the application makes
  uint64_t expect = 0;              // number of the next frame received
  uint64_t outOfOrder = 0;

  // A burst of mbufs from the pool, numbered from first, of the frame's length.
  unsigned make(rte_mbuf **m, uint32_t first) {
    if (rte_pktmbuf_alloc_bulk(p.pool, m, kBurst) != 0) return 0;
    for (unsigned i = 0; i < kBurst; i++) {
      *rte_pktmbuf_mtod(m[i], uint32_t *) = first + i;
      m[i]->data_len = static_cast<uint16_t>(size);
      m[i]->pkt_len = size;
    }
    return kBurst;
  }

  // The device: frames into the ring, up to max.
  unsigned fill(unsigned max) {
    unsigned done = 0;
    while (done < max) {
      rte_mbuf *m[kBurst];
      unsigned n = make(m, deviceNumber);
      unsigned k = rte_ring_sp_enqueue_burst(p.ring, reinterpret_cast<void **>(m), n, nullptr);
      rte_pktmbuf_free_bulk(m + k, n - k);
      deviceNumber += k;
      done += k;
      if (k < kBurst) break;
    }
    return done;
  }
  // The device: what was sent, freed.
  unsigned drain() {
    void *objs[kBurst];
    unsigned k = rte_ring_sc_dequeue_burst(p.ring, objs, kBurst, nullptr);
    rte_pktmbuf_free_bulk(reinterpret_cast<rte_mbuf **>(objs), k);
    return k;
  }
  void flush() {}

  unsigned take() {
    rte_mbuf *m[kBurst];
    uint16_t k = rte_eth_rx_burst(p.port, 0, m, kBurst);
    for (uint16_t i = 0; i < k; i++, expect++)
      outOfOrder += *rte_pktmbuf_mtod(m[i], uint32_t *) != static_cast<uint32_t>(expect);
    rte_pktmbuf_free_bulk(m, k);
    return k;
  }
  unsigned send() {
    rte_mbuf *m[kBurst];
    unsigned n = make(m, number);
    uint16_t k = rte_eth_tx_burst(p.port, 0, m, static_cast<uint16_t>(n));
    rte_pktmbuf_free_bulk(m + k, n - k);
    number += k;
    return k;
  }

  // The device's thread gets an lcore id, so that the mempool's per-lcore
  // cache serves it as it serves DPDK's own workers; it goes back at the end.
  void deviceThread(bool start) {
    if (start && rte_lcore_id() == LCORE_ID_ANY)
      registered = rte_thread_register() == 0;
    else if (!start && registered)
      rte_thread_unregister();
  }
};

}  // namespace

Figures dpdkRun(Mode mode, unsigned size, uint64_t packets, int driverCpu, int deviceCpu) {
  Port p;
  Figures f;
  if (!p.error.empty()) {
    f.error = p.error;
    return f;
  }
  DpdkSide side(p, size);
  f = run(side, mode, packets, driverCpu, deviceCpu);
  while (side.drain()) {
  }
  f.memoryBytes = p.memory();
  return f;
}

}  // namespace vqdevice
