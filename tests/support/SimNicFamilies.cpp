// Family models of the simulated NIC: register files, descriptor formats
// and wire behaviour of models 0/6, 1/5, 9 and 8/11/12.
#include "SimNicFamilies.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "kmod_user/kmu_vq.h"

namespace testsupport {

namespace {

// Bit 25 of a queue's control register. Models 1, 5 and 9 neither receive nor send on a queue
// until the driver has set it.
constexpr uint32_t kEnable = 0x02000000u;
// Room for the first 65536 register moves; later ones are still counted but no longer recorded.
constexpr size_t kLogLength = 1 << 16;

// The published verification key of the Toeplitz hash: the hash of the
// models whose key is not programmed.
const uint8_t kFixedKey[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                               0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                               0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// IPv4 addresses and TCP/UDP ports (12 bytes) of a frame; false otherwise.
bool tupleOf(const std::vector<uint8_t> &f, uint8_t *tuple) {
  // 38 bytes are a 14-byte Ethernet header, the shortest IPv4 header of 20 and 4 bytes of ports. A
  // VLAN tag puts another type at bytes 12 and 13, so tagged frames have no tuple.
  if (f.size() < 38 || f[12] != 0x08 || f[13] != 0x00 || (f[14] >> 4) != 4) return false;
  size_t ihl = (f[14] & 15u) * 4;
  uint8_t proto = f[23];
  // IPv4 options move the ports but not the addresses: a 24-byte header puts the ports at byte 38,
  // so the frame needs 42 bytes.
  if (ihl < 20 || 14 + ihl + 4 > f.size()) return false;
  memcpy(tuple, f.data() + 26, 8);
  // Other protocols get zero ports, so their hash depends on the addresses alone.
  if (proto == 6 || proto == 17)
    memcpy(tuple + 8, f.data() + 14 + ihl, 4);
  else
    memset(tuple + 8, 0, 4);
  return true;
}

bool is16(uint32_t m) { return m == 0 || m == 6 || m == 1 || m == 5 || m == 9; }
bool is32(uint32_t m) { return m == 8 || m == 11 || m == 12; }

}  // namespace

uint32_t simNicRxDescriptorBytes(uint32_t model) { return is32(model) ? 32 : 16; }
// The 4 bytes hold the head word that Family32::transmit writes right behind the last send
// descriptor; ring memory must be allocated with them.
uint32_t simNicRingTrailer(uint32_t model) { return is32(model) ? 4 : 0; }

// The register file must exist before setClock or any peek runs. Device time starts at zero for
// each new device.
SimNicFamily::SimNicFamily(SimNicPort port, uint32_t regLength)
    : port_(std::move(port)), regLength_(regLength), log_(kLogLength) {
  // In shared memory, so that direct registers can map the same words.
  regFd_ = memfd_create("simnic-family-regs", MFD_CLOEXEC);
  if (regFd_ < 0 || ftruncate(regFd_, regLength) != 0) throw std::runtime_error("register memfd");
  void *m = mmap(nullptr, regLength, PROT_READ | PROT_WRITE, MAP_SHARED, regFd_, 0);
  if (m == MAP_FAILED) throw std::runtime_error("register mmap");
  regs_ = static_cast<std::atomic<uint32_t> *>(m);  // zero-filled
  setClock(0);
}

SimNicFamily::~SimNicFamily() {
  munmap(regs_, regLength_);
  close(regFd_);
}

// Yields MAP_FAILED on error. The mapping belongs to the caller and outlives this object's own, as
// the destructor unmaps only regs_.
void *SimNicFamily::mapRegisters(size_t length) const {
  return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, regFd_, 0);
}

uint32_t SimNicFamily::load(uint32_t off) {
  uint32_t v = onLoad(off);
  // Taking the index atomically gives concurrent callers separate entries, and log_ has its full
  // size from the start, so it never reallocates under them.
  size_t i = logCount_.fetch_add(1, std::memory_order_relaxed);
  if (i < kLogLength) log_[i] = {false, off, v};
  return v;
}

void SimNicFamily::store(uint32_t off, uint32_t v) {
  size_t i = logCount_.fetch_add(1, std::memory_order_relaxed);
  if (i < kLogLength) log_[i] = {true, off, v};
  // The callback runs before onStore, so a peek at the tail from inside it still shows the
  // previous value.
  if (isTail(off)) port_.tailWrite(off, v);
  onStore(off, v);
}

// Parts held back in an earlier step reach their descriptors before new frames arrive, which keeps
// the receive ring in order. Sending comes last.
void SimNicFamily::step(std::vector<std::vector<uint8_t>> &in, std::vector<std::vector<uint8_t>> &out) {
  beginStep();
  for (auto &f : in) receive(f);
  transmit(out);
}

void SimNicFamily::info(uint8_t *, uint32_t) const {}

int SimNicFamily::option(bool, int, void *, uint32_t *) { return KMU_VQ_NOT_SERVED; }

// Used by models 9, 8, 11 and 12. Frames without an IPv4 tuple hash to 0 and so land on queue 0.
uint32_t SimNicFamily::hash(const std::vector<uint8_t> &frame) const {
  uint8_t tuple[12];
  return tupleOf(frame, tuple) ? simNicToeplitz(kFixedKey, tuple, 12) : 0;
}

std::vector<SimNicRegAccess> SimNicFamily::accesses() const {
  // logCount_ goes on rising past the end of the log, hence the cap.
  size_t n = std::min(logCount_.load(), kLogLength);
  return std::vector<SimNicRegAccess>(log_.begin(), log_.begin() + (long)n);
}

uint64_t SimNicFamily::clock() const { return (uint64_t)((int64_t)monotonicNs() + clockBase_.load()); }
// Stores only the distance to the monotonic clock. With that clock at 500, setClock(2000) stores
// 1500, and at 800 the device reads 2300. The base is signed because the device time may lie
// behind.
void SimNicFamily::setClock(uint64_t ns) { clockBase_.store((int64_t)ns - (int64_t)monotonicNs()); }

// Takes stampLock_, which is not recursive, so a caller that already holds it must append to
// stamps_ directly, as Family16::nextStamp does.
void SimNicFamily::stamped(uint64_t t) {
  std::lock_guard<std::mutex> g(stampLock_);
  stamps_.push_back(t);
}

std::vector<uint64_t> SimNicFamily::stamps() const {
  std::lock_guard<std::mutex> g(stampLock_);
  return stamps_;
}

void SimNicFamily::queueStamps(const std::vector<uint64_t> &raw) {
  std::lock_guard<std::mutex> g(stampLock_);
  nextStamps_.insert(nextStamps_.end(), raw.begin(), raw.end());
}

namespace {

// ---- Models 0, 6, 1, 5 and 9 ---------------------------------------------

class Family16 : public SimNicFamily {
 public:
  // model_ is read from port_, which the base class has already filled; the parameter has been
  // moved from by then.
  explicit Family16(SimNicPort port) : SimNicFamily(std::move(port), 0x10000), model_(port_.config.model) {}

  uint32_t hash(const std::vector<uint8_t> &frame) const override {
    if (model_ == 0 || model_ == 6) return 0;
    if (model_ == 9) return SimNicFamily::hash(frame);
    uint8_t key[40], tuple[12];
    // Models 1 and 5 take the key from ten registers, read afresh for each frame, so a new key
    // applies from the next frame on.
    for (uint32_t i = 0; i < 10; i++) {
      uint32_t k = peek(0x5C80 + 4 * i);
      memcpy(key + 4 * i, &k, 4);
    }
    return tupleOf(frame, tuple) ? simNicToeplitz(key, tuple, 12) : 0;
  }

 private:
  bool m06() const { return model_ == 0 || model_ == 6; }
  bool m15() const { return model_ == 1 || model_ == 5; }

  // Models 1 and 5 have two register blocks: queue 3 has its tail at 0x2B18, queue 4 at 0xC118.
  // Models 0 and 6 ignore q, having a single queue's registers. Head and control offsets are
  // derived from this one.
  uint32_t rxTail(uint32_t q) const {
    if (m06()) return 0x2818;
    if (m15()) return q < 4 ? 0x2818 + 0x100 * q : 0xC018 + 0x40 * q;
    return 0x1018 + 0x40 * q;
  }
  uint32_t txTail(uint32_t q) const {
    if (m06()) return 0x3818;
    if (m15()) return q < 4 ? 0x3818 + 0x100 * q : 0xE018 + 0x40 * q;
    return 0x2018 + 0x40 * q;
  }
  uint32_t rxHead(uint32_t q) const { return rxTail(q) - 8; }
  uint32_t txHead(uint32_t q) const { return txTail(q) - 8; }
  uint32_t rxControl(uint32_t q) const { return rxTail(q) + 0x10; }
  uint32_t txControl(uint32_t q) const { return txTail(q) + 0x10; }
  // Meaningful for models 1 and 5 only, with the same split after queue 3: queue 3 counts at
  // 0x2B30, queue 4 at 0xC130.
  uint32_t queueDrops(uint32_t q) const { return q <= 3 ? 0x2830 + 0x100 * q : 0xC030 + 0x40 * q; }

  bool rxEnabled(uint32_t q) const {
    if (model_ == 0) return peek(0x100) & 2u;
    if (model_ == 6) return true;
    return peek(rxControl(q)) & kEnable;
  }
  bool txEnabled(uint32_t q) const { return m06() || (peek(txControl(q)) & kEnable); }

  bool isTail(uint32_t off) const override {
    for (uint32_t q = 0; q < port_.config.channels; q++)
      if (off == rxTail(q) || off == txTail(q)) return true;
    return false;
  }

  // Counters that a read resets to zero. clearOnRead swaps the value out atomically, so a drop
  // counted at the same moment is not lost.
  bool clears(uint32_t off) const {
    if (m06()) return off == 0x4010;
    if (m15()) {
      if (off == 0x4010 || off == 0x40A0) return true;
      for (uint32_t q = 0; q < port_.config.channels; q++)
        if (off == queueDrops(q)) return true;
    }
    return false;
  }

  uint32_t onLoad(uint32_t off) override {
    if (clears(off)) return clearOnRead(off);
    // The value is fetched before the latch is freed. A driver must therefore read the low word at
    // 0xB624 first and 0xB628 last.
    uint32_t v = peek(off);
    if (m15() && off == 0xB628) poke(0xB620, peek(0xB620) & ~1u);  // the latch frees on the high word
    return v;
  }

  void onStore(uint32_t off, uint32_t v) override {
    poke(off, v);
    // The store to the high word sets the clock, so the low word has to be in 0xB600 already. 0x10
    // there and then 1 in 0xB604 give 0x100000010 ns; only 8 high bits count, making 40 in all.
    if (m15() && off == 0xB604) setClock((uint64_t)(v & 0xFF) << 32 | peek(0xB600));
  }

  // The low 7 bits of the hash pick one of 128 table entries, four to a register. Hash 0x85 gives
  // entry 5: register 0x5C04, bits 8 to 11. An entry naming a channel that does not exist falls
  // back to queue 0.
  uint32_t queueOf(uint32_t h) const {
    if (!m15() || port_.config.channels <= 1) return 0;
    uint32_t e = h & 127;
    uint32_t q = peek(0x5C00 + 4 * (e / 4)) >> (8 * (e % 4)) & 0x0F;
    return q < port_.config.channels ? q : 0;
  }

  // Model 9 has no drop register here, so its losses show only in the shared count. Queue 0 of
  // models 1 and 5 counts at 0x40A0, not in its per-queue register.
  void drop(uint32_t q) {
    (*port_.noDescriptor)++;
    if (m06()) bump(0x4010);
    if (m15()) bump(q == 0 ? 0x40A0 : queueDrops(q));
  }

  // One lock covers taking the queued stamp and recording it, so stamps() lists them in the order
  // used. The recorded value is the one cut to 40 bits, which wraps after about 1100 seconds.
  uint64_t nextStamp() {
    std::lock_guard<std::mutex> g(stampLock_);
    uint64_t raw = clock();
    if (!nextStamps_.empty()) {
      raw = nextStamps_.front();
      nextStamps_.pop_front();
    }
    raw &= (1ull << 40) - 1;
    stamps_.push_back(raw);
    return raw;
  }

  void receive(const std::vector<uint8_t> &frame) override {
    uint32_t h = hash(frame);
    uint32_t q = queueOf(h);
    uint32_t size = port_.config.rxSlots;
    int mode = m15() ? stampMode.load() : 0;
    // The 16 bytes in front count towards the packet limit: with a maximum of 1536, the frame
    // itself may have 1520 bytes.
    size_t front = mode == 1 ? 16 : 0;
    size_t length = frame.size() + front;
    uint32_t head = peek(rxHead(q)) % size, tail = peek(rxTail(q)) % size;
    // Equal head and tail mean that the driver has posted nothing, so a ring can offer at most
    // size - 1 descriptors.
    if (!rxEnabled(q) || head == tail || length > port_.config.maxPacket) return drop(q);
    uint8_t *desc = port_.rx[q] + (size_t)head * 16;
    uint64_t addr = simNicGet<uint64_t>(desc);
    uint8_t *buf = port_.dma(addr, length);
    if (!buf) {
      std::ostringstream s;
      s << "receive DMA to unknown address 0x" << std::hex << addr;
      port_.fault(s.str());
      return drop(q);
    }
    uint32_t status = 3;  // done, end of packet
    if (mode == 1) {
      memset(buf, 0, 8);
      simNicPut<uint64_t>(buf + 8, nextStamp());
      status |= 1u << 15;
    } else if (mode == 2) {
      uint64_t raw = nextStamp();
      poke(0xB624, (uint32_t)raw);
      poke(0xB628, (uint32_t)(raw >> 32));
      poke(0xB620, peek(0xB620) | 1u);
      status |= 1u << 16;
    }
    memcpy(buf + front, frame.data(), frame.size());
    // Model 6 keeps the buffer address intact. The others write the result over the descriptor,
    // the hash over the upper half of the address, so the address is read beforehand and the
    // driver must write it again before reposting. The status goes last in both layouts, since it
    // hands over the length and data.
    if (model_ == 6) {
      simNicPut<uint16_t>(desc + 8, (uint16_t)length);
      simNicPublish<uint8_t>(desc + 12, (uint8_t)status);
    } else {
      if (model_ != 0) simNicPut<uint32_t>(desc + 4, h);
      simNicPut<uint16_t>(desc + 12, (uint16_t)length);
      simNicPublish<uint32_t>(desc + 8, status);
    }
    poke(rxHead(q), (head + 1) % size);
    (*port_.received)++;
  }

  void transmit(std::vector<std::vector<uint8_t>> &out) override {
    uint32_t size = port_.config.txSlots;
    for (uint32_t q = 0; q < port_.config.channels; q++) {
      if (!txEnabled(q)) continue;
      // The tail is sampled once per step; packets queued during the loop wait for the next step.
      uint32_t head = peek(txHead(q)) % size, tail = peek(txTail(q)) % size;
      while (head != tail) {
        uint8_t *desc = port_.tx[q] + (size_t)head * 16;
        uint64_t addr = simNicGet<uint64_t>(desc);
        uint32_t w8 = simNicGet<uint32_t>(desc + 8), w12 = simNicGet<uint32_t>(desc + 12);
        uint32_t len = w8 & 0xFFFF;
        // Checks the command bits and, except for models 0 and 6, that the length is repeated from
        // bit 14 of the last word: 60 bytes need 60 there and 60 in the low half of word 8.
        bool ok = m06() ? (w8 & 0xFF000000u) == 0x8B000000u
                        : (w8 & 0xFFF00000u) == (m15() ? 0x23300000u : 0x2B300000u) && (w12 >> 14) == len;
        if (!ok) {
          port_.fault("transmit descriptor with wrong command or length words");
        } else if (uint8_t *buf = port_.dma(addr, len)) {
          out.emplace_back(buf, buf + len);
          (*port_.sent)++;
        } else {
          port_.fault("transmit DMA from unknown address");
        }
        // Bit 0 marks the descriptor done. It is set after a fault too, so a bad descriptor does
        // not stall the ring.
        if (m06())
          simNicPublish<uint8_t>(desc + 12, desc[12] | 1u);
        else
          simNicPublish<uint32_t>(desc + 12, w12 | 1u);
        head = (head + 1) % size;
      }
      poke(txHead(q), head);
    }
  }

  uint32_t model_;
};

// ---- Models 8, 11 and 12 -------------------------------------------------

class Family32 : public SimNicFamily {
 public:
  explicit Family32(SimNicPort port)
      : SimNicFamily(std::move(port), 0x400000), model_(port_.config.model),
        rxHead_(port_.config.channels, 0), txHead_(port_.config.channels, 0) {}

  void info(uint8_t *out, uint32_t channel) const override {
    simNicPut<uint16_t>(out + 12, (uint16_t)channel);  // receive queue index
    simNicPut<uint16_t>(out + 14, 0);                  // port index
    simNicPut<uint16_t>(out + 36, (uint16_t)channel);  // transmit queue index
  }

  // Times are set through 122 (absolute) and 123 (relative); 188 and 189 are read. A buffer under
  // 8 bytes fails with EINVAL.
  int option(bool set, int name, void *value, uint32_t *length) override {
    if (model_ == 11 && set && (name == 122 || name == 123)) {
      if (*length < 8) return errno = EINVAL, -1;
      int64_t v = simNicGet<int64_t>(static_cast<uint8_t *>(value));
      // A negative adjustment works through unsigned wrap-around: adding -5 as uint64_t takes 5
      // off the clock.
      setClock(name == 122 ? (uint64_t)v : clock() + (uint64_t)v);
      return 0;
    }
    uint64_t answer;
    if (!set && model_ == 11 && name == 188)
      answer = txWord_.load();
    else if (!set && model_ == 12 && name == 189)
      answer = drops12_.load();
    else
      return KMU_VQ_NOT_SERVED;
    if (*length < 8) return errno = EINVAL, -1;
    simNicPut<uint64_t>(static_cast<uint8_t *>(value), answer);
    *length = 8;
    return 0;
  }

 private:
  uint32_t rxTail(uint32_t r) const {
    return model_ == 8 ? 0x128000 + 4 * r : model_ == 11 ? 0x290000 + 4 * r : 0x2000 + 4 * r;
  }
  uint32_t txTail(uint32_t t) const {
    return model_ == 8 ? 0x108000 + 4 * t : model_ == 11 ? 0x2C0000 + 4 * t : 4 * t;
  }
  // Bit 0 is the driver's request, bit 2 the device's status, which onStore maintains and
  // rxEnabled tests.
  uint32_t enableReg(uint32_t r) const { return 0x120000 + 4 * r; }
  bool rxEnabled(uint32_t q) const { return model_ == 12 || (peek(enableReg(q)) & 4u); }

  bool isTail(uint32_t off) const override {
    for (uint32_t q = 0; q < port_.config.channels; q++)
      if (off == rxTail(q) || off == txTail(q)) return true;
    return false;
  }

  uint32_t onLoad(uint32_t off) override {
    // Reading the low word freezes the high word for the following read of 0x888D8, so a carry
    // between the two reads cannot mix two times. The low word has to be read first.
    if (model_ == 11 && off == 0x888D0) {
      uint64_t t = clock();
      latchedHigh_ = (uint32_t)(t >> 32);
      return (uint32_t)t;
    }
    if (model_ == 11 && off == 0x888D8) return latchedHigh_;
    return peek(off);
  }

  void onStore(uint32_t off, uint32_t v) override {
    if (model_ != 12)
      for (uint32_t q = 0; q < port_.config.channels; q++)
        if (off == enableReg(q)) {
          bool on = v & 1u, was = peek(off) & 4u;
          poke(off, (v & ~4u) | (on ? 4u : 0));  // the status follows the request
          // Only the change from off to on resets the head; writing the enable bit again leaves a
          // running queue where it is.
          if (on && !was) rxHead_[q] = model_ == 11 ? startSlot.load() % port_.config.rxSlots : 0;
          return;
        }
    poke(off, v);
  }

  // A receive descriptor still to be written. It owns a copy of its bytes because the frame may be
  // gone by the next step.
  struct Part {
    uint32_t q, slot, length;
    std::vector<uint8_t> data;
    bool end;
    uint32_t hash;
    uint64_t time;
  };

  // The buffer address is read here, so for a held part it is the one in the descriptor at the
  // later step. The flags are published last: bit 0 done, bit 1 last part. Models 8 and 12 carry
  // the length in the same word from bit 38.
  void writePart(const Part &p) {
    uint8_t *desc = port_.rx[p.q] + (size_t)p.slot * 32;
    uint64_t addr = simNicGet<uint64_t>(desc);
    uint8_t *buf = port_.dma(addr, p.length);
    if (!buf) {
      std::ostringstream s;
      s << "receive DMA to unknown address 0x" << std::hex << addr;
      port_.fault(s.str());
    } else {
      memcpy(buf, p.data.data(), p.length);
    }
    if (model_ == 11) {
      simNicPut<uint16_t>(desc + 4, (uint16_t)p.length);
      simNicPut<uint32_t>(desc + 12, p.hash);
      // Only the low 32 bits of the time fit; the reader has to supply the upper half from the
      // clock.
      simNicPut<uint32_t>(desc + 28, (uint32_t)p.time);
      simNicPublish<uint16_t>(desc + 8, (uint16_t)(1u | (p.end ? 2u : 0) | 0x1000u));
    } else {
      simNicPut<uint32_t>(desc + 4, p.hash);
      simNicPublish<uint64_t>(desc + 8, 1u | (p.end ? 2u : 0) | (uint64_t)p.length << 38);
    }
  }

  void beginStep() override {
    for (const Part &p : held_) writePart(p);
    held_.clear();
  }

  // Models 8 and 11 count in one register for all queues; model 12 has none and answers through
  // option 189.
  void drop() {
    (*port_.noDescriptor)++;
    if (model_ == 8) bump(0x310000);
    if (model_ == 11) bump(0x294C04);
    if (model_ == 12) drops12_++;
  }

  void receive(const std::vector<uint8_t> &frame) override {
    uint32_t h = hash(frame);
    uint32_t q = port_.config.channels > 1 ? h % port_.config.channels : 0;
    uint32_t size = port_.config.rxSlots, part = port_.config.maxPacket;
    // Rounds up: 3000 bytes with a maximum of 1536 take two parts, 1536 and 1464. An empty frame
    // still takes one descriptor.
    uint32_t parts = frame.empty() ? 1 : (uint32_t)((frame.size() + part - 1) / part);
    uint32_t head = rxHead_[q], tail = peek(rxTail(q)) % size;
    // Free descriptors across the wrap: head 510 and tail 2 in a ring of 512 leave 4. A frame is
    // taken whole or dropped whole.
    uint32_t room = (tail + size - head) % size;
    if (!rxEnabled(q) || room < parts) return drop();
    uint64_t t = clock();
    if (model_ == 11) stamped(t);
    for (uint32_t i = 0; i < parts; i++) {
      size_t from = (size_t)i * part, n = std::min<size_t>(part, frame.size() - from);
      Part p{q, (head + i) % size, (uint32_t)n, std::vector<uint8_t>(frame.begin() + (long)from, frame.begin() + (long)(from + n)),
             i + 1 == parts, h, t};
      // The first part is written at once without its end flag, so the driver meets an unfinished
      // packet. The head still moves past the held slots, keeping them reserved.
      if (i > 0 && holdParts.load())
        held_.push_back(std::move(p));
      else
        writePart(p);
    }
    rxHead_[q] = (head + parts) % size;
    (*port_.received)++;
  }

  void transmit(std::vector<std::vector<uint8_t>> &out) override {
    uint32_t size = port_.config.txSlots;
    uint32_t maxPart = model_ == 8 ? 8192 : 16383;
    for (uint32_t q = 0; q < port_.config.channels; q++) {
      uint32_t head = txHead_[q], tail = peek(txTail(q)) % size;
      // The packet under construction survives the step, so its descriptors may be queued over
      // several tail writes.
      std::vector<uint8_t> &cur = building_[q % 8];
      while (head != tail) {
        uint8_t *desc = port_.tx[q] + (size_t)head * 16;
        uint64_t addr = simNicGet<uint64_t>(desc), ctl = simNicGet<uint64_t>(desc + 8);
        uint32_t len = (uint32_t)(ctl >> 34);
        bool end = false, context = false;
        if (model_ == 11) {
          // A descriptor with no address and no data; it asks for a time stamp on the packet that
          // ends next on this queue.
          context = (ctl & 0xFF) == 0x21 && addr == 0;
          end = (ctl & 0x30) == 0x30;
        } else {
          // 0x40 continues a packet, 0x50 ends it, and 0x70 ends it and also asks for the head
          // word.
          uint32_t cmd = ctl & 0xFF;
          if ((cmd != 0x40 && cmd != 0x50 && cmd != 0x70) || len > maxPart)
            port_.fault("transmit descriptor with a wrong command or size");
          end = cmd == 0x50 || cmd == 0x70;
        }
        if (context) {
          stampNext_[q % 8] = true;
        } else if (uint8_t *buf = port_.dma(addr, len)) {
          cur.insert(cur.end(), buf, buf + len);
        } else {
          port_.fault("transmit DMA from unknown address");
        }
        if (end) {
          out.push_back(std::move(cur));
          cur.clear();
          (*port_.sent)++;
          if (model_ == 11 && stampNext_[q % 8]) {
            // The request is used up even when the stamp is withheld, so it cannot pass to a later
            // packet.
            stampNext_[q % 8] = false;
            uint64_t t = clock();
            if (!withholdTxStamps.load()) {
              lastTx_.store(t);
              // Bit 0 marks a valid word, bits 1 to 7 hold a sequence number and the time starts
              // at bit 8. Time 1000 with sequence 1 gives 256003. The sequence tells apart two
              // sends with equal times.
              txWord_.store((uint64_t)(uint32_t)t << 8 | (uint64_t)(++txSeq_ & 0x7F) << 1 | 1u);
            }
          }
        }
        uint32_t next = (head + 1) % size;
        // Model 11 marks each descriptor done by itself. Models 8 and 12 report only on request,
        // and the index then written covers all descriptors before it.
        if (model_ == 11)
          simNicPublish<uint64_t>(desc + 8, ctl | 0xFu);
        else if ((ctl & 0xFF) == 0x70)
          simNicPublish<uint32_t>(port_.tx[q] + (size_t)size * 16, next);  // head word after the ring
        head = next;
      }
      txHead_[q] = head;
    }
  }

  uint32_t model_;
  // Next slot per queue. These models have no head registers, so the driver learns of progress
  // from descriptors and the head word.
  std::vector<uint32_t> rxHead_, txHead_;
  std::vector<Part> held_;
  std::vector<uint8_t> building_[8];
  bool stampNext_[8] = {};
  uint32_t latchedHigh_ = 0;
  std::atomic<uint64_t> txWord_{0}, drops12_{0};
  uint32_t txSeq_ = 0;
};

}  // namespace

std::unique_ptr<SimNicFamily> simNicFamilyFor(SimNicPort port) {
  // Read before the move, which hands the port's contents to the family object.
  uint32_t m = port.config.model;
  if (is16(m)) return std::make_unique<Family16>(std::move(port));
  if (is32(m)) return std::make_unique<Family32>(std::move(port));
  return nullptr;
}

}  // namespace testsupport
