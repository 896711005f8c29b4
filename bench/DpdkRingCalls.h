// The single-producer single-consumer rte_ring calls of the DPDK halves:
// one packet by the single call, more by the burst call.
#pragma once

#include <rte_ring.h>

namespace vqcompare {

inline unsigned ringEnqueue(rte_ring *r, void **objs, unsigned n) {
  return n == 1 ? (rte_ring_sp_enqueue(r, objs[0]) == 0 ? 1 : 0) : rte_ring_sp_enqueue_burst(r, objs, n, nullptr);
}

inline unsigned ringDequeue(rte_ring *r, void **objs, unsigned n) {
  return n == 1 ? (rte_ring_sc_dequeue(r, &objs[0]) == 0 ? 1 : 0) : rte_ring_sc_dequeue_burst(r, objs, n, nullptr);
}

}  // namespace vqcompare
