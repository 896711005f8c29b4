// Helpers of the stand-in tests: a ring reader that drives the stand-in
// through the seam the way the capture library does, and raw frames.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
}

#include "UdpFrames.h"

namespace kmodtest {

struct Slot {
  std::vector<uint8_t> header;
  std::vector<uint8_t> frame;
  uint32_t caplen = 0, len = 0;
  int32_t ifindex = 0;
  uint8_t rxDirection = 0;
  const uint8_t* where = nullptr;  // the slot's packet in the ring
};

template <typename T>
T at(const uint8_t* p, size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof(v));
  return v;
}

// One stand-in socket with its ring mapped, opened in the calling thread's
// namespace.
class Ring {
 public:
  struct Options {
    uint32_t caplen = 1600;
    bool longHeaders = true;
    int direction = -1;  // -1: leave the default
    bool stackInjection = false;  // option 134, set before binding
  };

  Ring(const std::vector<int>& ifindexes, Options o) {
    fd_ = zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    if (setU32(ZORVIK_SO_BUCKET_LEN, o.caplen) != 0) return;
    uint8_t zero = 0;
    if (!o.longHeaders && zorvik_kmod_setsockopt(fd_, 0, ZORVIK_SO_LONG_HEADERS_OFF, &zero, 1) != 0) return;
    if (o.stackInjection && setU32(ZORVIK_SO_STACK_INJECTION, 0) != 0) return;
    for (int ifindex : ifindexes) {
      zorvik_kmod_bind_addr a{};
      a.family = ZORVIK_KMOD_FAMILY;
      a.kind = ZORVIK_KMOD_BIND_KIND;
      a.ifindex = ifindex;
      if (zorvik_kmod_bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    }
    void* probe = zorvik_kmod_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (probe == MAP_FAILED) return;
    if (at<uint16_t>(static_cast<uint8_t*>(probe), ZORVIK_RING_VERSION_OFF) != ZORVIK_RING_VERSION) return;
    total_ = at<uint64_t>(static_cast<uint8_t*>(probe), ZORVIK_RING_TOTAL_SIZE_OFF);
    munmap(probe, 4096);
    void* mem = zorvik_kmod_mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mem == MAP_FAILED) return;
    mem_ = static_cast<uint8_t*>(mem);
    largest_ = at<uint32_t>(mem_, ZORVIK_RING_LARGEST_SLOT_OFF);
    socklen_t len = sizeof(hdrlen_);
    if (zorvik_kmod_getsockopt(fd_, 0, ZORVIK_SO_GET_SLOT_HEADER_LEN, &hdrlen_, &len) != 0) return;
    if (o.direction >= 0 && setU32(ZORVIK_SO_DIRECTION, static_cast<uint32_t>(o.direction)) != 0) return;
    ok_ = true;
  }
  ~Ring() {
    if (mem_) munmap(mem_, total_);
    if (fd_ >= 0) zorvik_kmod_close(fd_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  uint8_t* mem() const { return mem_; }
  uint64_t total() const { return total_; }
  uint32_t largest() const { return largest_; }
  uint16_t headerLen() const { return hdrlen_; }

  int setU32(int opt, uint32_t v) { return zorvik_kmod_setsockopt(fd_, 0, opt, &v, sizeof(v)); }
  int setU64(int opt, uint64_t v) { return zorvik_kmod_setsockopt(fd_, 0, opt, &v, sizeof(v)); }
  int getU32(int opt, uint32_t* v) {
    socklen_t len = sizeof(*v);
    return zorvik_kmod_getsockopt(fd_, 0, opt, v, &len);
  }
  int enable() {
    uint8_t zero = 0;
    return zorvik_kmod_setsockopt(fd_, 0, ZORVIK_SO_ENABLE_RING, &zero, 1);
  }

  uint64_t inserted() const { return __atomic_load_n(word(ZORVIK_RING_INSERTED_OFF), __ATOMIC_ACQUIRE); }
  uint64_t lost() const { return __atomic_load_n(word(ZORVIK_RING_LOST_OFF), __ATOMIC_ACQUIRE); }
  uint64_t readCount() const { return *word(ZORVIK_RING_READ_COUNT_OFF); }

  // Takes the next slot as the library does: wait in poll while the ring is
  // empty, copy the slot, advance by the stride and wrap rule.
  bool next(Slot* slot, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (inserted() == readCount()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (zorvik_kmod_poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
    }
    uint64_t off = *word(ZORVIK_RING_READ_OFFSET_OFF);
    const uint8_t* s = mem_ + ZORVIK_RING_SLOTS_OFFSET + off;
    slot->header.assign(s, s + hdrlen_);
    slot->caplen = at<uint32_t>(s, ZORVIK_SLOT_CAPLEN_OFF);
    slot->len = at<uint32_t>(s, ZORVIK_SLOT_LEN_OFF);
    slot->ifindex = at<int32_t>(s, ZORVIK_SLOT_IF_INDEX_OFF);
    slot->rxDirection = s[ZORVIK_SLOT_RX_DIRECTION_OFF];
    slot->where = s + hdrlen_;
    slot->frame.assign(s + hdrlen_, s + hdrlen_ + slot->caplen);
    uint64_t nextOff = zorvik_ring_next_offset(off, slot->caplen, hdrlen_, largest_, total_);
    __atomic_store_n(word(ZORVIK_RING_READ_COUNT_OFF), readCount() + 1, __ATOMIC_RELEASE);
    __atomic_store_n(word(ZORVIK_RING_READ_OFFSET_OFF), nextOff, __ATOMIC_RELEASE);
    return true;
  }

  // Every slot that arrives until nothing came for quietMs.
  std::vector<Slot> drain(int quietMs = 300) {
    std::vector<Slot> out;
    Slot s;
    while (next(&s, quietMs)) out.push_back(s);
    return out;
  }

 private:
  uint64_t* word(size_t off) const { return reinterpret_cast<uint64_t*>(mem_ + off); }

  int fd_ = -1;
  uint8_t* mem_ = nullptr;
  uint64_t total_ = 0;
  uint32_t largest_ = 0;
  uint16_t hdrlen_ = 0;
  bool ok_ = false;
};

// A raw AF_PACKET socket bound to an interface of the calling thread's
// namespace, for sending and receiving test frames.
inline int rawSocket(int ifindex) { return testsupport::packetSocket(ifindex); }

constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherType
constexpr uint32_t kMagic = 0x5a4b5431;

inline void putBe16(std::vector<uint8_t>& f, size_t off, uint16_t v) {
  f[off] = static_cast<uint8_t>(v >> 8);
  f[off + 1] = static_cast<uint8_t>(v);
}
inline void putBe32(std::vector<uint8_t>& f, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) f[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A frame of the test EtherType carrying the magic and a sequence number,
// with the given VLAN tags (TPID 0x8100, the outer one outerTpid) and total
// length.
inline std::vector<uint8_t> testFrame(const uint8_t* dst, const uint8_t* src, uint32_t seq, size_t size,
                                      std::vector<uint16_t> vlans = {}, uint16_t outerTpid = 0x8100) {
  size_t head = 12 + 4 * vlans.size() + 2;
  if (size < head + 8) size = head + 8;
  std::vector<uint8_t> f(size);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  size_t off = 12;
  for (uint16_t v : vlans) {
    putBe16(f, off, off == 12 ? outerTpid : 0x8100);
    putBe16(f, off + 2, v);
    off += 4;
  }
  putBe16(f, off, kTestType);
  putBe32(f, off + 2, kMagic);
  putBe32(f, off + 6, seq);
  for (size_t i = off + 10; i < size; i++) f[i] = static_cast<uint8_t>(seq * 7 + i);
  return f;
}

// Sequence number of a test frame, or -1 for any other frame.
inline int64_t testSeq(const std::vector<uint8_t>& f) {
  size_t off = 12;
  while (f.size() >= off + 2 && ((f[off] == 0x81 && f[off + 1] == 0x00) || (f[off] == 0x88 && f[off + 1] == 0xA8)))
    off += 4;
  if (f.size() < off + 10) return -1;
  if ((f[off] << 8 | f[off + 1]) != kTestType) return -1;
  uint32_t magic = static_cast<uint32_t>(f[off + 2]) << 24 | f[off + 3] << 16 | f[off + 4] << 8 | f[off + 5];
  if (magic != kMagic) return -1;
  return static_cast<uint32_t>(f[off + 6]) << 24 | f[off + 7] << 16 | f[off + 8] << 8 | f[off + 9];
}

// IPv4 UDP frame from sip:sport to dip:dport (checksums left 0).
inline std::vector<uint8_t> udpFrame(const uint8_t* dst, const uint8_t* src, uint32_t sip, uint32_t dip,
                                     uint16_t sport, uint16_t dport, size_t payload = 18) {
  std::vector<uint8_t> f(14 + 20 + 8 + payload);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  putBe16(f, 12, 0x0800);
  f[14] = 0x45;
  putBe16(f, 16, static_cast<uint16_t>(20 + 8 + payload));
  f[22] = 64;
  f[23] = 17;
  putBe32(f, 26, sip);
  putBe32(f, 30, dip);
  putBe16(f, 34, sport);
  putBe16(f, 36, dport);
  putBe16(f, 38, static_cast<uint16_t>(8 + payload));
  for (size_t i = 42; i < f.size(); i++) f[i] = static_cast<uint8_t>(i);
  return f;
}

inline bool sendFrame(int fd, const std::vector<uint8_t>& f) {
  return send(fd, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
}

}  // namespace kmodtest
