// The DPDK half of vq_device_bench: a net_ring port over one rte_ring, its
// receive and transmit bursts, mbufs allocated from and freed back to an
// rte_mempool.
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_ring.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "VqDeviceCompare.h"

namespace vqdevice {

namespace {

constexpr unsigned kPoolSize = 2 * kRingSlots + 1024;

// Threads other than the EAL's get an lcore id, so that the mempool's
// per-lcore cache serves them as it serves DPDK's own workers.
struct Registration {
  bool mine = false;
  Registration() {
    if (rte_lcore_id() == LCORE_ID_ANY) mine = rte_thread_register() == 0;
  }
  ~Registration() {
    if (mine) rte_thread_unregister();
  }
};

void registerThread() { thread_local Registration r; }

struct Port {
  rte_mempool *pool = nullptr;
  rte_ring *ring = nullptr;
  uint16_t port = 0;
  std::string error;

  Port() {
    static int serial = 0;
    std::string n = std::to_string(serial++);
    pool = rte_pktmbuf_pool_create(("vqd_pool" + n).c_str(), kPoolSize, 256, 0, RTE_MBUF_DEFAULT_BUF_SIZE,
                                   SOCKET_ID_ANY);
    ring = rte_ring_create(("vqd_ring" + n).c_str(), kRingSlots, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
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
        rte_eth_rx_queue_setup(port, 0, kRingSlots, SOCKET_ID_ANY, nullptr, pool) != 0 ||
        rte_eth_tx_queue_setup(port, 0, kRingSlots, SOCKET_ID_ANY, nullptr) != 0 || rte_eth_dev_start(port) != 0)
      error = "net_ring port set-up failed";
  }
  ~Port() {
    if (!error.empty() && !ring) return;
    rte_eth_dev_stop(port);
    rte_eth_dev_close(port);
    rte_ring_free(ring);
    rte_mempool_free(pool);
  }
  uint64_t memory() const {
    rte_mempool_objsz sz;
    uint32_t obj = rte_mempool_calc_obj_size(pool->elt_size, pool->flags, &sz);
    return (uint64_t)obj * pool->size + rte_ring_get_memsize(kRingSlots);
  }
};

// n mbufs from the pool, each carrying its number and the frame's length.
unsigned makePackets(rte_mempool *pool, rte_mbuf **m, unsigned n, uint32_t first, unsigned size) {
  if (rte_pktmbuf_alloc_bulk(pool, m, n) != 0) return 0;
  for (unsigned i = 0; i < n; i++) {
    *rte_pktmbuf_mtod(m[i], uint32_t *) = first + i;
    m[i]->data_len = static_cast<uint16_t>(size);
    m[i]->pkt_len = size;
  }
  return n;
}

// The receiving side: numbers checked, mbufs back to the pool.
unsigned takePackets(Port &p, uint64_t *expect, uint64_t *disorder) {
  rte_mbuf *m[kBurst];
  uint16_t k = rte_eth_rx_burst(p.port, 0, m, kBurst);
  for (uint16_t i = 0; i < k; i++, (*expect)++)
    *disorder += *rte_pktmbuf_mtod(m[i], uint32_t *) != static_cast<uint32_t>(*expect);
  rte_pktmbuf_free_bulk(m, k);
  return k;
}

// Frees what the ring holds (the device's side of a transmit).
unsigned drain(Port &p) {
  void *objs[kBurst];
  unsigned k = rte_ring_sc_dequeue_burst(p.ring, objs, kBurst, nullptr);
  rte_pktmbuf_free_bulk(reinterpret_cast<rte_mbuf **>(objs), k);
  return k;
}

Figures prefilled(Port &p, bool receive, unsigned size, uint64_t packets) {
  Figures f;
  WorstWindow w;
  uint64_t number = 0, expect = 0;
  double cpu = 0;
  while (f.packets < packets) {
    unsigned fill = kRingSlots - 1;
    if (receive) {
      for (unsigned done = 0; done < fill;) {
        rte_mbuf *m[kBurst];
        unsigned n = makePackets(p.pool, m, kBurst, static_cast<uint32_t>(number), size);
        unsigned k = rte_ring_sp_enqueue_burst(p.ring, reinterpret_cast<void **>(m), n, nullptr);
        rte_pktmbuf_free_bulk(m + k, n - k);
        number += k;
        done += k;
        if (k < n) break;
      }
    }
    uint64_t c0 = vqcompare::threadCpuNs();
    double t0 = vqcompare::nowNs();
    w.start();
    unsigned moved = 0;
    if (receive) {
      while (unsigned k = takePackets(p, &expect, &f.outOfOrder)) moved += k, w.add(k);
    } else {
      for (;;) {
        rte_mbuf *m[kBurst];
        unsigned n = makePackets(p.pool, m, kBurst, static_cast<uint32_t>(number), size);
        uint16_t k = rte_eth_tx_burst(p.port, 0, m, static_cast<uint16_t>(n));
        rte_pktmbuf_free_bulk(m + k, n - k);
        number += k;
        moved += k;
        w.add(k);
        if (k < n) break;
      }
    }
    f.seconds += (vqcompare::nowNs() - t0) / 1e9;
    cpu += static_cast<double>(vqcompare::threadCpuNs() - c0);
    f.packets += moved;
    if (!receive)
      while (drain(p)) {
      }
  }
  f.worstWindowNs = w.worst;
  f.driverCpuNs = cpu / static_cast<double>(f.packets);
  return f;
}

Figures threaded(Port &p, bool receive, unsigned size, uint64_t packets, int driverCpu, int deviceCpu) {
  Figures f;
  std::atomic<int> go{0};
  std::atomic<bool> done{false};
  uint64_t deviceCpu0 = 0, deviceCpuNs = 0;
  // The device: feeds the ring (receive) or empties it (transmit).
  std::thread device([&] {
    registerThread();
    vqcompare::pinTo(deviceCpu);
    while (!go.load(std::memory_order_acquire)) _mm_pause();
    deviceCpu0 = vqcompare::threadCpuNs();
    uint64_t number = 0;
    while (!done.load(std::memory_order_acquire)) {
      unsigned k;
      if (receive) {
        rte_mbuf *m[kBurst];
        unsigned n = makePackets(p.pool, m, kBurst, static_cast<uint32_t>(number), size);
        k = rte_ring_sp_enqueue_burst(p.ring, reinterpret_cast<void **>(m), n, nullptr);
        rte_pktmbuf_free_bulk(m + k, n - k);
        number += k;
      } else {
        k = drain(p);
      }
      if (k == 0) _mm_pause();
    }
    deviceCpuNs = vqcompare::threadCpuNs() - deviceCpu0;
  });
  registerThread();
  vqcompare::pinTo(driverCpu);
  WorstWindow w;
  uint64_t number = 0, expect = 0;
  go.store(1, std::memory_order_release);
  uint64_t c0 = vqcompare::threadCpuNs();
  double t0 = vqcompare::nowNs();
  w.start();
  while (f.packets < packets) {
    unsigned k;
    if (receive) {
      k = takePackets(p, &expect, &f.outOfOrder);
    } else {
      rte_mbuf *m[kBurst];
      unsigned n = makePackets(p.pool, m, kBurst, static_cast<uint32_t>(number), size);
      k = rte_eth_tx_burst(p.port, 0, m, static_cast<uint16_t>(n));
      rte_pktmbuf_free_bulk(m + k, n - k);
      number += k;
    }
    f.packets += k;
    if (f.packets > 4096) w.add(k);
    if (k == 0) _mm_pause();
  }
  f.seconds = (vqcompare::nowNs() - t0) / 1e9;
  f.driverCpuNs = static_cast<double>(vqcompare::threadCpuNs() - c0) / static_cast<double>(f.packets);
  done.store(true, std::memory_order_release);
  device.join();
  while (drain(p)) {
  }
  f.deviceCpuNs = static_cast<double>(deviceCpuNs) / static_cast<double>(f.packets);
  f.worstWindowNs = w.worst;
  return f;
}

}  // namespace

bool dpdkStart(int core) {
  std::string prefix = "--file-prefix=vq_device_bench_" + std::to_string(getpid());
  std::vector<std::string> args = {"vq_device_bench", "--no-pci", "--no-shconf", "--no-telemetry", "-l",
                                   std::to_string(core), "--log-level=lib.eal:error", "--no-huge", "-m", "256",
                                   prefix};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  if (rte_eal_init(static_cast<int>(argv.size()), argv.data()) < 0) {
    fprintf(stderr, "vq_device_bench: the DPDK EAL does not start: %s\n", rte_strerror(rte_errno));
    return false;
  }
  return true;
}

void dpdkStop() {
  std::string runtime = rte_eal_get_runtime_dir();
  rte_eal_cleanup();
  rmdir(runtime.c_str());
}

Figures dpdkRun(Mode mode, unsigned size, uint64_t packets, int driverCpu, int deviceCpu) {
  Port p;
  if (!p.error.empty()) {
    Figures f;
    f.error = p.error;
    return f;
  }
  Figures f;
  switch (mode) {
    case Mode::RxPrefilled: f = prefilled(p, true, size, packets); break;
    case Mode::TxPrefilled: f = prefilled(p, false, size, packets); break;
    case Mode::RxThread: f = threaded(p, true, size, packets, driverCpu, deviceCpu); break;
    case Mode::TxThread: f = threaded(p, false, size, packets, driverCpu, deviceCpu); break;
  }
  f.memoryBytes = p.memory();
  return f;
}

}  // namespace vqdevice
