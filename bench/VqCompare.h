// The two halves of vq_bench: the zero-copy framework, built with the
// project's flags, and DPDK's rte_ring and rte_mempool, built with DPDK's own
// flags. Both run the same exchange loop between two pinned threads, each
// with its own inline ring operations.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vqcompare {

struct Exchange {
  uint64_t packets = 0;
  double seconds = 0;
  double worstWindowNs = 0;  // slowest 256 packets at the consumer, per packet
  // The median and the fastest tenth of the 256-packet windows, per packet:
  // on a busy machine the windows in which both threads ran undisturbed.
  double medianWindowNs = 0;
  double fastWindowNs = 0;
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

// The median and the 10th percentile of per-packet window times.
inline void windowPercentiles(std::vector<float> &windows, double *median, double *fast) {
  if (windows.empty()) return;
  std::sort(windows.begin(), windows.end());
  *median = windows[windows.size() / 2];
  *fast = windows[windows.size() / 10];
}

// Sends packets numbered from 0 in bursts, waiting while the side refuses,
// then makes them visible.
template <class Side>
void produce(Side &side, unsigned burst, uint64_t packets) {
  uint64_t sent = 0;
  while (sent < packets) {
    unsigned n = static_cast<unsigned>(packets - sent < burst ? packets - sent : burst);
    unsigned k = side.send(static_cast<uint32_t>(sent), n);
    if (k == 0) _mm_pause();
    sent += k;
  }
  side.flush();
}

// Receives packets numbered from 0 until all came: the time from the start
// of the call, the consumer's CPU, the worst window and the disorder.
template <class Side>
void consume(Side &side, unsigned burst, uint64_t packets, Exchange &r) {
  uint32_t numbers[64];
  uint64_t got = 0, expect = 0, window = 0;
  std::vector<float> windows;
  windows.reserve(packets / 256 + 2);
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
      if (got > 4096) windows.push_back(static_cast<float>(perPacket));
      windowStart = t;
      window = 0;
    }
    if (k == 0) _mm_pause();
  }
  r.seconds = (nowNs() - start) / 1e9;
  r.consumerCpuNs = threadCpuNs() - c0;
  r.packets = got;
  windowPercentiles(windows, &r.medianWindowNs, &r.fastWindowNs);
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
    produce(side, burst, packets);
    producerCpuNs = threadCpuNs() - c0;
  });
  pinTo(consumerCpu);
  go.store(1, std::memory_order_release);
  consume(side, burst, packets, r);
  producer.join();
  r.producerCpuNs = producerCpuNs;
  return r;
}

inline uint64_t processCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A producer thread and consumer threads with workers of the side's own
// between them. Side: unsigned send(uint32_t first, unsigned n) as above;
// unsigned recv(unsigned consumer, uint32_t *out, unsigned n); void flush().
// Every consumer reads one queue, whose numbers must rise (a worker may drop
// on a full output, so gaps are allowed). copies: how many consumers get
// each packet. The run ends when every copy arrived or nothing came for
// 50 ms after the producer finished.
struct Flow {
  uint64_t sent = 0;
  uint64_t delivered = 0;  // copies included
  unsigned copies = 1;
  unsigned consumers = 1;
  double seconds = 0;
  double worstWindowNs = 0;  // slowest 256 packets at a consumer, per packet
  // Median and fastest tenth of every consumer's windows, per packet of
  // that consumer (as Exchange's).
  double medianWindowNs = 0;
  double fastWindowNs = 0;
  uint64_t cpuNs = 0;        // the whole process, workers included
  uint64_t outOfOrder = 0;
};

template <class Side>
Flow flow(Side &side, unsigned burst, uint64_t packets, unsigned consumers, unsigned copies, const std::vector<int> &cpu) {
  Flow r;
  std::atomic<int> go{0};
  std::atomic<bool> producerDone{false};
  std::atomic<uint64_t> delivered{0};
  std::vector<double> worst(consumers, 0), last(consumers, 0);
  std::vector<uint64_t> disorder(consumers, 0);
  std::vector<std::vector<float>> windows(consumers);
  for (auto &w : windows) w.reserve(packets * copies / 256 + 2);
  const uint64_t want = packets * copies;
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < consumers; c++)
    threads.emplace_back([&, c] {
      pinTo(cpu.empty() ? -1 : cpu[(2 + c) % cpu.size()]);
      uint32_t numbers[64];
      uint64_t next = 0, got = 0, window = 0;
      while (!go.load(std::memory_order_acquire)) _mm_pause();
      double windowStart = nowNs(), quietSince = 0;
      for (;;) {
        unsigned k = side.recv(c, numbers, burst);
        if (k == 0) {
          if (delivered.load(std::memory_order_relaxed) >= want) break;
          if (producerDone.load(std::memory_order_acquire)) {
            double t = nowNs();
            if (quietSince == 0) quietSince = t;
            if (t - quietSince > 50e6) break;
          }
          _mm_pause();
          continue;
        }
        quietSince = 0;
        for (unsigned i = 0; i < k; i++) {
          disorder[c] += numbers[i] < next;
          next = numbers[i] + 1ull;
        }
        got += k;
        delivered.fetch_add(k, std::memory_order_relaxed);
        window += k;
        double t = nowNs();
        last[c] = t;
        if (window >= 256) {
          double perPacket = (t - windowStart) / static_cast<double>(window);
          if (perPacket > worst[c] && got > 4096) worst[c] = perPacket;
          if (got > 4096) windows[c].push_back(static_cast<float>(perPacket));
          windowStart = t;
          window = 0;
        }
      }
    });
  pinTo(cpu.empty() ? -1 : cpu[1 % cpu.size()]);
  uint64_t cpu0 = processCpuNs();
  double start = nowNs();
  go.store(1, std::memory_order_release);
  produce(side, burst, packets);
  producerDone.store(true, std::memory_order_release);
  for (auto &t : threads) t.join();
  double end = start;
  for (unsigned c = 0; c < consumers; c++) {
    if (last[c] > end) end = last[c];
    if (worst[c] > r.worstWindowNs) r.worstWindowNs = worst[c];
    r.outOfOrder += disorder[c];
  }
  r.cpuNs = processCpuNs() - cpu0;
  std::vector<float> all;
  for (auto &w : windows) all.insert(all.end(), w.begin(), w.end());
  windowPercentiles(all, &r.medianWindowNs, &r.fastWindowNs);
  r.sent = packets;
  r.delivered = delivered.load();
  r.copies = copies;
  r.consumers = consumers;
  r.seconds = (end - start) / 1e9;
  return r;
}

// The DPDK half (vq_compare_dpdk.cpp).
bool dpdkStart(int core);
void dpdkStop();
// An SPSC rte_ring of ring_size slots carrying pointers to 64-byte buffers.
Exchange dpdkRingExchange(unsigned ringSize, unsigned burst, uint64_t packets, int producerCpu, int consumerCpu,
                          uint64_t *ringBytes, std::string *error);
// The same ring carrying pointers to metadata slots laid out as the
// cluster's, with the zero-copy exchange's per-packet metadata reads and
// writes (index, data offset, length) beside the packet's data.
Exchange dpdkMetaRingExchange(unsigned ringSize, unsigned burst, uint64_t packets, int producerCpu, int consumerCpu,
                              uint64_t *bytes, std::string *error);
// The same exchange with mbufs of a packet pool: allocated and filled by the
// producer, read and freed by the consumer.
Exchange dpdkMbufExchange(unsigned ringSize, unsigned burst, uint64_t packets, int producerCpu, int consumerCpu,
                          uint64_t *bytes, std::string *error);
// rte_mempool get and put of one object, count times; nanoseconds in all.
double dpdkMempoolGetPut(uint64_t count, std::string *error);
// One object of an rte_mempool sent to `rings` SPSC rte_rings with a
// reference count, each ring drained by its own consumer, the last one
// putting the object back.
Flow dpdkMulticast(unsigned rings, uint64_t packets, const std::vector<int> &cpu, uint64_t *bytes, std::string *error);
// A thread moving objects from one rte_ring to four by packet number
// (balancer) or to two with a reference count (fan-out), single or in
// bursts of 8, beside a producer and one consumer of every output.
Flow dpdkBalancer(unsigned burst, uint64_t packets, const std::vector<int> &cpu, uint64_t *bytes, std::string *error);
Flow dpdkFanout(unsigned burst, uint64_t packets, const std::vector<int> &cpu, uint64_t *bytes, std::string *error);

}  // namespace vqcompare
