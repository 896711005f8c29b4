// Bridge: entry points, host-stack hand-off, VLAN rewriting, routing mode,
// dynamic lists, events, closing steps and statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "DecisionFixture.h"
#include "EventQueue.h"
#include "IPSet.h"
#include "LogCapture.h"
#include "Profile.h"

using namespace testsupport;
using VS = VirtualScrubber;

namespace {

// A frame with an unchanged destination is therefore addressed to the host whenever a fake stack
// is connected.
const uint8_t kHostMac[6] = {0x02, 0, 0, 0, 0, 0x02};  // the frames' destination

// An in-memory host stack: what the bridge hands to the host piles up in injected, and what a test
// puts in outgoing is handed back one frame per poll, oldest first.
class FakeStack : public HostStack {
 public:
  // The bytes are copied because the frame belongs to the caller and may be rewritten or freed
  // afterwards.
  void inject(const uint8_t *frame, uint32_t length) override { injected.emplace_back(frame, frame + length); }
  int poll(uint8_t **frame, uint32_t *length) override {
    if (outgoing.empty()) return 0;
    // The frame is kept in current because pop_front() destroys the queue's own element. The
    // pointer handed out stays valid until the next poll that returns a frame.
    current = outgoing.front();
    outgoing.pop_front();
    *frame = current.data();
    *length = static_cast<uint32_t>(current.size());
    return 1;
  }
  const uint8_t *mac() const override { return kHostMac; }

  std::vector<Bytes> injected;
  std::deque<Bytes> outgoing;
  Bytes current;
};

// Filled in the order in which the bridge opens its stacks: with two interfaces, index 0 is the
// WAN side and index 1 the LAN side.
std::vector<FakeStack *> gStacks;

// Matches the openStack hook. The interface name and the flag are ignored, so no real interface is
// needed.
HostStack *openFake(const char *, bool) {
  gStacks.push_back(new FakeStack());
  return gStacks.back();
}

// The list must be emptied before the fixture builds its bridge; otherwise gStacks[0] would still
// be a stack opened by an earlier test.
BridgeOptions connected(bool routing = false) {
  gStacks.clear();
  BridgeOptions o;
  o.connectHost = true;
  o.openStack = openFake;
  o.routing = routing;
  return o;
}

// The destination address is the first six bytes of an Ethernet frame. The frame must hold at
// least that many.
Bytes withDestinationMac(Bytes frame, const uint8_t mac[6]) {
  memcpy(frame.data(), mac, 6);
  return frame;
}

// Three destinations, three outcomes: the host's own MAC is consumed (1), broadcast is both
// injected and forwarded (0), and a foreign MAC skips the host and is judged by the target. Only
// the first two add to the injected count.
TEST(BridgeEntry, HostFramesGoToTheStack) {
  DecisionFixture fx(connected());
  ASSERT_EQ(gStacks.size(), 2u);
  Bytes unicast = udpFrame(1, 2, filler(8));
  EXPECT_EQ(fx.send(unicast, Bridge::kWan), 1);
  const uint8_t broadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes broadcast = withDestinationMac(udpFrame(1, 2, filler(8)), broadcastMac);
  EXPECT_EQ(fx.send(broadcast, Bridge::kWan), 0);
  EXPECT_EQ(gStacks[0]->injected.size(), 2u);
  EXPECT_EQ(fx.bridge->counter(Bridge::kCounterStackInjRx), 2u);
  // Neither was judged.
  EXPECT_EQ(fx.target->counter(VS::kReceivedPackets), 0u);

  const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x09};
  Bytes passing = withDestinationMac(udpFrame(1, 2, filler(8)), other);
  EXPECT_EQ(fx.send(passing, Bridge::kWan), 0);
  EXPECT_EQ(fx.target->counter(VS::kReceivedPackets), 1u);
}

// ALL.DROP is in force throughout, so a result of 0 shows that the profile was not consulted.
// Sending the same UDP frame again with the bypass off gives 1, which proves that the profile was
// active.
TEST(BridgeEntry, NonIpAndBypassAreForwardedUnchecked) {
  DecisionFixture fx;
  fx.apply(kProfileDefault, "ALL.DROP");
  Bytes arp = ethernet(0x0806, filler(28));
  EXPECT_EQ(fx.send(arp, Bridge::kWan), 0);
  Bytes udp = udpFrame(1, 2, filler(8));
  fx.bridge->bypass.store(1);
  EXPECT_EQ(fx.send(udp, Bridge::kWan), 0);
  EXPECT_EQ(fx.target->counter(VS::kReceivedPackets), 0u);
  fx.bridge->bypass.store(0);
  EXPECT_EQ(fx.send(udp, Bridge::kWan), 1);
}

TEST(BridgeEntry, TrafficOfNoTargetPassesTheDefaultScrubber) {
  DecisionFixture fx;
  Ipv4Options ip = wanIp();
  ip.dst = 0x0A000001;  // 10.0.0.1
  Bytes frame = udpFrame(1, 2, filler(8), ip);
  EXPECT_EQ(fx.send(frame, Bridge::kWan), 0);
  VirtualScrubber *d = fx.bridge->defaultVirtualScrubber();
  EXPECT_EQ(d->counter(VS::kReceivedPackets), 1u);
  EXPECT_EQ(d->counter(VS::kForwardedPackets), 1u);
  EXPECT_STREQ(d->getName(), "__default");
}

// Bytes 14 and 15 of a tagged frame hold the priority in the top bits and the VLAN id in the lower
// twelve. Only the id may change: 0x2000 | 10 becomes 0x2000 | 300, which is 0x212C.
TEST(BridgeEntry, VlanRewriting) {
  DecisionFixture fx;
  fx.target->vlanReforge.store(300);
  auto tagged = [] { return ethernet(0x8100, vlanTag(0x2000 | 10, 0x0800, ipv4(17, udp(1, 2, filler(8))))); };
  Bytes wan = tagged();
  EXPECT_EQ(fx.send(wan, Bridge::kWan), 0);
  EXPECT_EQ(((wan[14] << 8) | wan[15]), 0x2000 | 300);  // priority kept

  Ipv4Options ip = lanIp();
  Bytes lan = ethernet(0x8100, vlanTag(10, 0x0800, ipv4(17, udp(1, 2, filler(8)), ip)));
  EXPECT_EQ(fx.send(lan, Bridge::kLan), 0);
  EXPECT_EQ(((lan[14] << 8) | lan[15]), 10);  // the target's id is for the WAN side only

  // The bridge's own table is indexed by the incoming id and wins over the target's setting: the
  // target still asks for 300, yet id 10 leaves as 77. The counter stands at 2 because the LAN
  // frame was left alone.
  fx.bridge->vlanRewrite[10].store(77);
  Bytes again = tagged();
  EXPECT_EQ(fx.send(again, Bridge::kWan), 0);
  EXPECT_EQ(((again[14] << 8) | again[15]) & 0x0FFF, 77);
  EXPECT_EQ(fx.bridge->counter(Bridge::kCounterVlanReforged), 2u);

  // Without a tag there is no id to replace; no tag is inserted and the counter stays at 2.
  Bytes untagged = udpFrame(1, 2, filler(8));
  EXPECT_EQ(fx.send(untagged, Bridge::kWan), 0);
  EXPECT_EQ(fx.bridge->counter(Bridge::kCounterVlanReforged), 2u);
}

// --- routing mode ---------------------------------------------------------

RouteEntry route(const char *prefix, const char *gateway) {
  // Handles IPv4 only, with the versions fixed at 4 and four bytes copied per address. The parse
  // results are not looked at, so callers must pass well-formed text. Fields not set here stay
  // zero.
  RouteEntry r{};
  IpPrefix p;
  parsePrefix(prefix, &p);
  r.prefixLength = p.prefixLength;
  r.prefixVersion = 4;
  memcpy(r.prefix, p.address, 4);
  IpAddress g;
  parseAddress(gateway, &g);
  r.gatewayVersion = 4;
  memcpy(r.gateway, g.address, 4);
  return r;
}

// A plain bridge forwards ARP with 0, but in routing mode the frame ends at the host: the result
// is 1 and the WAN stack holds one frame.
TEST(BridgeRouting, ArpFramesOnlyReachTheHost) {
  DecisionFixture fx(connected(true));
  Bytes frame = ethernet(0x0806, filler(28));
  EXPECT_EQ(fx.send(frame, Bridge::kWan), 1);
  ASSERT_FALSE(gStacks.empty());
  EXPECT_EQ(gStacks[0]->injected.size(), 1u);
}

TEST(BridgeRouting, MulticastIsDiscardedBeforeTargetLookup) {
  DecisionFixture fx(BridgeOptions{false, true});
  for (uint32_t dst : {0xEFFFFFFAu, 0xEFFFFFFDu, 0xE0000005u}) {
    Ipv4Options ip = wanIp();
    ip.dst = dst;
    Bytes frame = udpFrame(1, 2, filler(8), ip);
    EXPECT_EQ(fx.send(frame, Bridge::kWan), 1);
  }
  Ipv6Addresses a;
  a.dst[0] = 0xFF;
  a.dst[1] = 0x02;
  Bytes six = ethernet(0x86DD, ipv6(17, udp(1, 2, filler(4)), -1, a));
  EXPECT_EQ(fx.send(six, Bridge::kWan), 1);
  EXPECT_EQ(fx.bridge->defaultVirtualScrubber()->counter(VS::kReceivedPackets), 0u);
  EXPECT_EQ(fx.target->counter(VS::kReceivedPackets), 0u);
}

// Routing rewrites the frame in place: bytes 0 to 5 take the next hop's MAC and bytes 6 to 11 the
// MAC of the egress interface. The last argument of arpEntry() ends up in byte 5, so that byte
// tells which neighbour was used.
TEST(BridgeRouting, NextHopResolution) {
  LogCapture log(Trace::kWarning);
  DecisionFixture fx(BridgeOptions{false, true});
  const uint8_t lanMac[6] = {0x02, 0xBB, 0, 0, 0, 1};
  fx.bridge->setInterfaceMac(Bridge::kLan, lanMac);
  fx.bridge->addRoute(route("0.0.0.0/0", "198.19.0.254"));
  fx.bridge->addArpEntry(arpEntry("198.19.0.254", Bridge::kLan, 0xFE));
  fx.bridge->addArpEntry(arpEntry("198.19.0.1", Bridge::kLan, 0x01));

  // A neighbour entry for the destination itself beats the default route.
  Bytes direct = udpFrame(1, 2, filler(8));
  EXPECT_EQ(fx.send(direct, Bridge::kWan), 0);
  EXPECT_EQ(direct[5], 0x01);
  EXPECT_EQ(0, memcmp(direct.data() + 6, lanMac, 6));
  EXPECT_EQ(fx.lastEgress, Bridge::kLan);

  Ipv4Options ip = wanIp();
  ip.dst = 0xC6130002;  // 198.19.0.2 via the gateway
  Bytes viaGateway = udpFrame(1, 2, filler(8), ip);
  EXPECT_EQ(fx.send(viaGateway, Bridge::kWan), 0);
  EXPECT_EQ(viaGateway[5], 0xFE);

  // Back towards the WAN side with no neighbour there: no next hop.
  DecisionFixture bare(BridgeOptions{false, true});
  // This fixture has no routes and no neighbours, so the lookup fails; the frame is not forwarded
  // and a warning names the address.
  Bytes lost = udpFrame(1, 2, filler(8));
  EXPECT_EQ(bare.send(lost, Bridge::kWan), 1);
  EXPECT_TRUE(log.contains("No route or arp-table entry for 198.19.0.1"));
}

// The neighbour is known on the WAN side although a frame from the WAN is expected to leave by the
// LAN. The mismatch does not stop traffic: each of the three frames is forwarded, and only the
// warning is limited.
TEST(BridgeRouting, WrongEgressIsLoggedOnce) {
  LogCapture log(Trace::kWarning);
  DecisionFixture fx(BridgeOptions{false, true});
  fx.bridge->addArpEntry(arpEntry("198.19.0.1", Bridge::kWan, 0x01));
  for (int i = 0; i < 3; i++) {
    Bytes frame = udpFrame(1, 2, filler(8));
    EXPECT_EQ(fx.send(frame, Bridge::kWan), 0);
  }
  std::string text = log.log();
  const char *line = "Actual egress interface (WAN) is not the expected one (LAN) for MAC 02:AA:00:00:00:01 IP 198.19.0.1";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The first and last occurrence coincide only if the line was written exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line));
}

// Policies are keyed by the source MAC and are checked ahead of the target's profile. ALL.DROP is
// set first so that a PASS result can be told from ordinary forwarding.
TEST(BridgeRouting, PeerPolicies) {
  DecisionFixture fx(BridgeOptions{false, true});
  fx.bridge->addArpEntry(arpEntry("198.19.0.1", Bridge::kLan, 0x01));
  fx.apply(kProfileDefault, "ALL.DROP");
  const uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x01};  // the frames' source MAC
  DatapathArgs args;
  memcpy(args.mac, source, 6);
  args.policy = MACSet::kPass;
  EXPECT_EQ(fx.request(UI_REQ_PEER_POLICY_ADD, args), 0);
  Bytes frame = udpFrame(1, 2, filler(8));
  EXPECT_EQ(fx.send(frame, Bridge::kWan), 0);  // PASS skips the decision
  EXPECT_EQ(fx.target->counter(VS::kReceivedPackets), 0u);

  // Adding the same MAC again replaces its policy, so a single delete removes it and the second
  // delete returns -1.
  args.policy = MACSet::kDrop;
  EXPECT_EQ(fx.request(UI_REQ_PEER_POLICY_ADD, args), 0);
  Bytes dropped = udpFrame(1, 2, filler(8));
  // ALL.DROP would give 1 here too. The difference shows in the final counter: it is 1 after the
  // last frame, so this one never reached the profile.
  EXPECT_EQ(fx.send(dropped, Bridge::kWan), 1);

  EXPECT_EQ(fx.request(UI_REQ_PEER_POLICY_DEL, args), 0);
  EXPECT_EQ(fx.request(UI_REQ_PEER_POLICY_DEL, args), -1);
  Bytes judged = udpFrame(1, 2, filler(8));
  EXPECT_EQ(fx.send(judged, Bridge::kWan), 1);
  EXPECT_EQ(fx.target->counter(VS::kAllDropDiscards), 1u);
}

TEST(BridgeRouting, HostAddressesGoToTheHost) {
  DecisionFixture fx(connected(true));
  Bridge::HostAddress host{};
  host.side = Bridge::kWan;
  parseAddress("198.19.0.1", &host.address);
  ASSERT_TRUE(fx.bridge->addHostAddress(host));
  Bytes frame = udpFrame(1, 2, filler(8));
  EXPECT_EQ(fx.send(frame, Bridge::kWan), 1);
  EXPECT_EQ(gStacks[0]->injected.size(), 1u);
  EXPECT_EQ(fx.target->counter(VS::kReceivedPackets), 0u);
  // Tagged with a VLAN the address is not on: judged.
  Bytes tagged = ethernet(0x8100, vlanTag(5, 0x0800, ipv4(17, udp(1, 2, filler(8)))));
  // Only the target's counter matters here. No route or neighbour is set up, so the frame's final
  // fate is left unasserted.
  fx.send(tagged, Bridge::kWan);
  EXPECT_EQ(fx.target->counter(VS::kReceivedPackets), 1u);
}

// With no LAN interface both directions arrive as kWan, so the side has to come from the
// addresses: a source inside the target's prefix means traffic leaving the target.
TEST(BridgeRouting, SingleInterfaceJudgesTargetTrafficAsLan) {
  BridgeOptions o;
  o.routing = true;
  o.withLan = false;
  DecisionFixture fx(o);
  ASSERT_EQ(fx.bridge->singleInterface, 1);
  fx.bridge->addArpEntry(arpEntry("198.18.0.1", Bridge::kWan, 0x07));
  // From the target (source 198.19.0.1) to the outside: the target's LAN side.
  Bytes out = tcpFrame(0x02, {}, {}, 80, 40000, lanIp());
  EXPECT_EQ(fx.send(out, Bridge::kWan), 0);
  EXPECT_EQ(fx.target->sourceList->whiteCount, 1u);  // the LAN-side SYN whitelisted the remote
  EXPECT_EQ(out[5], 0x07);
  // Source and destination in the same /32: discarded.
  Ipv4Options same = lanIp();
  same.dst = same.src;
  Bytes loop = udpFrame(1, 2, filler(8), same);
  EXPECT_EQ(fx.send(loop, Bridge::kWan), 1);
}

// --- closing steps, dynamic lists, events --------------------------------

// The three early forwards run neither the source-list expiry nor the flow
// purge; the next packet that reaches the later rules runs both.
TEST(BridgeClosing, EarlyForwardsSkipPurges) {
  // Each case pairs the settings that cause one early forward with a frame that triggers it. A
  // null value stands for a setting that takes no argument.
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> settings;
    Bytes frame;
  };
  const Case cases[] = {
      {"bypass", {{"BYPASS", nullptr}}, udpFrame(1, 2, filler(8))},
      {"below target threshold", {{"THRESHOLD", "100"}}, udpFrame(1, 2, filler(8))},
      {"below DNS threshold",
       {{"DNS.REQUEST.CHECK_METHOD", "FORCETCP"}, {"DNS.REQUEST.THRESHOLD", "10000"}},
       dnsFrame("www.example.com", 1)},
  };
  // A fresh fixture per case keeps lists, flows and packet counts from leaking between cases, and
  // the trace names the failing one.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DecisionFixture fx;
    for (auto &s : c.settings) ASSERT_EQ(fx.apply(kProfileDefault, s.first, s.second), 0);
    // Switching automatic purging on and setting nextPurge to 0 makes the source-list expiry due
    // at once, so only the early forward can hold it back.
    fx.target->autoPurging.store(1);
    fx.addSource("203.0.113.1/32", IPSet::kKindBlack, fx.time.micros(), 1);
    fx.target->nextPurge = 0;
    // An idle flow for the purge to find.
    Bytes synAck = tcpFrame(0x12);
    PacketInfo p{};
    p.frame = synAck.data();
    p.length = static_cast<uint16_t>(synAck.size());
    p.parse();
    fx.bridge->flowTable().getFlow(p, true);
    // Advancing the clock makes both the listed source and the flow old enough to be removed.
    fx.setClock(5);
    Bytes frame = c.frame;
    // One packet more than htPurgeFreq is sent, so a flow purge would have come due if these
    // packets could run it. Both entries must still be there afterwards.
    for (int i = 0; i <= fx.options.htPurgeFreq; i++) ASSERT_EQ(fx.send(frame, Bridge::kWan), 0);
    EXPECT_EQ(fx.target->sourceList->size(), 1);
    EXPECT_EQ(fx.bridge->flowTable().size(), 1u);
    // Resetting the profile removes the early forward. A single further packet then clears both
    // tables and moves nextPurge one interval ahead of the current time.
    fx.target->profileDefault->reset();
    fx.send(frame, Bridge::kWan);
    EXPECT_EQ(fx.target->sourceList->size(), 0);
    EXPECT_EQ(fx.target->nextPurge, fx.time.micros() + fx.target->purgeInterval);
    EXPECT_EQ(fx.bridge->flowTable().size(), 0u);
  }
}

// The flow is already idle before the counting starts, so only the packet count can delay its
// removal: htPurgeFreq - 1 packets leave it in place and the next one purges it.
TEST(BridgeClosing, FlowPurgeRunsEveryHtPurgeFreqPackets) {
  DecisionFixture fx;
  fx.apply(kProfileDefault, "TCP.SYNACK.WL_SESSION");
  Bytes synAck = tcpFrame(0x12);
  fx.send(synAck, Bridge::kWan);
  ASSERT_EQ(fx.bridge->flowTable().size(), 1u);
  fx.setClock(60);  // long idle
  Bytes other = udpFrame(1, 2, filler(8));
  for (int i = 0; i < fx.options.htPurgeFreq - 1; i++) fx.send(other, Bridge::kWan);
  EXPECT_EQ(fx.bridge->flowTable().size(), 1u);
  fx.send(other, Bridge::kWan);
  EXPECT_EQ(fx.bridge->flowTable().size(), 0u);
}

// A blacklisted source is stored as a /32 stamped with the current time. With the default lifetime
// it survives expiry at clock 2 and is gone at 16, when expire() reports one removal.
TEST(BridgeLists, BlacklistLifetimeAndWhitelistSource) {
  DecisionFixture fx;
  Bytes frame = udpFrame(1, 2, filler(8));
  PacketInfo p{};
  p.frame = frame.data();
  p.length = static_cast<uint16_t>(frame.size());
  // The list functions take the source address from the parsed packet, so parse() must run first.
  // The packet points into frame, which has to outlive it.
  p.parse();
  fx.bridge->blacklistSource(fx.target.get(), &p);
  IpPrefix prefix;
  uint64_t stamp = 0;
  const uint8_t source[4] = {198, 18, 0, 1};
  ASSERT_NE(fx.target->sourceList->lookupIPv4Details(source, 32, &prefix, &stamp, nullptr), nullptr);
  EXPECT_EQ(stamp, fx.time.micros());
  EXPECT_EQ(fx.target->sourceList->blackCount, 1u);
  fx.setClock(2);
  EXPECT_EQ(fx.target->sourceList->expire(nullptr), 0);
  fx.setClock(16);
  EXPECT_EQ(fx.target->sourceList->expire(nullptr), 1);

  // The expired black entry is gone, so the same packet can now enter as white, and whiteCount
  // starts from that one entry.
  fx.target->dynamicExpiry.store(60000000);
  fx.bridge->whitelistSource(fx.target.get(), &p);
  EXPECT_EQ(fx.target->sourceList->lookupProfileKindIPv4(source), IPSet::kKindWhite);
  EXPECT_EQ(fx.target->sourceList->whiteCount, 1u);
}

// The ring takes 62 events. The 63rd post finds it full, is dropped and leaves only a warning, so
// the loop below counts 62.
TEST(BridgeEvents, PostEventFillsTheRingUntilFull) {
  LogCapture log(Trace::kWarning);
  DecisionFixture fx;
  EventQueue ring;
  fx.bridge->attachEvents(&ring);
  for (int i = 0; i < 63; i++) fx.bridge->postEvent(8, 6, i == 0, 100, 10, fx.target.get());
  EXPECT_TRUE(log.contains("Event queue is full!"));
  int count = 0;
  // tryPop() returns null once the ring is empty. Each event it returns belongs to the caller and
  // has to be deleted.
  while (ScrubEvent *e = ring.tryPop()) {
    if (count == 0) {
      EXPECT_EQ(e->isNew, 1);
      EXPECT_STREQ(e->target, "t1");
    } else {
      EXPECT_EQ(e->isContinuation, 1);
    }
    delete e;
    count++;
  }
  EXPECT_EQ(count, 62);
}

// Five frames against a per-source limit of 1 exceed it several times but yield a single event,
// marked as new and with duration 0.
TEST(BridgeEvents, DecisionEventsReachTheRing) {
  DecisionFixture fx;
  EventQueue ring;
  fx.bridge->attachEvents(&ring);
  fx.apply(kProfileDefault, "UDP.RATE.SRC", "1");
  Bytes frame = udpFrame(1, 2, filler(8));
  for (int i = 0; i < 5; i++) fx.send(frame, Bridge::kWan);
  ScrubEvent *e = ring.tryPop();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, 6);
  EXPECT_EQ(e->reason, 0);
  EXPECT_EQ(e->isNew, 1);
  EXPECT_EQ(e->duration, 0);
  delete e;
  EXPECT_EQ(ring.tryPop(), nullptr);  // once per ten seconds
  // Clock 11 is past the ten-second hold, so exceeding the limit again is reported once more.
  fx.setClock(11);
  fx.send(frame, Bridge::kWan);
  fx.send(frame, Bridge::kWan);
  e = ring.tryPop();
  ASSERT_NE(e, nullptr);
  delete e;
}

// --- host stack drain, plug-in sends, statistics --------------------------

// A clock and small options for bridges built without the fixture.
struct BareSetup {
  // The clock is read once so that time holds a value before a bridge uses it, and the flow table
  // is kept small.
  BareSetup() {
    time.tick();
    options.htSize = 64;
  }
  // Members are built in declaration order, so clock must stay above time, which takes its
  // address.
  FakeClock clock;
  TimeSource time{&clock};
  Options options;
};

// Supplies the transmit operations that a plain Bridge lacks. WAN and LAN frames share one buffer,
// so send() stores a copy together with the side.
class SendingBridge : public Bridge {
 public:
  using Bridge::Bridge;
  uint8_t *getTxBuffer() override { return buffer; }
  uint32_t getTxBufferSize() override { return sizeof buffer; }
  int send(uint32_t side, uint32_t length) override {
    sent.push_back({side, Bytes(buffer, buffer + length)});
    return 0;
  }
  uint8_t buffer[2048] = {};
  std::vector<std::pair<uint32_t, Bytes>> sent;
};

TEST(BridgeStack, DrainSendsWhatTheHostSent) {
  // connected() is not used here, so the list has to be cleared by hand for the indexes below to
  // hold.
  gStacks.clear();
  BareSetup setup;
  TimeSource &time = setup.time;
  Options &options = setup.options;
  options.connectHost = true;
  options.wanInterface = "wan0";
  options.lanInterface = "lan0";
  SendingBridge bridge(options, 0, 0, time, 1, nullptr, openFake);
  ASSERT_EQ(gStacks.size(), 2u);
  gStacks[0]->outgoing.push_back(filler(60, 1));
  gStacks[1]->outgoing.push_back(filler(70, 2));
  gStacks[1]->outgoing.push_back(filler(4000, 3));  // larger than the buffer: skipped
  // One call empties both stacks, WAN first. Of the three frames, those of 60 and 70 bytes go out
  // on their own sides; the one of 4000 exceeds the 2048-byte buffer and is neither sent nor
  // counted, hence the counter of 2.
  bridge.drainHostStack();
  ASSERT_EQ(bridge.sent.size(), 2u);
  EXPECT_EQ(bridge.sent[0].first, Bridge::kWan);
  EXPECT_EQ(bridge.sent[1].first, Bridge::kLan);
  EXPECT_EQ(bridge.sent[1].second, filler(70, 2));
  EXPECT_EQ(bridge.counter(Bridge::kCounterStackInjTx), 2u);
}

TEST(BridgeStack, PluginAsksForASend) {
  BareSetup setup;
  TimeSource &time = setup.time;
  Options &options = setup.options;
  DynPlugin plugins("/nonexistent", "/nonexistent");
  StubHooks::reset();
  // The stub is entered by hand as the only plug-in, so nothing has to be loaded from the
  // directories.
  plugins.pluginCount = 1;
  plugins.descriptors[0] = &StubHooks::descriptor;
  {
    SendingBridge bridge(options, 0, 0, time, 1, &plugins);
    VirtualScrubber target(time);
    target.setName("t1");
    // The request below refers to the target by name, so the target is registered before the
    // prefix is added.
    bridge.registerScrubber(&target);
    DatapathArgs args;
    parsePrefix("198.19.0.0/16", &args.prefix);
    args.setName("t1");
    bridge.request.post(UI_REQ_VICTIM_ADD, args);
    // post() only hands the request over; it takes effect when the datapath runs it, which the
    // test does itself on the same thread.
    bridge.runDatapathRequest();
    // The two outcomes are independent: -1 makes the bridge discard the frame, while the flags ask
    // for 42 bytes of the transmit buffer to go out on the LAN side, although the frame came from
    // the WAN.
    StubHooks::packetResult = -1;
    StubHooks::sendFlags = PLUGIN_CONTEXT_SEND | PLUGIN_CONTEXT_SEND_LAN;
    StubHooks::sendLength = 42;
    Bytes frame = udpFrame(1, 2, filler(8));
    PacketInfo p{};
    p.frame = frame.data();
    p.length = static_cast<uint16_t>(frame.size());
    EXPECT_EQ(bridge.bridgePacket(&p, Bridge::kWan), 1);
    ASSERT_EQ(bridge.sent.size(), 1u);
    EXPECT_EQ(bridge.sent[0].first, Bridge::kLan);
    EXPECT_EQ(bridge.sent[0].second.size(), 42u);
    // The target is declared after the bridge and is destroyed first, so the bridge must let go of
    // its pointer and prefix before the scope ends.
    bridge.unregisterScrubber("t1");
    DatapathArgs del;
    del.prefix = args.prefix;
    bridge.request.post(UI_REQ_VICTIM_DEL, del);
    bridge.runDatapathRequest();
  }
  // The descriptor is a static of the stub, so it is taken out again before plugins is destroyed.
  plugins.pluginCount = 0;
  plugins.descriptors[0] = nullptr;
}

// Names repeat in pairs, and the kind tells the two apart: 1 for packets, 2 for bytes. Index 11 is
// the first one out of range and gives "unknown" and 0 instead of failing.
TEST(BridgeStats, CountersNamesAndKinds) {
  DecisionFixture fx;
  EXPECT_STREQ(fx.bridge->getName(), "bridge");
  EXPECT_EQ(fx.bridge->getGroupId(), 0);
  ASSERT_EQ(fx.bridge->getNumCounters(), 11);
  const char *names[] = {"forwarded", "forwarded",       "injected",      "injected",     "discarded",   "discarded",
                         "flows",     "flows-alloc-err", "vlan-reforged", "stack-inj-rx", "stack-inj-tx"};
  int32_t kinds[] = {1, 2, 1, 2, 1, 2, 3, 4, 1, 1, 1};
  for (int i = 0; i < 11; i++) {
    EXPECT_STREQ(fx.bridge->getCounterName(i), names[i]);
    EXPECT_EQ(fx.bridge->getCounterKind(i), kinds[i]);
  }
  EXPECT_STREQ(fx.bridge->getCounterName(11), "unknown");
  EXPECT_EQ(fx.bridge->getCounterKind(11), 0);
  fx.bridge->countForwarded(100);
  fx.bridge->countDiscarded(60);
  // The array must have room for getNumCounters() values. Byte counters add 24 per frame, so 100
  // becomes 124 and 60 becomes 84.
  uint64_t values[11];
  EXPECT_EQ(fx.bridge->getCounters(values), 0);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 124u);
  EXPECT_EQ(values[5], 84u);
}

// The result is 1 when there is nothing to purge and 0 when a step was made. An empty table gives
// 1, the idle flow gives 0 and is removed, and the next call gives 1 again.
TEST(BridgeFlows, PurgeIdleFlowsTellsWhenToSleep) {
  DecisionFixture fx;
  EXPECT_EQ(fx.bridge->purgeIdleFlows(), 1);
  fx.apply(kProfileDefault, "TCP.SYNACK.WL_SESSION");
  Bytes synAck = tcpFrame(0x12);
  fx.send(synAck, Bridge::kWan);
  fx.setClock(30);
  EXPECT_EQ(fx.bridge->purgeIdleFlows(), 0);  // a purge step
  EXPECT_EQ(fx.bridge->flowTable().size(), 0u);
  EXPECT_EQ(fx.bridge->purgeIdleFlows(), 1);
}

}  // namespace

namespace {

// What a check built in the transmit buffer goes out towards its destination:
// in routing mode through the next hop, else on the side given.
TEST(BridgeTransmit, ChecksSendThroughTheNextHop) {
  // The given address is looked up as the next hop, and both MACs are written into the transmit
  // buffer before send() copies it. The client's entry therefore shows as 0x31 in byte 5.
  BareSetup setup;
  TimeSource &time = setup.time;
  Options &options = setup.options;
  options.routing = true;
  options.lanInterface = "lan0";
  SendingBridge routed(options, 0, 0, time);
  const uint8_t wanMac[6] = {0x02, 0xCC, 0, 0, 0, 1};
  routed.setInterfaceMac(Bridge::kWan, wanMac);
  routed.addArpEntry(arpEntry("198.18.0.1", Bridge::kWan, 0x31));
  IpAddress client;
  parseAddress("198.18.0.1", &client);
  IpAddress unknown;
  parseAddress("203.0.113.1", &unknown);
  EXPECT_EQ(routed.transmit(nullptr, Bridge::kWan, 60, client), 0);
  ASSERT_EQ(routed.sent.size(), 1u);
  EXPECT_EQ(routed.sent[0].first, Bridge::kWan);
  EXPECT_EQ(routed.sent[0].second[5], 0x31);
  EXPECT_EQ(0, memcmp(routed.sent[0].second.data() + 6, wanMac, 6));
  // This address has neither a neighbour entry nor a route, so nothing is sent and the call fails.
  EXPECT_EQ(routed.transmit(nullptr, Bridge::kWan, 60, unknown), -1);

  // Without routing no lookup takes place: the same unknown address no longer matters, and the
  // frame leaves on the side given.
  options.routing = false;
  SendingBridge bridged(options, 0, 0, time);
  EXPECT_EQ(bridged.transmit(nullptr, Bridge::kLan, 60, unknown), 0);
  ASSERT_EQ(bridged.sent.size(), 1u);
  EXPECT_EQ(bridged.sent[0].first, Bridge::kLan);

  Bridge plain(options, 0, 0, time);
  EXPECT_EQ(plain.transmit(nullptr, Bridge::kLan, 60, unknown), -1);  // no send operation
}

}  // namespace
