// The attached-queue exchange between two processes, beside DPDK's rte_ring
// shared by a primary and a secondary process, in the same run: this
// process produces numbered 64-byte packets and a child of its own consumes
// them, single packets and bursts of 8. Goal: at least the rte_ring rate.
// The rte_ring carries 64-byte objects of a pool, metadata slots and buffers
// laid out as the cluster's (read and written per packet as the zero-copy
// exchange does), or mbufs.
//
//   vq_attach_bench [packets [rounds]]   (4,000,000 and 5: the median round)
// The child modes (vq-consumer, dpdk-consumer) are this program run by itself.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AttachCompare.h"
#include "ChildProgram.h"
#include "BenchHugepages.h"
#include "VqSide.h"
#include "vq/vq_internal.h"
#include "zorvik_vq.h"

namespace {

// Both sides use this size: it is the depth of the attached queue and the size given to
// rte_ring_create, which wants a power of two and keeps one entry free, so 1023 objects fit at
// once.
const unsigned kRing = 1024;
// The parent creates the cluster under this number and the child attaches by it, so it is not
// among the child's arguments.
const uint32_t kCluster = 78;

// The child modes are this program run again.
const char *const kSelf = "/proc/self/exe";

// Pid 0 binds the calling thread, which in both processes is the one that moves the packets.
void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// Arguments 2 to 6 are mount, queue id, burst, packet count and CPU, in the order vqRun() writes
// them; the mount is the one the cluster was created on.
int vqConsumer(char **argv) {
  zorvik_vq_set_hugepage_mountpoint(argv[2]);
  uint32_t queueId = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
  unsigned burst = static_cast<unsigned>(strtoul(argv[4], nullptr, 10));
  uint64_t packets = strtoull(argv[5], nullptr, 10);
  pin(atoi(argv[6]));
  VQQueue *q = zorvik_vq_attach_remote_queue(kCluster, queueId, ZORVIK_VQ_SIDE_RECV);
  // The pool is attached only once the queue is there, so one null test covers both. Returning
  // before "ready" is printed makes run() in the parent report the round as failed.
  VQBufferPool *pool = q ? zorvik_vq_attach_remote_pool(kCluster, queueId) : nullptr;
  if (!pool) {
    perror("vq_attach_bench: attach");
    return 1;
  }
  vqcompare::VqSide side{q, {}, {}, burst == 1};
  // Eight buffers cover the larger of the two bursts that main() runs.
  for (unsigned i = 0; i < 8; i++) side.cons.push_back(zorvik_vq_pool_get_buffer(pool));
  // The parent starts to send at this line, so it comes after everything is attached. Output that
  // does not go to a terminal is held in a buffer: without the flush the parent would wait for the
  // line while the child waits for packets.
  printf("ready\n");
  fflush(stdout);
  vqcompare::Exchange r;
  vqcompare::consume(side, burst, packets, r);
  attachcompare::printResult(r);
  // Teardown runs backwards: buffers into the pool, then the pool, then the queue.
  for (auto h : side.cons) zorvik_vq_pool_put_buffer(pool, h);
  zorvik_vq_detach_remote_pool(pool);
  zorvik_vq_detach_remote_queue(q);
  return 0;
}

// One round of one peer. A row whose r is not ok is printed as failed and counts as rate 0.
struct Row {
  const char *peer;
  unsigned burst;
  attachcompare::Result r;
  uint64_t producerCpuNs;
  // Memory of the ring itself; for the DPDK slots peer the zone is added.
  uint64_t bytes;
};

// Produces while the child consumes; the child's line, or !ok.
template <class Produce>
attachcompare::Result run(testsupport::ChildProgram &child, Produce produce, uint64_t *producerCpuNs) {
  // Nothing is sent before the child has attached, so its start-up is not measured. On this early
  // return the caller's producerCpuNs keeps its 0.
  if (child.line(20000) != "ready") return {};
  // Read just around produce(), on the same thread, so that waiting for the child's lines stays
  // out of the figure.
  uint64_t c0 = vqcompare::threadCpuNs();
  produce();
  *producerCpuNs = vqcompare::threadCpuNs() - c0;
  attachcompare::Result r = attachcompare::parseResult(child.line(120000));
  // A bad exit status overrules a result line that parsed well.
  if (child.wait() != 0) r.ok = false;
  return r;
}

// The queue is the same one in every round, while each round starts a new child that attaches to
// it. The producer's packet handles come from the cluster and go back to it at the end of the
// round.
Row vqRun(VQCluster *cluster, VQQueue *q, const std::string &mount, unsigned burst, uint64_t packets,
          int consumerCpu) {
  // Entries take 4 bytes: 4 * 1024 = 4096 bytes on top of the header.
  Row row{"zorvik attached queue", burst, {}, 0, VQ_SPSC_HEADER_SIZE + 4 * kRing};
  vqcompare::VqSide side{q, {}, {}, burst == 1};
  for (unsigned i = 0; i < 8; i++) side.prod.push_back(zorvik_vq_get_packet_handle(cluster));
  // With the program's name these make the seven arguments that main() tests for; a change here
  // must be made there and in vqConsumer() too.
  testsupport::ChildProgram child(kSelf, {"vq-consumer", mount, std::to_string(zorvik_vq_get_queue_id(q)),
                                          std::to_string(burst), std::to_string(packets), std::to_string(consumerCpu)});
  row.r = run(child, [&] { vqcompare::produce(side, burst, packets); }, &row.producerCpuNs);
  for (auto h : side.prod) zorvik_vq_release_packet_handle(cluster, h);
  return row;
}

using attachcompare::DpdkPeer;

// The peers by name: the row's label and the child's argument.
const char *peerLabel(DpdkPeer peer) {
  // Each label starts with the five characters "dpdk ", which main() cuts off for its ratio lines.
  return peer == DpdkPeer::Mbufs   ? "dpdk rte_ring, mbufs"
         : peer == DpdkPeer::Slots ? "dpdk rte_ring, slots"
                                   : "dpdk rte_ring, 64 B objects";
}
const char *peerArgument(DpdkPeer peer) {
  return peer == DpdkPeer::Mbufs ? "mbufs" : peer == DpdkPeer::Slots ? "slots" : "objects";
}
// Reads back the words of peerArgument(); whatever is neither "mbufs" nor "slots" means Objects.
DpdkPeer peerOf(const char *argument) {
  return strcmp(argument, "mbufs") == 0 ? DpdkPeer::Mbufs
         : strcmp(argument, "slots") == 0 ? DpdkPeer::Slots
                                          : DpdkPeer::Objects;
}

Row dpdkRun(const std::string &hugeDir, const std::string &prefix, DpdkPeer peer, unsigned burst, uint64_t packets,
            int consumerCpu) {
  // Numbers the runs att0, att1 and so on, so that no two runs of this process share a ring name
  // and a child finds the ring of its own round.
  static int serial = 0;
  Row row{peerLabel(peer), burst, {}, 0, 0};
  std::string name = "att" + std::to_string(serial++);
  std::string error;
  if (!attachcompare::dpdkMakeRing(name, kRing, peer, &error)) {
    fprintf(stderr, "vq_attach_bench: %s\n", error.c_str());
    return row;
  }
  // Asked for while the ring exists: the size is read from it, and dpdkFreeRing() below clears it.
  row.bytes = attachcompare::dpdkRingBytes();
  testsupport::ChildProgram child(kSelf, {"dpdk-consumer", hugeDir, prefix, std::to_string(consumerCpu), name,
                                          peerArgument(peer), std::to_string(burst), std::to_string(packets)});
  row.r = run(child, [&] { attachcompare::dpdkProduce(burst, packets); }, &row.producerCpuNs);
  attachcompare::dpdkFreeRing();
  return row;
}

void print(const Row &row) {
  if (!row.r.ok) {
    printf("%-28s %5u  failed\n", row.peer, row.burst);
    return;
  }
  const vqcompare::Exchange &x = row.r.x;
  // For example, 4,000,000 packets in 0.1 s print as 40 Mpps and 25 ns per packet. The CPU column
  // adds both sides, so two threads busy all that time show about 50 ns.
  double packets = static_cast<double>(x.packets);
  printf("%-28s %5u %8.2f %8.2f %12.1f %12.2f %10ld %10llu %s\n", row.peer, row.burst, packets / x.seconds / 1e6,
         x.seconds * 1e9 / packets, x.worstWindowNs,
         static_cast<double>(row.producerCpuNs + x.consumerCpuNs) / packets, row.r.maxRssKiB,
         static_cast<unsigned long long>(row.bytes), x.outOfOrder ? "OUT OF ORDER" : "");
}

// A failed round gives 0, which sorts it first in median() and makes main() leave out the ratio to
// that peer.
double mpps(const Row &row) {
  return row.r.ok ? static_cast<double>(row.r.x.packets) / row.r.x.seconds / 1e6 : 0;
}

// The round of median rate.
Row median(std::vector<Row> rows) {
  // Returns a whole round that was run, not an average, so its columns belong together. Five
  // rounds give index 2, the middle; four also give index 2, the faster of the middle two. The
  // rows must not be empty, which main() ensures by refusing 0 rounds.
  std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return mpps(a) < mpps(b); });
  return rows[rows.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  // The child modes are tested first, since their names would otherwise be read as a packet count.
  if (argc == 7 && strcmp(argv[1], "vq-consumer") == 0) return vqConsumer(argv);
  if (argc == 9 && strcmp(argv[1], "dpdk-consumer") == 0)
    return attachcompare::dpdkSecondaryMain(argv[2], argv[3], atoi(argv[4]), argv[5], peerOf(argv[6]),
                                            static_cast<unsigned>(strtoul(argv[7], nullptr, 10)),
                                            strtoull(argv[8], nullptr, 10));
  uint64_t packets = argc > 1 ? strtoull(argv[1], nullptr, 10) : 4000000;
  unsigned rounds = argc > 2 ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10)) : 5;
  // strtoull returns 0 for text that is no number, so such arguments end here as well.
  if (packets == 0 || rounds == 0) {
    fprintf(stderr, "usage: vq_attach_bench [packets [rounds]]\n");
    return 2;
  }
  cpu_set_t set;
  // Takes the CPUs this process may run on, not those of the machine, so a limit set from outside
  // is kept.
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() < 2) {
    fprintf(stderr, "vq_attach_bench: needs two CPUs\n");
    return 1;
  }
  // With three or more CPUs the first is left to other work: of 0, 1, 2, 3 the producer gets 1 and
  // the consumer 2. With just two, both are used.
  int producerCpu = cpus[cpus.size() > 2 ? 1 : 0], consumerCpu = cpus[cpus.size() > 2 ? 2 : 1];
  std::string vqMount = benchhuge::privateHugepages("vq-attach-bench");
  // Stays empty when the first mount failed, so the one test below covers both.
  std::string dpdkMount = vqMount.empty() ? "" : benchhuge::privateHugepages("vq-attach-dpdk");
  if (dpdkMount.empty()) {
    fprintf(stderr, "vq_attach_bench: needs root for private hugetlbfs mounts\n");
    return 1;
  }
  char stateDir[] = "/tmp/vq-attach-state.XXXXXX";
  if (!mkdtemp(stateDir)) return 1;
  setenv("ZORVIK_KMOD", "user", 1);
  setenv("ZORVIK_KMOD_STATE_DIR", stateDir, 1);
  VQCluster *cluster = zorvik_vq_create_cluster(kCluster, 1536, 0, 4096, -1, vqMount.c_str(), 0);
  if (!cluster) {
    fprintf(stderr, "vq_attach_bench: no cluster: %s (free hugepages?)\n", strerror(errno));
    return 1;
  }
  // The pid keeps the EAL's runtime files apart from those of other DPDK programs; the secondary
  // must be given the same prefix to find this primary.
  std::string prefix = "vq_attach_" + std::to_string(getpid());
  // When the EAL does not start, the benchmark goes on with the attached queue alone.
  bool dpdk = attachcompare::dpdkPrimaryStart(dpdkMount, prefix, producerCpu);
  // Binds the thread whether or not the EAL started and did so itself.
  pin(producerCpu);

  VQQueue *q = nullptr;
  VQBufferPool *pool = nullptr;
  if (zorvik_vq_create_queue_and_pool(cluster, kRing, 16, &q, &pool) != 0) {
    fprintf(stderr, "vq_attach_bench: no queue: %s\n", strerror(errno));
    return 1;
  }

  printf("exchange between two processes: %llu packets of 64 bytes, ring %u, producer cpu %d, consumer cpu %d,\n"
         "median of %u interleaved rounds\n",
         static_cast<unsigned long long>(packets), kRing, producerCpu, consumerCpu, rounds);
  printf("%-28s %5s %8s %8s %12s %12s %10s %10s\n", "peer", "burst", "Mpps", "ns/pkt", "worst256 ns", "cpu ns/pkt",
         "cons KiB", "ring bytes");
  for (unsigned burst : {1u, 8u}) {
    std::vector<Row> vqRows, objectRows, slotRows, mbufRows;
    // Each round runs every peer once, so a slow spell of the machine falls on all of them and not
    // on one peer's rounds.
    for (unsigned round = 0; round < rounds; round++) {
      vqRows.push_back(vqRun(cluster, q, vqMount, burst, packets, consumerCpu));
      if (!dpdk) continue;
      objectRows.push_back(dpdkRun(dpdkMount, prefix, DpdkPeer::Objects, burst, packets, consumerCpu));
      slotRows.push_back(dpdkRun(dpdkMount, prefix, DpdkPeer::Slots, burst, packets, consumerCpu));
      mbufRows.push_back(dpdkRun(dpdkMount, prefix, DpdkPeer::Mbufs, burst, packets, consumerCpu));
    }
    Row vq = median(vqRows);
    print(vq);
    if (!dpdk) continue;
    for (const Row &peer : {median(objectRows), median(slotRows), median(mbufRows)}) {
      print(peer);
      // Guards the division: a peer whose median round failed has rate 0.
      if (mpps(peer) > 0)
        printf("%-28s %5u %8.2f   goal >= 1.00%s\n", (std::string("ratio to ") + (peer.peer + 5)).c_str(), burst,
               mpps(vq) / mpps(peer), mpps(vq) >= mpps(peer) ? "" : "  (below goal)");
    }
  }
  zorvik_vq_destroy_cluster(cluster);
  if (dpdk) attachcompare::dpdkPrimaryStop();
  // The cluster and the EAL are gone by now. MNT_DETACH takes the mount off the tree even if
  // something still uses it, so that its directory can be removed.
  for (const std::string &m : {vqMount, dpdkMount}) {
    umount2(m.c_str(), MNT_DETACH);
    rmdir(m.c_str());
  }
  std::string rm = std::string("rm -rf ") + stateDir;
  return system(rm.c_str()) == 0 ? 0 : 1;
}
