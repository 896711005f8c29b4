// Every record of a 1 GB compressed pcap through cpcap_read_at, in order
// and at random, beside snappy_uncompress and lzf_decompress of the same
// chunks in the same run. The archive is a real lab capture repeated (or
// built frames without root), made by the recorder's stand-in in /tmp and
// removed at exit. Goal: in order, at least 90% of the raw decode rate.
#include <benchmark/benchmark.h>
#include <liblzf/lzf.h>
#include <snappy-c.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "LabTraffic.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "modules/brolla.h"

namespace {

using Clock = std::chrono::steady_clock;
// Checked only between whole passes over the capture, so the plain file ends somewhat past this
// size.
constexpr uint64_t kArchiveBytes = 1ull << 30;

// The offsets are those of the record headers in the uncompressed pcap, in file order; that is how
// cpcap_read_at is asked for a record.
struct Archive {
  std::string path, error;
  std::vector<uint64_t> offsets;
  uint64_t plainBytes = 0;
};

// Returns the bytes of a whole pcap file. Without root it returns nothing and sets the error,
// which makes the benchmarks skip.
std::vector<uint8_t> sourceCapture(std::string *error) {
  if (testsupport::isRoot()) {
    testsupport::TempDir dir("archbench");
    testsupport::LabTraffic lab;
    *error = testsupport::recordLabTraffic(dir.path(), &lab);
    if (error->empty()) {
      std::ifstream in(lab.untaggedPcap, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
  }
  *error = "needs root for a real capture";
  return {};
}

// The capture's records repeated to 1 GB, compressed with one codec.
Archive *makeArchive(int codec) {
  // Indexed by codec number and kept for the life of the process, so the three benchmarks share
  // one archive per codec. A failed attempt is kept too and not tried again.
  static Archive *archives[3] = {};
  if (archives[codec]) return archives[codec];
  Archive *a = archives[codec] = new Archive;
  std::vector<uint8_t> capture = sourceCapture(&a->error);
  // 24 bytes is the pcap file header. With no record after it the fill loop below would never
  // advance.
  if (capture.size() <= 24) return a;
  std::string plain = "/tmp/tarvex-archive-bench-" + std::to_string(getpid()) + ".pcap";
  a->path = plain + "." + std::to_string(codec) + ".cpcap";
  {
    // The inner scope closes the stream, so the plain file is complete before the writer program
    // reads it.
    std::ofstream out(plain, std::ios::binary);
    out.write(reinterpret_cast<const char *>(capture.data()), 24);
    uint64_t at = 24;
    while (at < kArchiveBytes) {
      // Steps over 16 header bytes plus the captured length found at byte 8 of the header. A
      // 60-byte frame at p = 24 is 76 bytes long, so the next record starts at 100. Meanwhile at
      // counts on through the repeated copies, where p starts over.
      for (size_t p = 24; p + 16 <= capture.size();) {
        uint32_t caplen;
        std::memcpy(&caplen, &capture[p + 8], 4);
        a->offsets.push_back(at);
        out.write(reinterpret_cast<const char *>(&capture[p]), 16 + caplen);
        at += 16 + caplen;
        p += 16 + caplen;
      }
    }
    a->plainBytes = at;
  }
  int status = -1;
  std::string out = testsupport::commandOutput({std::string(TARVEX_BINARY_DIR) + "/tests/archive/tarvex-archive-writer",
                                                "cpcap", plain, a->path, "--codecs", std::to_string(codec)},
                                               &status);
  // Only the compressed file and the offsets are needed from here on, whether the writer succeeded
  // or not.
  std::remove(plain.c_str());
  if (status != 0) a->error = "writer failed: " + out;
  return a;
}

// A global, so its destructor runs at normal exit. It rebuilds the names made in makeArchive, and
// the two must stay alike.
struct Cleanup {
  ~Cleanup() {
    for (int codec : {1, 2})
      std::remove(("/tmp/tarvex-archive-bench-" + std::to_string(getpid()) + ".pcap." + std::to_string(codec) + ".cpcap").c_str());
  }
} cleanup;

// Linux gives the peak in KiB. It covers the whole process so far and never falls, so later rows
// include what earlier ones used.
double maxRssMb() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

// Decodes every chunk with the codec library straight: the peer.
uint64_t rawDecodeAll(BrollaCompressedPcapReader *r, std::vector<uint8_t> &buf) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < r->count; i++) {
    const BrollaChunk &c = r->chunks[i];
    const uint8_t *src = r->map + c.stored_at;
    if (c.codec == 1) {
      total += lzf_decompress(src, c.stored_len, buf.data(), unsigned(buf.size()));
    } else {
      // Passed in as the room in the buffer and overwritten with the decoded length, so it is set
      // afresh for each chunk.
      size_t n = buf.size();
      snappy_uncompress(reinterpret_cast<const char *>(src), c.stored_len, reinterpret_cast<char *>(buf.data()), &n);
      total += n;
    }
  }
  return total;
}

// Returns the bytes read, record headers included, or 0 as soon as one read fails. The clock is
// read per record only when worstNs is given, which keeps that cost out of the throughput passes.
uint64_t readAll(BrollaCompressedPcapReader *r, const std::vector<uint64_t> &offsets, double *worstNs) {
  uint64_t bytes = 0;
  const uint8_t *rec, *data;
  for (uint64_t off : offsets) {
    Clock::time_point start;
    if (worstNs) start = Clock::now();
    if (cpcap_read_at(r, off, &rec, &data) != 0) return 0;
    uint32_t caplen;
    std::memcpy(&caplen, rec + 8, 4);
    bytes += 16 + caplen;
    // Forces a load of the frame's first byte, so the read can't end at handing out a pointer.
    benchmark::DoNotOptimize(data[0]);
    if (worstNs) *worstNs = std::max(*worstNs, double((Clock::now() - start).count()));
  }
  return bytes;
}

// Owns the reader but not the archive, which stays cached. When ok() returns false it has already
// marked the benchmark as skipped, and the caller just returns.
struct Open {
  BrollaCompressedPcapReader *r = nullptr;
  Archive *a = nullptr;
  bool ok(benchmark::State &state) {
    a = makeArchive(int(state.range(0)));
    if (!a->error.empty()) {
      state.SkipWithError(a->error.c_str());
      return false;
    }
    r = brolla_compressed_pcap_open(a->path.c_str(), 0);
    if (!r) state.SkipWithError("open failed");
    return r != nullptr;
  }
  ~Open() { brolla_compressed_pcap_close(r); }
};

void BM_RawDecode(benchmark::State &state) {
  Open o;
  if (!o.ok(state)) return;
  std::vector<uint8_t> buf(BROLLA_CHUNK_BUFFER_LEN);
  uint64_t bytes = 0;
  for (auto _ : state) bytes += rawDecodeAll(o.r, buf);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["chunks"] = o.r->count;
  state.counters["max_rss_mb"] = maxRssMb();
}

void BM_ReadAtInOrder(benchmark::State &state) {
  Open o;
  if (!o.ok(state)) return;
  std::vector<uint8_t> buf(BROLLA_CHUNK_BUFFER_LEN);
  uint64_t bytes = 0;
  double rawSeconds = 0, readSeconds = 0;
  // Both passes run back to back in each iteration, so a change in the machine's load touches
  // both. The iteration's own time covers the two together; the counters below separate them.
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(rawDecodeAll(o.r, buf));
    Clock::time_point t1 = Clock::now();
    uint64_t n = readAll(o.r, o.a->offsets, nullptr);
    Clock::time_point t2 = Clock::now();
    if (n == 0) {
      state.SkipWithError("read failed");
      return;
    }
    bytes += n;
    rawSeconds += std::chrono::duration<double>(t1 - t0).count();
    readSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  double worst = 0;
  // A pass of its own after the timed loop, because two clock reads per record would slow the
  // measured rate.
  readAll(o.r, o.a->offsets, &worst);
  state.SetBytesProcessed(int64_t(bytes));
  // Both passes decode the same data, so the speed ratio is the inverse time ratio: 0.9 s raw
  // against 1.0 s reading gives 0.90.
  state.counters["read_at_vs_raw"] = rawSeconds / readSeconds;  // goal: >= 0.90
  state.counters["read_at_GBps"] = double(bytes) / readSeconds / 1e9;
  state.counters["raw_GBps"] = double(bytes) / rawSeconds / 1e9;
  state.counters["records"] = double(o.a->offsets.size());
  state.counters["worst_record_ns"] = worst;
  state.counters["max_rss_mb"] = maxRssMb();
}

void BM_ReadAtRandom(benchmark::State &state) {
  Open o;
  if (!o.ok(state)) return;
  std::vector<uint64_t> order = o.a->offsets;
  // The fixed seed gives the same order in every run, so results can be compared.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  // Cut after the shuffle, so the 20000 records are spread over the whole archive rather than
  // taken from its start.
  order.resize(std::min<size_t>(order.size(), 20000));
  uint64_t bytes = 0;
  for (auto _ : state) bytes += readAll(o.r, order, nullptr);
  double worst = 0;
  readAll(o.r, order, &worst);
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(state.iterations() * order.size()));
  state.counters["worst_record_ns"] = worst;
  state.counters["max_rss_mb"] = maxRssMb();
}

}  // namespace

// Argument: the codec (1 LZF, 2 snappy).
BENCHMARK(BM_RawDecode)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// The iteration count is fixed because a single iteration already decodes the full archive twice.
BENCHMARK(BM_ReadAtInOrder)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAtRandom)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
