// What the kernel-module stand-in costs on the receiving side, beside a bare
// TPACKET_V3 AF_PACKET reader on the same traffic in the same run.
//
// One veth pair between two namespaces made here (offloads off, addresses in
// 198.18.0.0/15). Several sender threads on their own cores blast 64-byte
// frames into one end. On the other end, a capture handle through the
// stand-in (zorvik_recv, which takes the frames from the packet ring itself,
// or with ZORVIK_KMOD=user-thread the stand-in's feeder thread and ring
// behind it) and a bare block-based TPACKET_V3 ring with poll read either
// together (both see every frame) or one after the other at the same
// settings. Each reader, and the feeder, is pinned to a core of its own.
//
// Figures: nanoseconds of thread CPU time per received packet (reader, plus
// feeder for the stand-in), loss against the frames the receiving end took
// in (its rx_packets), each side's own drop count, the largest delay from the
// kernel's timestamp to the reader seeing a frame (every 32nd frame), the
// senders' CPU per frame, and the highest offered rate each reader takes with
// under 1% loss. The kernel's work of filling the AF_PACKET rings runs in the
// senders' softirq context: it shows in the senders' figure, not the readers'.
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
#include <functional>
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
// A paced sender kept from its core makes up for up to this much time.
constexpr uint64_t kCatchUpNs = 10000000;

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

// What a reader thread shares with the measuring thread. Each counter has one
// writer (the reader) and stands alone, so relaxed loads and stores are
// enough. ready (release) publishes tid and failed, read after an acquire
// load of it.
struct ReaderSide {
  std::atomic<uint64_t> ours{0};
  std::atomic<uint64_t> lagMaxUs{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  pid_t tid = 0;

  void count(const uint8_t* frame, uint32_t caplen) {
    if (isOurs(frame, caplen)) ours.store(ours.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
  double offeredPps = 0;          // the receiving end's intake inside the window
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
  // Senders' CPU (their sends and the kernel's delivery to the taps, which
  // runs in their context) per frame the reader got.
  double senderNsPerPacket(uint64_t got) const { return perPacket(senderCpuNs, got); }
  double offeredMpps() const { return offeredPps / 1e6; }
};

// Which readers a window has on the interface.
enum class Readers { kBoth, kBare, kStandIn };

// Readers attached to the receiving end for one window, each on its own
// core (the stand-in's feeder too); detached again by the destructor.
class Attached {
 public:
  Attached(const NetNs& ns, const VethPair& link, Readers which, bool copy, const std::function<int(size_t)>& cpu)
      : copy_(copy) {
    if (which != Readers::kBare) {
      standIn_ = std::make_unique<StandInReader>();
      standInThread_ = ns.thread([this, &link] { standIn_->run(link.nameA, copy_); });
      waitReady(standIn_->side);
      pin(standIn_->side.tid, cpu(1));
      for (pid_t t : standIn_->feederTids) pin(t, cpu(2));
    }
    if (which != Readers::kStandIn) {
      bare_ = std::make_unique<BareV3Reader>();
      bareThread_ = ns.thread([this, &link] { bare_->run(link.ifindexA, stopBare_); });
      waitReady(bare_->side);
      pin(bare_->side.tid, cpu(0));
    }
  }

  ~Attached() {
    stopBare_.store(true);
    if (standIn_) standIn_->stop();
    if (bareThread_.joinable()) bareThread_.join();
    if (standInThread_.joinable()) standInThread_.join();
  }

  bool ok() const {
    return (!bare_ || !bare_->side.failed.load()) &&
           (!standIn_ || !standIn_->side.failed.load());
  }

  std::unique_ptr<BareV3Reader> bare_;
  std::unique_ptr<StandInReader> standIn_;

 private:
  static void waitReady(const ReaderSide& side) {
    while (!side.ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::atomic<bool> stopBare_{false}, copy_;
  std::thread bareThread_, standInThread_;
};

// The two namespaces and the veth pair, kept for every window of one
// benchmark case; the readers are attached per window.
class Rig {
 public:
  Rig() : rx_("caprx"), tx_("captx"), link_(rx_, tx_), cpus_(quietCpus()) {}

  // Senders blast for the window (offeredPps 0: as fast as they can), then
  // the readers get time to catch up before the counts are read. Returns
  // false when a reader could not open the interface.
  bool measure(Readers which, bool copy, int senders, double offeredPps, std::chrono::milliseconds window,
               Window* out, bool threadFeed = false) {
    // Read by the stand-in when the handle opens; no other thread runs now.
    setenv("ZORVIK_KMOD", threadFeed ? "user-thread" : "user", 1);
    Attached readers(rx_, link_, which, copy, [this](size_t i) { return cpu(i); });
    if (!readers.ok()) return false;
    Snapshot s0 = snapshot(readers);
    std::atomic<bool> stopSenders{false};
    std::vector<uint64_t> sent(static_cast<size_t>(senders)), cpuNs(static_cast<size_t>(senders));
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int i = 0; i < senders; i++) {
      threads.push_back(tx_.thread([&, i] {
        pin(threadId(), cpu(3 + static_cast<size_t>(i)));
        started.fetch_add(1);
        uint64_t c0 = threadCpuNs(threadId());
        sent[static_cast<size_t>(i)] =
            blast(link_.ifindexB, stopSenders, offeredPps / senders, offeredPps > 0 ? 16 : kBurst, kCatchUpNs, true);
        cpuNs[static_cast<size_t>(i)] = threadCpuNs(threadId()) - c0;
      }));
    }
    while (started.load() < senders) std::this_thread::yield();
    // The offered rate is read inside the window, once the senders are at
    // pace, away from their start and their end (closing a packet socket
    // waits for the kernel's grace period).
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double at0, at1;
    const uint64_t arrived0 = arrivedNow(&at0);
    std::this_thread::sleep_for(window);
    const uint64_t arrived1 = arrivedNow(&at1);
    stopSenders.store(true);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames still queued for the readers
    Snapshot s1 = snapshot(readers);

    Window& w = *out;
    w = Window{};
    w.seconds = seconds;
    w.offeredPps = at1 > at0 ? static_cast<double>(arrived1 - arrived0) / (at1 - at0) : 0;
    for (int i = 0; i < senders; i++) {
      w.sent += sent[static_cast<size_t>(i)];
      w.senderCpuNs += cpuNs[static_cast<size_t>(i)];
    }
    w.tapped = s1.arrived - s0.arrived;
    w.bare = s1.bareOurs - s0.bareOurs;
    w.bareDrops = s1.tapDrops;
    w.standIn = s1.standInOurs - s0.standInOurs;
    w.standInDrops = s1.standInStats.drop - s0.standInStats.drop;
    w.bareCpuNs = s1.bareCpu - s0.bareCpu;
    w.readerCpuNs = s1.readerCpu - s0.readerCpu;
    w.feederCpuNs = s1.feederCpu - s0.feederCpu;
    if (readers.bare_) w.bareLagUs = readers.bare_->side.lagMaxUs.load(std::memory_order_relaxed);
    if (readers.standIn_) w.standInLagUs = readers.standIn_->side.lagMaxUs.load(std::memory_order_relaxed);
    return true;
  }

 private:
  struct Snapshot {
    uint64_t arrived;  // frames the receiving end took in
    uint64_t bareOurs, standInOurs;
    uint64_t tapDrops;  // since the previous snapshot
    ZorvikStats standInStats;
    uint64_t bareCpu, readerCpu, feederCpu;
  };

  // Frames the receiving end took in so far; *at: when (seconds, the
  // middle of the read).
  uint64_t arrivedNow(double* at = nullptr) const {
    NetNs::Enter in(rx_);
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t n = rxPacketsHere(link_.nameA);
    const auto t1 = std::chrono::steady_clock::now();
    if (at) *at = std::chrono::duration<double>(t0.time_since_epoch() + (t1 - t0) / 2).count();
    return n;
  }

  Snapshot snapshot(const Attached& r) const {
    Snapshot s{};
    s.arrived = arrivedNow();
    if (r.bare_) {
      uint64_t packets;
      s.bareOurs = r.bare_->side.ours.load(std::memory_order_relaxed);
      r.bare_->takeStats(&packets, &s.tapDrops);
      s.bareCpu = threadCpuNs(r.bare_->side.tid);
    }
    if (r.standIn_) {
      s.standInOurs = r.standIn_->side.ours.load(std::memory_order_relaxed);
      s.standInStats = r.standIn_->stats();
      s.readerCpu = threadCpuNs(r.standIn_->side.tid);
      for (pid_t t : r.standIn_->feederTids) s.feederCpu += threadCpuNs(t);
    }
    return s;
  }

  int cpu(size_t i) const { return cpus_[i % cpus_.size()]; }

  NetNs rx_, tx_;
  VethPair link_;
  std::vector<int> cpus_;
};

std::unique_ptr<Rig> makeRig(benchmark::State& state) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "kmod_user_bench: skipped, needs root and network namespaces\n");
    state.SkipWithError("skipped: needs root and network namespaces");
    return nullptr;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  try {
    return std::make_unique<Rig>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kmod_user_bench: skipped, %s\n", e.what());
    state.SkipWithError("skipped: cannot create network namespaces");
    return nullptr;
  }
}

// Figures of a bare-reader window and a stand-in window (the same window
// when both readers shared the traffic).
void report(benchmark::State& state, const Window& b, const Window& s) {
  const double bareNs = b.bareNsPerPacket(), standInNs = s.standInNsPerPacket();
  state.counters["bare_offered_Mpps"] = b.offeredMpps();
  state.counters["standin_offered_Mpps"] = s.offeredMpps();
  state.counters["bare_sender_ns_pkt"] = b.senderNsPerPacket(b.bare);
  state.counters["standin_sender_ns_pkt"] = s.senderNsPerPacket(s.standIn);
  state.counters["bare_ns_pkt"] = bareNs;
  state.counters["standin_ns_pkt"] = standInNs;
  state.counters["standin_reader_ns_pkt"] = s.perPacket(s.readerCpuNs, s.standIn);
  state.counters["standin_feeder_ns_pkt"] = s.perPacket(s.feederCpuNs, s.standIn);
  state.counters["bare_cores"] = static_cast<double>(b.bareCpuNs) / 1e9 / b.seconds;
  state.counters["standin_cores"] = static_cast<double>(s.readerCpuNs + s.feederCpuNs) / 1e9 / s.seconds;
  state.counters["bare_loss_pct"] = 100 * b.bareLoss();
  state.counters["standin_loss_pct"] = 100 * s.standInLoss();
  state.counters["bare_own_drops"] = static_cast<double>(b.bareDrops);
  state.counters["standin_own_drops"] = static_cast<double>(s.standInDrops);
  state.counters["bare_worst_lag_us"] = static_cast<double>(b.bareLagUs);
  state.counters["standin_worst_lag_us"] = static_cast<double>(s.standInLagUs);
  // Packets per CPU-second of the stand-in as a fraction of the bare reader's.
  state.counters["cpu_ratio"] = standInNs > 0 ? bareNs / standInNs : 0;
}

// Receive cost with the senders as fast as they go. Arguments: senders,
// zero-copy (1) or copy (0) receive, both readers on the traffic at once (1)
// or one after the other (0), the stand-in fed in the receive call (0) or by
// its feeder thread (1). Sharing, both see the very same frames, but the
// kernel fills two rings per frame in the senders' context, which caps what
// the senders offer.
void BM_StandInReceiveCost(benchmark::State& state) {
  auto rig = makeRig(state);
  if (!rig) return;
  const int senders = static_cast<int>(state.range(0));
  const bool copy = state.range(1) == 0, shared = state.range(2) != 0, threadFeed = state.range(3) != 0;
  const auto window = std::chrono::milliseconds(3000);
  for (auto _ : state) {
    Window b, s;
    bool ok = shared ? rig->measure(Readers::kBoth, copy, senders, 0, window, &b, threadFeed)
                     : rig->measure(Readers::kBare, copy, senders, 0, window, &b) &&
                           rig->measure(Readers::kStandIn, copy, senders, 0, window, &s, threadFeed);
    if (!ok) {
      state.SkipWithError("a reader could not open the interface");
      return;
    }
    if (shared) s = b;
    state.SetIterationTime(b.seconds + (shared ? 0 : s.seconds));
    report(state, b, s);
  }
}

BENCHMARK(BM_StandInReceiveCost)
    ->ArgNames({"senders", "zero_copy", "shared", "thread_feed"})
    ->Args({1, 1, 1, 0})
    ->Args({4, 1, 1, 0})
    ->Args({8, 1, 1, 0})
    ->Args({8, 0, 1, 0})
    ->Args({8, 1, 0, 0})
    ->Args({8, 0, 0, 0})
    ->Args({8, 1, 0, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One reader's climb to the highest offered rate it takes with under 1% loss.
struct Climb {
  Climb(const char* n, Readers w) : name(n), who(w) {}
  const char* name;
  Readers who;
  double lastPass = 0;     // highest target rate passed
  double best = 0;         // median offered rate at that target
  double firstFail = 0;    // lowest target rate failed; 0: none yet
  bool senderBound = false;  // the senders could offer it no more
  Window atBest;
  bool climbing() const { return firstFail == 0 && !senderBound; }
};

// Highest offered rate each reader takes with under 1% loss. A step offers
// one target rate to the readers in turns (alone on the taps each time), in
// kRounds rounds with the order swapped every round; a reader passes when
// the median of its rounds' losses is under 1%. The ladder starts low and
// grows x1.5 a step until each reader failed once or the senders fell short
// of the target and gave no more than at the step before (its rate is then a
// floor); then a few halvings between the last rate passed and the first
// failed. Every round is printed on standard
// error. Arguments: senders, the stand-in fed in the receive call (0) or by
// its feeder thread (1). Zero-copy receive.
void BM_StandInLossFreeRate(benchmark::State& state) {
  auto rig = makeRig(state);
  if (!rig) return;
  constexpr int kRounds = 3, kBisections = 4, kMaxSteps = 16;
  constexpr double kStartPps = 50e3, kGrowth = 1.5;
  const int senders = static_cast<int>(state.range(0));
  const bool threadFeed = state.range(1) != 0;
  const auto window = std::chrono::milliseconds(1000);
  for (auto _ : state) {
    double seconds = 0;
    bool opened = true;
    Climb climbs[2] = {{"bare", Readers::kBare}, {"standin", Readers::kStandIn}};
    int round = 0;
    // One step: each target rate offered to its reader in every round.
    // Updates the climbs; returns false when a reader could not open.
    auto step = [&](const std::vector<std::pair<Climb*, double>>& targets) {
      std::vector<std::vector<double>> offered(targets.size()), loss(targets.size());
      std::vector<std::vector<Window>> windows(targets.size());
      for (int r = 0; r < kRounds; r++, round++) {
        for (size_t k = 0; k < targets.size(); k++) {
          const size_t i = r % 2 ? targets.size() - 1 - k : k;
          Climb& c = *targets[i].first;
          const double pps = targets[i].second;
          Window w;
          if (!rig->measure(c.who, false, senders, pps, window, &w, threadFeed && c.who == Readers::kStandIn))
            return false;
          seconds += w.seconds;
          const double l = c.who == Readers::kBare ? w.bareLoss() : w.standInLoss();
          offered[i].push_back(w.offeredMpps() * 1e6);
          loss[i].push_back(l);
          windows[i].push_back(w);
          std::fprintf(stderr,
                       "lossfree %-7s target %8.0f pps round %d: senders on %.2f cores, sent %8.0f pps, offered %8.0f pps, loss %6.3f%%, own drops %llu, "
                       "%.1f ns CPU/pkt\n",
                       c.name, pps, r, static_cast<double>(w.senderCpuNs) / 1e9 / w.seconds,
                       static_cast<double>(w.sent) / w.seconds, w.offeredMpps() * 1e6, 100 * l,
                       static_cast<unsigned long long>(c.who == Readers::kBare ? w.bareDrops : w.standInDrops),
                       c.who == Readers::kBare ? w.bareNsPerPacket() : w.standInNsPerPacket());
        }
      }
      for (size_t i = 0; i < targets.size(); i++) {
        Climb& c = *targets[i].first;
        const double pps = targets[i].second, off = median(offered[i]), l = median(loss[i]);
        const bool pass = l < kLossLimit;
        std::fprintf(stderr, "lossfree %-7s target %8.0f pps median: offered %8.0f pps, loss %6.3f%% -> %s\n", c.name,
                     pps, off, 100 * l, pass ? "pass" : "fail");
        if (!pass) {
          if (c.firstFail == 0 || pps < c.firstFail) c.firstFail = pps;
          continue;
        }
        // The senders fall somewhat short now and then on a busy machine;
        // they are at their end when they give no more than before.
        if (off < 0.9 * pps && off < 1.1 * c.best) c.senderBound = true;
        if (pps > c.lastPass) c.lastPass = pps;
        if (off > c.best) {
          c.best = off;
          // The round whose loss was the median one.
          size_t at = 0;
          for (size_t k = 0; k < loss[i].size(); k++)
            if (loss[i][k] == l) at = k;
          c.atBest = windows[i][at];
        }
      }
      return true;
    };
    double pps = kStartPps;
    for (int n = 0; n < kMaxSteps && opened; n++, pps *= kGrowth) {
      std::vector<std::pair<Climb*, double>> targets;
      for (Climb& c : climbs)
        if (c.climbing()) targets.emplace_back(&c, pps);
      if (targets.empty()) break;
      opened = step(targets);
    }
    for (int n = 0; n < kBisections && opened; n++) {
      std::vector<std::pair<Climb*, double>> targets;
      for (Climb& c : climbs)
        if (c.firstFail > 0 && !c.senderBound) targets.emplace_back(&c, (c.lastPass + c.firstFail) / 2);
      if (targets.empty()) break;
      opened = step(targets);
    }
    if (!opened) {
      state.SkipWithError("a reader could not open the interface");
      return;
    }
    state.SetIterationTime(seconds);
    const Climb &bare = climbs[0], &standIn = climbs[1];
    state.counters["senders"] = senders;
    state.counters["bare_lossfree_Mpps"] = bare.best / 1e6;
    state.counters["standin_lossfree_Mpps"] = standIn.best / 1e6;
    // First target rate failed (0: none); *_sender_bound 1: the senders could
    // offer no more than the reader took, so its figure is a floor.
    state.counters["bare_first_fail_Mpps"] = bare.firstFail / 1e6;
    state.counters["standin_first_fail_Mpps"] = standIn.firstFail / 1e6;
    state.counters["bare_sender_bound"] = bare.senderBound;
    state.counters["standin_sender_bound"] = standIn.senderBound;
    state.counters["rate_ratio"] = bare.best > 0 ? standIn.best / bare.best : 0;
    state.counters["bare_ns_pkt_at_best"] = bare.atBest.bareNsPerPacket();
    state.counters["standin_ns_pkt_at_best"] = standIn.atBest.standInNsPerPacket();
    // (No sender figure here: paced senders spin between their bursts.)
    state.counters["bare_worst_lag_us_at_best"] = static_cast<double>(bare.atBest.bareLagUs);
    state.counters["standin_worst_lag_us_at_best"] = static_cast<double>(standIn.atBest.standInLagUs);
  }
}

BENCHMARK(BM_StandInLossFreeRate)
    ->ArgNames({"senders", "thread_feed"})
    ->Args({8, 0})
    ->Args({11, 0})
    ->Args({8, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
