// Receive through the "fbcard" module over the stand-in card's pre-filled
// ring, beside the default module over the in-memory kernel-module ring of
// zorvik_recv_bench, with the same frames. Figures: packets per CPU-second
// of the receiving thread (Mpps_per_core), the slowest single receive of a
// timed sample (worst_ns) and the resident memory (rss_KiB).
// Goal: the fbcard zero-copy rate at least the default module's zero-copy
// rate; BM_FbcardAgainstDefault runs both in turns and gives the ratio.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BenchFrames.h"
#include "ProcessFigures.h"
#include "RecvTiming.h"
#include "modules/zorvik_fbcard.h"

namespace {

using recvtiming::run;

constexpr int kRecords = 1024;

// The stand-in library's control calls, found at run time: the benchmark
// does not link it, as the product does not.
struct Standin {
  void (*reset)();
  int (*add_card)(int, const char *);
  int (*add_ring)(int, const char *);
  int (*inject_packet)(int, int, const uint8_t *, uint16_t, uint32_t, uint32_t);
  void (*set_repeat)(int, int, int);
  bool ok = false;

  Standin() {
    const std::string path = std::string(TARVEX_BINARY_DIR) + "/tests/fakes/fbcard/libfbcard_fake.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW);
    if (lib == nullptr) return;
    reset = reinterpret_cast<void (*)()>(dlsym(lib, "fbfake_reset"));
    add_card = reinterpret_cast<int (*)(int, const char *)>(dlsym(lib, "fbfake_add_card"));
    add_ring = reinterpret_cast<int (*)(int, const char *)>(dlsym(lib, "fbfake_add_ring"));
    inject_packet = reinterpret_cast<int (*)(int, int, const uint8_t *, uint16_t, uint32_t, uint32_t)>(
        dlsym(lib, "fbfake_inject_packet"));
    set_repeat = reinterpret_cast<void (*)(int, int, int)>(dlsym(lib, "fbfake_set_repeat"));
    ok = reset && add_card && add_ring && inject_packet && set_repeat;
    if (ok) zorvik_fbcard_use_library(path.c_str());
  }
};

Standin &standin() {
  static Standin s;
  return s;
}

// A handle on the stand-in card's ring 'a00', pre-filled with kRecords
// frames of the size and repeating, so never empty; NULL (after the
// benchmark's error) when there is none.
ZorvikHandle *openRing(benchmark::State &state, size_t size) {
  Standin &s = standin();
  if (!s.ok) {
    state.SkipWithError("stand-in library not built (tests/fakes/fbcard)");
    return nullptr;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  s.reset();
  s.add_card(0, "0000:01:00.0");
  int ring = s.add_ring(0, "a00");
  auto frame = benchframes::ringFrame(size);
  for (int i = 0; i < kRecords; i++) s.inject_packet(0, ring, frame.data(), uint16_t(frame.size()), 1, uint32_t(i));
  s.set_repeat(0, ring, 1);
  ZorvikHandle *h = zorvik_open("fbcard:0:a00", 1536, 0);
  if (h == nullptr || zorvik_set_socket_mode(h, ZORVIK_SOCKET_RECV_ONLY) != 0 || zorvik_enable(h) != 0) {
    state.SkipWithError("fbcard handle did not open");
    zorvik_close(h);
    s.reset();
    return nullptr;
  }
  return h;
}

// Arguments: frame size, zero-copy (0/1).
void BM_FbcardRecv(benchmark::State &state) {
  ZorvikHandle *h = openRing(state, size_t(state.range(0)));
  if (h == nullptr) return;
  run(state, h, state.range(1) != 0, [] {});  // the ring repeats: never empty
  zorvik_close(h);
  standin().reset();
}

// The fbcard ring and the default module's in-memory ring in turns, the
// same frames: the goal's ratio on one machine state.
void BM_FbcardAgainstDefault(benchmark::State &state) {
  const size_t size = size_t(state.range(0));
  ZorvikHandle *h = openRing(state, size);
  if (h == nullptr) return;
  recvtiming::DefaultPeer peer(size, kRecords);
  recvtiming::againstPeer(state, h, state.range(1) != 0, [] {}, peer);
  zorvik_close(h);
  standin().reset();
}

// The default module over the in-memory ring, the same frames.
void BM_DefaultRecv(benchmark::State &state) {
  recvtiming::defaultRecv(state, size_t(state.range(0)), state.range(1) != 0, kRecords);
}

#define RECV_ARGS ArgNames({"size", "zero_copy"})->Args({64, 1})->Args({64, 0})->Args({1514, 1})->Args({1514, 0})
BENCHMARK(BM_FbcardRecv)->RECV_ARGS;
BENCHMARK(BM_DefaultRecv)->RECV_ARGS;
BENCHMARK(BM_FbcardAgainstDefault)->RECV_ARGS;

}  // namespace
