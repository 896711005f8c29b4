/*
 * Checks the per-target object that counts packets, picks a profile for them and detects TCP
 * floods, with no database behind it. Packets are built as real frames, parsed into a view and
 * handed to the object directly. The object gets a fake clock, while the calls that roll
 * statistics and raise alarms take plain second numbers. Order matters in the flood tests: packets
 * are counted first, then a roll turns the counts into figures for the past second, and the
 * decision reads those. Alarms come out as events in a ring, and whoever takes an event out
 * deletes it.
 */
#include "VirtualScrubber.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "EventPoster.h"
#include "EventQueue.h"
#include "FakeClock.h"
#include "FrameLayers.h"
#include "IPSet.h"
#include "PacketInfo.h"
#include "Profile.h"
#include "TimeSource.h"

using namespace testsupport;
using VS = VirtualScrubber;

namespace {

constexpr int64_t kEpoch = 1700000000;

// A frame and its parsed view, which points into it.
struct Frame {
  Bytes bytes;
  PacketInfo info;

  explicit Frame(Bytes b) : bytes(std::move(b)) {
    memset(&info, 0, sizeof info);
    info.frame = bytes.data();
    info.length = static_cast<uint16_t>(bytes.size());
    info.parse(false);
  }
  // A copy parses its own bytes: the view points into them.
  Frame(const Frame &other) : Frame(other.bytes) {}
  // Assigning member by member would leave the view pointing into the other frame's bytes, so it
  // is ruled out. Vectors of frames copy through the constructor above.
  Frame &operator=(const Frame &) = delete;
  uint64_t wireBytes() const { return bytes.size() + VS::kByteOverhead; }
};

Ipv4Options from(uint32_t src, uint16_t fragmentWord = 0) {
  Ipv4Options o;
  o.src = src;
  o.fragmentWord = fragmentWord;
  return o;
}

Frame tcpFrame(uint8_t flags, uint16_t srcPort = 40000, uint32_t src = 0xC6120001,
               uint16_t fragmentWord = 0) {
  return Frame(ethernet(0x0800, ipv4(6, tcp(srcPort, 80, flags, {}), from(src, fragmentWord))));
}

class VirtualScrubberTest : public ::testing::Test {
 protected:
  VirtualScrubberTest() : clock(kEpoch), time(&clock), vs(time) { vs.setName("target-1"); }

  // Every counter that is not zero.
  std::map<int, uint64_t> nonZero() const {
    std::map<int, uint64_t> out;
    for (int i = 0; i < VS::kCounterCount; i++)
      if (vs.counter(i)) out[i] = vs.counter(i);
    return out;
  }

  // The order counts: members are built as declared, vs takes time, and time takes clock.
  FakeClock clock;
  TimeSource time;
  VirtualScrubber vs;
};

TEST_F(VirtualScrubberTest, ConstructedWithDefaults) {
  EXPECT_STREQ(vs.getName(), "target-1");
  EXPECT_EQ(vs.type.load(), kTargetWeb);
  EXPECT_EQ(vs.pluginMask.load(), 0xFFFFFFFFu);
  EXPECT_EQ(vs.dynamicExpiry.load(), 3600000000ull);
  EXPECT_EQ(vs.nextPurge, time.micros() + 1000);
  EXPECT_TRUE(nonZero().empty());
  for (uint32_t kind = 1; kind <= 4; kind++) EXPECT_EQ(vs.profileOf(kind)->kind, kind);
  EXPECT_EQ(vs.profileOf(0), vs.profileDefault);
  EXPECT_GE(vs.tcpFloodThreshold, 1000u);
  EXPECT_LT(vs.tcpFloodThreshold, 2000u);

  VS longName(time);
  longName.setName(std::string(100, 'x').c_str());
  // A long name is cut at 63 characters and not refused.
  EXPECT_EQ(strlen(longName.getName()), 63u);
}

// One case per counter family: the counters a single packet moves.
TEST_F(VirtualScrubberTest, CountPacketFamilies) {
  // 0x2000 is the more-fragments bit of the IPv4 header. 0x0010 is an offset of 16 units of 8
  // bytes, so that fragment starts 128 bytes into the datagram.
  const uint16_t kMoreFragments = 0x2000, kOffset = 0x0010;
  struct Case {
    const char *name;
    Frame frame;
    std::map<int, uint64_t> extra;  // beyond packets and bytes received
  };
  // Builds the counters expected for one TCP packet with a header. It counts under its exact flag
  // byte and in one class at most; -1 stands for no class.
  auto tcpCounters = [](const Frame &f, int classCounter, uint8_t flags) {
    std::map<int, uint64_t> m = {{VS::kTcpPackets, 1}, {VS::kTcpBytes, f.wireBytes()},
                                 {VS::kTcpFlagBytesFirst + flags, 1}};
    if (classCounter >= 0) m[classCounter] = 1;
    return m;
  };
  std::vector<Case> cases;
  // The two top bits do not affect the class, so 0xC2 counts as SYN. RST wins over ACK in 0x14,
  // and FIN changes nothing in 0x19 or 0x11. FIN alone, or no flag at all, belongs to no class.
  const std::pair<uint8_t, int> tcpClasses[] = {
      {0x02, VS::kTcpSyn},  {0xC2, VS::kTcpSyn},    {0x12, VS::kTcpSynAck}, {0x52, VS::kTcpSynAck},
      {0x18, VS::kTcpAckPsh}, {0x19, VS::kTcpAckPsh}, {0x04, VS::kTcpRst},  {0x14, VS::kTcpRst},
      {0x10, VS::kTcpAck},  {0x11, VS::kTcpAck},    {0x01, -1},             {0x00, -1}};
  for (auto [flags, counter] : tcpClasses) {
    Frame f = tcpFrame(flags);
    cases.push_back({"tcp class", f, tcpCounters(f, counter, flags)});
  }
  {
    Frame f = tcpFrame(0x02, 40000, 0xC6120001, kMoreFragments);
    auto m = tcpCounters(f, VS::kTcpSyn, 0x02);
    m[VS::kIpv4Fragments] = 1;
    m[VS::kTcpFragments] = 1;
    cases.push_back({"tcp first fragment", f, m});
  }
  {
    // A non-first fragment carries no TCP header: no flag counter.
    Frame f(ethernet(0x0800, ipv4(6, filler(40), from(0xC6120001, kOffset))));
    cases.push_back({"tcp later fragment", f,
                     {{VS::kIpv4Fragments, 1}, {VS::kTcpFragments, 1}, {VS::kTcpPackets, 1},
                      {VS::kTcpBytes, f.wireBytes()}}});
  }
  {
    Frame f(ethernet(0x86DD, ipv6(6, tcp(1000, 443, 0x10, filler(100)))));
    cases.push_back({"tcp over ipv6", f, tcpCounters(f, VS::kTcpAck, 0x10)});
  }
  {
    Frame f(ethernet(0x0800, ipv4(17, udp(5000, 53, filler(30)))));
    cases.push_back({"udp", f, {{VS::kUdpPackets, 1}, {VS::kUdpBytes, f.wireBytes()}}});
  }
  {
    Frame f(ethernet(0x0800, ipv4(17, udp(5000, 53, filler(30)), from(0xC6120001, kMoreFragments))));
    cases.push_back({"udp fragment", f,
                     {{VS::kUdpPackets, 1}, {VS::kUdpBytes, f.wireBytes()},
                      {VS::kUdpFragments, 1}, {VS::kIpv4Fragments, 1}}});
  }
  {
    Frame f(ethernet(0x0800, ipv4(1, icmp(8, 0, filler(56)))));
    cases.push_back({"icmp", f, {{VS::kIcmpPackets, 1}, {VS::kIcmpBytes, f.wireBytes()}}});
  }
  {
    Frame f(ethernet(0x86DD, ipv6(58, icmp(128, 0, filler(8)))));
    cases.push_back({"icmpv6", f, {{VS::kIcmpPackets, 1}, {VS::kIcmpBytes, f.wireBytes()}}});
  }
  // GRE and IPsec have packet counters but move no byte counter of their own, and protocol 132
  // shows up in the received totals alone.
  cases.push_back({"gre", Frame(ethernet(0x0800, ipv4(47, grePlain(0x0800, filler(20))))),
                   {{VS::kGrePackets, 1}}});
  cases.push_back({"esp", Frame(ethernet(0x0800, ipv4(50, filler(24)))), {{VS::kIpsecPackets, 1}}});
  cases.push_back({"ah", Frame(ethernet(0x0800, ipv4(51, filler(24)))), {{VS::kIpsecPackets, 1}}});
  cases.push_back({"other protocol", Frame(ethernet(0x0800, ipv4(132, filler(24)))), {}});

  for (Case &c : cases) {
    VS fresh(time);
    fresh.countPacket(c.frame.info);
    fresh.countPacket(c.frame.info);  // twice: everything doubles
    std::map<int, uint64_t> expected = {{VS::kReceivedPackets, 2},
                                        {VS::kReceivedBytes, 2 * c.frame.wireBytes()}};
    for (auto [index, value] : c.extra) expected[index] = 2 * value;
    std::map<int, uint64_t> got;
    for (int i = 0; i < VS::kCounterCount; i++)
      if (fresh.counter(i)) got[i] = fresh.counter(i);
    // Comparing whole maps also fails on a counter that moved without being expected.
    EXPECT_EQ(got, expected) << c.name;
    if (c.frame.info.tcpHeader) {
      uint8_t flags = c.frame.info.tcpHeader[13];
      EXPECT_TRUE(fresh.tcpFlagSeen(flags)) << c.name;
      // The flag byte is remembered whole: after 0x02, the value 0x82, which differs in the top
      // bit alone, must still read as not seen.
      EXPECT_FALSE(fresh.tcpFlagSeen(uint8_t(flags ^ 0x80))) << c.name;
    }
  }
}

TEST_F(VirtualScrubberTest, ByteCountersAddTwentyFourPerPacket) {
  Frame small = tcpFrame(0x10);
  Frame large(ethernet(0x0800, ipv4(6, tcp(1, 2, 0x18, filler(1000)))));
  for (int i = 0; i < 3; i++) vs.countPacket(small.info);
  vs.countPacket(large.info);
  uint64_t frames = 3 * small.bytes.size() + large.bytes.size();
  // Four packets add 4 * 24 = 96 bytes to the sum of the frame lengths, whatever their size.
  EXPECT_EQ(vs.counter(VS::kReceivedBytes), frames + 4 * 24);
  EXPECT_EQ(vs.counter(VS::kTcpBytes), frames + 4 * 24);
}

IpPrefix prefix(uint32_t address, int bits) {
  IpPrefix p{};
  p.version = 4;
  p.prefixLength = bits;
  uint32_t n = htonl(address);
  memcpy(p.address, &n, 4);
  return p;
}

IpPrefix prefix6(uint8_t last, int bits) {
  IpPrefix p{};
  p.version = 6;
  p.prefixLength = bits;
  const uint8_t base[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  memcpy(p.address, base, 16);
  p.address[15] = last;
  return p;
}

TEST_F(VirtualScrubberTest, ProfileBySourceListWithAndWithoutTheGlobalList) {
  const uint32_t white = 0xC6120010, black = 0xC6120020, gray = 0xC6120030, unknown = 0xC6120040;
  ASSERT_EQ(vs.sourceList->addProfilePrefix(prefix(white, 32), kProfileWhite, 0, 0), 0);
  ASSERT_EQ(vs.sourceList->addProfilePrefix(prefix(black, 28), kProfileBlack, 0, 0), 0);
  ASSERT_EQ(vs.sourceList->addProfilePrefix(prefix(gray, 32), kProfileGray, 0, 0), 0);
  ASSERT_EQ(vs.sourceList->addProfilePrefix(prefix6(9, 128), kProfileWhite, 0, 0), 0);
  EXPECT_EQ(vs.sourceList->whiteCount, 2u);
  EXPECT_EQ(vs.sourceList->blackCount, 1u);

  IPSet global(IPSet::profileCountCallback, nullptr, &time);
  IPSet emptyGlobal(IPSet::profileCountCallback, nullptr, &time);
  struct Case {
    uint32_t source;
    IPSet *globalSet;
    bool ignoreGlobal;
    Profile *expected;
  } cases[] = {
      {white, nullptr, false, vs.profileWhite},
      {black + 5, nullptr, false, vs.profileBlack},  // inside the /28
      {gray, nullptr, false, vs.profileGray},
      {unknown, nullptr, false, vs.profileDefault},
      {white, &emptyGlobal, false, vs.profileWhite},
      {white, &global, false, vs.profileBlack},      // the global list is asked first
      {white, &global, true, vs.profileWhite},       // unless it is ignored
      {unknown, &global, false, vs.profileDefault},
      {gray, &global, false, vs.profileGray},        // not in the global list
  };
  ASSERT_EQ(global.addProfilePrefix(prefix(white, 32), kProfileBlack, 0, 0), 0);
  for (const Case &c : cases) {
    vs.ignoreGlobalAttackers = c.ignoreGlobal;
    Frame f = tcpFrame(0x02, 40000, c.source);
    EXPECT_EQ(vs.getProfile(f.info, 0, c.globalSet), c.expected)
        << std::hex << c.source << " global " << (c.globalSet == &global) << " ignore "
        << c.ignoreGlobal;
  }
  vs.ignoreGlobalAttackers = false;

  // Side 1 judges the destination.
  Ipv4Options toWhite;
  toWhite.src = unknown;
  toWhite.dst = white;
  Frame lan(ethernet(0x0800, ipv4(6, tcp(80, 40000, 0x12, {}), toWhite)));
  EXPECT_EQ(vs.getProfile(lan.info, 1, nullptr), vs.profileWhite);
  EXPECT_EQ(vs.getProfile(lan.info, 0, nullptr), vs.profileDefault);

  // IPv6 sources.
  Ipv6Addresses a;
  memcpy(a.src, prefix6(9, 128).address, 16);
  Frame six(ethernet(0x86DD, ipv6(6, tcp(1, 2, 0x02, {}), -1, a)));
  // The global list holds no such address, so the lookup goes on to the target's own list.
  EXPECT_EQ(vs.getProfile(six.info, 0, &global), vs.profileWhite);

  // Every lookup counts a hit on the entry it found.
  IpPrefix found;
  uint64_t stamp = 0, hits = 0;
  uint8_t address[4];
  uint32_t n = htonl(white);
  memcpy(address, &n, 4);
  ASSERT_NE(vs.sourceList->lookupIPv4Details(address, 32, &found, &stamp, &hits), nullptr);
  // Three table rows find it there: with no global list, with an empty one and with the global
  // list ignored. The side 1 lookup is the fourth. The row answered by the global list adds
  // nothing.
  EXPECT_EQ(hits, 4u);  // the four cases that reached the target's list for it
}

TEST_F(VirtualScrubberTest, TcpAlarmNewThenContinuationEvents) {
  EventQueue ring;
  EventPoster poster(3);
  poster.attach(&ring);
  const uint32_t s = 1700000100;

  // raiseEvent moves the alarm slot and posts an event that describes the move. The length of an
  // alarm varies, so the end is checked against a range of 5 to 29 seconds, and the event's
  // duration against the end actually stored.
  vs.raiseEvent(poster, s, VS::kReasonSynFlood);
  AlarmSlot &slot = vs.alarms[VS::kAlarmTcp];
  EXPECT_EQ(slot.start.load(), s);
  EXPECT_EQ(slot.active.load(), 1);
  EXPECT_EQ(slot.type.load(), 0);
  EXPECT_EQ(slot.reason.load(), VS::kReasonSynFlood);
  uint32_t firstEnd = slot.end.load();
  EXPECT_GE(firstEnd, s + 5);
  EXPECT_LE(firstEnd, s + 29);

  ScrubEvent *first = ring.tryPop();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type, 0);
  EXPECT_EQ(first->reason, 1);
  EXPECT_EQ(first->isNew, 1);
  EXPECT_EQ(first->isContinuation, 0);
  EXPECT_EQ(first->epoch, s);
  EXPECT_EQ(first->duration, int32_t(firstEnd - s));
  EXPECT_EQ(first->thread, 3);
  EXPECT_STREQ(first->target, "target-1");
  // Events leave the ring together with their ownership, so the test deletes what it pops.
  delete first;

  // While it runs: a continuation that keeps the start and takes the reason.
  slot.active = 0;  // as if the housekeeping had looked meanwhile: not reopened
  vs.raiseEvent(poster, s + 2, VS::kReasonManyFlows);
  EXPECT_EQ(slot.start.load(), s);
  EXPECT_EQ(slot.active.load(), 0);
  EXPECT_EQ(slot.reason.load(), VS::kReasonManyFlows);
  ScrubEvent *next = ring.tryPop();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->isNew, 0);
  EXPECT_EQ(next->isContinuation, 1);
  EXPECT_EQ(next->reason, 3);
  // A continuation carries its own second and not the start of the alarm, and its duration is what
  // remains from there to the end.
  EXPECT_EQ(next->epoch, s + 2);
  EXPECT_EQ(next->duration, int32_t(slot.end.load() - (s + 2)));
  delete next;

  // After the end has passed the next raise is a new alarm again.
  uint32_t later = slot.end.load() + 1;
  vs.raiseEvent(poster, later, VS::kReasonTcpThreshold);
  EXPECT_EQ(slot.start.load(), later);
  EXPECT_EQ(slot.active.load(), 1);
  ScrubEvent *again = ring.tryPop();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->isNew, 1);
  EXPECT_EQ(again->isContinuation, 0);
  EXPECT_EQ(again->reason, 2);
  delete again;
  EXPECT_EQ(ring.tryPop(), nullptr);

  // Without a ring the alarm still moves and nothing is posted.
  EventPoster detached;
  vs.raiseEvent(detached, later + 1, VS::kReasonSynFlood);
  EXPECT_EQ(slot.reason.load(), VS::kReasonSynFlood);
}

TEST_F(VirtualScrubberTest, AlarmSlotRaiseAndExtend) {
  // raise returns true for a new alarm and false for an extended one. Its limit differs from that
  // of runningAt: with an end of 120 the alarm no longer runs at 120, yet a raise at 120 still
  // extends it and keeps the start of 100. With the end at 140, a raise at 141 starts afresh.
  AlarmSlot &slot = vs.alarms[VS::kAlarmBandwidth];
  EXPECT_FALSE(slot.runningAt(10));
  EXPECT_TRUE(slot.raise(100, 8, 6, 120));
  EXPECT_TRUE(slot.runningAt(119));
  EXPECT_FALSE(slot.runningAt(120));
  EXPECT_FALSE(slot.raise(120, 8, 6, 140));  // end not below the second: extended
  EXPECT_EQ(slot.start.load(), 100u);
  EXPECT_TRUE(slot.raise(141, 8, 6, 160));
  EXPECT_EQ(slot.start.load(), 141u);
}

// Feeds one second of TCP traffic: syn pure SYNs, synAck SYN+ACKs, ackPsh
// ACK+PSH and the rest plain ACKs, total packets in all, from `flows`
// distinct flow hashes.
void feedSecond(VS &vs, uint32_t second, int total, int syn, int synAck, int ackPsh, int flows = 1) {
  Frame frames[] = {tcpFrame(0x02), tcpFrame(0x12), tcpFrame(0x18), tcpFrame(0x10)};
  for (int i = 0; i < total; i++) {
    Frame &f = frames[i < syn ? 0 : i < syn + synAck ? 1 : i < syn + synAck + ackPsh ? 2 : 3];
    // Changes the parsed view and not the bytes, which is enough because counting reads the view.
    // flows must not be 0 when there are packets to count.
    f.info.srcPort = uint16_t(1000 + i % flows);  // a distinct flow hash per port
    vs.countPacket(f.info);
  }
  vs.rollStats(second);
}

TEST_F(VirtualScrubberTest, SynFloodTestsRatesAndRatios) {
  // The figures per second are differences between two rolls, so one roll is needed before the
  // first case.
  vs.rollStats(99);  // starting point
  // The TCP total must exceed its threshold first: 1000 packets, all SYN, are no flood at a
  // threshold of 1000. Beyond that, a count or a share is enough. 201 SYN of 5000 are 4 percent
  // but exceed 200, while 199 of 1001 stay below 200 but make 19.9 percent. For ACK+PSH, 300 of
  // 1001 is 29.97 percent and no flood, and 370 of 1200 is 30.8 percent and a flood.
  struct Case {
    const char *name;
    int total, syn, synAck, ackPsh;
    bool flood;
  } cases[] = {
      {"SYN ratio alone: 199 of 1001", 1001, 199, 0, 0, true},
      {"a fifth pure SYNs", 1500, 300, 0, 0, true},
      {"at the TCP threshold, all SYN", 1000, 1000, 0, 0, false},
      {"normal mix", 2000, 100, 100, 400, false},
      {"SYN count above its threshold", 5000, 201, 0, 0, true},
      {"SYN+ACK count above its threshold", 5000, 0, 201, 0, true},
      {"SYN+ACK ratio", 1200, 0, 190, 0, true},
      {"ACK+PSH ratio", 1200, 0, 0, 370, true},
      {"ACK+PSH at the ratio", 1000 + 1, 0, 0, 300, false},
  };
  uint32_t second = 100;
  for (const Case &c : cases) {
    // Set again for every case, because a detected flood draws new thresholds and the rows are
    // worked out for these values.
    vs.tcpFloodThreshold = 1000;
    vs.synFloodThreshold = 200;
    vs.synAckFloodThreshold = 200;
    feedSecond(vs, second++, c.total, c.syn, c.synAck, c.ackPsh);
    EXPECT_EQ(vs.tcpPerSecond, uint64_t(c.total)) << c.name;
    EXPECT_EQ(vs.synPerSecond, uint64_t(c.syn)) << c.name;
    EXPECT_EQ(vs.synAckPerSecond, uint64_t(c.synAck)) << c.name;
    EXPECT_EQ(vs.ackPshPerSecond, uint64_t(c.ackPsh)) << c.name;
    EXPECT_EQ(vs.isSynFlood(), c.flood) << c.name;
    if (c.flood) {  // new thresholds were drawn
      EXPECT_GE(vs.tcpFloodThreshold, 1000u);
      EXPECT_LT(vs.tcpFloodThreshold, 2000u);
      EXPECT_GE(vs.synFloodThreshold, 50u);
      EXPECT_LT(vs.synFloodThreshold, 200u);
    } else {
      EXPECT_EQ(vs.tcpFloodThreshold, 1000u);
    }
  }
}

// Counts a second of traffic without rolling over, as the decision does.
void countSecond(VS &vs, int total, int syn, int flows) {
  Frame synFrame = tcpFrame(0x02), ackFrame = tcpFrame(0x10);
  for (int i = 0; i < total; i++) {
    Frame &f = i < syn ? synFrame : ackFrame;
    f.info.srcPort = uint16_t(1000 + i % flows);
    vs.countPacket(f.info);
  }
}

TEST_F(VirtualScrubberTest, SynFloodDetectorRaisesItsReasonOnACraftedSecond) {
  EventQueue ring;
  EventPoster poster(2);
  poster.attach(&ring);
  const uint32_t s = 1700000200;
  EXPECT_EQ(vs.detectFloods(poster, s), 0);  // the first roll: nothing counted yet
  EXPECT_EQ(vs.detectFloods(poster, s), 0);  // same second: no second roll

  // Second s: 1500 TCP packets from 20 flows, a fifth of them pure SYNs.
  vs.tcpFloodThreshold = 1000;
  vs.synFloodThreshold = 400;
  vs.synAckFloodThreshold = 400;
  countSecond(vs, 1500, 300, 20);
  EXPECT_EQ(vs.detectFloods(poster, s + 1), VS::kReasonSynFlood);
  ScrubEvent *event = ring.tryPop();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->type, VS::kEventTcpAlarm);
  EXPECT_EQ(event->reason, VS::kReasonSynFlood);
  EXPECT_EQ(event->isNew, 1);
  EXPECT_EQ(event->epoch, s + 1);
  EXPECT_EQ(event->thread, 2);
  delete event;

  // While the alarm runs the detector rolls but raises nothing.
  countSecond(vs, 1500, 300, 700);
  // The alarm began at s + 1 and lasts at least 5 seconds, so it still covers s + 2. The
  // statistics have to roll all the same, or the next decision would see the traffic of several
  // seconds as one.
  EXPECT_EQ(vs.detectFloods(poster, s + 2), 0);
  EXPECT_EQ(vs.flowsLastSecond, 700u);
  EXPECT_EQ(ring.tryPop(), nullptr);

  // Once it has lapsed, 700 flows in a second come before the SYN test.
  uint32_t after = vs.alarms[VS::kAlarmTcp].end.load() + 1;
  // Rolls at the end second of the alarm, so that the traffic counted next falls into a single
  // second of its own.
  vs.detectFloods(poster, after - 1);
  countSecond(vs, 1500, 300, 700);
  // The flow test does not depend on the TCP threshold, so the random value drawn after the
  // earlier flood does not matter.
  EXPECT_EQ(vs.detectFloods(poster, after), VS::kReasonManyFlows);
  event = ring.tryPop();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->reason, VS::kReasonManyFlows);
  EXPECT_EQ(event->isNew, 1);
  delete event;

  // A quiet second after the alarm: nothing.
  uint32_t quiet = vs.alarms[VS::kAlarmTcp].end.load() + 1;
  vs.detectFloods(poster, quiet - 1);
  // 500 packets stay below 1000, the lowest TCP threshold that can be drawn, so the result does
  // not depend on chance.
  countSecond(vs, 500, 10, 5);
  EXPECT_EQ(vs.detectFloods(poster, quiet), 0);
  EXPECT_EQ(ring.tryPop(), nullptr);
}

TEST_F(VirtualScrubberTest, ManyFlowsAboveFiveHundredTwelvePerSecond) {
  vs.rollStats(1);
  feedSecond(vs, 2, 600, 0, 0, 0, 600);
  EXPECT_EQ(vs.flowsLastSecond, 600u);
  EXPECT_TRUE(vs.hasManyFlows());
  // Exactly 512 flows are not many yet; the count has to go above that. With 2000 packets over 512
  // ports this also shows that repeats of a flow are counted once.
  feedSecond(vs, 3, 2000, 0, 0, 0, 512);
  EXPECT_EQ(vs.flowsLastSecond, 512u);
  EXPECT_FALSE(vs.hasManyFlows());
  feedSecond(vs, 4, 0, 0, 0, 0);  // the bitmap starts empty each second
  EXPECT_EQ(vs.flowsLastSecond, 0u);
}

TEST_F(VirtualScrubberTest, ThresholdsAreSharedAmongThreads) {
  // The last argument is the number of threads, and the ranges are divided by it: 1000 to 2000
  // becomes 250 to 500, and 50 to 200 becomes 12 to 50, with 50 / 4 rounded down. The draw is
  // repeated because a single one could land in range by chance.
  VS four(time, 4);
  for (int i = 0; i < 50; i++) {
    four.randomizeSynFloodThresholds();
    EXPECT_GE(four.tcpFloodThreshold, 250u);
    EXPECT_LT(four.tcpFloodThreshold, 500u);
    EXPECT_GE(four.synFloodThreshold, 12u);
    EXPECT_LT(four.synAckFloodThreshold, 50u);
  }
}

TEST_F(VirtualScrubberTest, ListRemovalTakesEntriesOffTheCounts) {
  ASSERT_EQ(vs.sourceList->addProfilePrefix(prefix(0xC6120001, 32), kProfileWhite, 0, 0), 0);
  ASSERT_EQ(vs.sourceList->addProfilePrefix(prefix(0xC6120002, 32), kProfileBlack, 0, 0), 0);
  ASSERT_EQ(vs.sourceList->addProfilePrefix(prefix(0xC6120003, 32), kProfileGray, 0, 0), 0);
  uint8_t a[4];
  uint32_t n = htonl(0xC6120001);
  memcpy(a, &n, 4);
  // The counts must follow both ways of taking entries out, one at a time and all at once. The
  // gray entry appears in neither count.
  EXPECT_EQ(vs.sourceList->removeIPv4(a, 32), 0);
  EXPECT_EQ(vs.sourceList->whiteCount, 0u);
  EXPECT_EQ(vs.sourceList->blackCount, 1u);
  vs.sourceList->clear();
  EXPECT_EQ(vs.sourceList->blackCount, 0u);
}

}  // namespace
