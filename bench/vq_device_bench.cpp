// Receive and transmit of one VQ device ring per core, beside DPDK's
// net_ring port in the same run (VqDeviceCompare.h). Our side: a cluster
// device queue on a simulated NIC (model 2, 4096-slot rings) driven by the
// ring driver, its registers behind the NIC's trap. The device's part is
// played here on the rings themselves: done descriptors for posted buffers
// up to the receive tail register, sent descriptors marked done up to the
// transmit tail register.
//
// Needs root (a private hugetlbfs mount, physical addresses) and free 2 MiB
// hugepages. Prints one line per mode and frame size with both sides'
// figures (the best of three runs each: rate in Mpps, the slowest 256
// packets per packet in ns, CPU per packet of the driver's and the device's
// thread, memory of buffers and rings); the goal is at least DPDK's rate.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimNic.h"
#include "VqAppSide.h"
#include "VqDeviceCompare.h"
#include "VqBenchSetup.h"
#include "vq/vq_driver.h"
#include "zorvik_vq.h"

using namespace vqdevice;

namespace {

constexpr uint32_t kRxTail = 0x1018;
constexpr uint32_t kTxTail = 0x6018;
constexpr uint32_t kBuffers = 2 * kRingSlots + 1024;
const char *const kDevice = "bench0";
const std::string kDeviceName = kDevice;  // made once: the device's loops look its registers up by it

testsupport::SimNic *nic;
VQCluster *cluster;

// Our side: the application and driver on a cluster device queue, and the
// device played on the queue's rings.
struct OurSide : AppSide {
  uint8_t *ring;
  // The device's thread and the driver's write their own cache lines.
  alignas(64) uint32_t head = 0;  // next descriptor the device fills or sends
  uint32_t deviceNumber = 0;      // of the next frame the device makes
  uint64_t faults = 0;            // descriptors whose address is not their slot's buffer

  OurSide(VQQueue *queue, bool receive, unsigned frame) : AppSide(queue, ::cluster, frame) {
    VQDevice *d = vq_device_of(zorvik_vq_device_handle(q));
    ring = receive ? d->info.rx_ring : d->info.tx_ring;
  }

  // The device: frames into the posted buffers up to the receive tail
  // register, at most max. Descriptors are written back four at a time,
  // one cache line, as NICs coalesce their write-backs.
  unsigned fill(unsigned max) {
    // Acquire load of the register file: pairs with the release store of
    // the driver's tail write, after which the slots are posted.
    uint32_t tail = nic->reg(kDeviceName, kRxTail) % kRingSlots;
    unsigned n = 0;
    while ((tail + kRingSlots - head) % kRingSlots >= 4 && n < max) {
      uint8_t *line = ring + (size_t)head * 16;
      for (unsigned i = 0; i < 4; i++) {
        uint8_t *desc = line + 16 * i;
        const VQBufferAddress &b = q->buffers[q->driver->slot_index[head + i]];
        uint64_t address;
        memcpy(&address, desc, 8);
        faults += address != b.phys + ZORVIK_VQ_HEADROOM;
        uint32_t num = deviceNumber + i;
        memcpy(b.virt + ZORVIK_VQ_HEADROOM, &num, 4);
        uint16_t length = static_cast<uint16_t>(size + 4);
        memcpy(desc + 4, &num, 4);  // hash
        memcpy(desc + 12, &length, 2);
      }
      // Release: the frames and the fields before the done bits.
      for (unsigned i = 0; i < 4; i++)
        __atomic_store_n(reinterpret_cast<uint32_t *>(line + 16 * i + 8), 1u, __ATOMIC_RELEASE);
      head = (head + 4) % kRingSlots;
      deviceNumber += 4;
      n += 4;
    }
    return n;
  }

  // The device: every descriptor up to the transmit tail register sent.
  unsigned drain() {
    uint32_t tail = nic->reg(kDeviceName, kTxTail) % kRingSlots;
    unsigned n = 0;
    while (head != tail) {
      uint32_t *w12 = reinterpret_cast<uint32_t *>(ring + (size_t)head * 16 + 12);
      uint32_t w = __atomic_load_n(w12, __ATOMIC_ACQUIRE);
      faults += (w >> 14) != size;
      __atomic_store_n(w12, w | 1u, __ATOMIC_RELEASE);
      head = head + 1 == kRingSlots ? 0 : head + 1;
      n++;
    }
    return n;
  }
  void deviceThread(bool) {}
};

uint64_t ourMemory() {
  void *base;
  uint64_t size = 0;
  zorvik_vq_cluster_memory_info(cluster, &base, &size);
  return size + kRingSlots * 16 + kRingSlots * 4;
}

Figures ourRun(Mode mode, unsigned size, uint64_t packets, int driverCpu, int deviceCpu) {
  bool receive = mode == Mode::RxPrefilled || mode == Mode::RxThread;
  VQQueue *q = zorvik_vq_open_device(cluster, (std::string("vq:") + kDevice).c_str(),
                                     receive ? ZORVIK_VQ_DEVICE_RECV : ZORVIK_VQ_DEVICE_SEND,
                                     ZORVIK_VQ_OPEN_NO_OPTION140);
  Figures f;
  if (!q) {
    f.error = std::string("zorvik_vq_open_device: ") + strerror(errno);
    return f;
  }
  {
    OurSide side(q, receive, size);
    f = run(side, mode, packets, driverCpu, deviceCpu);
    if (side.faults) f.error = std::to_string(side.faults) + " descriptors out of place";
  }
  f.memoryBytes = ourMemory();
  zorvik_vq_close_queue(q);
  return f;
}

double rateOf(const Figures &f) { return f.seconds > 0 ? f.packets / f.seconds / 1e6 : 0.0; }

// The faster run; an error of either stays.
Figures better(const Figures &a, const Figures &b) {
  Figures r = rateOf(b) > rateOf(a) ? b : a;
  if (r.error.empty()) r.error = a.error.empty() ? b.error : a.error;
  return r;
}

void print(const char *mode, unsigned size, const Figures &ours, const Figures &dpdk) {
  auto rate = rateOf;
  double r = rate(dpdk) > 0 ? rate(ours) / rate(dpdk) : 0;
  printf("%-13s %5u  %8.2f %8.2f  %5.2fx  %7.1f %7.1f  %6.1f %6.1f  %6.1f+%-5.1f %6.1f+%-5.1f  %6.1f %6.1f  %llu/%llu\n",
         mode, size, rate(ours), rate(dpdk), r, ours.worstWindowNs, dpdk.worstWindowNs, ours.worstCpuWindowNs,
         dpdk.worstCpuWindowNs, ours.driverCpuNs,
         ours.deviceCpuNs, dpdk.driverCpuNs, dpdk.deviceCpuNs, ours.memoryBytes / 1048576.0,
         dpdk.memoryBytes / 1048576.0, (unsigned long long)ours.outOfOrder, (unsigned long long)dpdk.outOfOrder);
  if (!ours.error.empty()) printf("  ours: %s\n", ours.error.c_str());
  if (!dpdk.error.empty()) printf("  dpdk: %s\n", dpdk.error.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t packets = argc > 1 ? strtoull(argv[1], nullptr, 10) : 8000000;
  std::vector<int> cpus = vqbench::allowedCpus();
  int driverCpu = cpus.empty() ? -1 : cpus[0], deviceCpu = cpus.size() > 1 ? cpus[1] : -1;
  std::string mountPoint = vqbench::privateHugepageMount("vq-device-bench");
  if (mountPoint.empty()) {
    fprintf(stderr, "vq_device_bench: needs root for a private hugetlbfs mount\n");
    return 1;
  }
  std::string stateDir = vqbench::useKmodStandIn("vq-device-bench");
  if (stateDir.empty()) return 1;
  auto simnic = std::make_unique<testsupport::SimNic>();
  nic = simnic.get();
  testsupport::SimNicConfig cfg;
  cfg.name = kDevice;
  cfg.rxSlots = cfg.txSlots = kRingSlots;
  cfg.directRegisters = true;  // the driver alone: no trap per tail write
  nic->addDevice(cfg);
  cluster = zorvik_vq_create_cluster(78, 1536, 0, kBuffers, -1, mountPoint.c_str(), 0);
  if (!cluster) {
    fprintf(stderr, "vq_device_bench: no cluster: %s (free hugepages?)\n", strerror(errno));
    return 1;
  }
  bool dpdk = vqcompare::dpdkStart(driverCpu);
  printf("%llu packets a run, rings of %u slots, bursts of %u; driver on cpu %d, device on cpu %d\n",
         (unsigned long long)packets, kRingSlots, kBurst, driverCpu, deviceCpu);
  printf("%-13s %5s  %8s %8s  %6s  %7s %7s  %6s %6s  %12s %12s  %6s %6s  %s\n", "mode", "bytes", "Mpps", "dpdk",
         "ratio", "worst", "dpdk", "on-cpu", "dpdk", "cpu ns/pkt", "dpdk", "MiB", "dpdk", "disorder");
  const struct {
    const char *name;
    Mode mode;
  } modes[] = {{"rx prefilled", Mode::RxPrefilled},
               {"tx prefilled", Mode::TxPrefilled},
               {"rx thread", Mode::RxThread},
               {"tx thread", Mode::TxThread}};
  const char *only = argc > 2 ? argv[2] : nullptr;  // one mode's name, e.g. "rx thread"
  for (auto &m : modes)
    for (unsigned size : {64u, 1518u}) {
      if (only && strcmp(only, m.name) != 0) continue;
      // A warm-up, then the best of three runs of each side, taken in turn.
      (void)ourRun(m.mode, size, packets / 8, driverCpu, deviceCpu);
      if (dpdk) (void)dpdkRun(m.mode, size, packets / 8, driverCpu, deviceCpu);
      Figures ours, peer;
      if (!dpdk) peer.error = "DPDK did not start";
      for (int run = 0; run < 3; run++) {
        ours = better(ours, ourRun(m.mode, size, packets, driverCpu, deviceCpu));
        if (dpdk) peer = better(peer, dpdkRun(m.mode, size, packets, driverCpu, deviceCpu));
      }
      print(m.name, size, ours, peer);
    }
  auto faults = nic->report(kDevice).faults;
  if (!faults.empty()) printf("simulated NIC faults: %zu, first: %s\n", faults.size(), faults.front().c_str());
  zorvik_vq_destroy_cluster(cluster);
  simnic.reset();
  if (dpdk) vqcompare::dpdkStop();
  umount2(mountPoint.c_str(), MNT_DETACH);
  rmdir(mountPoint.c_str());
  rmdir(stateDir.c_str());
  return 0;
}
