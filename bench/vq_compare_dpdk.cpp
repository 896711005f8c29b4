// The DPDK half of vq_bench: an SPSC rte_ring moving buffer pointers between
// two pinned threads, and rte_mempool get and put.
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_mempool.h>
#include <rte_ring.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "VqCompare.h"

namespace vqcompare {

namespace {

struct RingSide {
  rte_ring *ring;
  std::vector<uint8_t> memory;  // buffers of 64 bytes, reused in turn
  size_t count;
  unsigned single;

  uint8_t *buffer(uint32_t number) { return memory.data() + (number % count) * 64; }

  unsigned send(uint32_t first, unsigned n) {
    void *objs[64];
    for (unsigned i = 0; i < n; i++) {
      uint8_t *b = buffer(first + i);
      *reinterpret_cast<uint32_t *>(b) = first + i;
      objs[i] = b;
    }
    if (single) return rte_ring_sp_enqueue(ring, objs[0]) == 0 ? 1 : 0;
    return rte_ring_sp_enqueue_burst(ring, objs, n, nullptr);
  }
  unsigned recv(uint32_t *out, unsigned n) {
    void *objs[64];
    unsigned k;
    if (single)
      k = rte_ring_sc_dequeue(ring, &objs[0]) == 0 ? 1 : 0;
    else
      k = rte_ring_sc_dequeue_burst(ring, objs, n, nullptr);
    for (unsigned i = 0; i < k; i++) out[i] = *static_cast<uint32_t *>(objs[i]);
    return k;
  }
  void flush() {}
};

}  // namespace

bool dpdkStart(int core) {
  std::string prefix = "--file-prefix=vq_bench_" + std::to_string(getpid());
  std::vector<std::string> args = {"vq_bench",     "--no-pci", "--no-shconf", "--no-telemetry", "-l",
                                   std::to_string(core),       "--log-level=lib.eal:error",  "--no-huge",
                                   "-m",           "64",       prefix};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  if (rte_eal_init(static_cast<int>(argv.size()), argv.data()) < 0) {
    fprintf(stderr, "vq_bench: the DPDK EAL does not start: %s\n", rte_strerror(rte_errno));
    return false;
  }
  return true;
}

void dpdkStop() {
  std::string runtime = rte_eal_get_runtime_dir();
  rte_eal_cleanup();
  rmdir(runtime.c_str());
}

Exchange dpdkRingExchange(unsigned ringSize, unsigned burst, uint64_t packets, int producerCpu, int consumerCpu,
                          uint64_t *ringBytes, std::string *error) {
  static int serial = 0;
  std::string name = "vqcmp" + std::to_string(serial++);
  rte_ring *ring = rte_ring_create(name.c_str(), ringSize, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
  if (!ring) {
    *error = std::string("rte_ring_create: ") + rte_strerror(rte_errno);
    return {};
  }
  *ringBytes = static_cast<uint64_t>(rte_ring_get_memsize(ringSize));
  RingSide side{ring, std::vector<uint8_t>(static_cast<size_t>(ringSize) * 4 * 64), static_cast<size_t>(ringSize) * 4,
                burst == 1};
  Exchange r = exchange(side, burst, packets, producerCpu, consumerCpu);
  rte_ring_free(ring);
  return r;
}

double dpdkMempoolGetPut(uint64_t count, std::string *error) {
  rte_mempool *mp = rte_mempool_create("vqcmp_pool", 8191, 1600, 256, 0, nullptr, nullptr, nullptr, nullptr,
                                       SOCKET_ID_ANY, 0);
  if (!mp) {
    *error = std::string("rte_mempool_create: ") + rte_strerror(rte_errno);
    return 0;
  }
  void *obj = nullptr;
  double t0 = nowNs();
  for (uint64_t i = 0; i < count; i++) {
    if (rte_mempool_get(mp, &obj) != 0) break;
    asm volatile("" : : "r"(obj) : "memory");
    rte_mempool_put(mp, obj);
  }
  double ns = nowNs() - t0;
  rte_mempool_free(mp);
  return ns;
}

}  // namespace vqcompare
