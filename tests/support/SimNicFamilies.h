// Device models of the simulated NIC for the ring families other than
// models 2, 3, 4, 7 and 10: models 0 and 6, 1 and 5, 9 (16-byte receive
// descriptors) and 8, 11 and 12 (32-byte receive descriptors, packets over
// several descriptors, head words and done markers). Written from the
// register and descriptor tables alone; SimNic routes a device's register
// moves, steps and kernel-module options here when its model is one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimNic.h"

namespace testsupport {

// Descriptor fields in host byte order at any alignment, and the status word
// written last with release, so that the driver never sees a half-written one.
template <typename T>
void simNicPut(uint8_t *p, T v) {
  memcpy(p, &v, sizeof(v));
}
template <typename T>
T simNicGet(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}
template <typename T>
void simNicPublish(uint8_t *p, T v) {
  __atomic_store_n(reinterpret_cast<T *>(p), v, __ATOMIC_RELEASE);
}

// Receive descriptor size of a model, and the bytes after its rings.
uint32_t simNicRxDescriptorBytes(uint32_t model);
uint32_t simNicRingTrailer(uint32_t model);

// What SimNic hands a family model.
struct SimNicPort {
  SimNicConfig config;
  std::vector<uint8_t *> rx, tx;  // ring memory per channel
  std::function<uint8_t *(uint64_t, size_t)> dma;
  std::function<void(const std::string &)> fault;
  std::function<void(uint32_t, uint32_t)> tailWrite;
  std::atomic<uint64_t> *received = nullptr, *noDescriptor = nullptr, *sent = nullptr;
};

struct SimNicRegAccess {
  bool write;
  uint32_t offset;
  uint32_t value;
};

class SimNicFamily {
 public:
  explicit SimNicFamily(SimNicPort port, uint32_t regLength);
  virtual ~SimNicFamily();
  SimNicFamily(const SimNicFamily &) = delete;
  SimNicFamily &operator=(const SimNicFamily &) = delete;

  uint32_t regLength() const { return regLength_; }
  // The register file mapped as plain memory, for a device with direct
  // registers: the driver's moves land without the device's side effects.
  void *mapRegisters(size_t length) const;
  // A register move through the trap, with the device's side effects.
  uint32_t load(uint32_t off);
  void store(uint32_t off, uint32_t v);
  // The register file without side effects.
  uint32_t peek(uint32_t off) const { return regs_[off / 4].load(std::memory_order_acquire); }
  void poke(uint32_t off, uint32_t v) { regs_[off / 4].store(v, std::memory_order_release); }

  // Receives the frames and sends what the driver queued.
  void step(std::vector<std::vector<uint8_t>> &in, std::vector<std::vector<uint8_t>> &out);
  // Device-information fields beyond the common ones.
  virtual void info(uint8_t *out, uint32_t channel) const;
  // Kernel-module options the device answers; KMU_VQ_NOT_SERVED otherwise.
  virtual int option(bool set, int name, void *value, uint32_t *length);
  virtual uint32_t hash(const std::vector<uint8_t> &frame) const;

  // Every register move the driver made, in order.
  std::vector<SimNicRegAccess> accesses() const;
  // The device clock in nanoseconds (it runs with the monotonic clock).
  uint64_t clock() const;
  void setClock(uint64_t ns);
  // Device times written into receive descriptors (model 11) or in front of
  // packets (models 1, 5), in order.
  std::vector<uint64_t> stamps() const;
  // Models 1, 5: raw stamps for the next frames, in place of the clock.
  void queueStamps(const std::vector<uint64_t> &raw);
  // Model 11: the device time of the last time-stamped send.
  uint64_t lastTxStamp() const { return lastTx_.load(); }

  // Test controls.
  std::atomic<bool> holdParts{false};      // later parts of a frame wait for the next step
  std::atomic<bool> withholdTxStamps{false};  // model 11: option 188 never gets a new stamp
  std::atomic<int> stampMode{0};           // models 1, 5: 0 none, 1 in front, 2 latched
  std::atomic<uint32_t> startSlot{0};      // model 11: receive slot the device starts at

 protected:
  virtual void onStore(uint32_t off, uint32_t v) = 0;
  virtual uint32_t onLoad(uint32_t off) = 0;
  virtual bool isTail(uint32_t off) const = 0;
  virtual void receive(const std::vector<uint8_t> &frame) = 0;
  virtual void transmit(std::vector<std::vector<uint8_t>> &out) = 0;
  virtual void beginStep() {}

  uint32_t clearOnRead(uint32_t off) { return regs_[off / 4].exchange(0, std::memory_order_acq_rel); }
  void bump(uint32_t off, uint32_t by = 1) { regs_[off / 4].fetch_add(by, std::memory_order_acq_rel); }
  void stamped(uint64_t t);

  SimNicPort port_;
  uint32_t regLength_;
  int regFd_ = -1;                    // shared memory of the register file
  std::atomic<uint32_t> *regs_ = nullptr;
  std::vector<SimNicRegAccess> log_;
  std::atomic<size_t> logCount_{0};
  mutable std::mutex stampLock_;
  std::vector<uint64_t> stamps_;
  std::atomic<int64_t> clockBase_{0};  // clock = monotonic + base
  std::deque<uint64_t> nextStamps_;   // under stampLock_
  std::atomic<uint64_t> lastTx_{0};
};

// The model of a device's family, or null for models 2, 3, 4, 7 and 10.
std::unique_ptr<SimNicFamily> simNicFamilyFor(SimNicPort port);

}  // namespace testsupport
