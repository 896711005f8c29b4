#include "FlowsHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "LogLines.h"
#include "PacketInfo.h"
#include "TimeSource.h"

using testsupport::FakeClock;
using testsupport::countLines;
using testsupport::LogCapture;

namespace {

constexpr int64_t kStart = 1700000000;
constexpr uint32_t kTenSeconds = 10000000;

// The endpoints of one packet, with storage for the addresses it points to.
struct Endpoints {
  uint8_t version = 4;
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint16_t vlan = 0;
  PacketInfo info;

  static Endpoints v4(uint32_t s, uint16_t sp, uint32_t d, uint16_t dp) {
    Endpoints e;
    uint32_t sn = htonl(s), dn = htonl(d);
    memcpy(e.src, &sn, 4);
    memcpy(e.dst, &dn, 4);
    e.srcPort = htons(sp);
    e.dstPort = htons(dp);
    return e;
  }
  static Endpoints v6(uint8_t s, uint16_t sp, uint8_t d, uint16_t dp) {
    Endpoints e;
    e.version = 6;
    const uint8_t prefix[4] = {0x20, 0x01, 0x0d, 0xb8};
    memcpy(e.src, prefix, 4);
    memcpy(e.dst, prefix, 4);
    e.src[15] = s;
    e.dst[15] = d;
    e.srcPort = htons(sp);
    e.dstPort = htons(dp);
    return e;
  }
  Endpoints reversed() const {
    Endpoints e = *this;
    memcpy(e.src, dst, 16);
    memcpy(e.dst, src, 16);
    e.srcPort = dstPort;
    e.dstPort = srcPort;
    return e;
  }
  const PacketInfo &packet() {
    memset(&info, 0, sizeof info);
    info.ipVersion = version;
    info.protocol = 6;
    info.srcAddr = src;
    info.dstAddr = dst;
    info.srcPort = srcPort;
    info.dstPort = dstPort;
    info.vlanId = vlan;
    return info;
  }
};

class FlowsHashTest : public ::testing::Test {
 protected:
  FlowsHashTest() : clock(kStart), time(&clock) {}

  void advance(uint64_t micros) {
    now += micros;
    clock.set(kStart + int64_t(now / 1000000), long(now % 1000000) * 1000);
    time.tick();
  }
  // Stamps a flow as the datapath does for the flows it accepts.
  void stamp(FlowRecord *flow) {
    flow->lastSeen = time.micros();
    flow->idleTimeout = kTenSeconds;
  }

  FakeClock clock;
  TimeSource time;
  uint64_t now = 0;
};

TEST_F(FlowsHashTest, BucketCountIsThePowerOfTwoNotBelowTheRequest) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {3, 4}, {1000, 1024}, {1024, 1024},
                                                 {1025, 2048}};
  for (auto [requested, expected] : cases) {
    FlowsHash flows(requested, 100, time);
    EXPECT_EQ(flows.buckets(), expected) << requested;
    EXPECT_EQ(flows.size(), 0u);
  }
}

TEST_F(FlowsHashTest, FlowIsFoundInBothDirections) {
  FlowsHash flows(1024, 1000, time);
  for (Endpoints e : {Endpoints::v4(0xC6120001, 40000, 0xC6130001, 80),
                      Endpoints::v6(1, 40000, 2, 443)}) {
    Endpoints back = e.reversed();
    EXPECT_EQ(flows.getFlow(e.packet(), false), nullptr);
    EXPECT_EQ(flows.getFlow(back.packet(), false), nullptr);

    FlowRecord *flow = flows.getFlow(e.packet(), true);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->ipVersion, e.version);
    EXPECT_EQ(memcmp(flow->addressA, e.src, 16), 0);
    EXPECT_EQ(memcmp(flow->addressB, e.dst, 16), 0);
    EXPECT_EQ(flow->portA, e.srcPort);
    EXPECT_EQ(flow->portB, e.dstPort);
    EXPECT_EQ(flow->state, 0);
    EXPECT_EQ(flow->lastSeen, 0u);
    stamp(flow);

    EXPECT_EQ(flows.getFlow(e.packet(), false), flow);
    EXPECT_EQ(flows.getFlow(back.packet(), false), flow);
    EXPECT_EQ(flows.getFlow(back.packet(), true), flow);  // no second record

    // VLAN and protocol take no part in the match.
    Endpoints tagged = back;
    tagged.vlan = 77;
    PacketInfo udp = tagged.packet();
    udp.protocol = 17;
    EXPECT_EQ(flows.getFlow(udp, true), flow);

    // Another port, or the same ports on the same side, is another flow.
    Endpoints other = e;
    other.srcPort = htons(40001);
    EXPECT_EQ(flows.getFlow(other.packet(), false), nullptr);
    Endpoints halfSwapped = e;
    std::swap(halfSwapped.srcPort, halfSwapped.dstPort);
    EXPECT_EQ(flows.getFlow(halfSwapped.packet(), false), nullptr);
  }
  EXPECT_EQ(flows.size(), 2u);

  // The same bytes as IPv4 and IPv6 are two flows.
  Endpoints four = Endpoints::v4(0x20010db8, 1, 0x20010db8, 2);
  Endpoints six = four;
  six.version = 6;
  ASSERT_NE(flows.getFlow(four.packet(), true), nullptr);
  EXPECT_EQ(flows.getFlow(six.packet(), false), nullptr);

  PacketInfo noIp = four.packet();
  noIp.ipVersion = 0;
  EXPECT_EQ(flows.getFlow(noIp, true), nullptr);
}

TEST_F(FlowsHashTest, BucketIsSymmetricAndKeyedPerTable) {
  FlowsHash a(1 << 16, 10, time), b(1 << 16, 10, time);
  std::mt19937 random(7);
  int differ = 0;
  for (int i = 0; i < 2000; i++) {
    Endpoints e = (i & 1) ? Endpoints::v6(uint8_t(random()), uint16_t(random()), uint8_t(random()),
                                          uint16_t(random()))
                          : Endpoints::v4(random(), uint16_t(random()), random(), uint16_t(random()));
    if (i % 7 == 0) memcpy(e.dst, e.src, 16);  // equal addresses: the ports decide
    EXPECT_EQ(a.bucketOf(e.version, e.src, e.srcPort, e.dst, e.dstPort),
              a.bucketOf(e.version, e.dst, e.dstPort, e.src, e.srcPort));
    if (a.bucketOf(e.version, e.src, e.srcPort, e.dst, e.dstPort) !=
        b.bucketOf(e.version, e.src, e.srcPort, e.dst, e.dstPort))
      differ++;
  }
  // Two tables draw two keys: their layouts have nothing in common.
  EXPECT_GT(differ, 1900);
}

// Keys that an attacker picks so that the sum of address words and ports
// stays the same: each source address one above the last, each source port
// one below. A plain sum would chain every one of them in one bucket.
TEST_F(FlowsHashTest, AttackerChosenKeysSpreadOverTheBuckets) {
  constexpr int kFlows = 4096;
  FlowsHash flows(kFlows, kFlows * 2, time);
  std::vector<uint32_t> perBucket(flows.buckets());
  for (int i = 0; i < kFlows; i++) {
    uint32_t hostSrc;
    Endpoints e = Endpoints::v4(0, 0, 0xC6130001, 80);
    uint32_t srcWord = 0x0100A8C0u + uint32_t(i);  // machine-order word grows by one
    memcpy(e.src, &srcWord, 4);
    e.srcPort = uint16_t(60000 - i);                // held word shrinks by one
    memcpy(&hostSrc, e.src, 4);
    ASSERT_EQ(hostSrc + e.srcPort, 0x0100A8C0u + 60000);
    FlowRecord *flow = flows.getFlow(e.packet(), true);
    ASSERT_NE(flow, nullptr);
    stamp(flow);
    perBucket[flows.bucketOf(4, e.src, e.srcPort, e.dst, e.dstPort)]++;
  }
  EXPECT_EQ(flows.size(), uint32_t(kFlows));
  uint32_t longest = *std::max_element(perBucket.begin(), perBucket.end());
  // 4096 keys in 4096 buckets: the longest chain of a random spread is
  // about 7; a collision attack would give 4096.
  EXPECT_LE(longest, 16u);
  EXPECT_LE(flows.longestChain(), 16u);
}

// Two endpoint sets that land in one bucket of a table.
std::pair<Endpoints, Endpoints> sameBucket(const FlowsHash &flows) {
  Endpoints first = Endpoints::v4(0xC6120001, 1000, 0xC6130001, 80);
  uint32_t want = flows.bucketOf(4, first.src, first.srcPort, first.dst, first.dstPort);
  for (uint16_t port = 1001;; port++) {
    Endpoints second = Endpoints::v4(0xC6120001, port, 0xC6130001, 80);
    if (flows.bucketOf(4, second.src, second.srcPort, second.dst, second.dstPort) == want)
      return {first, second};
  }
}

TEST_F(FlowsHashTest, IdleFlowIsFreedByTheNextWalkOfItsBucket) {
  FlowsHash flows(64, 100, time);
  auto [idle, other] = sameBucket(flows);

  FlowRecord *flow = flows.getFlow(idle.packet(), true);
  ASSERT_NE(flow, nullptr);
  stamp(flow);
  advance(kTenSeconds);  // lastSeen + timeout == now: not yet expired
  EXPECT_EQ(flows.getFlow(other.packet(), false), nullptr);
  EXPECT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows.getFlow(idle.reversed().packet(), false), flow);

  advance(1);
  // A lookup for another flow of the bucket frees it, with or without create.
  EXPECT_EQ(flows.getFlow(other.packet(), false), nullptr);
  EXPECT_EQ(flows.size(), 0u);
  EXPECT_EQ(flows.getFlow(idle.packet(), false), nullptr);

  // A record the caller never stamps is expired for the next walk, and its
  // slot is reused.
  FlowRecord *unstamped = flows.getFlow(idle.packet(), true);
  ASSERT_NE(unstamped, nullptr);
  FlowRecord *next = flows.getFlow(other.packet(), true);
  EXPECT_EQ(next, unstamped);
  EXPECT_EQ(flows.size(), 1u);
}

TEST_F(FlowsHashTest, BudgetedPurgeSweepsThenPausesThreeSeconds) {
  FlowsHash flows(1024, 100000, time, 100);
  std::vector<Endpoints> keys;
  for (uint32_t i = 0; i < 300; i++) keys.push_back(Endpoints::v4(0xC6120000 + i, 5000, 0xC6130001, 53));
  for (size_t i = 0; i < keys.size(); i++) {
    FlowRecord *flow = flows.getFlow(keys[i].packet(), true);
    ASSERT_NE(flow, nullptr);
    stamp(flow);
    if (i % 3 == 0) flow->idleTimeout = 1000;  // a third goes idle sooner
  }
  advance(2000);

  // 1024 buckets, 100 per call: eleven calls, the last wraps the cursor.
  int freed = 0;
  for (int call = 1; call <= 11; call++) {
    int n = flows.purge();
    ASSERT_GE(n, 0) << call;
    freed += n;
    if (call < 11) {
      EXPECT_EQ(flows.cursor(), uint32_t(call * 100));
    }
  }
  EXPECT_LT(flows.cursor(), 100u);
  EXPECT_EQ(freed, 100);
  EXPECT_EQ(flows.size(), 200u);
  for (size_t i = 0; i < keys.size(); i++)
    EXPECT_EQ(flows.getFlow(keys[i].packet(), false) != nullptr, i % 3 != 0) << i;

  // The pause after the sweep.
  EXPECT_EQ(flows.purge(), -1);
  advance(FlowsHash::kSweepPauseMicros - 1);
  EXPECT_EQ(flows.purge(), -1);
  advance(1);
  EXPECT_EQ(flows.purge(), 0);  // the pause is over; the other flows are alive
  advance(kTenSeconds);
  int later = 0;
  for (int call = 0; call < 30 && flows.size() > 0; call++) {
    int n = flows.purge();
    if (n < 0) advance(FlowsHash::kSweepPauseMicros);
    later += std::max(n, 0);
  }
  EXPECT_EQ(later, 200);
  EXPECT_EQ(flows.size(), 0u);

  // A budget of 0 does nothing.
  FlowsHash idle(16, 10, time, 0);
  EXPECT_EQ(idle.purge(), 0);
}

TEST_F(FlowsHashTest, FullTableFailsWithItsMessages) {
  FlowsHash::rearmLimitMessage();
  LogCapture log(Trace::kError);
  FlowsHash flows(16, 2, time);
  std::vector<Endpoints> keys;
  for (uint32_t i = 0; i < 6; i++) keys.push_back(Endpoints::v4(0xC6120001 + i, 1234, 0xC6130001, 80));
  for (int i = 0; i < 3; i++) {
    FlowRecord *flow = flows.getFlow(keys[i].packet(), true);
    ASSERT_NE(flow, nullptr) << i;
    stamp(flow);
  }
  EXPECT_EQ(flows.getFlow(keys[3].packet(), true), nullptr);
  EXPECT_EQ(flows.getFlow(keys[4].packet(), true), nullptr);
  EXPECT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows.allocationFailures(), 2u);
  EXPECT_EQ(countLines(log.log(), "ERROR: Too many flows on hash [3]: enlarge your hash"), 1);
  EXPECT_EQ(countLines(log.log(), "ERROR: Internal error: null flow, not enough memory or hash too small?"), 1);

  // Once per process: another table reaching its limit says nothing more.
  FlowsHash small(16, 0, time);
  ASSERT_NE(small.getFlow(keys[0].packet(), true), nullptr);
  stamp(small.getFlow(keys[0].packet(), false));
  EXPECT_EQ(small.getFlow(keys[1].packet(), true), nullptr);
  EXPECT_EQ(countLines(log.log(), "Too many flows on hash"), 1);
  EXPECT_EQ(countLines(log.log(), "Internal error: null flow"), 2);  // its own first failure

  // Expired flows make room again.
  advance(kTenSeconds + 1);
  EXPECT_EQ(flows.purge(), 3);
  EXPECT_NE(flows.getFlow(keys[5].packet(), true), nullptr);
}

TEST_F(FlowsHashTest, FreedRecordsAreReusedBeforeANewPage) {
  FlowsHash flows(64, 10000, time);
  ASSERT_TRUE(flows.reserve(100));
  uint32_t reserved = flows.freeRecords();
  EXPECT_GE(reserved, 100u);
  std::vector<Endpoints> keys;
  for (uint32_t i = 0; i < 100; i++) keys.push_back(Endpoints::v4(0xC6120000 + i, 7, 0xC6130001, 9));
  for (Endpoints &k : keys) stamp(flows.getFlow(k.packet(), true));
  EXPECT_EQ(flows.freeRecords(), reserved - 100);
  advance(kTenSeconds + 1);
  while (flows.size() > 0) {
    if (flows.purge() < 0) advance(FlowsHash::kSweepPauseMicros);
  }
  EXPECT_EQ(flows.freeRecords(), reserved);
  for (Endpoints &k : keys) stamp(flows.getFlow(k.packet(), true));
  EXPECT_EQ(flows.freeRecords(), reserved - 100);  // no page was added
}

TEST_F(FlowsHashTest, ManyFlowsAcrossPagesAllStayReachable) {
  FlowsHash flows(4096, 1 << 20, time);
  std::vector<FlowRecord *> records;
  for (uint32_t i = 0; i < 20000; i++) {
    Endpoints e = Endpoints::v6(uint8_t(i), uint16_t(i >> 8), uint8_t(i * 7), uint16_t(i));
    FlowRecord *flow = flows.getFlow(e.packet(), true);
    ASSERT_NE(flow, nullptr);
    stamp(flow);
    flow->packets = i;
    records.push_back(flow);
  }
  EXPECT_EQ(flows.size(), 20000u);
  for (uint32_t i = 0; i < 20000; i++) {
    Endpoints e = Endpoints::v6(uint8_t(i), uint16_t(i >> 8), uint8_t(i * 7), uint16_t(i));
    FlowRecord *flow = flows.getFlow(e.reversed().packet(), false);
    ASSERT_EQ(flow, records[i]);
    EXPECT_EQ(flow->packets, i);
  }
}

}  // namespace
