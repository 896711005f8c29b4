// One flow active for a minute, out of a timeline of an hour of 100k flows
// (about 4 GB of frames; six 10-minute slots of three snappy-compressed dumps
// each, version 7 indexes; random payloads), extracted through the timeline module beside
// `tcpdump -r` on the plain pcap with the same filter, same run, warm cache,
// outputs compared record by record. Goal: at least 10 times tcpdump's speed.
// Also without bitmaps in the indexes.
//
// The archive is made by the recorder's stand-in in TARVEX_TIMELINE_BENCH_DIR
// (default /var/tmp/tarvex-timeline-bench-PID) and removed at exit unless
// TARVEX_TIMELINE_BENCH_KEEP is set; a kept directory is used again.
// TARVEX_TIMELINE_BENCH_GB sets the plain size (default 4).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStart = 1714557600;  // 2024-05-01 10:00:00 UTC, a slot edge
constexpr uint32_t kSpan = 3600;
constexpr uint32_t kFlows = 100000;
constexpr uint32_t kFilesPerSlot = 3;
constexpr uint32_t kTargetFrom = kStart + 1800, kTargetTo = kTargetFrom + 60;
const char *const kFilter = "udp and host 10.99.0.1 and port 4000";
const char *const kWindow = "start 2024-05-01 09:59:00 and end 2024-05-01 11:01:00";

std::string tool(const char *name) { return std::string(TARVEX_BINARY_DIR) + "/tests/archive/" + name; }

struct Run {
  int status = -1;
  double wall = 0, cpu = 0, maxRssMb = 0;
};

// Runs argv with extra environment, output to /dev/null: wall time, the
// child's CPU (user + system) and peak resident size.
Run run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  std::vector<std::string> envText;
  for (char **e = environ; *e; e++) envText.push_back(*e);
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char *> argv, envp;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (auto &e : envText) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.maxRssMb = double(ru.ru_maxrss) / 1024.0;
  return r;
}

void put16be(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32be(uint8_t *p, uint32_t v) {
  put16be(p, uint16_t(v >> 16));
  put16be(p + 2, uint16_t(v));
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// Ethernet + IPv4 + UDP or TCP of flow f (f == kFlows is the target flow),
// frame length from the flow's size class.
size_t frame(uint32_t f, uint32_t seq, uint8_t *out) {
  static const uint16_t kLens[] = {64, 128, 576, 1024, 1514, 1514};
  bool target = f == kFlows;
  uint64_t h = mix(f + 1);
  size_t len = target ? 200 : kLens[h % 6];
  bool tcp = !target && (h >> 8) % 3 != 0;
  std::memset(out, 0, len);
  const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0x02}, src[6] = {0x02, 0, 0, 0, 0, 0x01};
  std::memcpy(out, dst, 6);
  std::memcpy(out + 6, src, 6);
  put16be(out + 12, 0x0800);
  uint8_t *ip = out + 14;
  ip[0] = 0x45;
  put16be(ip + 2, uint16_t(len - 14));
  put16be(ip + 4, uint16_t(seq));
  ip[8] = 64;
  ip[9] = tcp ? 6 : 17;
  put32be(ip + 12, target ? 0x0a630001 : 0x0a010000 + f);  // 10.99.0.1 / 10.1.x.y
  put32be(ip + 16, target ? 0x0a630002 : 0xc0a80000 + uint32_t(h >> 16) % 65536);
  uint8_t *l4 = ip + 20;
  put16be(l4, target ? 4000 : uint16_t(10000 + (h >> 32) % 50000));
  put16be(l4 + 2, target ? 5000 : uint16_t(10000 + (h >> 48) % 50000));
  if (tcp) {
    put32be(l4 + 4, seq);
    l4[12] = 0x50;
    l4[13] = 0x10;
  } else {
    put16be(l4 + 4, uint16_t(len - 34));
  }
  // Payloads of random bytes, as encrypted traffic is: the dumps do not
  // compress much better than real captures would.
  static uint64_t state = 0x9e3779b97f4a7c15ull;
  for (size_t at = tcp ? 54 : 42; at + 8 <= len; at += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(out + at, &state, 8);
  }
  return len;
}

struct Archive {
  std::string dir, plain, rootBitmaps, rootPlainIndex, error;
  bool keep = false;
  ~Archive() {
    if (!keep && !dir.empty()) fs::remove_all(dir);
  }
};

bool writeAll(std::FILE *f, const void *p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

const uint8_t kPcapHeader[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0};

std::string slotDir(const std::string &root, uint32_t slot) {
  time_t when = time_t(slot) * 600;
  struct tm tm;
  gmtime_r(&when, &tm);
  char d[64];
  std::snprintf(d, sizeof(d), "/%04d/%02d/%02d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return root + d;
}

std::string build(Archive *a) {
  const char *gbText = std::getenv("TARVEX_TIMELINE_BENCH_GB");
  double gb = gbText ? std::atof(gbText) : 4.0;
  uint64_t bytes = uint64_t(gb * double(1ull << 30));
  // Frames average 821 bytes with their record headers.
  uint64_t packets = bytes / 821;
  std::FILE *plain = std::fopen(a->plain.c_str(), "wb");
  if (!plain || !writeAll(plain, kPcapHeader, 24)) return "cannot write " + a->plain;
  std::vector<std::string> dumps;
  std::FILE *dump = nullptr;
  uint32_t openSlot = 0, openPart = 0;
  uint64_t perPart = packets / (kSpan / 600) / kFilesPerSlot + 1;
  uint64_t inPart = 0;
  uint8_t rec[16 + 1514];
  uint32_t targetSeq = 0;
  for (uint64_t i = 0; i < packets; i++) {
    uint64_t usec = uint64_t(kStart) * 1000000 + i * uint64_t(kSpan) * 1000000 / packets;
    uint32_t sec = uint32_t(usec / 1000000);
    uint32_t slot = sec / 600;
    // A file per third of a slot.
    if (!dump || slot != openSlot || (inPart >= perPart && openPart < kFilesPerSlot)) {
      if (dump) std::fclose(dump);
      openPart = slot != openSlot || !dump ? 1 : openPart + 1;
      openSlot = slot;
      inPart = 0;
      std::string d = slotDir(a->dir + "/dumps", slot);
      fs::create_directories(d);
      dumps.push_back(d + "/" + std::to_string(slot) + "." + std::to_string(openPart) + ".pcap");
      dump = std::fopen(dumps.back().c_str(), "wb");
      if (!dump || !writeAll(dump, kPcapHeader, 24)) return "cannot write " + dumps.back();
    }
    // The target flow: 100 packets a second for one minute.
    bool target = sec >= kTargetFrom && sec < kTargetTo && (i % (packets / kSpan / 100 + 1)) == 0;
    uint32_t f = target ? kFlows : uint32_t(mix(i) % kFlows);
    size_t len = frame(f, target ? targetSeq++ : uint32_t(i), rec + 16);
    uint32_t hdr[4] = {sec, uint32_t(usec % 1000000), uint32_t(len), uint32_t(len)};
    std::memcpy(rec, hdr, 16);
    if (!writeAll(plain, rec, 16 + len) || !writeAll(dump, rec, 16 + len)) return "write failed (disk full?)";
    inPart++;
  }
  if (dump) std::fclose(dump);
  std::fclose(plain);
  // Each dump compressed with snappy and indexed twice: with bitmaps in one
  // root, without in the other; the compressed dump is shared (hard link).
  for (const std::string &d : dumps) {
    std::string rel = d.substr(a->dir.size() + 6);  // after "/dumps"
    std::string bm = a->rootBitmaps + rel.substr(0, rel.size() - 5) + ".cpcap";
    std::string nb = a->rootPlainIndex + rel.substr(0, rel.size() - 5) + ".cpcap";
    fs::create_directories(fs::path(bm).parent_path());
    fs::create_directories(fs::path(nb).parent_path());
    const std::vector<std::string> common = {"--version", "7", "--ts", "us", "--record-codec", "2"};
    std::vector<std::string> withBitmaps = {tool("tarvex-archive-writer"), "index", d, bm + ".idx", "--bitmaps",
                                            "0x14f", "--bitmap-codec", "2"};
    withBitmaps.insert(withBitmaps.end(), common.begin(), common.end());
    std::vector<std::string> without = {tool("tarvex-archive-writer"), "index", d, nb + ".idx"};
    without.insert(without.end(), common.begin(), common.end());
    if (run({tool("tarvex-archive-writer"), "cpcap", d, bm, "--codecs", "2"}).status != 0 ||
        run(withBitmaps).status != 0 || run(without).status != 0)
      return "the recorder's stand-in failed on " + d;
    fs::create_hard_link(bm, nb);
    fs::remove(d);
  }
  std::ofstream(a->dir + "/complete") << packets << "\n";
  return "";
}

Archive *archive() {
  static Archive a;
  static bool made = false;
  if (made) return &a;
  made = true;
  const char *dir = std::getenv("TARVEX_TIMELINE_BENCH_DIR");
  a.keep = std::getenv("TARVEX_TIMELINE_BENCH_KEEP") != nullptr;
  a.dir = dir ? dir : "/var/tmp/tarvex-timeline-bench-" + std::to_string(getpid());
  a.plain = a.dir + "/plain.pcap";
  a.rootBitmaps = a.dir + "/bitmaps";
  a.rootPlainIndex = a.dir + "/nobitmaps";
  if (fs::exists(a.dir + "/complete")) return &a;
  if (dir && fs::exists(a.dir)) a.keep = true;  // never remove what the caller named and had
  fs::remove_all(a.rootBitmaps);
  fs::remove_all(a.rootPlainIndex);
  fs::create_directories(a.dir);
  a.error = build(&a);
  fs::remove_all(a.dir + "/dumps");
  return &a;
}

Bytes readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The records after the global header; empty with ok false when the file
// is not a pcap.
std::vector<Bytes> records(const std::string &path, bool *ok) {
  Bytes b = readBytes(path);
  std::vector<Bytes> out;
  *ok = b.size() >= 24;
  for (size_t at = 24; *ok && at + 16 <= b.size();) {
    uint32_t caplen;
    std::memcpy(&caplen, &b[at + 8], 4);
    if (caplen > b.size() - at - 16) *ok = false;
    else out.emplace_back(b.begin() + long(at), b.begin() + long(at + 16 + caplen));
    at += 16 + caplen;
  }
  return out;
}

void BM_OneFlowOfAnHour(benchmark::State &state) {
  Archive *a = archive();
  if (!a->error.empty()) {
    state.SkipWithError(a->error.c_str());
    return;
  }
  std::string want = a->dir + "/want.pcap", got = a->dir + "/got.pcap", gotNb = a->dir + "/got-nobitmaps.pcap";
  std::string filter = std::string(kWindow) + " and " + kFilter;
  auto tcpdump = [&] { return run({"tcpdump", "-r", a->plain, "-w", want, kFilter}); };
  auto timeline = [&](const std::string &root, const std::string &out) {
    return run({tool("tarvex-archive-read"), "extract", "timeline:" + root, filter, out}, {"TZ=UTC"});
  };
  // Warm the page cache with one untimed run of each.
  if (tcpdump().status != 0 || timeline(a->rootBitmaps, got).status != 0 ||
      timeline(a->rootPlainIndex, gotNb).status != 0) {
    state.SkipWithError("a reader failed");
    return;
  }
  bool okW, okG, okN;
  std::vector<Bytes> w = records(want, &okW), g = records(got, &okG), n = records(gotNb, &okN);
  if (!okW || !okG || !okN || w.empty() || w != g || w != n) {
    state.SkipWithError("the outputs differ");
    return;
  }
  Run best[3];
  for (auto _ : state) {
    Run t = tcpdump(), b = timeline(a->rootBitmaps, got), nb = timeline(a->rootPlainIndex, gotNb);
    if (t.status || b.status || nb.status) {
      state.SkipWithError("a reader failed");
      return;
    }
    state.SetIterationTime(b.wall);
    Run *now[3] = {&t, &b, &nb};
    for (int k = 0; k < 3; k++)
      if (best[k].status != 0 || now[k]->wall < best[k].wall) best[k] = *now[k];
  }
  state.counters["packets_out"] = double(w.size());
  state.counters["plain_GB"] = double(fs::file_size(a->plain)) / 1e9;
  state.counters["tcpdump_s"] = best[0].wall;
  state.counters["timeline_s"] = best[1].wall;
  state.counters["nobitmaps_s"] = best[2].wall;
  state.counters["speedup"] = best[0].wall / best[1].wall;  // goal: >= 10
  state.counters["speedup_nobitmaps"] = best[0].wall / best[2].wall;
  state.counters["tcpdump_cpu_s"] = best[0].cpu;
  state.counters["timeline_cpu_s"] = best[1].cpu;
  state.counters["nobitmaps_cpu_s"] = best[2].cpu;
  // Peak resident sizes include the launcher's (about 10 MB) as a floor.
  state.counters["tcpdump_rss_mb"] = best[0].maxRssMb;
  state.counters["timeline_rss_mb"] = best[1].maxRssMb;
  state.counters["nobitmaps_rss_mb"] = best[2].maxRssMb;
}
BENCHMARK(BM_OneFlowOfAnHour)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
