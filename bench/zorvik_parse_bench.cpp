// zorvik_parse_packet over typical frames: time per packet ("ns_per_packet").
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../tests/support/FrameBuilder.h"
#include "zorvik.h"

using namespace testsupport;
using namespace testsupport::raw;

namespace {

constexpr uint32_t kSrc = 0x0A000001, kDst = 0x0A000002;

// Parses one frame per iteration with a single reused header and no allocation in the timed loop.
// The list must hold at least one frame, since frames[0] is read before any bound is checked.
void parseFrames(benchmark::State &state, const std::vector<Bytes> &frames, uint8_t level) {
  ZorvikPacketHeader h;
  memset(&h, 0, sizeof(h));
  size_t i = 0;
  for (auto _ : state) {
    const Bytes &f = frames[i];
    // Wraps by comparison, which keeps a division out of the timed loop: with four frames i runs
    // 0, 1, 2, 3, 0.
    i = i + 1 == frames.size() ? 0 : i + 1;
    h.caplen = h.len = uint32_t(f.size());
    // The header is shared by all iterations, so offsets and hash go back to zero; else a parse
    // would start from the previous frame's values.
    h.l3_offset = h.l4_offset = 0;
    h.hash = 0;
    benchmark::DoNotOptimize(zorvik_parse_packet(f.data(), &h, level, 0, 1));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  // Iterations per second, inverted to seconds per iteration: 1,000,000 iterations in 0.05 s show
  // as 50n.
  state.counters["ns_per_packet"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

Bytes tcpV4() { return cat({eth(0x0800), ipv4(6, kSrc, kDst), tcp(1234, 80), zeros(64)}); }
Bytes vlanUdpV6() { return cat({eth(0x8100), vlanTag(10, 0x86DD), ipv6(17, v6(1), v6(2)), udp(53, 3000), zeros(64)}); }
Bytes greTcp() {
  return cat({eth(0x0800), ipv4(47, kSrc, kDst), gre(0x2000, 0x0800, 9), ipv4(6, 0xC0A80001, 0xC0A80002), tcp(1, 2), zeros(64)});
}
Bytes gtpUdp() {
  return cat({eth(0x0800), ipv4(17, kSrc, kDst), udp(2152, 2152), gtp(0x30, 7), ipv4(17, 0xC0A80001, 0xC0A80002), udp(5, 6), zeros(64)});
}

void BM_ParseTcpIpv4(benchmark::State &state) { parseFrames(state, {tcpV4()}, 4); }
void BM_ParseVlanUdpIpv6(benchmark::State &state) { parseFrames(state, {vlanUdpV6()}, 4); }
void BM_ParseGreTunnel(benchmark::State &state) { parseFrames(state, {greTcp()}, 6); }
void BM_ParseGtpTunnel(benchmark::State &state) { parseFrames(state, {gtpUdp()}, 6); }
// The four kinds take equal turns, so the figure is their mean and not that of any one kind.
void BM_ParseMixed(benchmark::State &state) { parseFrames(state, {tcpV4(), vlanUdpV6(), greTcp(), gtpUdp()}, 6); }

BENCHMARK(BM_ParseTcpIpv4);
BENCHMARK(BM_ParseVlanUdpIpv6);
BENCHMARK(BM_ParseGreTunnel);
BENCHMARK(BM_ParseGtpTunnel);
BENCHMARK(BM_ParseMixed);

}  // namespace
