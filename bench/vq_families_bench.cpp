// Per-core receive and transmit of every VQ ring-driver family on the
// simulated NIC, beside the first family (models 2, 3, 4, 7 and 10) and
// DPDK's net_ring port in the same run. The device side (filling the
// receive ring, sending what the transmit ring holds) runs outside the
// timed calls; the drivers' tail-register writes, trapped by the simulated
// NIC, are inside them. Goal: each family at least the net_ring rate.
//
// vq_families_bench [packets per case]
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchHugepages.h"
#include "SimNic.h"
#include "VqFamilies.h"
#include "vq/vq_driver.h"
#include "vq/zorvik_vq.h"

namespace {

using vqfamilies::Figures;
using vqfamilies::nowNs;
using vqfamilies::threadCpuNs;

constexpr uint32_t kSlots = 1024;
constexpr uint32_t kBurst = 32;

std::vector<uint8_t> frameOf(uint32_t size, uint32_t n) {
  std::vector<uint8_t> f(size, 0);
  for (int i = 0; i < 6; i++) f[i] = 0x02, f[6 + i] = 0x04;
  f[12] = 0x08;
  f[14] = 0x45, f[23] = 17;
  f[26] = 198, f[27] = 18, f[28] = n >> 8 & 0xFF, f[29] = n & 0xFF;
  f[30] = 198, f[31] = 19, f[33] = 1;
  return f;
}

struct Case {
  uint32_t model;
  uint32_t frame;
};

struct Run {
  Figures rx, tx;
  std::string error;
};

void timed(Figures &f, uint64_t packets, double t) {
  f.busyNs += t;
  if (packets && t / packets > f.worstBurstNs) f.worstBurstNs = t / packets;
}

Run runFamily(testsupport::SimNic &nic, const std::string &mount, const Case &c, uint64_t packets, uint32_t id) {
  Run run;
  std::string name = "b" + std::to_string(id);
  testsupport::SimNicConfig cfg;
  cfg.name = name;
  cfg.model = c.model;
  cfg.rxSlots = cfg.txSlots = kSlots;
  uint32_t length = c.frame > 1536 ? 9216 : 1536;
  cfg.maxPacket = length;
  nic.addDevice(cfg);
  uint32_t buffers = 3 * kSlots + 256;
  VQCluster *cluster = zorvik_vq_create_cluster(id, length, 0, buffers, -1, mount.c_str(), 0);
  if (!cluster) return run.error = std::string("cluster: ") + strerror(errno), run;
  std::string dev = "vq:" + name;
  VQQueue *rx = zorvik_vq_open_device(cluster, dev.c_str(), ZORVIK_VQ_DEVICE_RECV, ZORVIK_VQ_OPEN_NO_OPTION140);
  VQQueue *tx = zorvik_vq_open_device(cluster, dev.c_str(), ZORVIK_VQ_DEVICE_SEND, ZORVIK_VQ_OPEN_NO_OPTION140);
  if (!rx || !tx) {
    run.error = std::string("open: ") + strerror(errno);
    if (rx) zorvik_vq_close_queue(rx);
    if (tx) zorvik_vq_close_queue(tx);
    zorvik_vq_destroy_cluster(cluster);
    return run;
  }
  uint32_t bufferLength = 0, metadataLength = 0;
  zorvik_vq_queue_buffer_sizes(rx, &bufferLength, &metadataLength);
  run.rx.memoryBytes = run.tx.memoryBytes = (uint64_t)buffers * (bufferLength + metadataLength) + 3ull * kSlots * 32;
  std::vector<uint8_t> frame = frameOf(c.frame, id);
  VQBufferHandle hs[kSlots];
  for (auto &h : hs) h = zorvik_vq_get_packet_handle(cluster);

  // Receive: the device fills the ring, the driver takes it in bursts; the
  // tail the driver still owes goes back after each round, untimed.
  uint32_t n = kSlots - 1;
  for (uint64_t done = 0; done < packets && run.error.empty(); done += n) {
    for (uint32_t i = 0; i < n; i++) nic.deliver(name, frame);
    nic.step();
    size_t w0 = nic.report(name).tailWrites.size();
    uint64_t c0 = threadCpuNs();
    for (uint32_t got = 0; got < n;) {
      double t0 = nowNs();
      int k = zorvik_vq_recv_burst(rx, hs, kBurst, 0);
      double t = nowNs() - t0;
      timed(run.rx, (uint64_t)k, t);
      if (k <= 0) {
        run.error = "receive stalled";
        break;
      }
      got += (uint32_t)k;
    }
    run.rx.cpuNs += threadCpuNs() - c0;
    run.rx.registerWrites += nic.report(name).tailWrites.size() - w0;
    run.rx.packets += n;
    zorvik_vq_sync_queue(rx, 0);
  }

  // Transmit: bursts of filled buffers; the device sends them after each
  // round, untimed. Packets over several descriptors take as many slots,
  // and up to three may wait for the device's next completion report.
  uint32_t parts = c.frame > 8192 ? 2 : 1;
  uint32_t perRound = (kSlots - 4) / parts - 1;
  for (uint64_t done = 0; done < packets && run.error.empty(); done += perRound) {
    for (uint32_t i = 0; i < perRound; i++) {
      *vq_handle_data_offset(hs[i]) = ZORVIK_VQ_HEADROOM;
      hs[i]->length = (uint16_t)c.frame;
    }
    size_t w0 = nic.report(name).tailWrites.size();
    uint64_t c0 = threadCpuNs();
    for (uint32_t sent = 0; sent < perRound;) {
      uint32_t want = perRound - sent < kBurst ? perRound - sent : kBurst;
      double t0 = nowNs();
      int k = zorvik_vq_send_burst(tx, hs + sent, want, sent + want == perRound);
      double t = nowNs() - t0;
      timed(run.tx, (uint64_t)k, t);
      if (k <= 0) {
        run.error = "transmit ring full";
        break;
      }
      sent += (uint32_t)k;
    }
    run.tx.cpuNs += threadCpuNs() - c0;
    run.tx.registerWrites += nic.report(name).tailWrites.size() - w0;
    run.tx.packets += perRound;
    nic.step();
    (void)nic.takeSent(name);
  }
  if (!nic.report(name).faults.empty()) run.error = "device fault: " + nic.report(name).faults.front();
  for (auto &h : hs) zorvik_vq_release_packet_handle(cluster, h);
  zorvik_vq_close_queue(rx);
  zorvik_vq_close_queue(tx);
  zorvik_vq_destroy_cluster(cluster);
  return run;
}

// What one trapped register move costs here: a real device's register write
// is a posted store, the simulated one a fault and its handler.
double trapNs(testsupport::SimNic &nic) {
  testsupport::SimNicConfig cfg;
  cfg.name = "trap";
  cfg.rxSlots = cfg.txSlots = 64;
  nic.addDevice(cfg);
  ZorvikHandle *h = zorvik_open("vq:trap", 1536, 0);
  if (!h) return 0;
  VQDevice *d = vq_device_of(h);
  double t0 = nowNs();
  for (int i = 0; i < 20000; i++) vq_reg_write(d, 0x5C80, (uint32_t)i);
  double t = (nowNs() - t0) / 20000;
  zorvik_close(h);
  return t;
}

double trapCost = 0;

void print(const char *who, const char *dir, const Figures &f, double peer) {
  double perPacket = f.packets ? f.busyNs / f.packets : 0;
  std::printf("  %-16s %s %8.2f Mpps/core  %6.1f ns/pkt  worst burst %7.1f ns/pkt  cpu %6.1f ns/pkt  mem %6.1f MiB",
              who, dir, f.mpps(), perPacket, f.worstBurstNs, f.packets ? (double)f.cpuNs / f.packets : 0,
              f.memoryBytes / 1048576.0);
  if (peer > 0) {
    std::printf("  x%.2f net_ring %s", f.mpps() / peer, f.mpps() >= peer ? "(goal met)" : "(below goal)");
    // The same run without the simulated register trap's cost.
    double bare = f.busyNs - (double)f.registerWrites * trapCost;
    if (f.packets && bare > 0) std::printf("  | %.1f tail writes/Mpkt, less the trap x%.2f", f.registerWrites * 1e6 / f.packets, f.packets / bare * 1e3 / peer);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t packets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  int core = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  sched_setaffinity(0, sizeof(set), &set);
  std::string mount = benchhuge::privateHugepages("vq-families-bench");
  if (mount.empty()) {
    std::printf("vq_families_bench: no private hugetlbfs mount (needs CAP_SYS_ADMIN); skipped\n");
    return 0;
  }
  const Case cases[] = {{2, 64}, {0, 64}, {6, 64}, {9, 64}, {1, 64}, {5, 64}, {8, 64}, {11, 64}, {12, 64}, {8, 9000}};
  std::printf("vq_families_bench: %llu packets per case and direction, bursts of %u, rings of %u, core %d\n",
              (unsigned long long)packets, kBurst, kSlots, core);
  vqfamilies::PortRun peer64 = vqfamilies::netRingRun(64, packets, core);
  vqfamilies::PortRun peer9000 = vqfamilies::netRingRun(9000, packets, core);
  if (!peer64.error.empty() || !peer9000.error.empty()) {
    std::printf("net_ring: %s%s\n", peer64.error.c_str(), peer9000.error.c_str());
    return 1;
  }
  testsupport::SimNic nic;
  trapCost = trapNs(nic);
  std::printf("one trapped register write: %.0f ns\n", trapCost);
  int failures = 0;
  uint32_t id = 60;
  for (uint32_t frame : {64u, 9000u}) {
    const vqfamilies::PortRun &peer = frame == 64 ? peer64 : peer9000;
    std::printf("%u-byte frames\n", frame);
    print("net_ring", "rx", peer.rx, 0);
    print("net_ring", "tx", peer.tx, 0);
    for (const Case &c : cases) {
      if (c.frame != frame) continue;
      Run r = runFamily(nic, mount, c, packets, id++);
      std::string who = "model " + std::to_string(c.model) + (c.model == 2 ? " (first)" : "");
      if (!r.error.empty()) {
        std::printf("  %-16s %s\n", who.c_str(), r.error.c_str());
        failures++;
        continue;
      }
      print(who.c_str(), "rx", r.rx, peer.rx.mpps());
      print(who.c_str(), "tx", r.tx, peer.tx.mpps());
    }
  }
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident set %.1f MiB\n", ru.ru_maxrss / 1024.0);
  return failures ? 1 : 0;
}
