// The bidirectional flow table of one processing thread: records come from
// page-sized slabs through a free list, idle flows are reclaimed while a
// bucket is walked and by a budgeted cyclic purge. No lock: one thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "SipHash.h"

struct PacketInfo;
class TimeSource;

struct FlowRecord {
  uint8_t addressA[16];  // source of the packet that created the flow
  uint8_t addressB[16];  // its destination
  uint16_t portA;        // ports as the packet view holds them
  uint16_t portB;
  uint16_t vlanId;
  uint8_t ipVersion;
  uint8_t checkState;    // handshake state of the SYN checks
  int32_t state;         // kStateOpen, kStateBlocked, ...
  uint32_t synSeq;
  uint32_t proxySeq;
  uint32_t seqDelta;
  uint64_t lastSeen;     // microseconds
  uint32_t idleTimeout;  // microseconds
  uint32_t packets;
  FlowRecord *next;      // bucket chain, or free list while unused

  static constexpr int32_t kStateOpen = 0;
  static constexpr int32_t kStateBlocked = 1;
  static constexpr int32_t kStateWaitingSyn = 2;
  static constexpr int32_t kStateProxied = 3;

  // Expired once lastSeen + idleTimeout is below now.
  bool expired(uint64_t nowMicros) const { return lastSeen + idleTimeout < nowMicros; }
};

class FlowsHash {
 public:
  // The pause after a full purge sweep.
  static constexpr uint64_t kSweepPauseMicros = 3000000;
  static constexpr int kDefaultPurgeBudget = 100;

  // Throws the integer 1 (after logging) when the buckets cannot be allocated.
  FlowsHash(uint32_t requestedSize, int32_t maxFlows, TimeSource &timeSource,
            int32_t purgeBudget = kDefaultPurgeBudget);
  ~FlowsHash();
  FlowsHash(const FlowsHash &) = delete;
  FlowsHash &operator=(const FlowsHash &) = delete;

  // The flow of the packet in either direction; with create, a new zeroed
  // flow holding the packet's addresses, ports, version and VLAN when none
  // exists. Null when there is none, the packet has no IP addresses, or the
  // creation failed.
  FlowRecord *getFlow(const PacketInfo &packet, bool create);

  // Cuts enough pages up front for this many records, so that creating
  // that many flows takes no allocation; false when memory ran out.
  bool reserve(uint32_t records);

  // One budgeted purge step: the number of flows freed, or -1 while the
  // pause after a full sweep lasts.
  int purge();

  uint32_t size() const { return flowCount; }
  uint64_t allocationFailures() const { return allocFailures; }
  uint32_t buckets() const { return bucketCount; }
  uint32_t longestChain() const { return maxChain; }
  uint32_t cursor() const { return purgeCursor; }
  uint32_t freeRecords() const { return freeCount; }

  // The flow-limit message is written once per process; this arms it again.
  static void rearmLimitMessage() { limitReported.store(false, std::memory_order_relaxed); }

  // Bucket of a flow given as the creating packet's endpoints; the same for
  // both directions. Exposed for the tests and the benchmark.
  uint32_t bucketOf(uint8_t ipVersion, const uint8_t *src, uint16_t srcPort, const uint8_t *dst,
                    uint16_t dstPort) const;

 private:
  FlowRecord *takeRecord(const PacketInfo &packet);
  bool addPage();
  void release(FlowRecord *record);

  uint32_t bucketCount;
  int32_t maxFlows;
  uint32_t flowCount = 0;
  uint64_t allocFailures = 0;
  FlowRecord *freeList = nullptr;
  FlowRecord **bucketHeads;
  int32_t purgeBudget;
  uint32_t purgeCursor = 0;
  uint32_t maxChain = 0;
  uint64_t lastSweepEnd = 0;
  TimeSource &timeSource;

  SipKey hashKey;        // drawn at construction
  void *pages = nullptr;  // slabs, linked through their first word
  size_t pageSize;
  uint32_t freeCount = 0;  // records on the free list

  // "Too many flows" is written once per process, whichever table is first.
  static std::atomic<bool> limitReported;
};
