// A net_ring port over one rte_ring of a given size, with its rte_mempool
// of mbufs; for the DPDK halves of the vq device benchmarks.
#pragma once

#include <rte_errno.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_ring.h>

#include <cstring>
#include <string>

namespace vqbench {

// Sends and receives go through the same ring, so frames sent on the port come back on its receive
// side. Nothing throws: a failed set-up leaves its reason in error, to be checked before port is
// used, since 0 is also a valid port id.
struct RingPort {
  rte_mempool *pool = nullptr;
  rte_ring *ring = nullptr;
  uint16_t port = 0;
  bool started = false;
  std::string error;

  // The destructor frees the pool and ring, so a copy would free them twice.
  RingPort(const RingPort &) = delete;
  RingPort &operator=(const RingPort &) = delete;
  RingPort(const char *tag, unsigned slots, unsigned poolSize) : slots_(slots) {
    // DPDK looks pools and rings up by name, so each port needs names of its own.
    static int serial = 0;
    std::string n = std::to_string(serial++);
    pool = rte_pktmbuf_pool_create((std::string(tag) + "_pool" + n).c_str(), poolSize, 256, 0, RTE_MBUF_DEFAULT_BUF_SIZE,
                                   SOCKET_ID_ANY);
    // The flags allow one enqueuing and one dequeuing thread at a time. The slot count must be a
    // power of two, and one slot stays empty: 4096 hold 4095 mbufs.
    ring = rte_ring_create((std::string(tag) + "_ring" + n).c_str(), slots, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
    if (!pool || !ring) {
      error = std::string("pool or ring: ") + rte_strerror(rte_errno);
      return;
    }
    int p = rte_eth_from_ring(ring);
    if (p < 0) {
      error = std::string("rte_eth_from_ring: ") + rte_strerror(rte_errno);
      return;
    }
    port = static_cast<uint16_t>(p);
    rte_eth_conf conf;
    memset(&conf, 0, sizeof(conf));
    if (rte_eth_dev_configure(port, 1, 1, &conf) != 0 ||
        rte_eth_rx_queue_setup(port, 0, slots, SOCKET_ID_ANY, nullptr, pool) != 0 ||
        rte_eth_tx_queue_setup(port, 0, slots, SOCKET_ID_ANY, nullptr) != 0 || rte_eth_dev_start(port) != 0)
      error = "net_ring port set-up failed";
    else
      started = true;
  }
  ~RingPort() {
    // The port goes before the ring and pool its queues use.
    if (started) {
      rte_eth_dev_stop(port);
      rte_eth_dev_close(port);
    }
    rte_ring_free(ring);
    rte_mempool_free(pool);
  }
  // Counts each mbuf with its mempool header and trailer; needs a pool that was created.
  uint64_t memory() const {
    rte_mempool_objsz sz;
    uint32_t obj = rte_mempool_calc_obj_size(pool->elt_size, pool->flags, &sz);
    return (uint64_t)obj * pool->size + rte_ring_get_memsize(slots_);
  }

 private:
  unsigned slots_;
};

}  // namespace vqbench
