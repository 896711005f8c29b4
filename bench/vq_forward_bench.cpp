// A forwarding loop between two "vq:" capture handles on simulated NICs
// (model 2, thread mode, frame-list wires): zero-copy receive on one and
// the module's send on the other, one core; beside DPDK's io forwarding
// between two net_ring ports in the same run (VqForwardCompare.h).
//
// The device's part of our side is the simulated NIC's own thread (it
// copies wire frames into the posted buffers and takes sent ones off the
// transmit ring) and a feeding thread that keeps the first wire filled and
// empties the second. Needs root (physical addresses, hugepages). Prints,
// per frame size, the best of three runs of each side: Mpps on the
// forwarding core, the slowest 256 packets per packet, CPU per packet of
// the forwarding core and of the device threads, memory of buffers and
// rings, frames that came out. The goal is at least DPDK's rate.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimNic.h"
#include "VqCompare.h"
#include "VqDeviceCompare.h"
#include "VqForwardCompare.h"
#include "VqBenchSetup.h"
#include "vq/vq_driver.h"
#include "zorvik.h"

using namespace vqforward;

namespace {

constexpr uint32_t kSlots = 512;
constexpr uint64_t kBacklog = 1024;  // frames waiting on the first wire, at most

testsupport::SimNic *nic;

std::vector<uint8_t> frameOf(unsigned size) {
  std::vector<uint8_t> f(size, 0x5A);
  for (int i = 0; i < 6; i++) f[i] = 0x02, f[6 + i] = 0x04;
  f[12] = 0x08, f[13] = 0x00;
  return f;
}

uint64_t ringMemory(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  return (uint64_t)(d->info.rx_slots + d->info.tx_slots) * (d->buffer_size + 16);
}

Figures ourForward(unsigned size, uint64_t packets, int forwardCpu, int deviceCpu) {
  Figures f;
  ZorvikHandle *in = zorvik_open("vq:fwa", 2048, 0), *out = zorvik_open("vq:fwb", 2048, 0);
  if (!in || !out || zorvik_enable(in) != 0 || zorvik_enable(out) != 0) {
    f.error = std::string("open or enable: ") + strerror(errno);
    if (in) zorvik_close(in);
    if (out) zorvik_close(out);
    return f;
  }
  (void)nic->takeSent("fwb");
  std::atomic<bool> done{false};  // release by the forwarding core: stop
  uint64_t delivered = 0, feederCpu = 0;
  std::vector<uint8_t> frame = frameOf(size);
  uint64_t proc0 = vqcompare::processCpuNs();
  std::thread feeder([&] {
    vqcompare::pinTo(deviceCpu);
    auto r0 = nic->report("fwa");
    // The device's counters run on across runs: fed counts from them.
    uint64_t c0 = vqcompare::threadCpuNs(), fed = r0.received + r0.noDescriptor;
    while (!done.load(std::memory_order_acquire)) {
      auto r = nic->report("fwa");
      if (fed - (r.received + r.noDescriptor) < kBacklog) {
        for (int i = 0; i < 64; i++) nic->deliver("fwa", frame);
        fed += 64;
      } else {
        usleep(10);
      }
      delivered += nic->takeSent("fwb").size();
    }
    feederCpu = vqcompare::threadCpuNs() - c0;
  });
  vqcompare::pinTo(forwardCpu);
  vqdevice::WorstWindow w;
  uint64_t c0 = vqcompare::threadCpuNs();
  double t0 = vqcompare::nowNs();
  w.start();
  unsigned unflushed = 0;
  while (f.packets < packets) {
    uint8_t *p = nullptr;
    ZorvikPacketHeader hdr;
    if (zorvik_recv(in, &p, 0, &hdr, 0) != 1) {
      _mm_pause();
      continue;
    }
    bool flush = ++unflushed == 32 || !zorvik_packet_available(in);
    if (zorvik_send(out, p, hdr.caplen, flush) > 0) {
      f.packets++;
      if (f.packets > 4096) w.add(1);
    }
    if (flush) unflushed = 0;
  }
  f.seconds = (vqcompare::nowNs() - t0) / 1e9;
  uint64_t forwardCpuNs = vqcompare::threadCpuNs() - c0;
  f.cpuNs = static_cast<double>(forwardCpuNs) / static_cast<double>(f.packets);
  done.store(true, std::memory_order_release);
  feeder.join();
  // The NIC's stepping thread: what the process spent beside the two.
  uint64_t proc = vqcompare::processCpuNs() - proc0;
  f.deviceCpuNs = static_cast<double>(proc > forwardCpuNs ? proc - forwardCpuNs : feederCpu) /
                  static_cast<double>(f.packets);
  f.worstWindowNs = w.worst;
  f.memoryBytes = ringMemory(in) + ringMemory(out);
  zorvik_close(in);
  zorvik_close(out);
  f.delivered = delivered + nic->takeSent("fwb").size();
  return f;
}

double rateOf(const Figures &f) { return f.seconds > 0 ? f.packets / f.seconds / 1e6 : 0.0; }

Figures better(const Figures &a, const Figures &b) {
  Figures r = rateOf(b) > rateOf(a) ? b : a;
  if (r.error.empty()) r.error = a.error.empty() ? b.error : a.error;
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t packets = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2000000;
  std::vector<int> cpus = vqbench::allowedCpus();
  int forwardCpu = cpus.empty() ? -1 : cpus[0], deviceCpu = cpus.size() > 1 ? cpus[1] : -1;
  std::string mountPoint = vqbench::privateHugepageMount("vq-forward-bench");
  if (mountPoint.empty()) {
    fprintf(stderr, "vq_forward_bench: needs root for a private hugetlbfs mount\n");
    return 1;
  }
  std::string stateDir = vqbench::useKmodStandIn("vq-forward-bench");
  if (stateDir.empty()) return 1;
  auto simnic = std::make_unique<testsupport::SimNic>();
  nic = simnic.get();
  for (const char *name : {"fwa", "fwb"}) {
    testsupport::SimNicConfig cfg;
    cfg.name = name;
    cfg.rxSlots = cfg.txSlots = kSlots;
    cfg.directRegisters = true;  // no trap per tail write
    nic->addDevice(cfg);
  }
  nic->startThread();
  bool dpdk = vqcompare::dpdkStart(forwardCpu);
  printf("%llu packets a run, rings of %u slots; forwarding on cpu %d, devices' feeder on cpu %d\n",
         (unsigned long long)packets, kSlots, forwardCpu, deviceCpu);
  printf("%5s  %8s %8s  %6s  %8s %8s  %13s %13s  %6s %6s  %s\n", "bytes", "Mpps", "dpdk", "ratio", "worst",
         "dpdk", "cpu ns/pkt", "dpdk", "MiB", "dpdk", "out/dpdk out");
  for (unsigned size : {64u, 1518u}) {
    (void)ourForward(size, packets / 8, forwardCpu, deviceCpu);
    if (dpdk) (void)dpdkForward(size, packets / 8, forwardCpu, deviceCpu);
    Figures ours, peer;
    if (!dpdk) peer.error = "DPDK did not start";
    for (int run = 0; run < 3; run++) {
      ours = better(ours, ourForward(size, packets, forwardCpu, deviceCpu));
      if (dpdk) peer = better(peer, dpdkForward(size, packets, forwardCpu, deviceCpu));
    }
    double r = rateOf(peer) > 0 ? rateOf(ours) / rateOf(peer) : 0;
    printf("%5u  %8.2f %8.2f  %5.2fx  %8.1f %8.1f  %6.1f+%-6.1f %6.1f+%-6.1f  %6.2f %6.2f  %llu/%llu\n", size,
           rateOf(ours), rateOf(peer), r, ours.worstWindowNs, peer.worstWindowNs, ours.cpuNs, ours.deviceCpuNs,
           peer.cpuNs, peer.deviceCpuNs, ours.memoryBytes / 1048576.0, peer.memoryBytes / 1048576.0,
           (unsigned long long)ours.delivered, (unsigned long long)peer.delivered);
    if (!ours.error.empty()) printf("  ours: %s\n", ours.error.c_str());
    if (!peer.error.empty()) printf("  dpdk: %s\n", peer.error.c_str());
  }
  nic->stopThread();
  for (const char *name : {"fwa", "fwb"}) {
    auto faults = nic->report(name).faults;
    if (!faults.empty()) printf("%s: simulated NIC faults: %zu, first: %s\n", name, faults.size(), faults.front().c_str());
  }
  simnic.reset();
  if (dpdk) vqcompare::dpdkStop();
  umount2(mountPoint.c_str(), MNT_DETACH);
  rmdir(mountPoint.c_str());
  rmdir(stateDir.c_str());
  return 0;
}
