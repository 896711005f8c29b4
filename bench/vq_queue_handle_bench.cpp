// Receive cost of a cluster queue opened as a capture handle ("vq:ID@Q",
// zorvik_recv zero-copy and copying) over the bare attached queue
// (zorvik_vq_recv_pkt) in the same run: one producer thread keeps the queue
// full, the benchmark's thread takes one packet per iteration.
//
// Needs root (a private hugetlbfs mount) and free 2 MiB hugepages.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "BenchHugepages.h"
#include "TempDir.h"
#include "vq/vq_internal.h"
#include "zorvik.h"
#include "zorvik_vq.h"

namespace {

constexpr uint32_t kCluster = 361;

// Shared by both benchmarks. An empty error means the cluster, queue and pool exist and the
// producer is running; callers must test it before using the queue.
struct Owner {
  VQCluster *cluster = nullptr;
  VQQueue *queue = nullptr;
  VQBufferPool *pool = nullptr;
  std::atomic<bool> stop{false};
  std::thread producer;
  std::string error;

  Owner() {
    std::string mount = benchhuge::privateHugepages("vqqh-bench");
    if (mount.empty()) {
      error = "needs root for a hugetlbfs mount";
      return;
    }
    // Being static and built inside this constructor, the directory is destroyed after the static
    // Owner, so it still exists while the cluster is torn down.
    static testsupport::TempDir state("vqqh-state");
    setenv("ZORVIK_KMOD", "user", 1);
    setenv("ZORVIK_KMOD_STATE_DIR", state.path().c_str(), 1);
    zorvik_vq_set_hugepage_mountpoint(mount.c_str());
    cluster = zorvik_vq_create_cluster(kCluster, 1536, 0, 4096, -1, mount.c_str(), 0);
    if (!cluster || zorvik_vq_create_queue_and_pool(cluster, 1024, 8, &queue, &pool) != 0) {
      error = "no cluster (free hugepages?)";
      return;
    }
    producer = std::thread([this] {
      VQBufferHandle h = zorvik_vq_get_packet_handle(cluster);
      uint32_t n = 0;
      // Relaxed order is enough: the flag publishes no other data, and join() does the
      // synchronizing at shutdown.
      while (!stop.load(std::memory_order_relaxed)) {
        *vq_handle_data_offset(h) = ZORVIK_VQ_HEADROOM;
        // The packet number goes in the first four bytes and advances only after an accepted send,
        // so a refused packet is retried under the same number. On a little-endian machine number
        // 300 starts with byte 44.
        memcpy(zorvik_vq_cluster_buffer_data(h, cluster), &n, sizeof(n));
        h->length = 64;
        if (zorvik_vq_send_pkt(queue, &h, 0) > 0) {
          n++;
        } else {
          zorvik_vq_sync_queue(queue, ZORVIK_VQ_SIDE_SEND);
        }
      }
      zorvik_vq_release_packet_handle(cluster, h);
    });
  }
  ~Owner() {
    // The producer uses the cluster and gives its buffer back on exit, so it must be joined before
    // the cluster is destroyed. It is not joinable when the constructor returned early.
    stop = true;
    if (producer.joinable()) producer.join();
    if (cluster) zorvik_vq_destroy_cluster(cluster);
  }
  uint32_t queueId() const { return zorvik_vq_get_queue_id(queue); }
};

Owner &owner() {
  // Google Benchmark may call a benchmark function several times to settle the iteration count;
  // the static keeps one cluster and producer for all those calls.
  static Owner o;
  return o;
}

void BM_BareAttachedQueue(benchmark::State &state) {
  Owner &o = owner();
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  VQQueue *q = zorvik_vq_attach_remote_queue(kCluster, o.queueId(), ZORVIK_VQ_SIDE_RECV);
  VQBufferPool *p = q ? zorvik_vq_attach_remote_pool(kCluster, o.queueId()) : nullptr;
  VQBufferHandle h = p ? zorvik_vq_pool_get_buffer(p) : nullptr;
  // A failed attach passes null down to h, so this one test covers all three steps.
  if (!h) return state.SkipWithError("attach failed");
  uint64_t sum = 0;
  for (auto _ : state) {
    // Polls without sleeping, so any wait for the producer counts in the measured time.
    while (zorvik_vq_recv_pkt(q, &h, 0) != 1) {
    }
    uint32_t len;
    sum += *vq_packet_span(q, h, &len) + len;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Undone in reverse: the buffer returns to its pool before the pool and then the queue are
  // detached.
  zorvik_vq_pool_put_buffer(p, h);
  zorvik_vq_detach_remote_pool(p);
  zorvik_vq_detach_remote_queue(q);
}

// copy = 0: zero-copy (a pointer into the buffer); else a copy and parse.
void BM_QueueHandle(benchmark::State &state) {
  Owner &o = owner();
  if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
  std::string name = "vq:" + std::to_string(kCluster) + "@" + std::to_string(o.queueId());
  ZorvikHandle *h = zorvik_open(name.c_str(), 1536, 0);
  if (!h || zorvik_enable(h) != 0) return state.SkipWithError("open failed");
  // Argument 1 gives 2048, the size of buf.
  uint32_t n = state.range(0) ? 2048 : 0;
  uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  uint64_t sum = 0;
  for (auto _ : state) {
    // Set again each time because a zero-copy receive points p into the packet's buffer.
    uint8_t *p = buf;
    while (zorvik_recv(h, &p, n, &hdr, 0) != 1) {
    }
    sum += p[0] + hdr.caplen;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  zorvik_close(h);
}

BENCHMARK(BM_BareAttachedQueue)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_QueueHandle)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.5);

}  // namespace
