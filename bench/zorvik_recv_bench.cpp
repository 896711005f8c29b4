// zorvik_recv over a ring in memory that the kernel module would have
// filled: nanoseconds per packet of the receive path alone (copy and
// zero-copy, plain and reentrant handles, with a user-space filter).
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchFrames.h"
#include "MemRing.h"

namespace {

using testsupport::MemRing;

constexpr int kSlots = 1024;

// Arguments: frame size, zero-copy (0/1), reentrant (0/1), user-space BPF (0/1).
void BM_ZorvikRecv(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool zeroCopy = state.range(1) != 0, reentrant = state.range(2) != 0, bpf = state.range(3) != 0;
  MemRing ring(ZORVIK_SLOT_HEADER_SHORT, 1536, 1536 + 128, 8u << 20);
  if (reentrant) ring.makeReentrant();
  ZorvikHandle* h = ring.handle();
  h->enabled = 1;
  if (bpf) {
    h->bpf_in_user_space = 1;
    if (zorvik_set_bpf_filter(h, "udp dst port 7777") != 0) {
      state.SkipWithError("filter did not compile");
      return;
    }
  }
  auto frame = benchframes::ringFrame(size);
  for (int i = 0; i < kSlots; i++) ring.push(frame);
  static uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  uint32_t len = zeroCopy ? 0 : sizeof(buf);
  for (auto _ : state) {
    uint8_t* p = buf;
    int rc = zorvik_recv(h, &p, len, &hdr, 0);
    if (rc == 0) {
      ring.rewind();
      rc = zorvik_recv(h, &p, len, &hdr, 0);
    }
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ZorvikRecv)
    ->ArgNames({"size", "zero_copy", "reentrant", "bpf"})
    ->Args({64, 0, 0, 0})
    ->Args({64, 1, 0, 0})
    ->Args({1514, 0, 0, 0})
    ->Args({1514, 1, 0, 0})
    ->Args({64, 0, 1, 0})
    ->Args({64, 0, 0, 1})
    ->Args({64, 0, 1, 1});

}  // namespace
