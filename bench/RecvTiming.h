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

// One zorvik_recv, zero-copy or into a buffer; onEmpty refills a ring that
// ran dry.
template <typename OnEmpty>
inline int recvOne(ZorvikHandle *h, bool zeroCopy, ZorvikPacketHeader *hdr, OnEmpty &onEmpty) {
  static uint8_t buf[2048];
  const uint32_t len = zeroCopy ? 0 : sizeof(buf);
  uint8_t *p = buf;
  int rc = zorvik_recv(h, &p, len, hdr, 0);
  if (rc == 0) {
    onEmpty();
    rc = zorvik_recv(h, &p, len, hdr, 0);
  }
  benchmark::DoNotOptimize(p);
  return rc;
}

// The slowest single receive of kWorstSample.
template <typename OnEmpty>
int64_t worstReceive(ZorvikHandle *h, bool zeroCopy, OnEmpty onEmpty) {
  ZorvikPacketHeader hdr;
  int64_t worst = 0;
  for (int i = 0; i < kWorstSample; i++) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = recvOne(h, zeroCopy, &hdr, onEmpty);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rc);
    worst = std::max<int64_t>(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  return worst;
}

// Times zorvik_recv on the handle, zero-copy or into a buffer; onEmpty
// refills a ring that ran dry.
template <typename OnEmpty>
void run(benchmark::State &state, ZorvikHandle *h, bool zeroCopy, OnEmpty onEmpty) {
  ZorvikPacketHeader hdr;
  uint64_t packets = 0;
  double cpu0 = threadSeconds();
  for (auto _ : state) {
    int rc = recvOne(h, zeroCopy, &hdr, onEmpty);
    benchmark::DoNotOptimize(rc);
    packets++;
  }
  double cpu = threadSeconds() - cpu0;
  int64_t worst = worstReceive(h, zeroCopy, onEmpty);
  state.SetItemsProcessed(int64_t(packets));
  state.counters["Mpps_per_core"] = cpu > 0 ? double(packets) / cpu / 1e6 : 0;
  state.counters["worst_ns"] = double(worst);
  state.counters["rss_KiB"] = double(benchtraffic::rssKiB(getpid()));
}

// The peer: the default module over the in-memory kernel-module ring of
// zorvik_recv_bench, records copies of the frame of that size.
class DefaultPeer {
 public:
  DefaultPeer(size_t size, int records) : ring_(ZORVIK_SLOT_HEADER_SHORT, 1536, 1536 + 128, 8u << 20) {
    ring_.handle()->enabled = 1;
    auto frame = benchframes::ringFrame(size);
    for (int i = 0; i < records; i++) ring_.push(frame);
  }
  ZorvikHandle *handle() { return ring_.handle(); }
  void refill() { ring_.rewind(); }

 private:
  testsupport::MemRing ring_;
};

inline void defaultRecv(benchmark::State &state, size_t size, bool zeroCopy, int records) {
  DefaultPeer peer(size, records);
  run(state, peer.handle(), zeroCopy, [&] { peer.refill(); });
}

constexpr int kTurn = 1 << 16;

// The module's handle and the default peer in turns of kTurn receives
// each, every turn timed on the receiving thread's clock, so that a
// machine whose speed changes from one second to the next slows both
// alike. Beside each rate and worst receive, ratio = the module's rate over
// the peer's.
template <typename OnEmpty>
void againstPeer(benchmark::State &state, ZorvikHandle *h, bool zeroCopy, OnEmpty onEmpty, DefaultPeer &peer) {
  ZorvikPacketHeader hdr;
  auto refill = [&] { peer.refill(); };
  double cpu = 0, peerCpu = 0;
  uint64_t turns = 0;
  for (auto _ : state) {
    double t0 = threadSeconds();
    for (int i = 0; i < kTurn; i++) benchmark::DoNotOptimize(recvOne(h, zeroCopy, &hdr, onEmpty));
    double t1 = threadSeconds();
    for (int i = 0; i < kTurn; i++) benchmark::DoNotOptimize(recvOne(peer.handle(), zeroCopy, &hdr, refill));
    double t2 = threadSeconds();
    cpu += t1 - t0;
    peerCpu += t2 - t1;
    turns++;
  }
  const double packets = double(turns) * kTurn;
  const double rate = cpu > 0 ? packets / cpu / 1e6 : 0, peerRate = peerCpu > 0 ? packets / peerCpu / 1e6 : 0;
  state.SetItemsProcessed(int64_t(2 * packets));
  state.counters["Mpps_per_core"] = rate;
  state.counters["peer_Mpps_per_core"] = peerRate;
  state.counters["ratio"] = peerRate > 0 ? rate / peerRate : 0;
  state.counters["worst_ns"] = double(worstReceive(h, zeroCopy, onEmpty));
  state.counters["peer_worst_ns"] = double(worstReceive(peer.handle(), zeroCopy, refill));
  state.counters["rss_KiB"] = double(benchtraffic::rssKiB(getpid()));
}

}  // namespace recvtiming
