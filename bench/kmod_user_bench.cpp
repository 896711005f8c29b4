// What the kernel-module stand-in costs on the receiving side, beside a bare
// TPACKET_V3 AF_PACKET reader on the same traffic in the same run.
//
// One veth pair between two namespaces made here (offloads off, addresses in
// 198.18.0.0/15). Several sender threads on their own cores blast 64-byte
// frames into one end; on the other end two readers see every frame at once:
// a capture handle through the stand-in (zorvik_recv, the stand-in's feeder
// thread behind it) and a bare block-based TPACKET_V3 ring with poll. Each
// reader, and the feeder, is pinned to a core of its own.
//
// Figures: nanoseconds of thread CPU time per received packet (reader, plus
// feeder for the stand-in), loss against the frames that reached the packet
// taps (the bare socket's own count, drops included), the stand-in's own drop
// count, the largest delay from the kernel's timestamp to the reader seeing a
// frame (every 32nd frame), and the highest offered rate each reader takes
// with under 1% loss. The kernel's own work of filling both AF_PACKET rings
// runs in the senders' softirq context and is not counted on either side.
//
// Needs root and network namespaces; skips otherwise.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchTraffic.h"
#include "NetNs.h"
#include "zorvik.h"

namespace {
using namespace benchtraffic;

using testsupport::NetNs;
using testsupport::VethPair;

constexpr uint32_t kLagEvery = 32;  // frames between two delay samples
constexpr double kLossLimit = 0.01;

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::set<pid_t> taskIds() {
  std::set<pid_t> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  return ids;
}

// CPU time of any thread of this process, through its per-thread CPU clock
// (the clock id the C library builds for pthread_getcpuclockid).
uint64_t threadCpuNs(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t realtimeUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void pin(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(tid, sizeof(set), &set);
}

// Cores this process may use, leaving out the first when there are enough.
std::vector<int> usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  if (cpus.size() > 4) cpus.erase(cpus.begin());
  return cpus;
}

// What a reader thread shares with the measuring thread. Each counter has one
// writer (the reader); the measuring thread only reads them between windows,
// so relaxed loads and stores are enough. lagMaxUs is also reset by the
// measuring thread, while no traffic flows.
struct ReaderSide {
  std::atomic<uint64_t> ours{0}, others{0};
  std::atomic<uint64_t> lagMaxUs{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  pid_t tid = 0;

  void count(const uint8_t* frame, uint32_t caplen) {
    auto& c = isOurs(frame, caplen) ? ours : others;
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void lag(uint64_t stampUs) {
    uint64_t now = realtimeUs();
    uint64_t l = now > stampUs ? now - stampUs : 0;
    if (l > lagMaxUs.load(std::memory_order_relaxed)) lagMaxUs.store(l, std::memory_order_relaxed);
  }
};

// Bare block-based TPACKET_V3 reader: 8 MiB of ring in 32 blocks (the
// stand-in's packet socket has 8 MiB too), blocks retired after 2 ms, poll
// when the next block is not ours yet.
class BareV3Reader {
 public:
  static constexpr uint32_t kBlockSize = 1u << 18;
  static constexpr uint32_t kBlocks = 32;

  void run(int ifindex, const std::atomic<bool>& stop) {
    side.tid = threadId();
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    int version = TPACKET_V3;
    tpacket_req3 req{};
    req.tp_block_size = kBlockSize;
    req.tp_block_nr = kBlocks;
    req.tp_frame_size = 2048;
    req.tp_frame_nr = kBlockSize / 2048 * kBlocks;
    req.tp_retire_blk_tov = 2;
    const size_t size = static_cast<size_t>(kBlockSize) * kBlocks;
    void* ring = MAP_FAILED;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    if (fd_ < 0 || setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
        setsockopt(fd_, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0 ||
        (ring = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0)) == MAP_FAILED ||
        bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
      side.failed.store(true);
      side.ready.store(true);
      return;
    }
    auto* base = static_cast<uint8_t*>(ring);
    side.ready.store(true);
    uint32_t block = 0, sinceLag = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      auto* bd = reinterpret_cast<tpacket_block_desc*>(base + static_cast<size_t>(block) * kBlockSize);
      // Pairs with the kernel's release of the block to user space.
      if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 10);
        continue;
      }
      const uint32_t n = bd->hdr.bh1.num_pkts;
      const uint8_t* at = reinterpret_cast<const uint8_t*>(bd) + bd->hdr.bh1.offset_to_first_pkt;
      const uint8_t* end = reinterpret_cast<const uint8_t*>(bd) + kBlockSize;
      for (uint32_t i = 0; i < n && at < end; i++) {
        const auto* h = reinterpret_cast<const tpacket3_hdr*>(at);
        if (h->tp_mac + static_cast<uint64_t>(h->tp_snaplen) <= static_cast<uint64_t>(end - at))
          side.count(at + h->tp_mac, h->tp_snaplen);
        if (++sinceLag == kLagEvery) {
          sinceLag = 0;
          side.lag(static_cast<uint64_t>(h->tp_sec) * 1000000u + h->tp_nsec / 1000);
        }
        if (h->tp_next_offset == 0) break;
        at += h->tp_next_offset;
      }
      // Hands the block back once we are done reading it.
      __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
      block = block + 1 == kBlocks ? 0 : block + 1;
    }
    munmap(ring, size);
  }

  // Frames that reached the socket (drops included) and frames it dropped
  // since the last call.
  void takeStats(uint64_t* packets, uint64_t* drops) const {
    tpacket_stats_v3 st{};
    socklen_t len = sizeof(st);
    if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) st = {};
    *packets = st.tp_packets;
    *drops = st.tp_drops;
  }

  ~BareV3Reader() {
    if (fd_ >= 0) close(fd_);
  }

  ReaderSide side;

 private:
  int fd_ = -1;
};

// A capture handle on the interface through the stand-in, receive-only,
// reading with zorvik_recv (zero-copy or copy) and waiting when empty.
class StandInReader {
 public:
  void run(const std::string& ifname, const std::atomic<bool>& copy) {
    side.tid = threadId();
    std::set<pid_t> before = taskIds();
    h_ = zorvik_open(ifname.c_str(), 1536, 0);
    if (h_ == nullptr || zorvik_set_direction(h_, ZORVIK_DIRECTION_RECV_ONLY) != 0 || zorvik_enable(h_) != 0) {
      side.failed.store(true);
      side.ready.store(true);
      return;
    }
    for (pid_t t : taskIds())
      if (!before.count(t)) feederTids.push_back(t);
    side.ready.store(true);
    ZorvikPacketHeader hdr;
    uint32_t sinceLag = 0;
    for (;;) {
      uint8_t* p = buf_;
      const uint32_t len = copy.load(std::memory_order_relaxed) ? sizeof(buf_) : 0;
      int rc = zorvik_recv(h_, &p, len, &hdr, 1);
      if (rc < 0) break;
      if (rc == 0) continue;
      side.count(p, hdr.caplen);
      if (++sinceLag == kLagEvery) {
        sinceLag = 0;
        side.lag(static_cast<uint64_t>(hdr.ts_sec) * 1000000u + static_cast<uint64_t>(hdr.ts_usec));
      }
    }
  }

  // The handle's own counts: packets read and packets it lost.
  ZorvikStats stats() const {
    ZorvikStats st{};
    if (h_ != nullptr) zorvik_stats(h_, &st);
    return st;
  }

  void stop() {
    if (h_ != nullptr) zorvik_shutdown(h_);
  }

  ~StandInReader() {
    if (h_ != nullptr) zorvik_close(h_);
  }

  ReaderSide side;
  std::vector<pid_t> feederTids;

 private:
  ZorvikHandle* h_ = nullptr;
  uint8_t buf_[2048];
};

// Figures of one traffic window.
struct Window {
  double seconds = 0;
  uint64_t sent = 0, tapped = 0;  // sent by the peers; seen at the packet taps (ours)
  uint64_t bare = 0, bareDrops = 0, standIn = 0, standInDrops = 0;
  uint64_t bareCpuNs = 0, readerCpuNs = 0, feederCpuNs = 0, senderCpuNs = 0;
  uint64_t bareLagUs = 0, standInLagUs = 0;

  double loss(uint64_t got) const { return tapped ? 1.0 - static_cast<double>(got) / static_cast<double>(tapped) : 0; }
  double bareLoss() const { return loss(bare); }
  double standInLoss() const { return loss(standIn); }
  double perPacket(uint64_t ns, uint64_t n) const { return n ? static_cast<double>(ns) / static_cast<double>(n) : 0; }
  double bareNsPerPacket() const { return perPacket(bareCpuNs, bare); }
  double standInNsPerPacket() const { return perPacket(readerCpuNs + feederCpuNs, standIn); }
  double offeredMpps() const { return static_cast<double>(tapped) / seconds / 1e6; }
};

// The two namespaces, the veth pair and both readers, kept for every window
// of one benchmark case.
class Rig {
 public:
  Rig()
      : rx_("caprx"),
        tx_("captx"),
        link_(rx_, tx_),
        cpus_(usableCpus()) {
    standInThread_ = rx_.thread([this] { standIn_.run(link_.nameA, copy_); });
    waitReady(standIn_.side);
    bareThread_ = rx_.thread([this] { bare_.run(link_.ifindexA, stopBare_); });
    waitReady(bare_.side);
    pin(bare_.side.tid, cpu(0));
    pin(standIn_.side.tid, cpu(1));
    for (pid_t t : standIn_.feederTids) pin(t, cpu(2));
  }

  ~Rig() {
    stopBare_.store(true);
    standIn_.stop();
    bareThread_.join();
    standInThread_.join();
  }

  bool ok() const { return !bare_.side.failed.load() && !standIn_.side.failed.load() && !standIn_.feederTids.empty(); }
  void setCopy(bool copy) { copy_.store(copy); }

  // Senders blast for the window (offeredPps 0: as fast as they can), then
  // the readers get time to catch up before the counts are read.
  Window measure(int senders, double offeredPps, std::chrono::milliseconds window) {
    Snapshot s0 = snapshot();
    bare_.side.lagMaxUs.store(0, std::memory_order_relaxed);
    standIn_.side.lagMaxUs.store(0, std::memory_order_relaxed);
    std::atomic<bool> stopSenders{false};
    std::vector<uint64_t> sent(static_cast<size_t>(senders)), cpuNs(static_cast<size_t>(senders));
    std::vector<std::thread> threads;
    for (int i = 0; i < senders; i++) {
      threads.push_back(tx_.thread([&, i] {
        pin(threadId(), cpu(3 + i));
        uint64_t c0 = threadCpuNs(threadId());
        sent[static_cast<size_t>(i)] = blast(link_.ifindexB, stopSenders, offeredPps / senders, offeredPps > 0 ? 16 : kBurst);
        cpuNs[static_cast<size_t>(i)] = threadCpuNs(threadId()) - c0;
      }));
    }
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    stopSenders.store(true);
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames still queued for the readers
    Snapshot s1 = snapshot();

    Window w;
    w.seconds = seconds;
    for (int i = 0; i < senders; i++) {
      w.sent += sent[static_cast<size_t>(i)];
      w.senderCpuNs += cpuNs[static_cast<size_t>(i)];
    }
    const uint64_t othersSeen = s1.bareOthers - s0.bareOthers;
    w.tapped = s1.tapPackets > othersSeen ? s1.tapPackets - othersSeen : 0;
    w.bare = s1.bareOurs - s0.bareOurs;
    w.bareDrops = s1.tapDrops;
    w.standIn = s1.standInOurs - s0.standInOurs;
    w.standInDrops = s1.standInStats.drop - s0.standInStats.drop;
    w.bareCpuNs = s1.bareCpu - s0.bareCpu;
    w.readerCpuNs = s1.readerCpu - s0.readerCpu;
    w.feederCpuNs = s1.feederCpu - s0.feederCpu;
    w.bareLagUs = bare_.side.lagMaxUs.load(std::memory_order_relaxed);
    w.standInLagUs = standIn_.side.lagMaxUs.load(std::memory_order_relaxed);
    return w;
  }

 private:
  struct Snapshot {
    uint64_t bareOurs, bareOthers, standInOurs;
    uint64_t tapPackets, tapDrops;  // since the previous snapshot
    ZorvikStats standInStats;
    uint64_t bareCpu, readerCpu, feederCpu;
  };

  Snapshot snapshot() const {
    Snapshot s{};
    s.bareOurs = bare_.side.ours.load(std::memory_order_relaxed);
    s.bareOthers = bare_.side.others.load(std::memory_order_relaxed);
    s.standInOurs = standIn_.side.ours.load(std::memory_order_relaxed);
    bare_.takeStats(&s.tapPackets, &s.tapDrops);
    s.standInStats = standIn_.stats();
    s.bareCpu = threadCpuNs(bare_.side.tid);
    s.readerCpu = threadCpuNs(standIn_.side.tid);
    for (pid_t t : standIn_.feederTids) s.feederCpu += threadCpuNs(t);
    return s;
  }

  static void waitReady(const ReaderSide& side) {
    while (!side.ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int cpu(size_t i) const { return cpus_[i % cpus_.size()]; }

  NetNs rx_, tx_;
  VethPair link_;
  std::vector<int> cpus_;
  std::atomic<bool> stopBare_{false}, copy_{false};
  BareV3Reader bare_;
  StandInReader standIn_;
  std::thread bareThread_, standInThread_;
};

std::unique_ptr<Rig> makeRig(benchmark::State& state) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "kmod_user_bench: skipped, needs root and network namespaces\n");
    state.SkipWithError("skipped: needs root and network namespaces");
    return nullptr;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  std::unique_ptr<Rig> rig;
  try {
    rig = std::make_unique<Rig>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kmod_user_bench: skipped, %s\n", e.what());
    state.SkipWithError("skipped: cannot create network namespaces");
    return nullptr;
  }
  if (!rig->ok()) {
    state.SkipWithError("a reader could not open the interface");
    return nullptr;
  }
  return rig;
}

void report(benchmark::State& state, const Window& w) {
  const double bareNs = w.bareNsPerPacket(), standInNs = w.standInNsPerPacket();
  state.counters["offered_Mpps"] = w.offeredMpps();
  state.counters["sent_Mpps"] = static_cast<double>(w.sent) / w.seconds / 1e6;
  state.counters["sender_cores"] = static_cast<double>(w.senderCpuNs) / 1e9 / w.seconds;
  state.counters["bare_ns_pkt"] = bareNs;
  state.counters["standin_ns_pkt"] = standInNs;
  state.counters["standin_reader_ns_pkt"] = w.perPacket(w.readerCpuNs, w.standIn);
  state.counters["standin_feeder_ns_pkt"] = w.perPacket(w.feederCpuNs, w.standIn);
  state.counters["bare_cores"] = static_cast<double>(w.bareCpuNs) / 1e9 / w.seconds;
  state.counters["standin_cores"] = static_cast<double>(w.readerCpuNs + w.feederCpuNs) / 1e9 / w.seconds;
  state.counters["bare_loss_pct"] = 100 * w.bareLoss();
  state.counters["standin_loss_pct"] = 100 * w.standInLoss();
  state.counters["bare_own_drops"] = static_cast<double>(w.bareDrops);
  state.counters["standin_own_drops"] = static_cast<double>(w.standInDrops);
  state.counters["bare_worst_lag_us"] = static_cast<double>(w.bareLagUs);
  state.counters["standin_worst_lag_us"] = static_cast<double>(w.standInLagUs);
  // Packets per CPU-second of the stand-in as a fraction of the bare reader's.
  state.counters["cpu_ratio"] = standInNs > 0 ? bareNs / standInNs : 0;
}

// Receive cost with the senders as fast as they go. Arguments: senders,
// zero-copy (1) or copy (0) receive.
void BM_StandInReceiveCost(benchmark::State& state) {
  auto rig = makeRig(state);
  if (!rig) return;
  rig->setCopy(state.range(1) == 0);
  for (auto _ : state) {
    rig->measure(static_cast<int>(state.range(0)), 0, std::chrono::milliseconds(300));  // warm-up
    Window w = rig->measure(static_cast<int>(state.range(0)), 0, std::chrono::milliseconds(3000));
    state.SetIterationTime(w.seconds);
    report(state, w);
  }
}

BENCHMARK(BM_StandInReceiveCost)
    ->ArgNames({"senders", "zero_copy"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Args({8, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Highest offered rate each reader takes with under 1% loss: a ladder of
// offered rates (x1.5 a step) until both readers lose more or the senders
// cannot offer more, then halving the step between the stand-in's last pass
// and first failure. Argument: senders. Zero-copy receive.
void BM_StandInLossFreeRate(benchmark::State& state) {
  auto rig = makeRig(state);
  if (!rig) return;
  const int senders = static_cast<int>(state.range(0));
  const auto window = std::chrono::milliseconds(1200);
  for (auto _ : state) {
    double bareBest = 0, standInBest = 0, top = 0, seconds = 0;
    Window atBest;
    bool bareFailed = false, senderBound = false;
    // One window at pps; true when the stand-in lost under 1%.
    auto take = [&](double pps, double* offered) {
      Window w = rig->measure(senders, pps, window);
      seconds += w.seconds;
      *offered = static_cast<double>(w.tapped) / w.seconds;
      top = std::max(top, *offered);
      if (w.bareLoss() < kLossLimit) {
        bareBest = std::max(bareBest, *offered);
      } else {
        bareFailed = true;
      }
      if (w.standInLoss() >= kLossLimit) return false;
      if (*offered > standInBest) {
        standInBest = *offered;
        atBest = w;
      }
      return true;
    };
    double pps = 100e3, offered = 0, standInFail = 0;
    for (int step = 0; step < 14; step++) {
      if (!take(pps, &offered) && standInFail == 0) standInFail = pps;
      if (offered < 0.9 * pps) {
        senderBound = true;
        break;
      }
      if (bareFailed && standInFail > 0) break;
      pps *= 1.5;
    }
    if (standInFail > 0) {
      double lo = standInFail / 1.5, hi = standInFail;
      for (int i = 0; i < 3; i++) {
        const double mid = (lo + hi) / 2;
        (take(mid, &offered) ? lo : hi) = mid;
      }
    }
    state.SetIterationTime(seconds);
    state.counters["top_offered_Mpps"] = top / 1e6;
    state.counters["sender_bound"] = senderBound ? 1 : 0;
    state.counters["bare_lossfree_Mpps"] = bareBest / 1e6;
    state.counters["standin_lossfree_Mpps"] = standInBest / 1e6;
    state.counters["rate_ratio"] = bareBest > 0 ? standInBest / bareBest : 0;
    state.counters["standin_ns_pkt_at_best"] = atBest.standInNsPerPacket();
    state.counters["bare_ns_pkt_at_best"] = atBest.bareNsPerPacket();
    state.counters["standin_worst_lag_us_at_best"] = static_cast<double>(atBest.standInLagUs);
  }
}

BENCHMARK(BM_StandInLossFreeRate)
    ->ArgNames({"senders"})
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
