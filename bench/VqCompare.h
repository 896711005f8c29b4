// The two halves of vq_bench: the zero-copy framework, built with the
// project's flags, and DPDK's rte_ring and rte_mempool, built with DPDK's own
// flags. Both run the same exchange loop between two pinned threads, each
// with its own inline ring operations.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <x86intrin.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vqcompare {

struct Exchange {
  uint64_t packets = 0;
  double seconds = 0;
  double worstWindowNs = 0;  // slowest 256 packets at the consumer, per packet
  uint64_t producerCpuNs = 0;
  uint64_t consumerCpuNs = 0;
  uint64_t outOfOrder = 0;
};

inline void pinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

inline uint64_t threadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline double nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Side: unsigned send(uint32_t first, unsigned n) enqueues up to n packets
// numbered from first and returns how many went; unsigned recv(uint32_t *out,
// unsigned n) dequeues up to n and gives their numbers; void flush() makes
// what was sent visible.
template <class Side>
Exchange exchange(Side &side, unsigned burst, uint64_t packets, int producerCpu, int consumerCpu) {
  Exchange r;
  std::atomic<int> go{0};
  uint64_t producerCpuNs = 0;
  std::thread producer([&] {
    pinTo(producerCpu);
    while (!go.load(std::memory_order_acquire)) _mm_pause();
    uint64_t c0 = threadCpuNs();
    uint64_t sent = 0;
    while (sent < packets) {
      unsigned n = static_cast<unsigned>(packets - sent < burst ? packets - sent : burst);
      unsigned k = side.send(static_cast<uint32_t>(sent), n);
      if (k == 0) _mm_pause();
      sent += k;
    }
    side.flush();
    producerCpuNs = threadCpuNs() - c0;
  });
  pinTo(consumerCpu);
  uint32_t numbers[64];
  uint64_t got = 0, expect = 0, window = 0;
  go.store(1, std::memory_order_release);
  uint64_t c0 = threadCpuNs();
  double start = nowNs(), windowStart = start;
  while (got < packets) {
    unsigned k = side.recv(numbers, burst);
    for (unsigned i = 0; i < k; i++, expect++) r.outOfOrder += numbers[i] != static_cast<uint32_t>(expect);
    got += k;
    window += k;
    if (window >= 256) {
      double t = nowNs();
      double perPacket = (t - windowStart) / static_cast<double>(window);
      if (perPacket > r.worstWindowNs && got > 4096) r.worstWindowNs = perPacket;
      windowStart = t;
      window = 0;
    }
    if (k == 0) _mm_pause();
  }
  r.seconds = (nowNs() - start) / 1e9;
  r.consumerCpuNs = threadCpuNs() - c0;
  producer.join();
  r.producerCpuNs = producerCpuNs;
  r.packets = got;
  return r;
}

// The DPDK half (vq_compare_dpdk.cpp).
bool dpdkStart(int core);
void dpdkStop();
// An SPSC rte_ring of ring_size slots carrying pointers to 64-byte buffers.
Exchange dpdkRingExchange(unsigned ringSize, unsigned burst, uint64_t packets, int producerCpu, int consumerCpu,
                          uint64_t *ringBytes, std::string *error);
// rte_mempool get and put of one object, count times; nanoseconds in all.
double dpdkMempoolGetPut(uint64_t count, std::string *error);

}  // namespace vqcompare
