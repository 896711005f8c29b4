// Receive through the "nt" module over the stand-in adapter's pre-filled
// stream, in packet mode (one packet buffer per receive) and in segment
// mode (pcap records walked inside 64-record segments), beside the default
// module over the in-memory kernel-module ring of zorvik_recv_bench, with
// the same frames. Figures: packets per CPU-second of the receiving thread
// (Mpps_per_core), the slowest single receive of a timed sample (worst_ns)
// and the resident memory (rss_KiB).
// Goal: the nt zero-copy rates at least the default module's zero-copy
// rate; BM_NtAgainstDefault runs both in turns and gives the ratio.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <string>
#include <vector>

#include "BenchFrames.h"
#include "RecvTiming.h"
#include "modules/nt_abi.h"
#include "modules/zorvik_nt.h"

namespace {

constexpr int kRecords = 1024;
constexpr int kSegmentRecords = 64;

// The stand-in library's control calls, found at run time: the benchmark
// does not link it, as the product does not.
struct Standin {
  void (*reset)();
  int (*add_adapter)(int);
  int (*inject_descriptor)(int, const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint32_t);
  int (*inject_segment)(int, const uint8_t *, uint32_t, uint32_t);
  void (*set_repeat)(int, int);
  NT_NetRxGetNextPacket_fn get_next;
  bool ok = false;

  Standin() {
    const std::string path = std::string(TARVEX_BINARY_DIR) + "/tests/fakes/nt/libnt_fake.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW);
    if (lib == nullptr) return;
    reset = reinterpret_cast<void (*)()>(dlsym(lib, "ntfake_reset"));
    add_adapter = reinterpret_cast<int (*)(int)>(dlsym(lib, "ntfake_add_adapter"));
    inject_descriptor = reinterpret_cast<int (*)(int, const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint32_t)>(
        dlsym(lib, "ntfake_inject_descriptor"));
    inject_segment =
        reinterpret_cast<int (*)(int, const uint8_t *, uint32_t, uint32_t)>(dlsym(lib, "ntfake_inject_segment"));
    set_repeat = reinterpret_cast<void (*)(int, int)>(dlsym(lib, "ntfake_set_repeat"));
    get_next = reinterpret_cast<NT_NetRxGetNextPacket_fn>(dlsym(lib, "NT_NetRxGetNextPacket"));
    ok = reset && add_adapter && inject_descriptor && inject_segment && set_repeat && get_next;
    if (ok) zorvik_nt_use_library(path.c_str());
  }
};

Standin &standin() {
  static Standin s;
  return s;
}

// A standard descriptor for a frame of len bytes at the timestamp.
std::vector<uint8_t> descriptor(size_t len, uint64_t ts) {
  std::vector<uint8_t> d(NT_DESC_STD_LEN, 0);
  for (int i = 0; i < 8; i++) d[size_t(i)] = uint8_t(ts >> (8 * i));
  uint16_t stored = uint16_t(len + 4);
  d[8] = uint8_t(stored), d[9] = uint8_t(stored >> 8);
  d[12] = uint8_t(stored), d[13] = uint8_t(stored >> 8);
  d[15] = 0x90;
  return d;
}

// A handle on the stand-in adapter 0, its stream pre-filled with kRecords
// frames of the size (as packets, or in segments of kSegmentRecords) and
// repeating, so never empty; NULL (after the benchmark's error) when there
// is none.
ZorvikHandle *openStream(benchmark::State &state, size_t size, bool segments) {
  Standin &s = standin();
  if (!s.ok) {
    state.SkipWithError("stand-in library not built (tests/fakes/nt)");
    return nullptr;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  s.reset();
  s.add_adapter(4);
  ZorvikHandle *h = zorvik_open("nt:0", 1536, segments ? ZORVIK_OPEN_VENDOR_MODE : 0);
  if (h == nullptr || zorvik_set_socket_mode(h, ZORVIK_SOCKET_RECV_ONLY) != 0 || zorvik_enable(h) != 0) {
    state.SkipWithError("nt handle did not open");
    zorvik_close(h);
    s.reset();
    return nullptr;
  }
  auto frame = benchframes::ringFrame(size);
  const int stream = static_cast<ZorvikNtPrivate *>(h->module_private)->stream_id;
  if (segments) {
    std::vector<uint8_t> seg;
    for (int i = 0; i < kSegmentRecords; i++) {
      NtPcapRecord r = {1, uint32_t(i), uint32_t(size), uint32_t(size)};
      const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
      seg.insert(seg.end(), p, p + sizeof(r));
      seg.insert(seg.end(), frame.begin(), frame.end());
    }
    for (int i = 0; i < kRecords / kSegmentRecords; i++)
      s.inject_segment(stream, seg.data(), uint32_t(seg.size()), NT_TS_PCAP_NSEC);
  } else {
    for (int i = 0; i < kRecords; i++) {
      auto d = descriptor(size, 170000000000000000ull + uint64_t(i) * 7);
      s.inject_descriptor(stream, d.data(), uint32_t(d.size()), frame.data(), uint32_t(frame.size()),
                          NT_TS_10NS_1970);
    }
  }
  s.set_repeat(stream, 1);
  return h;
}

// Arguments: frame size, zero-copy (0/1), segment mode (0/1).
void BM_NtRecv(benchmark::State &state) {
  ZorvikHandle *h = openStream(state, size_t(state.range(0)), state.range(2) != 0);
  if (h == nullptr) return;
  recvtiming::run(state, h, state.range(1) != 0, [] {});  // the stream repeats: never empty
  zorvik_close(h);
  standin().reset();
}

// The nt stream and the default module's in-memory ring in turns, the
// same frames: the goal's ratio on one machine state.
void BM_NtAgainstDefault(benchmark::State &state) {
  const size_t size = size_t(state.range(0));
  ZorvikHandle *h = openStream(state, size, state.range(2) != 0);
  if (h == nullptr) return;
  recvtiming::DefaultPeer peer(size, kRecords);
  recvtiming::againstPeer(state, h, state.range(1) != 0, [] {}, peer);
  zorvik_close(h);
  standin().reset();
}

// The stand-in's NT_NetRxGetNextPacket alone on the packet-mode stream,
// called as the module calls it: the share of a packet-mode receive that
// is the vendor library's (ns_per_call).
void BM_NtGetNextPacketAlone(benchmark::State &state) {
  ZorvikHandle *h = openStream(state, size_t(state.range(0)), false);
  if (h == nullptr) return;
  NtRxStream rx = static_cast<ZorvikNtPrivate *>(h->module_private)->rx;
  NT_NetRxGetNextPacket_fn getNext = standin().get_next;
  benchmark::DoNotOptimize(getNext);
  for (auto _ : state) {
    NtBuffer *b = nullptr;
    benchmark::DoNotOptimize(getNext(rx, &b, 0));
    benchmark::DoNotOptimize(b);
  }
  state.counters["ns_per_call"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  zorvik_close(h);
  standin().reset();
}

void BM_DefaultRecv(benchmark::State &state) {
  recvtiming::defaultRecv(state, size_t(state.range(0)), state.range(1) != 0, kRecords);
}

BENCHMARK(BM_NtRecv)
    ->ArgNames({"size", "zero_copy", "segments"})
    ->Args({64, 1, 0})
    ->Args({64, 1, 1})
    ->Args({64, 0, 0})
    ->Args({64, 0, 1})
    ->Args({1514, 1, 0})
    ->Args({1514, 1, 1})
    ->Args({1514, 0, 0})
    ->Args({1514, 0, 1});
BENCHMARK(BM_NtAgainstDefault)
    ->ArgNames({"size", "zero_copy", "segments"})
    ->Args({64, 1, 0})
    ->Args({64, 1, 1})
    ->Args({1514, 1, 0})
    ->Args({1514, 1, 1});
BENCHMARK(BM_NtGetNextPacketAlone)->ArgNames({"size"})->Arg(64)->Arg(1514);
BENCHMARK(BM_DefaultRecv)->ArgNames({"size", "zero_copy"})->Args({64, 1})->Args({64, 0})->Args({1514, 1})->Args({1514, 0});

}  // namespace
