// The figures of the receive benchmarks of the capture modules: packets per
// CPU-second of the receiving thread, the slowest single receive and the
// resident memory.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "BenchFrames.h"
#include "MemRing.h"
#include "ProcessFigures.h"

namespace benchrecv {

// CPU seconds of the calling thread so far.
inline double callerSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline void report(benchmark::State &state, uint64_t packets, double cpu_seconds, int64_t worst_ns) {
  state.SetItemsProcessed(int64_t(packets));
  state.counters["Mpps_per_core"] = cpu_seconds > 0 ? double(packets) / cpu_seconds / 1e6 : 0;
  state.counters["worst_ns"] = double(worst_ns);
  state.counters["rss_KiB"] = double(benchtraffic::rssKiB(getpid()));
}

// The peer of the vendor modules' receive benchmarks: the default module
// over an in-memory kernel-module ring holding n copies of the frame of
// zorvik_recv_bench, its handle enabled.
inline std::unique_ptr<testsupport::MemRing> defaultPeer(size_t frame_size, int n) {
  auto ring = std::make_unique<testsupport::MemRing>(ZORVIK_SLOT_HEADER_SHORT, 1536, 1536 + 128, 8u << 20);
  ring->handle()->enabled = 1;
  auto frame = benchframes::ringFrame(frame_size);
  for (int i = 0; i < n; i++) ring->push(frame);
  return ring;
}

}  // namespace benchrecv
