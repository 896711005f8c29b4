// A simulated NIC of the 16-byte-descriptor ring family (models 2, 3, 4, 7
// and 10), written from the register and descriptor tables alone: it shares
// no header with the drivers. Devices register with the kernel-module
// stand-in of this process; a driver maps their descriptor rings (shared
// memory) and their register region, which is mapped without access: every
// register access traps, and the fault handler decodes the one 32-bit move,
// applies it to the register file with its side effects, logs it and
// resumes. Buffer addresses are physical: the DMA table resolves them
// through the process's hugepage mappings and /proc/self/pagemap, and any
// other address is a recorded fault.
//
// Step mode: the test queues frames on a device's wire and calls step(),
// which receives them into the posted buffers and sends what the driver
// queued. Thread mode: a thread does the same, with a veth end as the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct SimNicConfig {
  std::string name = "sim0";
  uint32_t model = 2;
  uint32_t channels = 1;
  uint32_t rxSlots = 512;
  uint32_t txSlots = 512;
  uint32_t maxPacket = 1536;  // largest receive and transmit packet
  int32_t ifindex = 7;
  std::string veth;  // thread mode's wire: a veth end (empty: frame list only)
};

class SimNicFamily;

struct SimNicTailWrite {
  uint32_t offset;  // register
  uint32_t value;
};

struct SimNicReport {
  uint64_t received = 0;     // frames written into posted buffers
  uint64_t noDescriptor = 0; // frames dropped: no posted buffer (counted per channel)
  uint64_t sent = 0;         // frames taken from the transmit rings
  uint64_t infoReads = 0;
  uint64_t attaches = 0;
  uint64_t detaches = 0;
  uint64_t enables = 0;
  uint64_t disables = 0;
  std::vector<SimNicTailWrite> tailWrites;
  std::vector<std::string> faults;  // DMA, decode and descriptor faults
};

class SimNic {
 public:
  // Installs this NIC as the stand-in's device provider (one per process).
  SimNic();
  ~SimNic();
  SimNic(const SimNic &) = delete;
  SimNic &operator=(const SimNic &) = delete;

  void addDevice(const SimNicConfig &config);

  // Step mode: frames wait on the device's wire until step().
  void deliver(const std::string &device, const std::vector<uint8_t> &frame);
  // Receives what waits and sends what the drivers queued, on every device.
  void step();
  // Frames the device sent, in order (taken: the list is emptied).
  std::vector<std::vector<uint8_t>> takeSent(const std::string &device);

  // Thread mode: a thread steps every device, and a device with a veth end
  // takes its frames from it and sends onto it.
  void startThread();
  void stopThread();

  // Register file of a device, read without side effects.
  uint32_t reg(const std::string &device, uint32_t offset) const;
  void setReg(const std::string &device, uint32_t offset, uint32_t value);
  // Fails the next n device-information reads of the device.
  void failInfoReads(const std::string &device, unsigned n);
  // Makes the device's information claim an empty receive ring.
  void emptyRing(const std::string &device);

  SimNicReport report(const std::string &device) const;

  // The receive queue the device's redirection table picks for a frame
  // (Toeplitz hash over the fields the hash-type register selects).
  uint32_t queueFor(const std::string &device, const std::vector<uint8_t> &frame) const;
  uint32_t hashFor(const std::string &device, const std::vector<uint8_t> &frame) const;
  // The device model of the families other than models 2, 3, 4, 7 and 10
  // (SimNicFamilies.h); null for those.
  SimNicFamily *family(const std::string &device);

  struct Device;

 private:
  Device &find(const std::string &name) const;
  std::vector<std::unique_ptr<Device>> devices_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  mutable std::mutex stepLock_;
};

// Toeplitz hash of data under a 40-byte key (byte 0 first).
uint32_t simNicToeplitz(const uint8_t *key, const uint8_t *data, size_t n);

}  // namespace testsupport
