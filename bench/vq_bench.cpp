// Zero-copy queues beside DPDK in the same run: SPSC exchange between two
// pinned threads, single packets and bursts of 8 (Mpps, ns per packet, the
// slowest 256 packets, CPU per packet of both threads, ring memory), buffer
// get and release beside rte_mempool get and put, and distribution between
// pinned threads: a masked send to 1, 2 and 4 queues, a 1-to-4 balancer and
// a fan-out to 2 queues, beside the same work built from rte_ring and
// rte_mempool (reference counts as mbufs keep them). The exchange also runs
// beside rte_ring carrying pointers to metadata slots laid out as the
// cluster's, with the same per-packet metadata reads and writes, and beside
// mbufs of a DPDK packet pool, which carry per-packet metadata as the
// zero-copy buffers do. The Paired benchmarks run zero-copy and DPDK in
// turns, ten short runs each, and give the ratios per pair: on a shared
// machine both sides then meet the same load. Needs root (a private
// hugetlbfs mount) and free hugepages.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchHugepages.h"
#include "VqCompare.h"
#include "VqSide.h"
#include "vq/vq_internal.h"
#include "zorvik_vq.h"

namespace {

const uint64_t kPackets = 4000000;
const unsigned kRing = 1024;
std::vector<int> cpus;
VQCluster *cluster;
bool dpdk;

int cpu(size_t i) { return cpus.empty() ? -1 : cpus[i % cpus.size()]; }

void report(benchmark::State &state, const vqcompare::Exchange &r, uint64_t ringBytes) {
  state.SetIterationTime(r.seconds);
  state.counters["Mpps"] = static_cast<double>(r.packets) / r.seconds / 1e6;
  state.counters["ns_per_pkt"] = r.seconds * 1e9 / static_cast<double>(r.packets);
  state.counters["worst256_ns_per_pkt"] = r.worstWindowNs;
  state.counters["median256_Mpps"] = r.medianWindowNs > 0 ? 1e3 / r.medianWindowNs : 0;
  state.counters["fast256_Mpps"] = r.fastWindowNs > 0 ? 1e3 / r.fastWindowNs : 0;
  state.counters["cpu_ns_per_pkt"] =
      static_cast<double>(r.producerCpuNs + r.consumerCpuNs) / static_cast<double>(r.packets);
  state.counters["ring_bytes"] = static_cast<double>(ringBytes);
  if (r.outOfOrder) state.SkipWithError("packets out of order");
}

// The exchange's queue, made once: a closed queue keeps its buffers, and the
// cluster has room for only a few such rings beside the distribution's.
VQQueue *spscQueue;

// The queue with 8 handles on each side, given back at the end.
struct SpscFixture {
  vqcompare::VqSide side;
  explicit SpscFixture(unsigned burst) : side{spscQueue, {}, {}, burst == 1} {
    for (unsigned i = 0; side.q && i < 8; i++) {
      side.prod.push_back(zorvik_vq_get_packet_handle(cluster));
      side.cons.push_back(zorvik_vq_get_packet_handle(cluster));
    }
  }
  ~SpscFixture() {
    for (size_t i = 0; i < side.prod.size(); i++) {
      zorvik_vq_release_packet_handle(cluster, side.prod[i]);
      zorvik_vq_release_packet_handle(cluster, side.cons[i]);
    }
  }
};

void BM_VqSpsc(benchmark::State &state) {
  unsigned burst = static_cast<unsigned>(state.range(0));
  SpscFixture f(burst);
  if (!f.side.q) {
    state.SkipWithError("queue creation failed");
    return;
  }
  for (auto _ : state)
    report(state, vqcompare::exchange(f.side, burst, kPackets, cpu(1), cpu(2)), VQ_SPSC_HEADER_SIZE + 4 * kRing);
}

// The DPDK peers of the exchange: rte_ring of object pointers, of
// pointers to metadata slots laid out as the cluster's (the same per-packet
// metadata work), or of mbufs.
enum class Peer { Objects, Metadata, Mbufs };

vqcompare::Exchange dpdkExchange(Peer peer, unsigned burst, uint64_t packets, uint64_t *bytes, std::string *error) {
  switch (peer) {
  case Peer::Metadata:
    return vqcompare::dpdkMetaRingExchange(kRing, burst, packets, cpu(1), cpu(2), bytes, error);
  case Peer::Mbufs:
    return vqcompare::dpdkMbufExchange(kRing, burst, packets, cpu(1), cpu(2), bytes, error);
  default:
    return vqcompare::dpdkRingExchange(kRing, burst, packets, cpu(1), cpu(2), bytes, error);
  }
}

void runDpdkExchange(benchmark::State &state, Peer peer) {
  if (!dpdk) {
    state.SkipWithError("DPDK EAL not started");
    return;
  }
  unsigned burst = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::string error;
    uint64_t bytes = 0;
    vqcompare::Exchange r = dpdkExchange(peer, burst, kPackets, &bytes, &error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    report(state, r, bytes);
  }
}

void BM_DpdkRing(benchmark::State &state) { runDpdkExchange(state, Peer::Objects); }
void BM_DpdkMetaRing(benchmark::State &state) { runDpdkExchange(state, Peer::Metadata); }
void BM_DpdkMbufRing(benchmark::State &state) { runDpdkExchange(state, Peer::Mbufs); }

// Consumers of distribution runs: 8 handles each, received into in turn.
// They stay from run to run: a consumer may hold a buffer that other queues
// still share, which only an exchange with its queue may give back.
struct Consumers {
  std::vector<VQBufferHandle> h;
  void make(unsigned n) {
    for (unsigned i = 0; i < n * 8; i++) h.push_back(zorvik_vq_get_packet_handle(cluster));
  }
  unsigned take(unsigned c, VQQueue *q, uint32_t *out, unsigned n) {
    VQBufferHandle *mine = &h[c * 8];
    int k = n == 1 ? zorvik_vq_recv_pkt(q, mine, 0) : zorvik_vq_recv_burst(q, mine, n, 0);
    for (int i = 0; i < k; i++) out[i] = *reinterpret_cast<uint32_t *>(zorvik_vq_buffer_data(mine[i], q));
    return k > 0 ? static_cast<unsigned>(k) : 0;
  }
};

// Queues of the distribution runs, made once: a closed queue keeps its
// buffers.
struct Distribution {
  VQQueue *multi[4];
  VQMultiQueue *mq;
  VQQueue *balIn, *balOut[4];
  VQQueue *fanIn, *fanOut[2];
  VQMultiQueue *fanMq;
  VQBufferPool *pool;
  Consumers multiCons, balCons, fanCons;
  bool ok = false;
} dist;

void makeDistribution() {
  for (auto &q : dist.multi) q = zorvik_vq_create_queue(cluster, kRing);
  dist.mq = zorvik_vq_create_multi_queue(dist.multi, 4);
  dist.balIn = zorvik_vq_create_queue(cluster, kRing);
  for (auto &q : dist.balOut) q = zorvik_vq_create_queue(cluster, kRing);
  dist.fanIn = zorvik_vq_create_queue(cluster, kRing);
  for (auto &q : dist.fanOut) q = zorvik_vq_create_queue(cluster, kRing);
  dist.fanMq = zorvik_vq_create_multi_queue(dist.fanOut, 2);
  dist.pool = zorvik_vq_create_buffer_pool(cluster, 64);
  dist.multiCons.make(4);
  dist.balCons.make(4);
  dist.fanCons.make(2);
  dist.ok = dist.mq && dist.balIn && dist.balOut[3] && dist.fanIn && dist.fanOut[1] && dist.fanMq && dist.pool;
}

std::vector<int> flowCpus() {
  std::vector<int> c;
  for (size_t i = 0; i < 7; i++) c.push_back(cpu(i + 1));
  return c;
}

void reportFlow(benchmark::State &state, const vqcompare::Flow &r, uint64_t bytes) {
  state.SetIterationTime(r.seconds);
  // Packets that reached every consumer meant for them, per second.
  double packets = static_cast<double>(r.delivered) / r.copies;
  state.counters["Mpps"] = packets / r.seconds / 1e6;
  state.counters["delivered_share"] = packets / static_cast<double>(r.sent);
  state.counters["worst256_ns_per_pkt"] = r.worstWindowNs;
  state.counters["median256_Mpps"] = r.medianWindowNs > 0 ? 1e3 / r.medianWindowNs : 0;
  state.counters["fast256_Mpps"] = r.fastWindowNs > 0 ? 1e3 / r.fastWindowNs : 0;
  state.counters["cpu_ns_per_pkt"] = static_cast<double>(r.cpuNs) / packets;
  state.counters["memory_bytes"] = static_cast<double>(bytes);
  if (r.outOfOrder) state.SkipWithError("packets out of order");
}

uint32_t numberOf(VQBufferHandle h, const VQQueue *q) { return *reinterpret_cast<uint32_t *>(zorvik_vq_buffer_data(h, q)); }

void number(VQBufferHandle h, const VQQueue *q, uint32_t n) {
  *reinterpret_cast<uint32_t *>(zorvik_vq_buffer_data(h, q)) = n;
  h->length = 64;
}

struct MulticastSide {
  unsigned n;
  VQBufferHandle h;
  Consumers &cons;
  unsigned send(uint32_t first, unsigned) {
    for (unsigned i = 0; i < n; i++)
      if (zorvik_vq_queue_is_full(dist.multi[i])) return 0;
    number(h, dist.multi[0], first);
    zorvik_vq_send_pkt_multi(dist.mq, &h, (1u << n) - 1, 0);
    if (!h) h = zorvik_vq_get_packet_handle(cluster);
    return 1;
  }
  unsigned recv(unsigned c, uint32_t *out, unsigned k) { return cons.take(c, dist.multi[c], out, k); }
  void flush() {
    for (unsigned i = 0; i < n; i++) zorvik_vq_sync_queue(dist.multi[i], ZORVIK_VQ_SIDE_SEND);
  }
};

void BM_VqMulticast(benchmark::State &state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  if (!dist.ok) {
    state.SkipWithError("queue creation failed");
    return;
  }
  for (auto _ : state) {
    MulticastSide side{n, zorvik_vq_get_packet_handle(cluster), dist.multiCons};
    reportFlow(state, vqcompare::flow(side, 1, kPackets / 4, n, n, flowCpus()),
               (n + 1) * (VQ_SPSC_HEADER_SIZE + 4ull * kRing));
    if (side.h) zorvik_vq_release_packet_handle(cluster, side.h);
  }
}

void BM_DpdkMulticast(benchmark::State &state) {
  if (!dpdk) {
    state.SkipWithError("DPDK EAL not started");
    return;
  }
  for (auto _ : state) {
    std::string error;
    uint64_t bytes = 0;
    vqcompare::Flow r = vqcompare::dpdkMulticast(static_cast<unsigned>(state.range(0)), kPackets / 4, flowCpus(), &bytes, &error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    reportFlow(state, r, bytes);
  }
}

int byNumber(VQBufferHandle h, VQQueue *in, void *) { return static_cast<int>(numberOf(h, in) & 3); }

// A producer into the worker's input and consumers of its outputs.
struct WorkerSide {
  VQQueue *in;
  VQQueue **outs;
  unsigned outCount;
  std::vector<VQBufferHandle> prod;
  Consumers &cons;
  unsigned send(uint32_t first, unsigned n) {
    for (unsigned i = 0; i < n; i++) number(prod[i], in, first + i);
    if (n == 1) return zorvik_vq_send_pkt(in, &prod[0], 0) > 0 ? 1 : 0;
    int k = zorvik_vq_send_burst(in, prod.data(), n, 0);
    return k > 0 ? static_cast<unsigned>(k) : 0;
  }
  unsigned recv(unsigned c, uint32_t *out, unsigned n) { return cons.take(c, outs[c], out, n); }
  void flush() { zorvik_vq_sync_queue(in, ZORVIK_VQ_SIDE_SEND); }
};

// One run of a balancer (1 to 4 by packet number) or a fan-out (to 2)
// between pinned threads; false when the worker does not start.
bool vqWorkerRun(bool fanout, unsigned burst, uint64_t packets, vqcompare::Flow *r) {
  std::vector<int> cpus = flowCpus();
  VQWorker *w = fanout ? zorvik_vq_run_fanout(&dist.fanIn, dist.fanMq, 1, dist.pool, burst > 1, nullptr, nullptr,
                                              nullptr, 1, cpus[0])
                       : zorvik_vq_run_balancer(&dist.balIn, dist.balOut, 1, 4, dist.pool, burst > 1, nullptr,
                                                byNumber, nullptr, 1, cpus[0]);
  if (!w) return false;
  WorkerSide side{fanout ? dist.fanIn : dist.balIn, fanout ? dist.fanOut : dist.balOut, fanout ? 2u : 4u, {},
                  fanout ? dist.fanCons : dist.balCons};
  for (unsigned i = 0; i < 8; i++) side.prod.push_back(zorvik_vq_get_packet_handle(cluster));
  *r = vqcompare::flow(side, burst, packets, side.outCount, fanout ? 2 : 1, cpus);
  zorvik_vq_kill_worker(w);
  for (auto h : side.prod) zorvik_vq_release_packet_handle(cluster, h);
  return true;
}

uint64_t vqWorkerBytes(bool fanout) { return (fanout ? 3 : 5) * (VQ_SPSC_HEADER_SIZE + 4ull * kRing); }

void runWorker(benchmark::State &state, bool fanout) {
  unsigned burst = static_cast<unsigned>(state.range(0));
  if (!dist.ok) {
    state.SkipWithError("queue creation failed");
    return;
  }
  for (auto _ : state) {
    vqcompare::Flow r;
    if (!vqWorkerRun(fanout, burst, kPackets / 2, &r)) {
      state.SkipWithError("worker creation failed");
      return;
    }
    reportFlow(state, r, vqWorkerBytes(fanout));
  }
}

void BM_VqBalancer(benchmark::State &state) { runWorker(state, false); }
void BM_VqFanout(benchmark::State &state) { runWorker(state, true); }

void runDpdkWorker(benchmark::State &state, bool fanout) {
  if (!dpdk) {
    state.SkipWithError("DPDK EAL not started");
    return;
  }
  unsigned burst = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::string error;
    uint64_t bytes = 0;
    vqcompare::Flow r = fanout ? vqcompare::dpdkFanout(burst, kPackets / 2, flowCpus(), &bytes, &error)
                               : vqcompare::dpdkBalancer(burst, kPackets / 2, flowCpus(), &bytes, &error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    reportFlow(state, r, bytes);
  }
}

void BM_DpdkBalancer(benchmark::State &state) { runDpdkWorker(state, false); }
void BM_DpdkFanout(benchmark::State &state) { runDpdkWorker(state, true); }

void BM_VqBufferGetRelease(benchmark::State &state) {
  vqcompare::pinTo(cpu(2));
  for (auto _ : state) {
    double t0 = vqcompare::nowNs();
    for (uint64_t i = 0; i < kPackets; i++) {
      VQBufferHandle h = zorvik_vq_get_packet_handle(cluster);
      benchmark::DoNotOptimize(h);
      zorvik_vq_release_packet_handle(cluster, h);
    }
    double ns = vqcompare::nowNs() - t0;
    state.SetIterationTime(ns / 1e9);
    state.counters["ns_per_pair"] = ns / static_cast<double>(kPackets);
  }
}

void BM_DpdkMempoolGetPut(benchmark::State &state) {
  if (!dpdk) {
    state.SkipWithError("DPDK EAL not started");
    return;
  }
  vqcompare::pinTo(cpu(2));
  for (auto _ : state) {
    std::string error;
    double ns = vqcompare::dpdkMempoolGetPut(kPackets, &error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(ns / 1e9);
    state.counters["ns_per_pair"] = ns / static_cast<double>(kPackets);
  }
}

// Zero-copy and DPDK in turns, many short runs each, so that both meet
// the same load on a shared machine: the ratios (zero-copy / DPDK) of each
// pair's rate and of each pair's median 256-packet window rate; median,
// lowest and highest over the pairs, the ratio of the fastest tenth of the
// windows (the stretches in which both sides ran undisturbed), and each
// side's median rates.
struct Rates {
  double mpps = 0, window = 0, fast = 0;
};

template <class RunVq, class RunDpdk>
void paired(benchmark::State &state, RunVq runVq, RunDpdk runDpdk) {
  if (!dpdk) {
    state.SkipWithError("DPDK EAL not started");
    return;
  }
  const int pairs = 10;
  for (auto _ : state) {
    std::vector<double> rate, window, fast, vqRate, dpdkRate, vqWindow, dpdkWindow;
    double seconds = 0;
    for (int i = 0; i < pairs; i++) {
      Rates a, b;
      std::string error;
      // Alternate which side goes first.
      if (i % 2 == 0) {
        if (!runVq(&a, &seconds) || !runDpdk(&b, &seconds, &error)) error = error.empty() ? "run failed" : error;
      } else {
        if (!runDpdk(&b, &seconds, &error) || !runVq(&a, &seconds)) error = error.empty() ? "run failed" : error;
      }
      if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
      rate.push_back(a.mpps / b.mpps);
      window.push_back(a.window / b.window);
      fast.push_back(a.fast / b.fast);
      vqRate.push_back(a.mpps);
      dpdkRate.push_back(b.mpps);
      vqWindow.push_back(a.window);
      dpdkWindow.push_back(b.window);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.SetIterationTime(seconds);
    state.counters["ratio_median"] = median(rate);
    state.counters["ratio_min"] = *std::min_element(rate.begin(), rate.end());
    state.counters["ratio_max"] = *std::max_element(rate.begin(), rate.end());
    state.counters["window_ratio_median"] = median(window);
    state.counters["fast_window_ratio_median"] = median(fast);
    state.counters["vq_Mpps_median"] = median(vqRate);
    state.counters["vq_Mpps_best"] = *std::max_element(vqRate.begin(), vqRate.end());
    state.counters["dpdk_Mpps_median"] = median(dpdkRate);
    state.counters["dpdk_Mpps_best"] = *std::max_element(dpdkRate.begin(), dpdkRate.end());
    state.counters["vq_window_Mpps_median"] = median(vqWindow);
    state.counters["dpdk_window_Mpps_median"] = median(dpdkWindow);
  }
}

Rates ratesOf(const vqcompare::Exchange &r) {
  return {static_cast<double>(r.packets) / r.seconds / 1e6, r.medianWindowNs > 0 ? 1e3 / r.medianWindowNs : 0,
          r.fastWindowNs > 0 ? 1e3 / r.fastWindowNs : 0};
}

Rates ratesOf(const vqcompare::Flow &r) {
  double packets = static_cast<double>(r.delivered) / r.copies;
  double scale = static_cast<double>(r.consumers) / r.copies;
  return {packets / r.seconds / 1e6, r.medianWindowNs > 0 ? 1e3 / r.medianWindowNs * scale : 0,
          r.fastWindowNs > 0 ? 1e3 / r.fastWindowNs * scale : 0};
}

// Against rte_ring (pointers to 64-byte objects, or to metadata slots with
// the same per-packet metadata work) or against mbufs of a packet pool
// (alloc, fill, free: DPDK's own zero-copy packets).
void pairedSpsc(benchmark::State &state, Peer peer) {
  unsigned burst = static_cast<unsigned>(state.range(0));
  const uint64_t packets = kPackets / 4;
  SpscFixture f(burst);
  if (!f.side.q) {
    state.SkipWithError("queue creation failed");
    return;
  }
  paired(
      state,
      [&](Rates *out, double *seconds) {
        vqcompare::Exchange r = vqcompare::exchange(f.side, burst, packets, cpu(1), cpu(2));
        *out = ratesOf(r);
        *seconds += r.seconds;
        return r.outOfOrder == 0;
      },
      [&](Rates *out, double *seconds, std::string *error) {
        uint64_t bytes = 0;
        vqcompare::Exchange r = dpdkExchange(peer, burst, packets, &bytes, error);
        *out = ratesOf(r);
        *seconds += r.seconds;
        return error->empty();
      });
}

void BM_PairedSpsc(benchmark::State &state) { pairedSpsc(state, Peer::Objects); }
void BM_PairedSpscMeta(benchmark::State &state) { pairedSpsc(state, Peer::Metadata); }
void BM_PairedSpscMbuf(benchmark::State &state) { pairedSpsc(state, Peer::Mbufs); }

void pairedWorker(benchmark::State &state, bool fanout) {
  unsigned burst = static_cast<unsigned>(state.range(0));
  const uint64_t packets = kPackets / 8;
  if (!dist.ok) {
    state.SkipWithError("queue creation failed");
    return;
  }
  paired(
      state,
      [&](Rates *out, double *seconds) {
        vqcompare::Flow r;
        if (!vqWorkerRun(fanout, burst, packets, &r)) return false;
        *out = ratesOf(r);
        *seconds += r.seconds;
        return r.outOfOrder == 0;
      },
      [&](Rates *out, double *seconds, std::string *error) {
        uint64_t bytes = 0;
        vqcompare::Flow r = fanout ? vqcompare::dpdkFanout(burst, packets, flowCpus(), &bytes, error)
                                   : vqcompare::dpdkBalancer(burst, packets, flowCpus(), &bytes, error);
        *out = ratesOf(r);
        *seconds += r.seconds;
        return error->empty();
      });
}

void BM_PairedBalancer(benchmark::State &state) { pairedWorker(state, false); }
void BM_PairedFanout(benchmark::State &state) { pairedWorker(state, true); }

BENCHMARK(BM_VqSpsc)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpdkRing)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpdkMetaRing)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpdkMbufRing)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VqBufferGetRelease)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpdkMempoolGetPut)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VqMulticast)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpdkMulticast)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VqBalancer)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpdkBalancer)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VqFanout)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpdkFanout)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedSpsc)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedSpscMeta)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedSpscMbuf)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedBalancer)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedFanout)->Arg(1)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  cpu_set_t set;
  sched_getaffinity(0, sizeof(set), &set);
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  std::string mount_point = benchhuge::privateHugepages("vq-bench");
  if (mount_point.empty()) {
    fprintf(stderr, "vq_bench: needs root for a private hugetlbfs mount\n");
    return 1;
  }
  char state_dir[] = "/tmp/vq-bench-state.XXXXXX";
  if (!mkdtemp(state_dir)) return 1;
  setenv("ZORVIK_KMOD", "user", 1);
  setenv("ZORVIK_KMOD_STATE_DIR", state_dir, 1);
  cluster = zorvik_vq_create_cluster(77, 1536, 0, 16384, -1, mount_point.c_str(), 0);
  if (!cluster) {
    fprintf(stderr, "vq_bench: no cluster: %s (free hugepages?)\n", strerror(errno));
    return 1;
  }
  spscQueue = zorvik_vq_create_queue(cluster, kRing);
  makeDistribution();
  dpdk = vqcompare::dpdkStart(cpu(0));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zorvik_vq_destroy_cluster(cluster);
  if (dpdk) vqcompare::dpdkStop();
  umount2(mount_point.c_str(), MNT_DETACH);
  rmdir(mount_point.c_str());
  std::string rm = std::string("rm -rf ") + state_dir;
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
