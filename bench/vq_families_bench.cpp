// Per-core receive and transmit of every VQ ring-driver family on the
// simulated NIC, beside the first family (models 2, 3, 4, 7 and 10) and
// DPDK's net_ring port in the same run, with the loops of vq_device_bench
// (VqDeviceCompare.h): a pre-filled ring (the driver alone, the device's
// part outside the timed stretch) and thread mode (a device thread beside
// the driver's, its CPU counted apart).
//
// The main rows map each device's registers as plain memory, as a real
// NIC's posted register writes cost the driver, and the bench plays the
// device on the rings: descriptors written back in the family's format up
// to the receive tail register, sent descriptors marked done (or the head
// word after the ring moved) up to the transmit tail register, and the
// queue-enable status bit following its request bit while a queue opens
// or closes. A second, labelled row keeps the simulated NIC's own device
// model behind its register trap (one fault per register move), pre-filled
// only. Goal: each family at least the net_ring rate.
//
// Rounds are interleaved (net_ring, then every family, per round) and each
// figure is the median of the rounds. Needs root (a private hugetlbfs
// mount, physical addresses) and free 2 MiB hugepages.
//
// vq_families_bench [packets per run] [rounds]
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimNic.h"
#include "SimNicFamilies.h"
#include "VqAppSide.h"
#include "VqBenchSetup.h"
#include "VqDeviceCompare.h"
#include "vq/vq_driver.h"
#include "zorvik_vq.h"

using namespace vqdevice;
using testsupport::simNicGet;
using testsupport::simNicPublish;
using testsupport::simNicPut;

namespace {

constexpr uint32_t kBuffers = 2 * kRingSlots + 1024;
constexpr uint32_t kEnableReg = 0x120000;  // models 8, 11: request bit 0, status bit 2

testsupport::SimNic *nic;

// Where a family keeps its first queue's tails and how its descriptors look.
struct Family {
  uint32_t model;
  uint32_t rxTail, txTail;
  uint32_t rxBytes;  // receive descriptor size
};

Family familyOf(uint32_t model) {
  switch (model) {
  case 0:
  case 6:
  case 1:
  case 5:
    return {model, 0x2818, 0x3818, 16};
  case 9:
    return {model, 0x1018, 0x2018, 16};
  case 8:
    return {model, 0x128000, 0x108000, 32};
  case 11:
    return {model, 0x290000, 0x2C0000, 32};
  case 12:
    return {model, 0x2000, 0x0, 32};
  default:
    return {model, 0x1018, 0x6018, 16};
  }
}

// The queue-enable status bit of models 8 and 11 following its request bit,
// as their device does, while a queue opens or closes.
class EnablePlayer {
 public:
  EnablePlayer(const std::string &device, uint32_t model) {
    if (model != 8 && model != 11) return;
    thread_ = std::thread([this, device] {
      while (!stop_.load(std::memory_order_relaxed)) {
        uint32_t v = nic->reg(device, kEnableReg);
        uint32_t want = v & 1u ? v | 4u : v & ~4u;
        if (want != v) nic->setReg(device, kEnableReg, want);
        usleep(5);
      }
    });
  }
  ~EnablePlayer() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The device played on the rings of a queue whose registers are plain
// memory. Receive descriptors are written back four at a time (two at a
// time for 32-byte ones), one cache line, as NICs coalesce write-backs.
struct DirectSide : AppSide {
  Family fam;
  std::string device;
  uint8_t *ring;
  uint32_t slots;
  // The device's thread and the driver's write their own cache lines.
  alignas(64) uint32_t head;   // next descriptor the device fills or sends
  uint32_t deviceNumber = 0;   // of the next frame the device makes
  uint64_t faults = 0;         // descriptors out of place
  uint32_t txSeen = 0;         // transmit descriptors checked

  DirectSide(VQQueue *queue, VQCluster *c, bool receive, unsigned frame, const Family &f, const std::string &dev)
      : AppSide(queue, c, frame), fam(f), device(dev) {
    VQDevice *d = vq_device_of(zorvik_vq_device_handle(q));
    ring = receive ? d->info.rx_ring : d->info.tx_ring;
    slots = receive ? d->info.rx_slots : d->info.tx_slots;
    // The device's own head is where the driver's ring starts.
    head = receive ? d->ring.rx_next : d->ring.tx_next;
  }

  void writeBack(uint8_t *desc, uint32_t num) {
    uint16_t length = static_cast<uint16_t>(size);
    switch (fam.model) {
    case 0:
      simNicPut<uint16_t>(desc + 12, length);
      break;
    case 6:
      simNicPut<uint16_t>(desc + 8, length);
      break;
    case 8:
    case 12:
      simNicPut<uint32_t>(desc + 4, num);  // hash
      break;
    case 11:
      simNicPut<uint16_t>(desc + 4, length);
      simNicPut<uint32_t>(desc + 12, num);
      break;
    case 2:
      simNicPut<uint16_t>(desc + 12, static_cast<uint16_t>(size + 4));  // with the frame check sequence
      simNicPut<uint32_t>(desc + 4, num);
      break;
    default:
      simNicPut<uint32_t>(desc + 4, num);
      simNicPut<uint16_t>(desc + 12, length);
    }
  }

  void markDone(uint8_t *desc) {
    switch (fam.model) {
    case 6:
      simNicPublish<uint8_t>(desc + 12, 3);
      break;
    case 8:
    case 12:
      simNicPublish<uint64_t>(desc + 8, 3u | (uint64_t)size << 38);
      break;
    case 11:
      simNicPublish<uint16_t>(desc + 8, 3u | 0x1000u);
      break;
    case 2:
      simNicPublish<uint32_t>(desc + 8, 1u);
      break;
    default:
      simNicPublish<uint32_t>(desc + 8, 3u);
    }
  }

  // The device: frames into the posted buffers up to the receive tail
  // register, at most max, a cache line of descriptors at a time (less up
  // to the next line when the ring starts inside one).
  unsigned fill(unsigned max) {
    // Acquire load of the register file: pairs with the driver's tail store
    // (ordered after its descriptor writes), after which the slots are posted.
    uint32_t tail = nic->reg(device, fam.rxTail) % slots;
    unsigned perLine = 64 / fam.rxBytes, n = 0;
    for (;;) {
      unsigned line = perLine - head % perLine;
      if ((tail + slots - head) % slots < line || n >= max) break;
      uint8_t *first = ring + (size_t)head * fam.rxBytes;
      for (unsigned i = 0; i < line; i++) {
        uint8_t *desc = first + fam.rxBytes * i;
        const VQBufferAddress &b = q->buffers[q->driver->slot_index[head + i]];
        faults += simNicGet<uint64_t>(desc) != b.phys + ZORVIK_VQ_HEADROOM;
        uint32_t num = deviceNumber + i;
        memcpy(b.virt + ZORVIK_VQ_HEADROOM, &num, 4);
        writeBack(desc, num);
      }
      for (unsigned i = 0; i < line; i++) markDone(first + fam.rxBytes * i);
      head = (head + line) % slots;
      deviceNumber += line;
      n += line;
    }
    return n;
  }

  // The device: every descriptor up to the transmit tail register sent.
  unsigned drain() {
    uint32_t tail = nic->reg(device, fam.txTail) % slots;
    unsigned n = 0;
    while (head != tail) {
      uint8_t *desc = ring + (size_t)head * 16;
      uint32_t next = head + 1 == slots ? 0 : head + 1;
      switch (fam.model) {
      case 0:
      case 6: {
        uint32_t w8 = __atomic_load_n(reinterpret_cast<uint32_t *>(desc + 8), __ATOMIC_ACQUIRE);
        faults += (w8 & 0xFFFF) != size || (w8 & 0xFF000000u) != 0x8B000000u;
        simNicPublish<uint8_t>(desc + 12, desc[12] | 1u);
        n++;
        break;
      }
      case 8:
      case 12:
      case 11: {
        uint64_t ctl = __atomic_load_n(reinterpret_cast<uint64_t *>(desc + 8), __ATOMIC_ACQUIRE);
        txSeen += (uint32_t)(ctl >> 34);
        bool end = fam.model == 11 ? (ctl & 0x30) == 0x30 : (ctl & 0xFF) != 0x40;
        if (end) {
          faults += txSeen != size;
          txSeen = 0;
          n++;
        }
        if (fam.model == 11)
          simNicPublish<uint64_t>(desc + 8, ctl | 0xFu);
        else if ((ctl & 0xFF) == 0x70)
          simNicPublish<uint32_t>(ring + (size_t)slots * 16, next);  // the head word after the ring
        break;
      }
      default: {
        uint32_t w12 = __atomic_load_n(reinterpret_cast<uint32_t *>(desc + 12), __ATOMIC_ACQUIRE);
        faults += (w12 >> 14) != size;
        simNicPublish<uint32_t>(desc + 12, w12 | 1u);
        n++;
      }
      }
      head = next;
    }
    return n;
  }
  void deviceThread(bool) {}
};

// The simulated NIC's own device model behind its trap, stepped by the
// bench: frames delivered and received, or what the ring holds sent.
struct TrappedSide : AppSide {
  std::string device;
  uint32_t deviceNumber = 0;

  TrappedSide(VQQueue *queue, VQCluster *c, unsigned frame, const std::string &dev)
      : AppSide(queue, c, frame), device(dev) {}
  unsigned fill(unsigned max) {
    uint64_t before = nic->report(device).received;
    std::vector<uint8_t> frame(size, 0);
    frame[12] = 0x08;
    for (unsigned i = 0; i < max; i++) {
      uint32_t num = deviceNumber + i;
      memcpy(frame.data(), &num, 4);
      nic->deliver(device, frame);
    }
    nic->step();
    unsigned n = static_cast<unsigned>(nic->report(device).received - before);
    deviceNumber += n;
    return n;
  }
  unsigned drain() {
    nic->step();
    return static_cast<unsigned>(nic->takeSent(device).size());
  }
  void deviceThread(bool) {}
};

struct Case {
  uint32_t model;
  unsigned frame;
  std::string device;  // direct registers
  std::string trapped; // behind the trap: the name's stem, one device a run
};

struct Clusters {
  VQCluster *small = nullptr, *large = nullptr;
  VQCluster *of(unsigned frame) const { return frame > 1536 ? large : small; }
};

uint64_t memoryOf(VQCluster *c, const Family &f) {
  void *base;
  uint64_t size = 0;
  zorvik_vq_cluster_memory_info(c, &base, &size);
  return size + (uint64_t)kRingSlots * (f.rxBytes + 16) + 8;
}

testsupport::SimNicConfig configOf(const Case &c, const std::string &name, bool direct) {
  testsupport::SimNicConfig cfg;
  cfg.name = name;
  cfg.model = c.model;
  cfg.rxSlots = cfg.txSlots = kRingSlots;
  cfg.maxPacket = c.frame > 1536 ? 9216 : 1536;
  cfg.directRegisters = direct;
  return cfg;
}

Figures familyRun(const Case &c, const Clusters &cl, Mode mode, bool trapped, uint64_t packets, int driverCpu,
                  int deviceCpu) {
  bool receive = mode == Mode::RxPrefilled || mode == Mode::RxThread;
  std::string dev = c.device;
  if (trapped) {
    // A fresh device per run: the simulated model 12 keeps its receive head
    // from one attachment to the next, where the driver starts at slot 0.
    static unsigned serial = 0;
    dev = c.trapped + "_" + std::to_string(serial++);
    nic->addDevice(configOf(c, dev, false));
  }
  Family fam = familyOf(c.model);
  VQCluster *cluster = cl.of(c.frame);
  VQQueue *q;
  {
    EnablePlayer player(dev, trapped ? 2 : c.model);
    q = zorvik_vq_open_device(cluster, ("vq:" + dev).c_str(), receive ? ZORVIK_VQ_DEVICE_RECV : ZORVIK_VQ_DEVICE_SEND,
                              ZORVIK_VQ_OPEN_NO_OPTION140);
  }
  Figures f;
  if (!q) {
    f.error = std::string("zorvik_vq_open_device: ") + strerror(errno);
    return f;
  }
  if (trapped) {
    TrappedSide side(q, cluster, c.frame, dev);
    f = run(side, mode, packets, driverCpu, deviceCpu);
    while (side.drain()) {
    }
  } else {
    DirectSide side(q, cluster, receive, c.frame, fam, dev);
    f = run(side, mode, packets, driverCpu, deviceCpu);
    if (!receive) {
      side.flush();
      while (side.drain()) {
      }
    }
    if (side.faults) f.error = std::to_string(side.faults) + " descriptors out of place";
  }
  f.memoryBytes = memoryOf(cluster, fam);
  {
    EnablePlayer player(dev, trapped ? 2 : c.model);
    zorvik_vq_close_queue(q);
  }
  if (trapped && !nic->report(dev).faults.empty()) f.error = "device fault: " + nic->report(dev).faults.front();
  return f;
}

double rateOf(const Figures &f) { return f.seconds > 0 ? f.packets / f.seconds / 1e6 : 0.0; }

// Figures of the rounds of one side and mode.
struct Rounds {
  std::vector<Figures> runs;
  std::string error;
  void add(const Figures &f) {
    runs.push_back(f);
    if (error.empty()) error = f.error;
    if (error.empty() && f.outOfOrder) error = std::to_string(f.outOfOrder) + " packets out of order";
  }
  template <class Get>
  double median(Get get) const {
    std::vector<double> v;
    for (const Figures &f : runs) v.push_back(get(f));
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double rate() const { return median(rateOf); }
};

void printRow(const char *who, const char *kind, const Rounds &r, double peer, double first) {
  printf("  %-10s %-8s %8.2f", who, kind, r.rate());
  if (peer > 0)
    printf("  %5.2fx", r.rate() / peer);
  else
    printf("  %6s", "");
  if (first > 0)
    printf("  %5.2fx", r.rate() / first);
  else
    printf("  %6s", "");
  printf("  %6.1f+%-5.1f %8.1f  %6.1f", r.median([](const Figures &f) { return f.driverCpuNs; }),
         r.median([](const Figures &f) { return f.deviceCpuNs; }),
         r.median([](const Figures &f) { return f.worstWindowNs; }),
         r.runs.empty() ? 0.0 : r.runs.front().memoryBytes / 1048576.0);
  if (peer > 0) printf("  %s", r.rate() >= peer ? "goal met" : "below goal");
  printf("\n");
  if (!r.error.empty()) printf("    %s: %s\n", who, r.error.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t packets = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2000000;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  const char *only = argc > 3 ? argv[3] : nullptr;  // one mode's name, e.g. "rx thread"
  std::vector<int> cpus = vqbench::allowedCpus();
  int driverCpu = cpus.empty() ? -1 : cpus[0], deviceCpu = cpus.size() > 1 ? cpus[1] : -1;
  std::string mountPoint = vqbench::privateHugepageMount("vq-families-bench");
  if (mountPoint.empty()) {
    fprintf(stderr, "vq_families_bench: needs root for a private hugetlbfs mount\n");
    return 1;
  }
  std::string stateDir = vqbench::useKmodStandIn("vq-families-bench");
  if (stateDir.empty()) return 1;
  auto simnic = std::make_unique<testsupport::SimNic>();
  nic = simnic.get();

  std::vector<Case> cases;
  for (uint32_t m : {2u, 0u, 6u, 9u, 1u, 5u, 8u, 11u, 12u}) cases.push_back({m, 64, "", ""});
  cases.push_back({8, 9000, "", ""});
  for (Case &c : cases) {
    c.device = "fd" + std::to_string(c.model) + "_" + std::to_string(c.frame);
    c.trapped = "ft" + std::to_string(c.model) + "_" + std::to_string(c.frame);
    nic->addDevice(configOf(c, c.device, true));
  }
  Clusters cl;
  cl.small = zorvik_vq_create_cluster(61, 1536, 0, kBuffers, -1, mountPoint.c_str(), 0);
  cl.large = zorvik_vq_create_cluster(62, 9216, 0, kBuffers, -1, mountPoint.c_str(), 0);
  if (!cl.small || !cl.large) {
    fprintf(stderr, "vq_families_bench: no cluster: %s (free hugepages?)\n", strerror(errno));
    return 1;
  }
  bool dpdk = vqcompare::dpdkStart(driverCpu);
  printf("vq_families_bench: %llu packets a run, %d interleaved rounds (medians), rings of %u, bursts of %u; "
         "driver on cpu %d, device on cpu %d\n",
         (unsigned long long)packets, rounds, kRingSlots, kBurst, driverCpu, deviceCpu);
  printf("  direct: registers in plain memory, the bench plays the device; trapped: the simulated NIC's model\n"
         "  behind its register trap (a fault per register move). Columns: Mpps, x net_ring, x model 2,\n"
         "  cpu ns/pkt driver+device, worst 256-packet window ns/pkt, MiB of buffers and rings\n");
  const struct {
    const char *name;
    Mode mode;
    bool trapped;
  } modes[] = {{"rx prefilled", Mode::RxPrefilled, false}, {"tx prefilled", Mode::TxPrefilled, false},
               {"rx thread", Mode::RxThread, false},       {"tx thread", Mode::TxThread, false},
               {"rx trapped", Mode::RxPrefilled, true},    {"tx trapped", Mode::TxPrefilled, true}};
  int failures = 0;
  for (auto &m : modes) {
    if (only && strcmp(only, m.name) != 0) continue;
    for (unsigned frame : {64u, 9000u}) {
      Rounds peer;
      std::vector<Rounds> ours(cases.size());
      // A warm-up, then the rounds, each side in turn.
      for (int r = -1; r < rounds; r++) {
        // The trapped rows run 1/32 of the packets: the simulated NIC's step
        // (untimed) costs far more than the drivers.
        uint64_t n = (r < 0 ? packets / 8 : packets) / (m.trapped ? 32 : 1);
        if (dpdk) {
          Figures p = dpdkRun(m.mode, frame, n, driverCpu, deviceCpu);
          if (r >= 0) peer.add(p);
        }
        for (size_t i = 0; i < cases.size(); i++) {
          if (cases[i].frame != frame) continue;
          Figures f = familyRun(cases[i], cl, m.mode, m.trapped, n, driverCpu, deviceCpu);
          if (r >= 0) ours[i].add(f);
        }
      }
      if (!dpdk) peer.error = "DPDK did not start";
      printf("%s, %u-byte frames\n", m.name, frame);
      printRow("net_ring", "peer", peer, 0, 0);
      double first = 0;
      for (size_t i = 0; i < cases.size(); i++)
        if (cases[i].frame == frame && cases[i].model == 2) first = ours[i].rate();
      for (size_t i = 0; i < cases.size(); i++) {
        if (cases[i].frame != frame) continue;
        std::string who = "model " + std::to_string(cases[i].model);
        printRow(who.c_str(), m.trapped ? "trapped" : "direct", ours[i], peer.rate(),
                 cases[i].model == 2 ? 0 : first);
        failures += !ours[i].error.empty();
      }
    }
  }
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("peak resident set %.1f MiB\n", ru.ru_maxrss / 1024.0);
  zorvik_vq_destroy_cluster(cl.small);
  zorvik_vq_destroy_cluster(cl.large);
  simnic.reset();
  if (dpdk) vqcompare::dpdkStop();
  umount2(mountPoint.c_str(), MNT_DETACH);
  rmdir(mountPoint.c_str());
  rmdir(stateDir.c_str());
  return failures ? 1 : 0;
}
