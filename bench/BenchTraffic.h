// Traffic of the capture benchmarks: a peer that blasts small frames of a
// test EtherType (or IPv4 UDP frames), and a bare AF_PACKET ring reader that
// counts them.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ProcessFigures.h"

namespace benchtraffic {

inline constexpr uint16_t kType = 0x88B5;
inline constexpr size_t kFrameSize = 64;
inline constexpr size_t kBurst = 64;

// A frame of blast (the test type) or of blastUdp (UDP to the test type's port).
inline bool isOurs(const uint8_t* f, uint32_t caplen) {
  if (caplen >= 14 && (f[12] << 8 | f[13]) == kType) return true;
  return caplen >= 38 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 17 && (f[36] << 8 | f[37]) == kType;
}

inline uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline double clockSeconds(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of a thread so far.
inline double threadSeconds(std::thread& t) {
  clockid_t c;
  if (pthread_getcpuclockid(t.native_handle(), &c) != 0) return 0;
  return clockSeconds(c);
}

// Seconds of one /proc/stat line so far ("cpu" for all cores, "cpu3" for
// one): busy is every time but idle and iowait; softirq is also in busy.
struct CpuSeconds {
  double busy = 0, softirq = 0;
};
inline CpuSeconds cpuSeconds(const char* name) {
  CpuSeconds out;
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return out;
  char line[512];
  size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, n) != 0 || line[n] != ' ') continue;
    unsigned long long v[8] = {0};
    if (std::sscanf(line + n, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &v[6], &v[7]) == 8) {
      double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      out.busy = static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / tick;
      out.softirq = static_cast<double>(v[6]) / tick;
    }
    break;
  }
  std::fclose(f);
  return out;
}

inline CpuSeconds cpuSeconds(int cpu) { return cpuSeconds(("cpu" + std::to_string(cpu)).c_str()); }

// Frames the kernel dropped so far, over all cores, because a core's input
// backlog was full (the second column of /proc/net/softnet_stat): a veth's
// receive side past net.core.netdev_max_backlog.
inline uint64_t backlogDrops() {
  FILE* f = std::fopen("/proc/net/softnet_stat", "r");
  if (!f) return 0;
  uint64_t total = 0;
  unsigned processed, dropped;
  char line[512];
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "%x %x", &processed, &dropped) == 2) total += dropped;
  std::fclose(f);
  return total;
}

// Busy seconds of all cores so far.
inline double machineBusySeconds() { return cpuSeconds("cpu").busy; }

// Cores this process may use, leaving out the first when there are enough.
inline std::vector<int> usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  if (cpus.size() > 4) cpus.erase(cpus.begin());
  return cpus;
}

// The cores of usableCpus, the least busy first over a short look at
// /proc/stat: on a shared machine others pin their threads too.
inline std::vector<int> quietCpus(int lookMs = 300) {
  std::vector<int> cpus = usableCpus();
  std::vector<double> before;
  for (int c : cpus) before.push_back(cpuSeconds(c).busy);
  std::this_thread::sleep_for(std::chrono::milliseconds(lookMs));
  std::vector<std::pair<double, int>> busy;
  for (size_t i = 0; i < cpus.size(); i++) busy.push_back({cpuSeconds(cpus[i]).busy - before[i], cpus[i]});
  std::stable_sort(busy.begin(), busy.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i < cpus.size(); i++) cpus[i] = busy[i].second;
  return cpus;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Frames an interface of the calling thread's network namespace took in so
// far (/proc/thread-self/net/dev: no process to start, so it can be read
// while the readers run); 0 when it is not there.
inline uint64_t rxPacketsHere(const std::string& ifname) {
  FILE* f = std::fopen("/proc/thread-self/net/dev", "r");
  if (!f) return 0;
  char line[512];
  unsigned long long bytes = 0, packets = 0;
  while (std::fgets(line, sizeof(line), f)) {
    const char* at = line;
    while (*at == ' ') at++;
    const char* colon = std::strchr(at, ':');
    if (colon && std::string(at, colon) == ifname && std::sscanf(colon + 1, "%llu %llu", &bytes, &packets) == 2) break;
    packets = 0;
  }
  std::fclose(f);
  return packets;
}

// Binds the calling thread to one core (-1: leaves it as it is).
inline void pinSelf(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Sends the burst of frames with sendmmsg until told to stop, as fast as it
// can or, with pps > 0, at that many frames per second (bursts of `burst`
// frames, spinning between them, or sleeping with sleepy: then the sender's
// CPU time is its sends and the kernel's work they start, and a busy
// machine's other tasks do not take its core). A sender that falls behind
// makes up for at most catchUpNs of it, in bursts of up to kBurst frames;
// the rest is given up. beforeBurst (when given) may change the frames just
// before each burst, with the monotonic time.
inline uint64_t blastFrames(int ifindex, const std::atomic<bool>& stop, uint8_t (&frames)[kBurst][kFrameSize],
                            double pps, size_t burst, uint64_t catchUpNs = 1000000, bool sleepy = false,
                            void (*beforeBurst)(uint8_t (&)[kBurst][kFrameSize], uint64_t) = nullptr) {
  if (burst == 0 || burst > kBurst) burst = kBurst;
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return 0;
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = 0;
  sll.sll_ifindex = ifindex;
  int one = 1;
  setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
    close(fd);
    return 0;
  }
  iovec iov[kBurst];
  mmsghdr msgs[kBurst];
  for (size_t i = 0; i < kBurst; i++) {
    iov[i] = {frames[i], kFrameSize};
    std::memset(&msgs[i], 0, sizeof(msgs[i]));
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t sent = 0;
  // Frames due and not sent yet, at most a burst plus catchUpNs worth.
  const double perNs = pps / 1e9, most = static_cast<double>(burst) + perNs * static_cast<double>(catchUpNs);
  double owed = static_cast<double>(burst);
  uint64_t last = monotonicNs();
  while (!stop.load(std::memory_order_relaxed)) {
    size_t count = burst;
    if (pps > 0) {
      const uint64_t now = monotonicNs();
      owed = std::min(most, owed + perNs * static_cast<double>(now - last));
      last = now;
      if (owed < static_cast<double>(burst)) {
        const double waitNs = (static_cast<double>(burst) - owed) / perNs;
        if (sleepy && waitNs > 20000) {
          timespec ts{0, static_cast<long>(waitNs) - 10000};
          nanosleep(&ts, nullptr);
        }
        continue;
      }
      count = std::min(kBurst, static_cast<size_t>(owed));
    }
    if (beforeBurst) beforeBurst(frames, monotonicNs());
    int n = sendmmsg(fd, msgs, static_cast<unsigned>(count), 0);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      owed -= n;
    }
  }
  close(fd);
  return sent;
}

// The peer: blasts broadcast frames of the test type.
inline uint64_t blast(int ifindex, const std::atomic<bool>& stop, double pps = 0, size_t burst = kBurst,
                      uint64_t catchUpNs = 1000000, bool sleepy = false) {
  uint8_t frames[kBurst][kFrameSize];
  for (size_t i = 0; i < kBurst; i++) {
    std::memset(frames[i], 0xff, 6);
    const uint8_t src[6] = {2, 0, 0, 0, 0, 0x0b};
    std::memcpy(frames[i] + 6, src, 6);
    frames[i][12] = kType >> 8;
    frames[i][13] = kType & 0xff;
    for (size_t j = 14; j < kFrameSize; j++) frames[i][j] = static_cast<uint8_t>(i + j);
  }
  return blastFrames(ifindex, stop, frames, pps, burst, catchUpNs, sleepy);
}

// One IPv4 UDP frame of kFrameSize bytes from one address to another (host
// order), from sport to the test type's number as UDP port, with a valid
// header checksum.
inline void udpFrame(uint8_t* f, const uint8_t dstMac[6], uint32_t from, uint32_t to, uint16_t sport) {
  std::memset(f, 0, kFrameSize);
  const uint8_t src[6] = {2, 0, 0, 0, 0, 0x0b};
  std::memcpy(f, dstMac, 6);
  std::memcpy(f + 6, src, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  uint8_t* ip = f + 14;
  ip[0] = 0x45;
  uint16_t total = kFrameSize - 14;
  ip[2] = static_cast<uint8_t>(total >> 8);
  ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64;
  ip[9] = 17;
  for (int b = 0; b < 4; b++) {
    ip[12 + b] = static_cast<uint8_t>(from >> (24 - 8 * b));
    ip[16 + b] = static_cast<uint8_t>(to >> (24 - 8 * b));
  }
  uint32_t sum = 0;
  for (int w = 0; w < 20; w += 2) sum += static_cast<uint32_t>(ip[w] << 8 | ip[w + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);
  uint8_t* udp = ip + 20;
  udp[0] = static_cast<uint8_t>(sport >> 8);
  udp[1] = static_cast<uint8_t>(sport);
  udp[2] = kType >> 8;
  udp[3] = kType & 0xff;
  uint16_t length = static_cast<uint16_t>(total - 20);
  udp[4] = static_cast<uint8_t>(length >> 8);
  udp[5] = static_cast<uint8_t>(length);
}

// Where a UDP frame of udpFrame carries its send time: the first payload
// bytes (the frames have no UDP checksum).
inline constexpr size_t kStampAt = 14 + 20 + 8;

inline void stampFrames(uint8_t (&frames)[kBurst][kFrameSize], uint64_t nowNs) {
  for (auto& f : frames) std::memcpy(f + kStampAt, &nowNs, sizeof nowNs);
}

// The same as IPv4 UDP frames from one address to another (host order), to
// the test type's number as UDP port, from a source port per frame of the
// burst, so that a symmetric hash spreads them over the queues. The
// destination MAC address belongs to no host: no host stack answers.
// dstMac: the frames' destination (null: a made-up unicast address), as a
// router's interface needs it. stamped: each burst carries its send time
// (stampFrames), for the reader's worst delay.
inline uint64_t blastUdp(int ifindex, const std::atomic<bool>& stop, uint32_t from, uint32_t to, double pps = 0,
                         size_t burst = kBurst, const uint8_t* dstMac = nullptr, bool stamped = false) {
  uint8_t frames[kBurst][kFrameSize];
  const uint8_t dst[6] = {2, 0, 0, 0, 0, 0x99};
  for (size_t i = 0; i < kBurst; i++)
    udpFrame(frames[i], dstMac ? dstMac : dst, from, to, static_cast<uint16_t>(10000 + i));
  return blastFrames(ifindex, stop, frames, pps, burst, 1000000, false, stamped ? stampFrames : nullptr);
}

// Bare AF_PACKET TPACKET_V2 ring reader with the same ring size as the
// stand-in's packet socket. It polls when the ring is empty, or with spin
// keeps looking: then the kernel never has it to wake, and what sends it
// frames pays for their delivery only. worstNs, when given, gets the longest
// time from a stamped frame's send (stampFrames) to its reading, in
// nanoseconds.
inline uint64_t bareReader(int ifindex, const std::atomic<bool>& stop, std::atomic<bool>* ready, bool spin = false,
                           uint64_t* worstNs = nullptr) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  int version = TPACKET_V2;
  setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version));
  tpacket_req req{};
  req.tp_block_size = 1 << 16;
  req.tp_block_nr = (8u << 20) / req.tp_block_size;
  req.tp_frame_size = 2048;
  req.tp_frame_nr = req.tp_block_nr * (req.tp_block_size / req.tp_frame_size);
  setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req));
  size_t size = static_cast<size_t>(req.tp_block_size) * req.tp_block_nr;
  auto* ring = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifindex;
  bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll));
  ready->store(true);
  uint64_t count = 0;
  uint32_t i = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    auto* h = reinterpret_cast<tpacket2_hdr*>(ring + static_cast<size_t>(i) * req.tp_frame_size);
    if (!(__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
      pollfd p{fd, POLLIN, 0};
      if (!spin) poll(&p, 1, 10);
      continue;
    }
    const uint8_t* frame = reinterpret_cast<uint8_t*>(h) + h->tp_mac;
    if (isOurs(frame, h->tp_snaplen)) {
      count++;
      if (worstNs && h->tp_snaplen >= kStampAt + 8) {
        uint64_t sentNs, now = monotonicNs();
        std::memcpy(&sentNs, frame + kStampAt, sizeof sentNs);
        if (sentNs && now > sentNs && now - sentNs > *worstNs) *worstNs = now - sentNs;
      }
    }
    __atomic_store_n(&h->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    i = i + 1 == req.tp_frame_nr ? 0 : i + 1;
  }
  munmap(ring, size);
  close(fd);
  return count;
}

}  // namespace benchtraffic
