// The software balancer (ZorvikVQBalancer on one veth end through the
// kernel-module stand-in, feeding 4 threads that count and release what
// they receive) beside a plain AF_PACKET reader of 4 sockets in one
// PACKET_FANOUT_HASH group on the same end, counting the same traffic, in
// the same run. Senders in the peer namespace blast 64-byte IPv4 UDP
// frames of 64 address pairs, each stamped with its send time. The two sides
// take turns in short rounds (ABBA order), so that the noise of a shared
// machine falls on both.
//
// Per side and round: delivered Mpps (frames the 4 consumers counted per
// second of sending), loss (sent but never counted), the worst and mean
// packet (send to count), own CPU (the process less the sender threads:
// consumers, balancer worker and stand-in threads, or the 4 readers) and
// machine CPU (every core, sender and other work on the machine included),
// both over the sending window and the drain after it; memory: the
// cluster's hugepages, or the 4 rings (the stand-in's own packet ring comes
// on top of the cluster).
//
// Usage: vq_balancer_bench [seconds per round [rounds [kpps [senders]]]];
// kpps 0 (the default) sends as fast as the senders can (2 threads by
// default, the offered rate split between them). Needs root.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchHugepages.h"
#include "BenchTraffic.h"
#include "NetNs.h"
#include "Options.h"
#include "ZorvikVQBalancer.h"

extern "C" {
#include "zorvik_vq.h"
}

namespace {

using namespace benchtraffic;

constexpr int kThreads = 4;
constexpr size_t kStampAt = 42;  // UDP payload
constexpr uint32_t kBufferLength = 1536;
int gSenders = 2;  // sending threads, each with a socket of its own

// 64 frames of 64 address pairs (both addresses vary, so that an address
// hash and a flow hash both spread them), broadcast so that no MAC filter
// stands between them and either reader.
void buildFrames(uint8_t (&frames)[kBurst][kFrameSize]) {
  const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (size_t i = 0; i < kBurst; i++) {
    uint32_t scatter = static_cast<uint32_t>(i + 1) * 2654435761u;
    uint32_t from = 198u << 24 | 18u << 16 | static_cast<uint32_t>(i) << 8 | 1u;
    uint32_t to = 198u << 24 | 19u << 16 | ((scatter >> 8) & 0xff) << 8 | ((scatter >> 20) & 0xff);
    udpFrame(frames[i], broadcast, from, to, static_cast<uint16_t>(10000 + i));
  }
}

// Writes the send time into every frame of the burst about to go.
void stampFrames(uint8_t (&frames)[kBurst][kFrameSize], uint64_t now) {
  for (auto &f : frames) std::memcpy(f + kStampAt, &now, sizeof now);
}

// Sends bursts of the 64 frames, each stamped just before its burst goes,
// until told to stop; with pps > 0 at that rate. The frames sent.
uint64_t sendStamped(int ifindex, const std::atomic<bool> &stop, double pps) {
  uint8_t frames[kBurst][kFrameSize];
  buildFrames(frames);
  return blastFrames(ifindex, stop, frames, pps, kBurst, 1000000, false, stampFrames);
}

// What one consumer saw: frames of the test, and the worst and summed delay.
struct Tally {
  uint64_t count = 0;
  uint64_t worstNs = 0;
  uint64_t sumNs = 0;
  void take(const uint8_t *frame, uint32_t length) {
    if (!isOurs(frame, length) || length < kStampAt + 8) return;
    uint64_t stamp;
    std::memcpy(&stamp, frame + kStampAt, sizeof stamp);
    uint64_t now = monotonicNs();
    uint64_t delay = now > stamp ? now - stamp : 0;
    count++;
    sumNs += delay;
    worstNs = std::max(worstNs, delay);
  }
};

// The 4 counting threads of a side: each loops while running(t) is true;
// clear() has every thread start its tally again before it returns.
class Consumers {
 public:
  explicit Consumers(int count) : tallies(static_cast<size_t>(count)) {}
  template <class Body>
  void start(Body body) {
    for (size_t t = 0; t < tallies.size(); t++) threads.emplace_back([this, body, t] { body(t, tallies[t]); });
  }
  // Called by a counting thread at the top of its loop.
  bool running(size_t t) {
    // Acquire pairs with the release in clear(): a tally is reset once.
    if (clearing.load(std::memory_order_acquire) && !reset[t]) {
      tallies[t] = Tally{};
      reset[t] = true;
      cleared.fetch_add(1, std::memory_order_acq_rel);
    }
    return !stopping.load(std::memory_order_relaxed);
  }
  void clear() {
    clearing.store(true, std::memory_order_release);
    while (cleared.load(std::memory_order_acquire) < static_cast<int>(tallies.size())) std::this_thread::yield();
  }
  void stop() {
    stopping.store(true, std::memory_order_relaxed);
    for (auto &t : threads) t.join();
    threads.clear();
  }
  ~Consumers() { stop(); }

  std::vector<Tally> tallies;

 private:
  std::atomic<bool> stopping{false}, clearing{false};
  std::atomic<int> cleared{0};
  bool reset[kThreads] = {};
  std::vector<std::thread> threads;
};

struct Figures {
  double mpps = 0, loss = 0, worstUs = 0, meanUs = 0, ownCpu = 0, machineCpu = 0, memoryMiB = 0;
  uint64_t sent = 0, delivered = 0, dropped = 0;
};

// The sending window around a started reader side: counters are cleared
// after a short warm-up, the sender runs for `seconds`, then the readers
// get a moment to drain.
template <class Clear, class Stop>
Figures measure(const testsupport::NetNs &senderNs, int ifindex, double seconds, double pps, Consumers &consumers,
                Clear clear, Stop stopReaders) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clear();
  consumers.clear();
  std::atomic<bool> stop{false};
  std::vector<uint64_t> sentBy(static_cast<size_t>(gSenders), 0);
  double cpu0 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID), machine0 = machineBusySeconds();
  uint64_t t0 = monotonicNs();
  std::vector<std::thread> senders;
  for (int i = 0; i < gSenders; i++)
    senders.emplace_back([&, i] {
      testsupport::NetNs::Enter in(senderNs);
      sentBy[static_cast<size_t>(i)] = sendStamped(ifindex, stop, pps / gSenders);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  double senderCpu = 0;
  for (auto &sender : senders) senderCpu += threadSeconds(sender);
  for (auto &sender : senders) sender.join();
  uint64_t sent = 0;
  for (uint64_t n : sentBy) sent += n;
  double elapsed = static_cast<double>(monotonicNs() - t0) * 1e-9;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpu1 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID), machine1 = machineBusySeconds();
  // CPU over the whole window, the drain included.
  double window = static_cast<double>(monotonicNs() - t0) * 1e-9;
  stopReaders();
  Figures f;
  f.sent = sent;
  uint64_t sumNs = 0, worstNs = 0;
  for (const Tally &t : consumers.tallies) {
    f.delivered += t.count;
    sumNs += t.sumNs;
    worstNs = std::max(worstNs, t.worstNs);
  }
  f.mpps = static_cast<double>(f.delivered) / elapsed / 1e6;
  f.loss = sent ? 1.0 - static_cast<double>(std::min(f.delivered, sent)) / static_cast<double>(sent) : 0;
  f.worstUs = static_cast<double>(worstNs) / 1e3;
  f.meanUs = f.delivered ? static_cast<double>(sumNs) / static_cast<double>(f.delivered) / 1e3 : 0;
  f.ownCpu = (cpu1 - cpu0 - senderCpu) / window;
  f.machineCpu = (machine1 - machine0) / window;
  return f;
}

// The balancer side: a cluster of its own for the round (its device queue
// goes with it), the balancer on the end, 4 consumers on its queues.
Figures runBalancer(const testsupport::NetNs &rxNs, const testsupport::NetNs &senderNs, const std::string &device,
                    int senderIfindex, const std::string &mount, uint32_t clusterId, double seconds, double pps) {
  Figures failed;
  failed.mpps = -1;
  VQCluster *cluster = zorvik_vq_create_cluster(clusterId, kBufferLength, 0, kThreads * 8192 + 1024, -1,
                                                mount.c_str(), 0);
  if (!cluster) {
    fprintf(stderr, "cluster: %s\n", strerror(errno));
    return failed;
  }
  Options options;
  std::unique_ptr<ZorvikVQBalancer> balancer;
  try {
    testsupport::NetNs::Enter in(rxNs);
    balancer = std::make_unique<ZorvikVQBalancer>(options, cluster, device, std::string(), kThreads);
  } catch (int) {
    zorvik_vq_destroy_cluster(cluster);
    return failed;
  }
  Consumers consumers(kThreads);
  consumers.start([&](size_t t, Tally &tally) {
    VQQueue *queue = balancer->outputQueue(ZorvikVQBalancer::kWan, static_cast<uint32_t>(t));
    VQBufferHandle handles[8];
    for (auto &h : handles) h = zorvik_vq_get_packet_handle(cluster);
    while (consumers.running(t)) {
      int got = zorvik_vq_recv_burst(queue, handles, 8, 0);
      if (got <= 0) {
        // Idle as a processing thread is without active wait.
        zorvik_vq_sync_queue(queue, ZORVIK_VQ_SIDE_RECV);
        usleep(1);
        continue;
      }
      // Counted; the buffers go back to the queue at the next receive.
      for (int i = 0; i < got; i++) tally.take(zorvik_vq_buffer_data(handles[i], queue), handles[i]->length);
    }
    for (auto &h : handles)
      if (h) zorvik_vq_release_packet_handle(cluster, h);
  });
  balancer->start();
  void *base = nullptr;
  uint64_t size = 0;
  zorvik_vq_cluster_memory_info(cluster, &base, &size);
  uint64_t inputDrops[2] = {0, 0};
  Figures f = measure(
      senderNs, senderIfindex, seconds, pps, consumers, [&] { balancer->getCounters(inputDrops); },
      [&] {
        uint64_t before = inputDrops[0];
        balancer->getCounters(inputDrops);
        inputDrops[0] -= before;
        balancer->close();
        consumers.stop();
      });
  f.dropped = inputDrops[0];
  f.memoryMiB = static_cast<double>(size) / (1 << 20);
  balancer.reset();
  zorvik_vq_destroy_cluster(cluster);
  return f;
}

// The peer: 4 AF_PACKET sockets in one PACKET_FANOUT_HASH group, each with
// a TPACKET_V3 ring of the stand-in's own packet socket's kind (blocks of
// 256 KiB, 8 MiB, a block handed over when full or after 1 ms), so that
// the readers are woken per block, not per frame.
Figures runFanout(const testsupport::NetNs &rxNs, const testsupport::NetNs &senderNs, int ifindex,
                  int senderIfindex, double seconds, double pps) {
  struct Reader {
    int fd = -1;
    uint8_t *ring = nullptr;
    size_t size = 0;
    tpacket_req3 req{};
  };
  std::vector<Reader> readers(kThreads);
  int group = (getpid() & 0xffff);
  {
    testsupport::NetNs::Enter in(rxNs);
    for (Reader &r : readers) {
      r.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      int version = TPACKET_V3;
      setsockopt(r.fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version));
      r.req.tp_block_size = 1 << 18;
      r.req.tp_block_nr = (8u << 20) / r.req.tp_block_size;
      r.req.tp_frame_size = 2048;
      r.req.tp_frame_nr = r.req.tp_block_nr * (r.req.tp_block_size / r.req.tp_frame_size);
      r.req.tp_retire_blk_tov = 1;
      setsockopt(r.fd, SOL_PACKET, PACKET_RX_RING, &r.req, sizeof(r.req));
      r.size = static_cast<size_t>(r.req.tp_block_size) * r.req.tp_block_nr;
      r.ring = static_cast<uint8_t *>(mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = ifindex;
      int fanout = group | (PACKET_FANOUT_HASH << 16);
      if (r.ring == MAP_FAILED || bind(r.fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0 ||
          setsockopt(r.fd, SOL_PACKET, PACKET_FANOUT, &fanout, sizeof(fanout)) != 0) {
        fprintf(stderr, "fanout socket: %s\n", strerror(errno));
        Figures failed;
        failed.mpps = -1;
        return failed;
      }
    }
  }
  Consumers consumers(kThreads);
  consumers.start([&](size_t t, Tally &tally) {
    Reader &r = readers[t];
    uint32_t b = 0;
    while (consumers.running(t)) {
      auto *block = reinterpret_cast<tpacket_block_desc *>(r.ring + static_cast<size_t>(b) * r.req.tp_block_size);
      // Acquire pairs with the kernel's release of the block to user space.
      if (!(__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
        pollfd p{r.fd, POLLIN, 0};
        poll(&p, 1, 10);
        continue;
      }
      uint8_t *at = reinterpret_cast<uint8_t *>(block) + block->hdr.bh1.offset_to_first_pkt;
      for (uint32_t i = 0; i < block->hdr.bh1.num_pkts; i++) {
        auto *h = reinterpret_cast<tpacket3_hdr *>(at);
        tally.take(at + h->tp_mac, h->tp_snaplen);
        at += h->tp_next_offset;
      }
      __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
      b = b + 1 == r.req.tp_block_nr ? 0 : b + 1;
    }
  });
  uint64_t drops = 0;
  Figures f = measure(
      senderNs, senderIfindex, seconds, pps, consumers,
      [&] {
        // Statistics are cleared by reading them.
        for (Reader &r : readers) {
          tpacket_stats_v3 s{};
          socklen_t len = sizeof s;
          getsockopt(r.fd, SOL_PACKET, PACKET_STATISTICS, &s, &len);
        }
      },
      [&] {
        for (Reader &r : readers) {
          tpacket_stats_v3 s{};
          socklen_t len = sizeof s;
          if (getsockopt(r.fd, SOL_PACKET, PACKET_STATISTICS, &s, &len) == 0) drops += s.tp_drops;
        }
        consumers.stop();
      });
  f.dropped = drops;
  f.memoryMiB = 0;
  for (Reader &r : readers) {
    f.memoryMiB += static_cast<double>(r.size) / (1 << 20);
    munmap(r.ring, r.size);
    close(r.fd);
  }
  return f;
}

void print(const char *side, int round, const Figures &f) {
  printf("round %d %-9s delivered %6.3f Mpps  sent %9llu  counted %9llu  loss %6.3f%%  drops %8llu  worst %8.1f us"
         "  mean %7.1f us  own CPU %4.2f cores  machine %5.2f cores  memory %6.1f MiB\n",
         round, side, f.mpps, static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.delivered),
         100 * f.loss, static_cast<unsigned long long>(f.dropped), f.worstUs, f.meanUs, f.ownCpu, f.machineCpu,
         f.memoryMiB);
}

}  // namespace

int main(int argc, char **argv) {
  // Options meant for the Google Benchmark programs (scripts/bench passes
  // its arguments to every one) leave the defaults.
  if (argc > 1 && argv[1][0] == '-') argc = 1;
  double seconds = argc > 1 ? atof(argv[1]) : 1.0;
  int rounds = argc > 2 ? atoi(argv[2]) : 6;
  double pps = argc > 3 ? atof(argv[3]) * 1000 : 0;
  gSenders = argc > 4 ? atoi(argv[4]) : 2;
  if (seconds <= 0 || rounds <= 0 || pps < 0 || gSenders < 1) {
    fprintf(stderr, "usage: vq_balancer_bench [seconds per round [rounds [kpps [senders]]]]\n");
    return 2;
  }
  if (geteuid() != 0) {
    printf("vq_balancer_bench: skipped: needs root for namespaces and hugepages\n");
    return 0;
  }
  std::string mount = benchhuge::privateHugepages("vq-balancer-bench");
  if (mount.empty()) {
    fprintf(stderr, "vq_balancer_bench: no private hugetlbfs mount\n");
    return 1;
  }
  char stateDir[] = "/tmp/vq-balancer-state.XXXXXX";
  if (!mkdtemp(stateDir)) return 1;
  setenv("ZORVIK_KMOD", "user", 1);
  setenv("ZORVIK_KMOD_STATE_DIR", stateDir, 1);
  uint32_t clusterId = 20000 + static_cast<uint32_t>(getpid() % 10000);

  int code = 0;
  {
    testsupport::NetNs senderNs("vbs"), rxNs("vbr");
    testsupport::VethPair link(senderNs, rxNs);
    printf("vq_balancer_bench: %d threads, %.1f s rounds, %d senders, %s, 64-byte frames of 64 address pairs\n",
           kThreads, seconds, gSenders, pps > 0 ? (std::to_string(static_cast<long>(pps / 1000)) + " kpps offered").c_str() : "unpaced");
    std::vector<double> ratios;
    double balancerLoss = 0, fanoutLoss = 0;
    for (int round = 1; round <= rounds; round++) {
      Figures b, p;
      // ABBA: the side that goes first alternates.
      for (int turn = 0; turn < 2; turn++) {
        bool balancerTurn = (turn == 0) == (round % 2 == 1);
        if (balancerTurn) {
          b = runBalancer(rxNs, senderNs, link.nameB, link.ifindexA, mount, clusterId, seconds, pps);
          print("balancer", round, b);
        } else {
          p = runFanout(rxNs, senderNs, link.ifindexB, link.ifindexA, seconds, pps);
          print("fanout", round, p);
        }
      }
      if (b.mpps < 0 || p.mpps <= 0) {
        code = 1;
        break;
      }
      ratios.push_back(b.mpps / p.mpps);
      balancerLoss += b.loss;
      fanoutLoss += p.loss;
      printf("round %d ratio balancer/fanout %.3f  loss %.3f%% vs %.3f%%\n", round, ratios.back(), 100 * b.loss,
             100 * p.loss);
    }
    if (!ratios.empty()) {
      std::vector<double> sorted = ratios;
      std::sort(sorted.begin(), sorted.end());
      printf("ratio balancer/fanout: median %.3f  min %.3f  max %.3f;  mean loss %.3f%% vs %.3f%%\n",
             (sorted[(sorted.size() - 1) / 2] + sorted[sorted.size() / 2]) / 2, sorted.front(), sorted.back(), 100 * balancerLoss / ratios.size(),
             100 * fanoutLoss / ratios.size());
    }
  }
  umount2(mount.c_str(), MNT_DETACH);
  rmdir(mount.c_str());
  rmdir(stateDir);
  return code;
}
