// Zero-copy queues beside DPDK in the same run: SPSC exchange between two
// pinned threads, single packets and bursts of 8 (Mpps, ns per packet, the
// slowest 256 packets, CPU per packet of both threads, ring memory), and
// buffer get and release beside rte_mempool get and put. Needs root (a
// private hugetlbfs mount) and free hugepages.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VqCompare.h"
#include "vq/vq_internal.h"
#include "zorvik_vq.h"

namespace {

const uint64_t kPackets = 4000000;
const unsigned kRing = 1024;
std::vector<int> cpus;
VQCluster *cluster;
bool dpdk;

int cpu(size_t i) { return cpus.empty() ? -1 : cpus[i % cpus.size()]; }

struct VqSide {
  VQQueue *q;
  std::vector<VQBufferHandle> prod, cons;
  unsigned single;

  unsigned send(uint32_t first, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      uint8_t *b = zorvik_vq_buffer_data(prod[i], q);
      *reinterpret_cast<uint32_t *>(b) = first + i;
      prod[i]->length = 64;
    }
    if (single) return zorvik_vq_send_pkt(q, &prod[0], 0) > 0 ? 1 : 0;
    int k = zorvik_vq_send_burst(q, prod.data(), n, 0);
    return k > 0 ? static_cast<unsigned>(k) : 0;
  }
  unsigned recv(uint32_t *out, unsigned n) {
    unsigned k;
    if (single)
      k = zorvik_vq_recv_pkt(q, &cons[0], 0) == 1 ? 1 : 0;
    else
      k = static_cast<unsigned>(zorvik_vq_recv_burst(q, cons.data(), n, 0));
    for (unsigned i = 0; i < k; i++) out[i] = *reinterpret_cast<uint32_t *>(zorvik_vq_buffer_data(cons[i], q));
    return k;
  }
  void flush() { zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_SEND); }
};

void report(benchmark::State &state, const vqcompare::Exchange &r, uint64_t ringBytes) {
  state.SetIterationTime(r.seconds);
  state.counters["Mpps"] = static_cast<double>(r.packets) / r.seconds / 1e6;
  state.counters["ns_per_pkt"] = r.seconds * 1e9 / static_cast<double>(r.packets);
  state.counters["worst256_ns_per_pkt"] = r.worstWindowNs;
  state.counters["cpu_ns_per_pkt"] =
      static_cast<double>(r.producerCpuNs + r.consumerCpuNs) / static_cast<double>(r.packets);
  state.counters["ring_bytes"] = static_cast<double>(ringBytes);
  if (r.outOfOrder) state.SkipWithError("packets out of order");
}

void BM_VqSpsc(benchmark::State &state) {
  unsigned burst = static_cast<unsigned>(state.range(0));
  VQQueue *q = zorvik_vq_create_queue(cluster, kRing);
  if (!q) {
    state.SkipWithError("queue creation failed");
    return;
  }
  VqSide side{q, {}, {}, burst == 1};
  for (unsigned i = 0; i < 8; i++) {
    side.prod.push_back(zorvik_vq_get_packet_handle(cluster));
    side.cons.push_back(zorvik_vq_get_packet_handle(cluster));
  }
  for (auto _ : state) report(state, vqcompare::exchange(side, burst, kPackets, cpu(1), cpu(2)), VQ_SPSC_HEADER_SIZE + 4 * kRing);
  for (unsigned i = 0; i < 8; i++) {
    zorvik_vq_release_packet_handle(cluster, side.prod[i]);
    zorvik_vq_release_packet_handle(cluster, side.cons[i]);
  }
  zorvik_vq_close_queue(q);
}

void BM_DpdkRing(benchmark::State &state) {
  if (!dpdk) {
    state.SkipWithError("DPDK EAL not started");
    return;
  }
  unsigned burst = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::string error;
    uint64_t bytes = 0;
    vqcompare::Exchange r = vqcompare::dpdkRingExchange(kRing, burst, kPackets, cpu(1), cpu(2), &bytes, &error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    report(state, r, bytes);
  }
}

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

BENCHMARK(BM_VqSpsc)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpdkRing)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VqBufferGetRelease)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpdkMempoolGetPut)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A hugetlbfs mount of our own in a mount namespace of our own, gone with the
// process.
std::string privateHugepages() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "";
  char dir[] = "/tmp/vq-bench.XXXXXX";
  if (!mkdtemp(dir)) return "";
  if (mount("none", dir, "hugetlbfs", 0, "pagesize=2M,mode=0700") != 0) {
    rmdir(dir);
    return "";
  }
  return dir;
}

}  // namespace

int main(int argc, char **argv) {
  cpu_set_t set;
  sched_getaffinity(0, sizeof(set), &set);
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  std::string mount_point = privateHugepages();
  if (mount_point.empty()) {
    fprintf(stderr, "vq_bench: needs root for a private hugetlbfs mount\n");
    return 1;
  }
  char state_dir[] = "/tmp/vq-bench-state.XXXXXX";
  if (!mkdtemp(state_dir)) return 1;
  setenv("ZORVIK_KMOD", "user", 1);
  setenv("ZORVIK_KMOD_STATE_DIR", state_dir, 1);
  cluster = zorvik_vq_create_cluster(77, 1536, 0, 4096, -1, mount_point.c_str(), 0);
  if (!cluster) {
    fprintf(stderr, "vq_bench: no cluster: %s (free hugepages?)\n", strerror(errno));
    return 1;
  }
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
