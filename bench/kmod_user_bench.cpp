// Frames per second captured through the kernel-module stand-in, against a
// bare AF_PACKET ring reader on the same veth pair and the same traffic, in
// one run. Needs root and network namespaces; skips otherwise.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "BenchTraffic.h"
#include "NetNs.h"

extern "C" {
#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
}

namespace {
using namespace benchtraffic;

using testsupport::NetNs;
using testsupport::VethPair;

// Reader of the stand-in's ring through the seam, as the library receives
// without copying: slot pointer, stride and wrap rule, poll when empty.
uint64_t standInReader(int ifindex, const std::atomic<bool>& stop, std::atomic<bool>* ready) {
  int fd = zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL));
  uint32_t caplen = 1536;
  zorvik_kmod_setsockopt(fd, 0, ZORVIK_SO_BUCKET_LEN, &caplen, sizeof(caplen));
  zorvik_kmod_bind_addr a{};
  a.family = ZORVIK_KMOD_FAMILY;
  a.kind = ZORVIK_KMOD_BIND_KIND;
  a.ifindex = ifindex;
  zorvik_kmod_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  auto* probe = static_cast<uint8_t*>(zorvik_kmod_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  uint64_t total;
  std::memcpy(&total, probe + ZORVIK_RING_TOTAL_SIZE_OFF, 8);
  munmap(probe, 4096);
  auto* mem = static_cast<uint8_t*>(zorvik_kmod_mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  uint32_t largest;
  std::memcpy(&largest, mem + ZORVIK_RING_LARGEST_SLOT_OFF, 4);
  uint16_t hdrlen = 0;
  socklen_t len = sizeof(hdrlen);
  zorvik_kmod_getsockopt(fd, 0, ZORVIK_SO_GET_SLOT_HEADER_LEN, &hdrlen, &len);
  uint32_t dir = ZORVIK_DIR_RX_ONLY;
  zorvik_kmod_setsockopt(fd, 0, ZORVIK_SO_DIRECTION, &dir, sizeof(dir));
  uint8_t zero = 0;
  zorvik_kmod_setsockopt(fd, 0, ZORVIK_SO_ENABLE_RING, &zero, 1);
  ready->store(true);

  auto* inserted = reinterpret_cast<uint64_t*>(mem + ZORVIK_RING_INSERTED_OFF);
  auto* readCount = reinterpret_cast<uint64_t*>(mem + ZORVIK_RING_READ_COUNT_OFF);
  auto* readOffset = reinterpret_cast<uint64_t*>(mem + ZORVIK_RING_READ_OFFSET_OFF);
  uint64_t count = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (__atomic_load_n(inserted, __ATOMIC_ACQUIRE) == *readCount) {
      pollfd p{fd, POLLIN, 0};
      zorvik_kmod_poll(&p, 1, 10);
      continue;
    }
    uint64_t off = *readOffset;
    const uint8_t* slot = mem + ZORVIK_RING_SLOTS_OFFSET + off;
    uint32_t cap;
    std::memcpy(&cap, slot + ZORVIK_SLOT_CAPLEN_OFF, 4);
    if (isOurs(slot + hdrlen, cap)) count++;
    uint64_t next = zorvik_ring_next_offset(off, cap, hdrlen, largest, total);
    __atomic_store_n(readCount, *readCount + 1, __ATOMIC_RELEASE);
    __atomic_store_n(readOffset, next, __ATOMIC_RELEASE);
  }
  munmap(mem, total);
  zorvik_kmod_close(fd);
  return count;
}

void BM_CaptureStandInVsBareRing(benchmark::State& state) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "kmod_user_bench: skipped, needs root and network namespaces\n");
    state.SkipWithError("skipped: needs root and network namespaces");
    return;
  }
  setenv("ZORVIK_KMOD", "user", 1);
  std::unique_ptr<NetNs> a, b;
  std::unique_ptr<VethPair> link;
  try {
    a = std::make_unique<NetNs>("bench");
    b = std::make_unique<NetNs>("benchp");
    link = std::make_unique<VethPair>(*a, *b);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kmod_user_bench: skipped, %s\n", e.what());
    state.SkipWithError("skipped: cannot create network namespaces");
    return;
  }
  const auto window = std::chrono::seconds(2);
  double standInTotal = 0, bareTotal = 0, sentTotal = 0, seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stopReaders{false}, stopSender{false}, bareReady{false}, standInReady{false};
    uint64_t bare = 0, standIn = 0, sent = 0;
    std::thread bareThread = a->thread([&] { bare = bareReader(link->ifindexA, stopReaders, &bareReady); });
    std::thread standInThread = a->thread([&] { standIn = standInReader(link->ifindexA, stopReaders, &standInReady); });
    while (!bareReady.load() || !standInReady.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    std::vector<uint64_t> sentBy(static_cast<size_t>(state.range(0)));
    for (auto& n : sentBy) senders.push_back(b->thread([&] { n = blast(link->ifindexB, stopSender); }));
    std::this_thread::sleep_for(window);
    stopSender.store(true);
    for (size_t i = 0; i < senders.size(); i++) {
      senders[i].join();
      sent += sentBy[i];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the readers catch up
    stopReaders.store(true);
    bareThread.join();
    standInThread.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    standInTotal += static_cast<double>(standIn);
    bareTotal += static_cast<double>(bare);
    sentTotal += static_cast<double>(sent);
    seconds += std::chrono::duration<double>(window).count();
  }
  state.counters["sent_fps"] = sentTotal / seconds;
  state.counters["bare_fps"] = bareTotal / seconds;
  state.counters["standin_fps"] = standInTotal / seconds;
  state.counters["standin_pct_of_bare"] = bareTotal > 0 ? 100.0 * standInTotal / bareTotal : 0;
}

// Argument: number of sending threads in the peer namespace.
BENCHMARK(BM_CaptureStandInVsBareRing)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
