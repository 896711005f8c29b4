// ns per packet of PacketInfo::parse on the frame kinds of the datapath.
#include <benchmark/benchmark.h>

#include <cstring>

#include "BenchFrames.h"
#include "PacketInfo.h"

using namespace benchframes;

namespace {

void runParse(benchmark::State &state, Bytes frame, bool gre, int expectedProtocol) {
  PacketInfo pi;
  memset(&pi, 0, sizeof pi);
  pi.length = static_cast<uint16_t>(frame.size());
  pi.frame = frame.data();
  for (auto _ : state) {
    pi.parse(gre);
    benchmark::DoNotOptimize(pi.protocol);
    benchmark::DoNotOptimize(pi.payloadOffset);
    // Makes the compiler assume memory has changed, so it cannot reuse one parse for all
    // iterations.
    benchmark::ClobberMemory();
  }
  // Checked once after timing, so the comparison adds nothing to the measured cost.
  if (pi.protocol != expectedProtocol) state.SkipWithError("frame did not parse as expected");
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseIpv4TcpSyn(benchmark::State &state) { runParse(state, tcpFrame(4, 0, 0x02, 0), false, 6); }
void BM_ParseIpv4TcpData(benchmark::State &state) { runParse(state, tcpFrame(4, 0, 0x10, 512), false, 6); }
void BM_ParseIpv6Extensions(benchmark::State &state) { runParse(state, ipv6ExtensionFrame(), false, 6); }
void BM_ParseVlanIpv4Udp(benchmark::State &state) { runParse(state, udpFrame(4, 100, 64), false, 17); }
// Expects 17 (UDP), not GRE's own number 47.
void BM_ParseGrePpp(benchmark::State &state) { runParse(state, grePppFrame(), true, 17); }

}  // namespace

BENCHMARK(BM_ParseIpv4TcpSyn);
BENCHMARK(BM_ParseIpv4TcpData);
BENCHMARK(BM_ParseIpv6Extensions);
BENCHMARK(BM_ParseVlanIpv4Udp);
BENCHMARK(BM_ParseGrePpp);
