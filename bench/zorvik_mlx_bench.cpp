// Receive through the "mlx" module over the stand-in verbs provider, beside
// the default module over the in-memory kernel-module ring of
// zorvik_recv_bench, with the same frames. Each mlx round fills the ring
// (the stand-in adapter writes a batch of frames, untimed), then times the
// receive calls that take them. Figures: packets per CPU-second of the
// receive calls (Mpps_per_core), the slowest single receive (worst_ns) and
// the resident memory (rss_KiB).
// Goal: the mlx zero-copy rate at least the default module's zero-copy rate.
// BM_PairedRecv runs both sides in short interleaved rounds and reports the
// median of the per-pair ratios, as the machine's speed swings between runs.
//
// BM_PairedHostFilter: frames offered per CPU-second of the receiving
// thread with 'host 10.0.0.1' as hardware rules (the stand-in adapter drops
// what no rule steers) beside the same filter in the core's user-space BPF
// on a second device, the same frames, 10% matching, in interleaved pairs.
// Goal: at least 3x.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "BenchFrames.h"
#include "RecvTiming.h"
#include "core/zorvik_handle.h"
#include "modules/zorvik_mlx.h"

namespace {


constexpr int kBatch = 512;

// The stand-in libraries loaded by path before the module looks for them by
// name, so that its dlopen finds them; the benchmark links neither.
struct Standin {
  void (*reset)();
  int (*add_device)(const char *, const char *);
  int (*inject)(const char *, const uint8_t *, uint32_t);
  std::string sysfs;
  bool ok = false;

  Standin() {
    const std::string dir = std::string(TARVEX_BINARY_DIR) + "/tests/fakes/mlx/";
    void *verbs = dlopen((dir + "libibverbs.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    void *mlx5 = verbs ? dlopen((dir + "libmlx5.so").c_str(), RTLD_NOW | RTLD_GLOBAL) : nullptr;
    if (mlx5 == nullptr) return;
    reset = reinterpret_cast<void (*)()>(dlsym(verbs, "fakemlx_reset"));
    add_device = reinterpret_cast<int (*)(const char *, const char *)>(dlsym(verbs, "fakemlx_add_device"));
    inject = reinterpret_cast<int (*)(const char *, const uint8_t *, uint32_t)>(dlsym(verbs, "fakemlx_inject"));
    char tmpl[] = "/tmp/mlxbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    sysfs = tmpl;
    if (system(("mkdir -p " + sysfs + "/device/net/lo").c_str()) != 0) return;
    std::ofstream(sysfs + "/device/net/lo/dev_port") << "0\n";
    ok = reset && add_device && inject;
  }
  ~Standin() {
    if (!sysfs.empty()) (void)system(("rm -rf " + sysfs).c_str());
  }
};

Standin &standin() {
  static Standin s;
  return s;
}

// The stand-in with devices mlx5_0, mlx5_1, ... on lo; false, with the
// benchmark skipped, when it was not built.
bool freshStandin(benchmark::State &state, Standin &s, int count) {
  if (!s.ok) {
    state.SkipWithError("stand-in verbs provider not built (tests/fakes/mlx)");
    return false;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  setenv("ZORVIK_RX_QUEUE_SIZE", "1024", 1);
  s.reset();
  for (int i = 0; i < count; i++) s.add_device(("mlx5_" + std::to_string(i)).c_str(), s.sysfs.c_str());
  return true;
}

void skip(benchmark::State &state, const char *why) { state.SkipWithError(why); }

// A receive-only handle, enabled; nullptr when it did not open.
ZorvikHandle *openMlx(const char *device, uint32_t flags) {
  std::string name = std::string("mlx:") + device;
  ZorvikHandle *h = zorvik_open(name.c_str(), 1536, flags);
  if (h != nullptr && (zorvik_set_socket_mode(h, ZORVIK_SOCKET_RECV_ONLY) != 0 || zorvik_enable(h) != 0)) {
    zorvik_close(h);
    return nullptr;
  }
  return h;
}

// Rounds of: fill (untimed), then kBatch timed receive calls, zero-copy or
// into a buffer.
template <typename Fill>
void run(benchmark::State &state, ZorvikHandle *h, bool zeroCopy, Fill fill) {
  static uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  const uint32_t len = zeroCopy ? 0 : sizeof(buf);
  uint64_t packets = 0, missing = 0;
  double cpu = 0;
  int64_t worst = 0;
  for (auto _ : state) {
    fill();
    double c0 = recvtiming::threadSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) {
      uint8_t *p = buf;
      int rc = zorvik_recv(h, &p, len, &hdr, 0);
      benchmark::DoNotOptimize(p);
      missing += rc != 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    cpu += recvtiming::threadSeconds() - c0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    packets += kBatch;
  }
  // The slowest single receive, over a few timed rounds.
  for (int r = 0; r < 50; r++) {
    fill();
    for (int i = 0; i < kBatch; i++) {
      uint8_t *p = buf;
      auto t0 = std::chrono::steady_clock::now();
      int rc = zorvik_recv(h, &p, len, &hdr, 0);
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(rc);
      worst = std::max<int64_t>(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
  }
  if (missing != 0) state.SkipWithError("a receive found no packet");
  state.SetItemsProcessed(int64_t(packets));
  state.counters["Mpps_per_core"] = cpu > 0 ? double(packets) / cpu / 1e6 : 0;
  state.counters["worst_ns"] = double(worst);
  state.counters["rss_KiB"] = double(benchtraffic::rssKiB(getpid()));
}

// Arguments: frame size, zero-copy (0/1).
void BM_MlxRecv(benchmark::State &state) {
  const size_t size = size_t(state.range(0));
  const bool zeroCopy = state.range(1) != 0;
  Standin &s = standin();
  if (!freshStandin(state, s, 1)) return;
  ZorvikHandle *h = openMlx("mlx5_0", ZORVIK_MLX_OPEN_PROMISC);
  if (h == nullptr) return skip(state, "mlx handle did not open");
  auto frame = benchframes::ringFrame(size);
  run(state, h, zeroCopy, [&] {
    for (int i = 0; i < kBatch; i++) s.inject("mlx5_0", frame.data(), uint32_t(frame.size()));
  });
  zorvik_close(h);
  s.reset();
}

// The default module over the in-memory ring, the same frames, timed per
// receive call as in the other vendor modules' benchmarks.
void BM_DefaultRecv(benchmark::State &state) {
  recvtiming::defaultRecv(state, size_t(state.range(0)), state.range(1) != 0, kBatch);
}

// ---- Paired rounds --------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU seconds of the calling thread for one round of receives: until the
// handle has no packet (drain) or for kBatch calls.
double timedRound(ZorvikHandle *h, bool drain, uint64_t *received) {
  uint8_t *p = nullptr;
  ZorvikPacketHeader hdr;
  double c0 = recvtiming::threadSeconds();
  if (drain) {
    while (zorvik_recv(h, &p, 0, &hdr, 0) == 1) ++*received;
  } else {
    for (int i = 0; i < kBatch; i++) *received += zorvik_recv(h, &p, 0, &hdr, 0) == 1;
  }
  benchmark::DoNotOptimize(p);
  return recvtiming::threadSeconds() - c0;
}

constexpr int kPairs = 400;

// Pairs of rounds, the first side first in even pairs; each pair's ratio
// is the second side's CPU time over the first's for the same frames.
template <typename RoundA, typename RoundB>
void paired(benchmark::State &state, RoundA a, RoundB b, uint64_t offered, const char *ratioName) {
  std::vector<double> ratios;
  double cpuA = 0, cpuB = 0, worstA = 0, worstB = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; i++) {
      double ta, tb;
      if (i % 2 == 0) {
        ta = a();
        tb = b();
      } else {
        tb = b();
        ta = a();
      }
      cpuA += ta;
      cpuB += tb;
      worstA = std::max(worstA, ta);
      worstB = std::max(worstB, tb);
      if (ta > 0) ratios.push_back(tb / ta);
    }
    state.SetIterationTime(cpuA + cpuB);
  }
  const double n = double(offered) * kPairs;
  state.counters["A_Mpps_per_core"] = cpuA > 0 ? n / cpuA / 1e6 : 0;
  state.counters["B_Mpps_per_core"] = cpuB > 0 ? n / cpuB / 1e6 : 0;
  state.counters["A_worst_round_ns_per_frame"] = worstA * 1e9 / double(offered);
  state.counters["B_worst_round_ns_per_frame"] = worstB * 1e9 / double(offered);
  state.counters[ratioName] = median(ratios);
  state.counters["rss_KiB"] = double(benchtraffic::rssKiB(getpid()));
}

// A: mlx zero-copy receive, B: the default module's; ratio > 1 means mlx
// takes less CPU per packet.
void BM_PairedRecv(benchmark::State &state) {
  const size_t size = size_t(state.range(0));
  Standin &s = standin();
  if (!freshStandin(state, s, 1)) return;
  ZorvikHandle *h = openMlx("mlx5_0", ZORVIK_MLX_OPEN_PROMISC);
  if (h == nullptr) return skip(state, "mlx handle did not open");
  testsupport::MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1536, 1536 + 128, 8u << 20);
  ZorvikHandle *d = ring.handle();
  d->enabled = 1;
  auto frame = benchframes::ringFrame(size);
  for (int i = 0; i < kBatch; i++) ring.push(frame);
  uint64_t got = 0;
  auto mlxRound = [&] {
    for (int i = 0; i < kBatch; i++) s.inject("mlx5_0", frame.data(), uint32_t(frame.size()));
    return timedRound(h, false, &got);
  };
  auto defaultRound = [&] {
    ring.rewind();
    return timedRound(d, false, &got);
  };
  paired(state, mlxRound, defaultRound, kBatch, "median_default_over_mlx_cpu");
  if (got != uint64_t(2) * kBatch * kPairs * uint64_t(state.iterations())) state.SkipWithError("a receive found no packet");
  zorvik_close(h);
  s.reset();
}

void BM_PairedHostFilter(benchmark::State &state) {
  Standin &s = standin();
  if (!freshStandin(state, s, 2)) return;
  ZorvikHandle *hw = openMlx("mlx5_0", 0);
  ZorvikHandle *sw = openMlx("mlx5_1", ZORVIK_MLX_OPEN_PROMISC | ZORVIK_OPEN_USERSPACE_BPF);
  if (hw == nullptr || sw == nullptr || zorvik_set_bpf_filter(hw, "host 10.0.0.1") != 0 ||
      zorvik_set_bpf_filter(sw, "host 10.0.0.1") != 0 || zorvik_flag_get(&hw->bpf_active) ||
      !zorvik_flag_get(&sw->bpf_active)) {
    state.SkipWithError("filters not in place as hardware rules and user-space BPF");
    zorvik_close(hw);
    zorvik_close(sw);
    return;
  }
  // Every tenth frame from 10.0.0.1, the rest from other hosts.
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kBatch; i++) {
    auto f = benchframes::ringFrame(128);
    uint32_t src = i % 10 == 0 ? 0x0A000001 : 0x0A010000 + uint32_t(i);
    for (int b = 0; b < 4; b++) f[26 + b] = uint8_t(src >> (24 - 8 * b));
    f[30] = 192, f[31] = 168, f[32] = 0, f[33] = 1;
    frames.push_back(f);
  }
  uint64_t got = 0;
  auto round = [&](const char *device, ZorvikHandle *h) {
    for (auto &f : frames) s.inject(device, f.data(), uint32_t(f.size()));
    return timedRound(h, true, &got);
  };
  paired(state, [&] { return round("mlx5_0", hw); }, [&] { return round("mlx5_1", sw); }, kBatch,
         "median_bpf_over_hw_cpu");
  const uint64_t matching = (kBatch + 9) / 10;
  if (got != 2 * matching * kPairs * uint64_t(state.iterations()))
    state.SkipWithError("the two sides did not receive the matching frames");
  zorvik_close(hw);
  zorvik_close(sw);
  s.reset();
}

#define RECV_ARGS ArgNames({"size", "zero_copy"})->Args({64, 1})->Args({64, 0})->Args({1514, 1})->Args({1514, 0})
BENCHMARK(BM_MlxRecv)->RECV_ARGS->UseManualTime();
BENCHMARK(BM_DefaultRecv)->RECV_ARGS;
BENCHMARK(BM_PairedRecv)->ArgName("size")->Arg(64)->Arg(1514)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PairedHostFilter)->UseManualTime()->Iterations(1);

}  // namespace
