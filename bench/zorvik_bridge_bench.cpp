// Forwarding rate and CPU of a small bridge made of capture handles
// (receive-only and send-only handles per end, one thread per direction)
// against the kernel's Linux bridge on the same veth pairs, in one run.
//
// Paced senders in host1 (pinned, one core each) offer 64-byte frames at a
// target rate; host2 counts what arrives (a bare ring reader, pinned, that
// spins rather than sleeps, so that no side pays for waking it). At
// each rate three sides take turns in several short rounds: nothing
// forwarding (the frames end at the bridge's end: the senders' base cost),
// the capture-handle loop (its threads pinned), and a Linux bridge.
//
// CPU of each side, in cores over the window:
// - The Linux bridge forwards in the senders' softirq (the veth hands each
//   frame to the next device on the sending core). The senders sleep between
//   their bursts, so their thread time is their sends and the softirq those
//   run (this kernel has no interrupt time accounting: a thread's time holds
//   the softirq run on its behalf), plus ksoftirqd of their cores when the
//   kernel defers it. The bridge's CPU is that less the nothing-forwarding
//   side's per frame taken in at the bridge's end.
// - The loop's CPU is its threads' time (with the softirq its sends run),
//   the ksoftirqd threads of its cores, and its share of the senders' time
//   above the same base (the kernel's copy into its packet ring).
// The softirq share of each, sampled at the tick from /proc/stat, is printed
// beside it.
// Both then include the delivery to host2's reader.
//
// Needs root and network namespaces; skips otherwise.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchTraffic.h"
#include "ZorvikBridgeLoop.h"

namespace {

using namespace benchtraffic;
using testsupport::BridgeTopology;
using testsupport::ZorvikBridgeLoop;

// A paced sender kept from its core makes up for up to this much time.
constexpr uint64_t kCatchUpNs = 10000000;

enum Side { kNone, kLoop, kLinux, kSides };
const char* const kSideNames[kSides] = {"none", "loop", "linux"};

void pinSelf(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Softirq seconds of one core so far (/proc/stat, sampled at each tick).
double softirqSeconds(int cpu) {
  std::ifstream stat("/proc/stat");
  const std::string want = "cpu" + std::to_string(cpu);
  std::string line;
  while (std::getline(stat, line)) {
    std::istringstream in(line);
    std::string name;
    unsigned long long v[7] = {0};
    in >> name;
    if (name != want) continue;
    for (auto& x : v) in >> x;
    return static_cast<double>(v[6]) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// Pid of ksoftirqd/cpu, or 0.
pid_t ksoftirqdOf(int cpu) {
  const std::string want = "ksoftirqd/" + std::to_string(cpu);
  pid_t found = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == want) {
        found = static_cast<pid_t>(std::atoi(e->d_name));
        break;
      }
    }
    closedir(d);
  }
  return found;
}

// Run time of a task so far (first field of its schedstat, nanoseconds).
double taskSeconds(pid_t pid) {
  if (pid == 0) return 0;
  std::ifstream s("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  s >> ns;
  return static_cast<double>(ns) * 1e-9;
}

uint64_t rxPackets(const testsupport::NetNs& ns, const std::string& ifname) {
  testsupport::NetNs::Enter in(ns);
  return rxPacketsHere(ifname);
}

// Figures of one window.
struct Window {
  double seconds = 0;
  uint64_t sent = 0, atBridge = 0, forwarded = 0;  // sent; taken in by the bridge's end; arrived at host2
  double senders = 0;        // the sender threads (their sends and the softirq they run)
  double senderSoftirqd = 0; // ksoftirqd of the senders' cores
  double senderSoftirq = 0;  // softirq seconds of the senders' cores (inside the two above)
  double loopThreads = 0;    // this process less the senders and the reader
  double loopSoftirqd = 0;   // ksoftirqd of the loop's cores
  double loopSoftirq = 0;    // softirq seconds of the loop's cores (inside loopThreads and loopSoftirqd)
  double fps(uint64_t n) const { return seconds > 0 ? static_cast<double>(n) / seconds : 0; }
  double loss() const { return atBridge ? 1.0 - static_cast<double>(forwarded) / static_cast<double>(atBridge) : 0; }
};

class Rig {
 public:
  explicit Rig(int senders) : senders_(senders), cpus_(quietCpus()) {
    for (int i = 0; i < senders_; i++) senderCpus_.push_back(cpu(3 + static_cast<size_t>(i)));
    loopCpus_ = {cpu(1), cpu(2)};
    for (int c : loopCpus_) loopSoftirqd_.push_back(ksoftirqdOf(c));
    for (int c : senderCpus_) senderSoftirqd_.push_back(ksoftirqdOf(c));
  }

  // One window of one side at the target rate.
  Window measure(Side side, double pps, std::chrono::milliseconds window) {
    std::unique_ptr<ZorvikBridgeLoop> loop;
    const std::string br = "zbr" + std::to_string(getpid() % 100000);
    if (side == kLoop) {
      loop = std::make_unique<ZorvikBridgeLoop>(t_, false);
      if (!loop->ok()) throw std::runtime_error("cannot open the bridge's capture handles");
      loop->start(loopCpus_[0], loopCpus_[1]);
    } else if (side == kLinux) {
      t_.bridge.run("ip link add " + br + " type bridge && ip link set " + t_.left.nameB + " master " + br +
                    " && ip link set " + t_.right.nameB + " master " + br + " && ip link set " + br + " up");
    }
    Window w = traffic(pps, window);
    if (loop) loop->stop();
    if (side == kLinux) t_.bridge.run("ip link del " + br);
    return w;
  }

 private:
  struct Snapshot {
    double at = 0;  // seconds: the middle of the snapshot
    double process = 0, senders = 0, reader = 0, senderSoftirq = 0, senderSoftirqd = 0, loopSoftirq = 0,
           loopSoftirqd = 0;
    uint64_t atBridge = 0;
  };

  Snapshot snapshot(std::vector<std::thread>& senders, std::thread& reader) {
    Snapshot s;
    const double t0 = clockSeconds(CLOCK_MONOTONIC);
    s.process = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (auto& t : senders) s.senders += threadSeconds(t);
    s.reader = threadSeconds(reader);
    for (int c : senderCpus_) s.senderSoftirq += softirqSeconds(c);
    for (pid_t p : senderSoftirqd_) s.senderSoftirqd += taskSeconds(p);
    for (int c : loopCpus_) s.loopSoftirq += softirqSeconds(c);
    for (pid_t p : loopSoftirqd_) s.loopSoftirqd += taskSeconds(p);
    s.atBridge = rxPackets(t_.bridge, t_.left.nameB);
    s.at = (t0 + clockSeconds(CLOCK_MONOTONIC)) / 2;
    return s;
  }

  Window traffic(double pps, std::chrono::milliseconds window) {
    std::atomic<bool> stopReader{false}, stopSenders{false}, ready{false};
    std::atomic<int> started{0};
    Window w;
    const uint64_t atBridgeBefore = rxPackets(t_.bridge, t_.left.nameB);
    std::thread reader = t_.host2.thread([&] {
      pinSelf(cpu(0));
      w.forwarded = bareReader(t_.right.ifindexA, stopReader, &ready, true);
    });
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint64_t> sent(static_cast<size_t>(senders_));
    std::vector<std::thread> senders;
    for (int i = 0; i < senders_; i++)
      senders.push_back(t_.host1.thread([&, i] {
        pinSelf(senderCpus_[static_cast<size_t>(i)]);
        started.fetch_add(1);
        sent[static_cast<size_t>(i)] = blast(t_.left.ifindexA, stopSenders, pps / senders_, kBurst, kCatchUpNs, true);
      }));
    while (started.load() < senders_) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // senders at pace
    Snapshot s0 = snapshot(senders, reader);
    std::this_thread::sleep_for(window);
    Snapshot s1 = snapshot(senders, reader);
    w.seconds = s1.at - s0.at;
    stopSenders = true;
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames still in flight
    stopReader = true;
    reader.join();
    // The counts cover the whole sending time; scale them to the window.
    w.atBridge = s1.atBridge - s0.atBridge;
    const uint64_t allAtBridge = rxPackets(t_.bridge, t_.left.nameB) - atBridgeBefore;
    for (uint64_t n : sent) w.sent += n;
    if (allAtBridge > 0) {
      const double share = static_cast<double>(w.atBridge) / static_cast<double>(allAtBridge);
      w.sent = static_cast<uint64_t>(static_cast<double>(w.sent) * share);
      w.forwarded = static_cast<uint64_t>(static_cast<double>(w.forwarded) * share);
    }
    w.senders = s1.senders - s0.senders;
    w.senderSoftirqd = s1.senderSoftirqd - s0.senderSoftirqd;
    w.senderSoftirq = s1.senderSoftirq - s0.senderSoftirq;
    w.loopThreads = (s1.process - s0.process) - (s1.senders - s0.senders) - (s1.reader - s0.reader);
    w.loopSoftirq = s1.loopSoftirq - s0.loopSoftirq;
    w.loopSoftirqd = s1.loopSoftirqd - s0.loopSoftirqd;
    return w;
  }

  int cpu(size_t i) const { return cpus_[i % cpus_.size()]; }

  BridgeTopology t_;
  int senders_;
  std::vector<int> cpus_, senderCpus_, loopCpus_;
  std::vector<pid_t> loopSoftirqd_, senderSoftirqd_;
};

// Arguments: sender cores, target rate in thousands of frames per second.
void BM_BridgeZorvikVsLinux(benchmark::State& state) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "zorvik_bridge_bench: skipped, needs root and network namespaces\n");
    state.SkipWithError("skipped: needs root and network namespaces");
    return;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  const int senders = static_cast<int>(state.range(0));
  const double pps = static_cast<double>(state.range(1)) * 1e3;
  constexpr int kRounds = 3;
  const auto window = std::chrono::milliseconds(1500);
  std::unique_ptr<Rig> rig;
  try {
    rig = std::make_unique<Rig>(senders);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorvik_bridge_bench: skipped, %s\n", e.what());
    state.SkipWithError("skipped: cannot create network namespaces");
    return;
  }
  for (auto _ : state) {
    std::vector<Window> w[kSides];
    try {
      for (int r = 0; r < kRounds; r++)
        for (int k = 0; k < kSides; k++) {
          const Side side = static_cast<Side>((k + r) % kSides);  // each round starts with another side
          w[side].push_back(rig->measure(side, pps, window));
        }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    // Per round: CPU in cores and per forwarded frame, two ways. The base is
    // what the senders spend per frame with nothing forwarding, that round.
    // By thread time: the senders' threads and ksoftirqd above the base (the
    // base also holds the senders' sleeps and wake-ups per burst, which a
    // sender that falls behind skips: past a saturated sender, this way
    // counts the bridge low). By softirq ticks: the senders' softirq above
    // the base, unbiased but sampled (4 ms ticks).
    std::vector<double> fwd[kSides], offered[kSides], loss[kSides], cores[kSides], nsPerFrame[kSides],
        softirqNsPerFrame[kSides], softirq[kSides];
    for (int r = 0; r < kRounds; r++) {
      const Window& none = w[kNone][static_cast<size_t>(r)];
      const double frames = static_cast<double>(none.atBridge);
      const double basePerFrame = frames > 0 ? (none.senders + none.senderSoftirqd) / frames : 0;
      const double baseSoftirqPerFrame = frames > 0 ? none.senderSoftirq / frames : 0;
      for (int s = 0; s < kSides; s++) {
        const Window& x = w[s][static_cast<size_t>(r)];
        const double in = static_cast<double>(x.atBridge);
        double cpu = std::max(0.0, x.senders + x.senderSoftirqd - basePerFrame * in);
        double bySoftirq = std::max(0.0, x.senderSoftirq - baseSoftirqPerFrame * in);
        if (s == kLoop) {
          cpu += x.loopThreads + x.loopSoftirqd;
          bySoftirq += x.loopThreads + x.loopSoftirqd;
        }
        const double out = static_cast<double>(x.forwarded);
        fwd[s].push_back(x.fps(x.forwarded));
        offered[s].push_back(x.fps(x.atBridge));
        loss[s].push_back(100 * x.loss());
        cores[s].push_back(cpu / x.seconds);
        nsPerFrame[s].push_back(out > 0 ? 1e9 * cpu / out : 0);
        softirqNsPerFrame[s].push_back(out > 0 ? 1e9 * bySoftirq / out : 0);
        softirq[s].push_back(x.senderSoftirq / x.seconds);
        std::fprintf(stderr,
                     "bridge %d senders, target %7.0f fps, round %d, %-5s: offered %7.0f fps, forwarded %7.0f fps, "
                     "loss %6.2f%%, cpu %.3f cores (senders %.3f with ksoftirqd %.3f, softirq %.3f of it; loop "
                     "threads %.3f, softirq %.3f of it, ksoftirqd %.3f), %.0f ns/frame, by softirq ticks %.0f\n",
                     senders, pps, r, kSideNames[s], offered[s].back(), fwd[s].back(), loss[s].back(),
                     cores[s].back(), x.senders / x.seconds, x.senderSoftirqd / x.seconds, softirq[s].back(),
                     x.loopThreads / x.seconds, x.loopSoftirq / x.seconds, x.loopSoftirqd / x.seconds,
                     nsPerFrame[s].back(), softirqNsPerFrame[s].back());
      }
    }
    double iteration = 0;
    for (auto& side : w)
      for (auto& x : side) iteration += x.seconds;
    state.SetIterationTime(iteration);
    for (int s = kLoop; s < kSides; s++) {
      const std::string n = kSideNames[s];
      state.counters[n + "_offered_fps"] = median(offered[s]);
      state.counters[n + "_fwd_fps"] = median(fwd[s]);
      state.counters[n + "_loss_pct"] = median(loss[s]);
      state.counters[n + "_cores"] = median(cores[s]);
      state.counters[n + "_ns_frame"] = median(nsPerFrame[s]);
      state.counters[n + "_ns_frame_by_softirq"] = median(softirqNsPerFrame[s]);
      state.counters[n + "_sender_softirq_cores"] = median(softirq[s]);
    }
    state.counters["base_sender_softirq_cores"] = median(softirq[kNone]);
    const double loopFwd = median(fwd[kLoop]), linuxFwd = median(fwd[kLinux]);
    state.counters["loop_pct_of_linux_fwd"] = linuxFwd > 0 ? 100 * loopFwd / linuxFwd : 0;
    // The goal, per rate: at least the bridge's forwarding rate (within 1%)
    // with no more CPU per forwarded frame, counted either way.
    state.counters["meets_rate"] = loopFwd >= 0.99 * linuxFwd;
    state.counters["meets_cpu"] = median(nsPerFrame[kLoop]) <= median(nsPerFrame[kLinux]) &&
                                  median(softirqNsPerFrame[kLoop]) <= median(softirqNsPerFrame[kLinux]);
  }
}

BENCHMARK(BM_BridgeZorvikVsLinux)
    ->ArgNames({"senders", "kfps"})
    ->ArgsProduct({{1}, {50, 100, 200, 300, 400, 600}})
    ->ArgsProduct({{4}, {200, 400, 800, 1200}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
