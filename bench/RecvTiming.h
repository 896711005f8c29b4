// The timing of zorvik_recv shared by the receive benchmarks of the vendor
// modules: packets per CPU-second of the receiving thread (Mpps_per_core),
// the slowest single receive of a timed sample (worst_ns) and the resident
// memory (rss_KiB).
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "BenchFrames.h"
#include "MemRing.h"
#include "ProcessFigures.h"
#include "zorvik.h"

namespace recvtiming {

constexpr int kWorstSample = 100000;

inline double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Times zorvik_recv on the handle, zero-copy or into a buffer; onEmpty
// refills a ring that ran dry.
template <typename OnEmpty>
void run(benchmark::State &state, ZorvikHandle *h, bool zeroCopy, OnEmpty onEmpty) {
  static uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  const uint32_t len = zeroCopy ? 0 : sizeof(buf);
  auto recv = [&] {
    uint8_t *p = buf;
    int rc = zorvik_recv(h, &p, len, &hdr, 0);
    if (rc == 0) {
      onEmpty();
      rc = zorvik_recv(h, &p, len, &hdr, 0);
    }
    benchmark::DoNotOptimize(p);
    return rc;
  };
  uint64_t packets = 0;
  double cpu0 = threadSeconds();
  for (auto _ : state) {
    int rc = recv();
    benchmark::DoNotOptimize(rc);
    packets++;
  }
  double cpu = threadSeconds() - cpu0;
  int64_t worst = 0;
  for (int i = 0; i < kWorstSample; i++) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = recv();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rc);
    worst = std::max<int64_t>(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  state.SetItemsProcessed(int64_t(packets));
  state.counters["Mpps_per_core"] = cpu > 0 ? double(packets) / cpu / 1e6 : 0;
  state.counters["worst_ns"] = double(worst);
  state.counters["rss_KiB"] = double(benchtraffic::rssKiB(getpid()));
}

// The peer: the default module over the in-memory kernel-module ring of
// zorvik_recv_bench, records copies of the frame of that size.
inline void defaultRecv(benchmark::State &state, size_t size, bool zeroCopy, int records) {
  testsupport::MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1536, 1536 + 128, 8u << 20);
  ZorvikHandle *h = ring.handle();
  h->enabled = 1;
  auto frame = benchframes::ringFrame(size);
  for (int i = 0; i < records; i++) ring.push(frame);
  run(state, h, zeroCopy, [&] { ring.rewind(); });
}

}  // namespace recvtiming
