// A forwarding loop between two "vq:" capture handles on simulated NICs
// (model 2, thread mode, frame-list wires): zero-copy receive on one and
// the module's send on the other, one core; beside DPDK's io forwarding
// between two net_ring ports in the same run (VqForwardCompare.h).
//
// The device's part of our side is one thread of the simulated NIC for
// both devices: it copies the first wire's frames (fed to wait for
// buffers) into the posted buffers and reads sent ones off the second
// device's transmit ring. DPDK's is one thread that enqueues mbufs on the
// first ring and frees what the second holds. Both threads on one core,
// the forwarding core on another. Needs root (physical addresses,
// hugepages). Runs both sides in turn, several short rounds per frame
// size, and prints each round and the medians: Mpps on the forwarding
// core, the slowest 256 packets per packet, CPU per packet of the
// forwarding core and of the device thread, memory of buffers and rings,
// frames that came out, frames our first device dropped. The goal is at
// least DPDK's rate.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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

testsupport::SimNic *nic;
const std::string fwa = "fwa", fwb = "fwb";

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

Figures ourForward(unsigned size, uint64_t packets, int forwardCpu) {
  Figures f;
  ZorvikHandle *in = zorvik_open("vq:fwa", 2048, 0), *out = zorvik_open("vq:fwb", 2048, 0);
  if (!in || !out || zorvik_enable(in) != 0 || zorvik_enable(out) != 0) {
    f.error = std::string("open or enable: ") + strerror(errno);
    if (in) zorvik_close(in);
    if (out) zorvik_close(out);
    return f;
  }
  auto a0 = nic->report(fwa), b0 = nic->report(fwb);
  vqcompare::pinTo(forwardCpu);
  // The run's frames wait on the first wire for buffers: the device takes
  // them as fast as the ring frees, and none is dropped.
  nic->feed(fwa, frameOf(size), packets);
  vqdevice::WorstWindow w;
  w.skip = 4096;  // the start-up left out
  uint64_t c0 = vqcompare::threadCpuNs(), d0 = nic->threadCpuNs();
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
    // A full transmit ring holds the frame back until the device frees a slot.
    while (zorvik_send(out, p, hdr.caplen, flush) <= 0) _mm_pause();
    f.packets++;
    w.add(1);
    if (flush) unflushed = 0;
  }
  f.seconds = (vqcompare::nowNs() - t0) / 1e9;
  double n = static_cast<double>(f.packets);
  f.cpuNs = static_cast<double>(vqcompare::threadCpuNs() - c0) / n;
  f.deviceCpuNs = static_cast<double>(nic->threadCpuNs() - d0) / n;
  f.worstWindowNs = w.worst;
  f.worstCpuWindowNs = w.worstCpu;
  f.memoryBytes = ringMemory(in) + ringMemory(out);
  // The last sends reach the device's ring before the handle goes.
  for (int i = 0; i < 1000 && nic->report(fwb).sent - b0.sent < packets; i++) usleep(100);
  auto a1 = nic->report(fwa), b1 = nic->report(fwb);
  f.dropped = a1.noDescriptor - a0.noDescriptor;
  f.delivered = b1.sent - b0.sent;
  if (nic->feedPending(fwa) != 0) f.error = "fed frames left on the wire";
  zorvik_close(in);
  zorvik_close(out);
  return f;
}

double rateOf(const Figures &f) { return f.seconds > 0 ? f.packets / f.seconds / 1e6 : 0.0; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void printRound(const char *label, unsigned size, const Figures &ours, const Figures &peer) {
  double r = rateOf(peer) > 0 ? rateOf(ours) / rateOf(peer) : 0;
  printf("%-7s %5u  %7.2f %7.2f %5.2fx  %8.1f %8.1f  %6.1f %6.1f  %5.1f+%-5.1f %5.1f+%-5.1f  %6.2f %6.2f  %llu/%llu  %llu\n",
         label, size, rateOf(ours), rateOf(peer), r, ours.worstWindowNs, peer.worstWindowNs, ours.worstCpuWindowNs,
         peer.worstCpuWindowNs, ours.cpuNs, ours.deviceCpuNs, peer.cpuNs, peer.deviceCpuNs, ours.memoryBytes / 1048576.0, peer.memoryBytes / 1048576.0,
         (unsigned long long)ours.delivered, (unsigned long long)peer.delivered, (unsigned long long)ours.dropped);
  if (!ours.error.empty()) printf("  ours: %s\n", ours.error.c_str());
  if (!peer.error.empty()) printf("  dpdk: %s\n", peer.error.c_str());
}

// The median of each figure over the rounds (the ratio is the median of
// the rounds' ratios).
void printMedians(unsigned size, const std::vector<Figures> &ours, const std::vector<Figures> &peer) {
  auto med = [](const std::vector<Figures> &v, auto get) {
    std::vector<double> x;
    for (auto &f : v) x.push_back(get(f));
    return median(x);
  };
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < peer.size(); i++)
    if (rateOf(peer[i]) > 0) ratios.push_back(rateOf(ours[i]) / rateOf(peer[i]));
  auto rate = [](const Figures &f) { return rateOf(f); };
  auto worst = [](const Figures &f) { return f.worstWindowNs; };
  auto onCpu = [](const Figures &f) { return f.worstCpuWindowNs; };
  auto cpu = [](const Figures &f) { return f.cpuNs; };
  auto dev = [](const Figures &f) { return f.deviceCpuNs; };
  printf("%-7s %5u  %7.2f %7.2f %5.2fx  %8.1f %8.1f  %6.1f %6.1f  %5.1f+%-5.1f %5.1f+%-5.1f\n", "median", size,
         med(ours, rate), med(peer, rate), median(ratios), med(ours, worst), med(peer, worst), med(ours, onCpu),
         med(peer, onCpu), med(ours, cpu), med(ours, dev), med(peer, cpu), med(peer, dev));
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t packets = argc > 1 ? strtoull(argv[1], nullptr, 10) : 2000000;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  std::vector<int> cpus = vqbench::allowedCpus();
  auto cpu = [&](size_t i) { return cpus.size() > i ? cpus[i] : -1; };
  // The forwarding core, and the device thread: both simulated NICs' one,
  // or DPDK's.
  int forwardCpu = cpu(0), deviceCpu = cpu(1);
  std::string mountPoint = vqbench::privateHugepageMount("vq-forward-bench");
  if (mountPoint.empty()) {
    fprintf(stderr, "vq_forward_bench: needs root for a private hugetlbfs mount\n");
    return 1;
  }
  std::string stateDir = vqbench::useKmodStandIn("vq-forward-bench");
  if (stateDir.empty()) return 1;
  auto simnic = std::make_unique<testsupport::SimNic>();
  nic = simnic.get();
  for (const std::string &name : {fwa, fwb}) {
    testsupport::SimNicConfig cfg;
    cfg.name = name;
    cfg.rxSlots = cfg.txSlots = kSlots;
    cfg.directRegisters = true;  // no trap per tail write
    cfg.cpu = deviceCpu;         // one thread for both
    cfg.keepSent = false;        // the far end of the second wire takes all
    nic->addDevice(cfg);
  }
  nic->startThread();
  bool dpdk = vqcompare::dpdkStart(forwardCpu);
  printf("%llu packets a round, %d rounds, rings of %u slots; forwarding on cpu %d, device thread on %d\n",
         (unsigned long long)packets, rounds, kSlots, forwardCpu, deviceCpu);
  printf("%-7s %5s  %7s %7s %6s  %8s %8s  %6s %6s  %11s %11s  %6s %6s  %s  %s\n", "round", "bytes", "Mpps", "dpdk",
         "ratio", "worst", "dpdk", "on-cpu", "dpdk", "cpu ns/pkt fwd+dev", "dpdk", "MiB", "dpdk", "out/dpdk out",
         "dropped");
  unsigned only = argc > 3 ? (unsigned)atoi(argv[3]) : 0;  // one frame size
  for (unsigned size : {64u, 1518u}) {
    if (only && size != only) continue;
    (void)ourForward(size, packets / 8, forwardCpu);
    if (dpdk) (void)dpdkForward(size, packets / 8, forwardCpu, deviceCpu);
    std::vector<Figures> ours, peer;
    for (int round = 0; round < rounds; round++) {
      ours.push_back(ourForward(size, packets, forwardCpu));
      Figures p;
      if (dpdk)
        p = dpdkForward(size, packets, forwardCpu, deviceCpu);
      else
        p.error = "DPDK did not start";
      peer.push_back(p);
      printRound(std::to_string(round + 1).c_str(), size, ours.back(), peer.back());
    }
    printMedians(size, ours, peer);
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
