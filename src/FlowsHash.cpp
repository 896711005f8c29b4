/*
 * Keeps a hash table of flows in which both directions of a connection share one record. getFlow
 * hashes the endpoints to a bucket, walks its chain, drops expired records on the way and may add
 * a new one; purge sweeps the buckets in small steps for flows that see no more traffic. Records
 * are carved from malloc'ed pages and move between the chains and a free list; the pages go back
 * only in the destructor. flowCount and freeCount follow each move, and nothing here locks the
 * table.
 */
#include "FlowsHash.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "PacketInfo.h"
#include "TimeSource.h"
#include "Trace.h"

namespace {

constexpr uint32_t kLargestBucketCount = 1u << 31;
constexpr uint64_t kFailureMessageMask = 0xFFFF;  // one message per 65,536 failures

// Rounds 1000 up to 1024 and 0 up to 1. Requests above 2^31 stay at 2^31, as one more shift would
// wrap to zero.
uint32_t roundUpToPowerOfTwo(uint32_t requested) {
  uint32_t n = 1;
  while (n < requested && n < kLargestBucketCount) n <<= 1;
  return n;
}

size_t addressLength(uint8_t ipVersion) { return ipVersion == 4 ? 4 : 16; }

}  // namespace

// Shared by all tables, so the limit message appears once per process.
std::atomic<bool> FlowsHash::limitReported{false};

FlowsHash::FlowsHash(uint32_t requestedSize, int32_t maxFlows, TimeSource &timeSource,
                     int32_t purgeBudget)
    : bucketCount(roundUpToPowerOfTwo(requestedSize)),
      maxFlows(maxFlows),
      purgeBudget(purgeBudget),
      timeSource(timeSource),
      hashKey(SipKey::random()) {
  long page = sysconf(_SC_PAGESIZE);
  pageSize = page > 0 ? static_cast<size_t>(page) : 4096;
  bucketHeads = static_cast<FlowRecord **>(calloc(bucketCount, sizeof(FlowRecord *)));
  if (!bucketHeads) {
    TRACE(Trace::kError, "Not enough memory :-(");
    throw 1;
  }
}

FlowsHash::~FlowsHash() {
  // Records are not freed one by one: they lie inside the pages. The link to the next page sits in
  // a page's first bytes and must be read before that page is freed.
  free(bucketHeads);
  while (pages) {
    void *next;
    memcpy(&next, pages, sizeof next);
    free(pages);
    pages = next;
  }
}

namespace {

// The two endpoints in a fixed order (the smaller address, or with equal
// addresses the smaller port, first), then the two ports: both directions of
// a flow give the same bytes.
template <size_t kLength>
uint64_t endpointHash(const SipKey &key, const uint8_t *src, uint16_t srcPort, const uint8_t *dst,
                      uint16_t dstPort) {
  int order = memcmp(src, dst, kLength);
  bool srcFirst = order < 0 || (order == 0 && srcPort <= dstPort);
  uint8_t bytes[2 * kLength + 4];
  memcpy(bytes, srcFirst ? src : dst, kLength);
  memcpy(bytes + kLength, srcFirst ? dst : src, kLength);
  uint16_t ports[2] = {srcFirst ? srcPort : dstPort, srcFirst ? dstPort : srcPort};
  memcpy(bytes + 2 * kLength, ports, sizeof ports);
  return sipHash13(key, bytes, sizeof bytes);
}

}  // namespace

// SipHash under the table's random key, so that only the holder of the key
// can aim flows at one bucket.
uint32_t FlowsHash::bucketOf(uint8_t ipVersion, const uint8_t *src, uint16_t srcPort,
                             const uint8_t *dst, uint16_t dstPort) const {
  uint64_t h = ipVersion == 4 ? endpointHash<4>(hashKey, src, srcPort, dst, dstPort)
                              : endpointHash<16>(hashKey, src, srcPort, dst, dstPort);
  // The mask replaces a modulo and works only because bucketCount is a power of two: with 1024
  // buckets it keeps the low 10 bits.
  return static_cast<uint32_t>(h) & (bucketCount - 1);
}

namespace {

// Either direction of the record's endpoints; VLAN and protocol are ignored.
bool matches(const FlowRecord &r, const PacketInfo &p, size_t length) {
  if (r.ipVersion != p.ipVersion) return false;
  if (r.portA == p.srcPort && r.portB == p.dstPort && memcmp(r.addressA, p.srcAddr, length) == 0 &&
      memcmp(r.addressB, p.dstAddr, length) == 0)
    return true;
  return r.portA == p.dstPort && r.portB == p.srcPort &&
         memcmp(r.addressA, p.dstAddr, length) == 0 && memcmp(r.addressB, p.srcAddr, length) == 0;
}

}  // namespace

// The caller must have unlinked the record from its chain first, because next is reused here for
// the free list.
void FlowsHash::release(FlowRecord *record) {
  record->next = freeList;
  freeList = record;
  freeCount++;
  flowCount--;
}

// Returns the flow's record in either direction, or null for another IP version, for an unknown
// flow without create, or when no record can be had. The record stays owned by the table and may
// be reused once it has expired and been released.
FlowRecord *FlowsHash::getFlow(const PacketInfo &packet, bool create) {
  if (packet.ipVersion != 4 && packet.ipVersion != 6) return nullptr;
  size_t length = addressLength(packet.ipVersion);
  uint64_t now = timeSource.micros();
  FlowRecord **link =
      &bucketHeads[bucketOf(packet.ipVersion, packet.srcAddr, packet.srcPort, packet.dstAddr,
                            packet.dstPort)];
  // Kept because link moves down the chain, while a new record goes in at the bucket's front.
  FlowRecord **head = link;
  FlowRecord *found = nullptr;
  uint32_t visited = 0;

  while (FlowRecord *record = *link) {
    visited++;
    // Tested before expiry, so the packet's own record is returned however old it is. The walk
    // stops there, and records further down wait for a later call or for purge.
    if (matches(*record, packet, length)) {
      found = record;
      break;
    }
    if (record->expired(now)) {
      *link = record->next;  // unlink; the walk goes on from the same link
      release(record);
      continue;
    }
    link = &record->next;
  }

  if (!found && create) {
    found = takeRecord(packet);
    if (found) {
      found->next = *head;
      *head = found;
      // Counted here and not in takeRecord, so that flowCount covers only records linked into a
      // chain.
      flowCount++;
      visited++;
    }
  }
  if (visited > maxChain) maxChain = visited;
  return found;
}

// Takes one page from malloc and puts its records on the free list. The first record starts
// alignof(FlowRecord) bytes in, which keeps it aligned and leaves room for the page link, as
// FlowRecord itself holds a pointer.
bool FlowsHash::addPage() {
  void *page = malloc(pageSize);
  if (!page) return false;
  memcpy(page, &pages, sizeof pages);
  pages = page;
  // The first word links the pages; whole records follow.
  uint8_t *first = static_cast<uint8_t *>(page) + alignof(FlowRecord);
  size_t records = (pageSize - alignof(FlowRecord)) / sizeof(FlowRecord);
  for (size_t i = 0; i < records; i++) {
    FlowRecord *record = reinterpret_cast<FlowRecord *>(first + i * sizeof(FlowRecord));
    record->next = freeList;
    freeList = record;
  }
  freeCount += static_cast<uint32_t>(records);
  return true;
}

// Adds pages until enough records are free, so that later inserts need no malloc. If one fails,
// the pages already added stay in use.
bool FlowsHash::reserve(uint32_t records) {
  while (freeCount < records)
    if (!addPage()) return false;
  return true;
}

FlowRecord *FlowsHash::takeRecord(const PacketInfo &packet) {
  FlowRecord *record = nullptr;
  // Allows maxFlows + 1 flows, as the option has always meant.
  if (static_cast<int64_t>(flowCount) > maxFlows) {
    if (!limitReported.exchange(true, std::memory_order_relaxed))
      TRACE(Trace::kError, "Too many flows on hash [%d]: enlarge your hash",
            static_cast<int>(flowCount));
  } else if (freeList || addPage()) {
    record = freeList;
    freeList = record->next;
    freeCount--;
  }

  if (!record) {
    // The counter is tested before it is raised, so the first failure is reported, then the
    // 65,537th.
    if ((allocFailures & kFailureMessageMask) == 0)
      TRACE(Trace::kError, "Internal error: null flow, not enough memory or hash too small?");
    allocFailures++;
    return nullptr;
  }

  size_t length = addressLength(packet.ipVersion);
  // Recycled records still hold the old flow and a free-list link. Clearing them also zeroes the
  // unused 12 bytes of each IPv4 address.
  memset(record, 0, sizeof *record);
  record->ipVersion = packet.ipVersion;
  record->vlanId = packet.vlanId;
  record->portA = packet.srcPort;
  record->portB = packet.dstPort;
  memcpy(record->addressA, packet.srcAddr, length);
  memcpy(record->addressB, packet.dstAddr, length);
  return record;
}

// Visits purgeBudget buckets per call, going on from purgeCursor, and returns the number of flows
// freed. A budget of zero or less turns it off and gives 0; -1 means the pause after a full sweep
// is still running.
int FlowsHash::purge() {
  if (purgeBudget <= 0) return 0;
  uint64_t now = timeSource.micros();
  if (now < lastSweepEnd + kSweepPauseMicros) return -1;
  int freed = 0;
  for (int32_t i = 0; i < purgeBudget; i++) {
    FlowRecord **link = &bucketHeads[purgeCursor];
    while (FlowRecord *record = *link) {
      if (record->expired(now)) {
        *link = record->next;
        release(record);
        freed++;
      } else {
        link = &record->next;
      }
    }
    // The sweep ends at the last bucket, which starts the pause for the next call; the present
    // call still uses up its budget from bucket 0.
    if (++purgeCursor == bucketCount) {
      purgeCursor = 0;
      lastSweepEnd = now;
    }
  }
  return freed;
}
