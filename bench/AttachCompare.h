// The two halves of vq_attach_bench: an exchange between two processes, one
// producing in the benchmark's process and one consuming in a child, over
// an attached zero-copy queue or over DPDK's rte_ring shared by a primary
// and a secondary process. The child reports its figures in one line.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "VqCompare.h"

namespace attachcompare {

// The child's figures: the exchange as it saw it and its peak memory.
inline void printResult(const vqcompare::Exchange &r) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  printf("packets=%llu seconds=%.6f worst=%.1f cpu_ns=%llu ooo=%llu maxrss_kib=%ld\n",
         static_cast<unsigned long long>(r.packets), r.seconds, r.worstWindowNs,
         static_cast<unsigned long long>(r.consumerCpuNs), static_cast<unsigned long long>(r.outOfOrder),
         ru.ru_maxrss);
  fflush(stdout);
}

struct Result {
  vqcompare::Exchange x;
  long maxRssKiB = 0;
  bool ok = false;
};

inline Result parseResult(const std::string &line) {
  Result r;
  unsigned long long packets = 0, cpu = 0, ooo = 0;
  r.ok = sscanf(line.c_str(), "packets=%llu seconds=%lf worst=%lf cpu_ns=%llu ooo=%llu maxrss_kib=%ld", &packets,
                &r.x.seconds, &r.x.worstWindowNs, &cpu, &ooo, &r.maxRssKiB) == 6;
  r.x.packets = packets;
  r.x.consumerCpuNs = cpu;
  r.x.outOfOrder = ooo;
  return r;
}

// The DPDK half (vq_attach_dpdk.cpp). The primary starts its EAL on the
// hugetlbfs folder and makes a ring by name with a pool of 64-byte objects
// or of mbufs, or with a memory zone of metadata slots and buffers laid out
// as the cluster's (the exchange's per-packet metadata work); the secondary
// finds them and consumes.
enum class DpdkPeer { Objects, Slots, Mbufs };
bool dpdkPrimaryStart(const std::string &hugeDir, const std::string &prefix, int core);
void dpdkPrimaryStop();
bool dpdkMakeRing(const std::string &name, unsigned size, DpdkPeer peer, std::string *error);
void dpdkProduce(unsigned burst, uint64_t packets);
void dpdkFreeRing();
uint64_t dpdkRingBytes();
// The child: says "ready" once attached, then prints its result line.
int dpdkSecondaryMain(const std::string &hugeDir, const std::string &prefix, int core, const std::string &name,
                      DpdkPeer peer, unsigned burst, uint64_t packets);

}  // namespace attachcompare
