// The "pcap" module reading a capture file through zorvik_recv: nanoseconds
// per packet, copy and zero-copy receive.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zorvik.h"

namespace {

constexpr int kRecords = 8192;

// A capture file of kRecords UDP frames of the given size; its path.
std::string writeFile(size_t size) {
  char path[] = "/tmp/zorvik-pcap-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  // mkstemp only reserves a unique name here; pcap_dump_open opens the file again by its path.
  close(fd);
  // A dead handle captures nothing; it supplies the link type and snapshot length for the file
  // header.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path);
  if (!dumper) {
    pcap_close(dead);
    unlink(path);
    return "";
  }
  std::vector<uint8_t> f(size, 0);
  // Just enough of a header to pass for UDP over IPv4: EtherType 0x0800 at 12, version 4 with a
  // 20-byte header at 14, protocol 17 at 14 + 9 = 23. The size must therefore be at least 24.
  f[12] = 0x08;
  f[14] = 0x45;
  f[23] = 17;
  for (int i = 0; i < kRecords; i++) {
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000000 + i;
    h.caplen = h.len = static_cast<uint32_t>(size);
    pcap_dump(reinterpret_cast<u_char*>(dumper), &h, f.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return path;
}

ZorvikHandle* openFile(const std::string& path) {
  // A handle that fails to set up is closed here, so the caller owns only a non-null result.
  ZorvikHandle* h = zorvik_open(("pcap:" + path).c_str(), 1536, 0);
  if (h && (zorvik_set_socket_mode(h, 2) != 0 || zorvik_enable(h) != 0)) {
    zorvik_close(h);
    return nullptr;
  }
  return h;
}

// Arguments: frame size, zero-copy (0/1).
void BM_PcapModuleRecv(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool zeroCopy = state.range(1) != 0;
  std::string path = writeFile(size);
  if (path.empty()) {
    state.SkipWithError("cannot write the capture file");
    return;
  }
  ZorvikHandle* h = openFile(path);
  if (!h) {
    state.SkipWithError("cannot open the capture file");
    unlink(path.c_str());
    return;
  }
  static uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  for (auto _ : state) {
    uint8_t* p = buf;
    // Length 0 asks for zero copy, and p is then read where the receive left it, not necessarily
    // in buf.
    int rc = zorvik_recv(h, &p, zeroCopy ? 0 : sizeof(buf), &hdr, 0);
    // After the 8192 records the file has to be opened again; the timer stops meanwhile, so
    // closing and opening stay out of the figure.
    if (rc != 1) {
      state.PauseTiming();
      zorvik_close(h);
      h = openFile(path);
      state.ResumeTiming();
      if (!h) break;
      continue;
    }
    benchmark::DoNotOptimize(p[0]);
  }
  if (h) zorvik_close(h);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PcapModuleRecv)->ArgsProduct({{64, 1514}, {0, 1}});

}  // namespace
