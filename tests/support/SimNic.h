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
// queued. Thread mode: a thread per device does the same, spinning while
// there is work (a short idle spin, then 50 us sleeps), with a frame list,
// a pcap file or a veth end as the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct kmu_vq_provider;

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
  // A pcap file whose frames come onto the wire in order. Unlike the frame
  // list, a file's frame waits for a posted buffer instead of being dropped.
  std::string pcap;
  // Registers mapped as plain memory, without the trap: no side effects, no
  // tail log (for measuring a driver, as a device's posted writes cost it).
  bool directRegisters = false;
  // Thread mode: the core the device's thread is pinned to (-1: any).
  // Devices pinned to one core share one thread.
  int cpu = -1;
  // False: sent frames are taken off the ring (descriptor and DMA address
  // checked) and counted, not read nor kept for takeSent: a wire whose far
  // end takes them all, as a NIC's DMA reads leave the core's cache alone.
  bool keepSent = true;
};

// A model-2 device of one channel with a veth end as its wire.
inline SimNicConfig simNicOnVeth(const std::string &name, const std::string &veth) {
  SimNicConfig c;
  c.name = name;
  c.veth = veth;
  return c;
}

class SimNicFamily;

// Frames of a pcap file (microsecond or nanosecond, either byte order);
// throws when the file cannot be read.
std::vector<std::vector<uint8_t>> simNicReadPcap(const std::string &path);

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
  // Installs this NIC as the stand-in's device provider (one per process);
  // with install false the caller hands provider() to the stand-in itself.
  explicit SimNic(bool install = true);
  ~SimNic();
  SimNic(const SimNic &) = delete;
  SimNic &operator=(const SimNic &) = delete;

  void addDevice(const SimNicConfig &config);

  // Step mode: frames wait on the device's wire until step().
  void deliver(const std::string &device, const std::vector<uint8_t> &frame);
  // The same frame, copies times in a row (one entry on the wire).
  void deliver(const std::string &device, const std::vector<uint8_t> &frame, uint64_t copies);
  // Frames delivered that the device has not yet taken off its wire.
  uint64_t wirePending(const std::string &device) const;
  // copies of frame that wait for posted buffers, like a pcap file's
  // frames, after those; none is dropped for want of a buffer.
  void feed(const std::string &device, const std::vector<uint8_t> &frame, uint64_t copies);
  // Fed frames still waiting.
  uint64_t feedPending(const std::string &device) const;
  // Receives what waits and sends what the drivers queued, on every device.
  void step();
  // Frames the device sent, in order (taken: the list is emptied).
  std::vector<std::vector<uint8_t>> takeSent(const std::string &device);
  // Forgets the frames the device sent; returns how many there were.
  uint64_t discardSent(const std::string &device);

  // Thread mode: a thread per device steps it, and a device with a veth end
  // takes its frames from it and sends onto it.
  void startThread();
  void stopThread();
  // CPU time the device threads have spent so far, in ns (0 when stopped).
  uint64_t threadCpuNs() const;

  // Register file of a device, read without side effects.
  uint32_t reg(const std::string &device, uint32_t offset) const;
  void setReg(const std::string &device, uint32_t offset, uint32_t value);
  // Fails the next n device-information reads of the device.
  void failInfoReads(const std::string &device, unsigned n);
  // Makes the device's information claim an empty receive ring.
  void emptyRing(const std::string &device);

  SimNicReport report(const std::string &device) const;
  // Every device's report as text: a "device" line of counters, then one
  // "tail" line per tail write and one "fault" line per fault.
  std::string reportText() const;
  // Frames of pcap wires still waiting for a buffer.
  size_t pcapPending(const std::string &device) const;

  // The device provider of the kernel-module stand-in.
  static const struct kmu_vq_provider *provider();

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
  void startDeviceThread(std::vector<Device *> devices);
  std::vector<std::unique_ptr<Device>> devices_;
  mutable std::vector<std::thread> threads_;  // mutable: native_handle() for threadCpuNs()
  std::atomic<bool> running_{false};
  bool installed_;
};

// Toeplitz hash of data under a 40-byte key (byte 0 first).
uint32_t simNicToeplitz(const uint8_t *key, const uint8_t *data, size_t n);

}  // namespace testsupport
