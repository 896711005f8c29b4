// Receive through the "mlx" module over the stand-in verbs provider, beside
// the default module over the in-memory kernel-module ring of
// zorvik_recv_bench, with the same frames. Each mlx round fills the ring
// (the stand-in adapter writes a batch of frames, untimed), then times the
// receive calls that take them. Figures: packets per CPU-second of the
// receive calls (Mpps_per_core), the slowest single receive (worst_ns) and
// the resident memory (rss_KiB).
// Goal: the mlx zero-copy rate at least the default module's zero-copy rate.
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
  if (!s.ok) {
    state.SkipWithError("stand-in verbs provider not built (tests/fakes/mlx)");
    return;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  setenv("ZORVIK_RX_QUEUE_SIZE", "1024", 1);
  s.reset();
  s.add_device("mlx5_0", s.sysfs.c_str());
  ZorvikHandle *h = zorvik_open("mlx:mlx5_0", 1536, ZORVIK_MLX_OPEN_PROMISC);
  if (h == nullptr || zorvik_set_socket_mode(h, ZORVIK_SOCKET_RECV_ONLY) != 0 || zorvik_enable(h) != 0) {
    state.SkipWithError("mlx handle did not open");
    zorvik_close(h);
    return;
  }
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

#define RECV_ARGS ArgNames({"size", "zero_copy"})->Args({64, 1})->Args({64, 0})->Args({1514, 1})->Args({1514, 0})
BENCHMARK(BM_MlxRecv)->RECV_ARGS->UseManualTime();
BENCHMARK(BM_DefaultRecv)->RECV_ARGS;

}  // namespace
