// The DPDK half of vq_families_bench: a net_ring port (rte_eth_from_rings)
// whose receive ring is filled with mbufs outside the timed calls and whose
// transmit ring is drained outside them, as the simulated NIC does for the
// drivers.
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_ring.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "VqFamilies.h"

namespace vqfamilies {

namespace {

// Times receive and transmit bursts over one DPDK port built on two rings. netRingRun starts DPDK
// once per process, makes fresh rings, a pool and a port, then runs a receive phase and a transmit
// phase in rounds of 1023 mbufs. Filling and draining sit outside the clocks, and each round
// leaves its ring empty, which the next round counts on. Failures come back in run.error.
bool ealStarted = false;

bool startEal(int core, std::string &error) {
  // DPDK's environment is set up once per process, so later calls return here and keep the first
  // call's core, whatever core they pass.
  if (ealStarted) return true;
  std::string prefix = "--file-prefix=vqfam" + std::to_string(getpid());
  std::vector<std::string> args = {"vq_families_bench", "--no-pci", "--no-shconf", "--no-telemetry", "-l",
                                   std::to_string(core < 0 ? 0 : core), "--log-level=lib.eal:error", "--no-huge",
                                   "-m", "512", prefix};
  std::vector<char *> argv;
  // The pointers go into the strings of args, so args must be complete before this loop and must
  // outlive rte_eal_init.
  for (auto &a : args) argv.push_back(a.data());
  if (rte_eal_init(static_cast<int>(argv.size()), argv.data()) < 0) {
    error = std::string("rte_eal_init: ") + rte_strerror(rte_errno);
    return false;
  }
  ealStarted = true;
  return true;
}

constexpr unsigned kBurst = 32;
constexpr unsigned kRing = 1024;

}  // namespace

PortRun netRingRun(uint32_t frameBytes, uint64_t packets, int core) {
  PortRun run;
  if (!startEal(core, run.error)) return run;
  // The rings, pool and port stay registered under their names after the call, so each run needs a
  // new suffix.
  static int serial = 0;
  std::string tag = std::to_string(serial++);
  unsigned socket = rte_socket_id();
  rte_ring *rxRing = rte_ring_create(("famrx" + tag).c_str(), kRing, socket, RING_F_SP_ENQ | RING_F_SC_DEQ);
  rte_ring *txRing = rte_ring_create(("famtx" + tag).c_str(), kRing, socket, RING_F_SP_ENQ | RING_F_SC_DEQ);
  // Headroom plus frame, but at least the default: with the usual 128-byte headroom and 2176-byte
  // default, a 1518-byte frame needs 1646 and gets 2176, while 9000 gets 9128.
  uint16_t room = (uint16_t)(frameBytes + RTE_PKTMBUF_HEADROOM > RTE_MBUF_DEFAULT_BUF_SIZE
                                 ? frameBytes + RTE_PKTMBUF_HEADROOM
                                 : RTE_MBUF_DEFAULT_BUF_SIZE);
  rte_mempool *pool = rte_pktmbuf_pool_create(("fampool" + tag).c_str(), 2 * kRing + 511, 256, 0, room, (int)socket);
  if (!rxRing || !txRing || !pool) {
    run.error = std::string("rings or pool: ") + rte_strerror(rte_errno);
    return run;
  }
  int port = rte_eth_from_rings(("famring" + tag).c_str(), &rxRing, 1, &txRing, 1, socket);
  rte_eth_conf conf;
  memset(&conf, 0, sizeof(conf));
  if (port < 0 || rte_eth_dev_configure((uint16_t)port, 1, 1, &conf) != 0 ||
      rte_eth_rx_queue_setup((uint16_t)port, 0, kRing, socket, nullptr, pool) != 0 ||
      rte_eth_tx_queue_setup((uint16_t)port, 0, kRing, socket, nullptr) != 0 || rte_eth_dev_start((uint16_t)port) != 0) {
    run.error = std::string("net_ring port: ") + rte_strerror(rte_errno);
    return run;
  }
  run.rx.memoryBytes = run.tx.memoryBytes = (uint64_t)pool->populated_size * pool->elt_size + 2ull * kRing * 8;
  std::vector<uint8_t> frame(frameBytes, 0x5A);
  rte_mbuf *bufs[kRing];

  // Receive: the ring holds kRing - 1 filled mbufs; rx_burst takes them and
  // the application gives them back to the pool.
  uint64_t done = 0;
  // Whole rounds only, so the count rounds up to a multiple of 1023: a request for 2000 packets
  // runs 2046.
  while (done < packets) {
    unsigned n = kRing - 1;
    if (rte_pktmbuf_alloc_bulk(pool, bufs, n) != 0) {
      run.error = "mbuf allocation";
      return run;
    }
    for (unsigned i = 0; i < n; i++) {
      memcpy(rte_pktmbuf_mtod(bufs[i], void *), frame.data(), frameBytes);
      bufs[i]->data_len = (uint16_t)frameBytes;
      bufs[i]->pkt_len = frameBytes;
    }
    // Bulk enqueue is all or nothing; n fits because a ring of 1024 slots holds 1023 and the round
    // before emptied it.
    rte_ring_sp_enqueue_bulk(rxRing, reinterpret_cast<void **>(bufs), n, nullptr);
    uint64_t c0 = threadCpuNs();
    for (unsigned got = 0; got < n;) {
      rte_mbuf *b[kBurst];
      double t0 = nowNs();
      uint16_t k = rte_eth_rx_burst((uint16_t)port, 0, b, kBurst);
      // The volatile sink makes the compiler keep the read of each frame's first byte.
      volatile uint8_t sink = 0;
      for (uint16_t i = 0; i < k; i++) sink ^= *rte_pktmbuf_mtod(b[i], uint8_t *);
      rte_pktmbuf_free_bulk(b, k);
      double t = nowNs() - t0;
      run.rx.busyNs += t;
      // The mean per packet within one burst: 640 ns for 32 packets counts as 20. An empty poll
      // adds to busyNs but must stay out of the division.
      if (k && t / k > run.rx.worstBurstNs) run.rx.worstBurstNs = t / k;
      got += k;
    }
    run.rx.cpuNs += threadCpuNs() - c0;
    done += n;
  }
  run.rx.packets = done;

  // Transmit: filled mbufs go out by tx_burst; the ring is drained after.
  done = 0;
  while (done < packets) {
    unsigned n = kRing - 1;
    if (rte_pktmbuf_alloc_bulk(pool, bufs, n) != 0) {
      run.error = "mbuf allocation";
      return run;
    }
    // Only the lengths are set, since the ring passes pointers and nothing here reads the payload.
    for (unsigned i = 0; i < n; i++) {
      bufs[i]->data_len = (uint16_t)frameBytes;
      bufs[i]->pkt_len = frameBytes;
    }
    uint64_t c0 = threadCpuNs();
    for (unsigned sent = 0; sent < n;) {
      unsigned want = n - sent < kBurst ? n - sent : kBurst;
      double t0 = nowNs();
      uint16_t k = rte_eth_tx_burst((uint16_t)port, 0, bufs + sent, (uint16_t)want);
      double t = nowNs() - t0;
      run.tx.busyNs += t;
      if (k && t / k > run.tx.worstBurstNs) run.tx.worstBurstNs = t / k;
      sent += k;
    }
    run.tx.cpuNs += threadCpuNs() - c0;
    void *out[kRing];
    // This must empty the ring, or the next round's tx_burst would run out of slots and its loop
    // would not end.
    unsigned k = rte_ring_sc_dequeue_burst(txRing, out, kRing, nullptr);
    rte_pktmbuf_free_bulk(reinterpret_cast<rte_mbuf **>(out), k);
    done += n;
  }
  run.tx.packets = done;
  return run;
}

}  // namespace vqfamilies
