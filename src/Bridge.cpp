/*
 * Judges frames that pass between a WAN and a LAN side: a frame is parsed, matched by address to a
 * target's VirtualScrubber, run through that target's rules, and then forwarded or discarded.
 * bridgePacket serves plain bridging, while routePacket also resolves the next hop and writes the
 * MAC addresses; both rely on scrubPacket for the verdict. scrubPacket stores the time and, for
 * WAN traffic, the meter indexes in members that the later stages read, so those stages must not
 * run without it. WAN packets go from whole-profile rules through protocol rules to acceptStage,
 * whereas LAN packets take a short path of their own. Changes to targets, lists and routes arrive
 * in a mailbox that runDatapathRequest empties one request at a time.
 */
#include "Bridge.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "Check.h"
#include "DynPlugin.h"
#include "IPSet.h"
#include "IpProtocol.h"
#include "Options.h"
#include "PacketInfo.h"
#include "PluginContext.h"
#include "Profile.h"
#include "TimeSource.h"
#include "Trace.h"
#include "Utils.h"
#include "VirtualScrubber.h"
#include "WireBytes.h"

namespace {

using VS = VirtualScrubber;

constexpr int kTcpSeqOffset = 4;
// The header length sits in the upper four bits of this byte, counted in 32-bit words.
constexpr int kTcpDataOffset = 12;
constexpr int kTcpMinHeader = 20;
constexpr int kUdpChecksumOffset = 6;


// Ports as PacketInfo holds them (network order).
constexpr uint16_t kPortHttp = wireOrder16(80);
constexpr uint16_t kPortDns = wireOrder16(53);
constexpr uint16_t kPortHttps = wireOrder16(443);

// Ten seconds in microseconds; a 32-bit value holds at most about 4294 seconds in this unit.
constexpr uint32_t kFlowIdleMicros = 10000000;
// blacklistSource tests for "greater than", so an entry is still added at a count of 33554431 and
// refused from 33554432 on.
constexpr uint64_t kBlacklistLimit = 33554431;
// A dynamic BLACK entry lives for this minimum plus a random part below the spread, so from 3 to
// just under 15 seconds.
constexpr uint64_t kBlacklistMinMicros = 3000000;
constexpr int kBlacklistSpreadMicros = 12000000;
constexpr uint32_t kRateEventSeconds = 10;

// Event types and reasons of the alarm slots the decision raises.
constexpr int32_t kEventDnsThreshold = 1;
constexpr int32_t kReasonDnsThreshold = 4;
constexpr int32_t kEventSessionOnly = 2;
constexpr int32_t kEventDnsRate = 3;
constexpr int32_t kEventSynRate = 4;
constexpr int32_t kEventUdpRate = 6;
constexpr int32_t kEventBandwidth = 8;
constexpr int32_t kReasonBandwidth = 6;

// The flag bytes a TCP header may carry; every other combination is invalid.
constexpr bool validTcpFlagsByte(uint8_t flags) {
  // The whole byte is compared, so one extra bit makes it invalid: SYN+ACK passes, while SYN+FIN,
  // PSH without ACK and a byte with no flags do not.
  switch (flags) {
    case kTcpFlagSyn:
    case kTcpFlagRst:
    case kTcpFlagAck:
    case kTcpFlagFin | kTcpFlagAck:
    case kTcpFlagSyn | kTcpFlagAck:
    case kTcpFlagRst | kTcpFlagAck:
    case kTcpFlagPsh | kTcpFlagAck:
    case kTcpFlagFin | kTcpFlagPsh | kTcpFlagAck:
    case kTcpFlagSyn | kTcpFlagAck | kTcpFlagEce:
    case kTcpFlagSyn | kTcpFlagEce | kTcpFlagCwr:
    case kTcpFlagSyn | kTcpFlagAck | kTcpFlagEce | kTcpFlagCwr:
      return true;
    default:
      return false;
  }
}

// The switch is worked out into a table at compile time, so that a packet costs an indexed read
// instead of a chain of comparisons.
constexpr FlagByteTable<bool> kValidTcpFlags(validTcpFlagsByte);

bool validTcpFlags(uint8_t flags) { return kValidTcpFlags[flags]; }

// A non-zero offset means that the data starts inside the datagram, so no transport header is
// present and ports, flags or ICMP types must not be read. Answers false for IPv6.
bool nonFirstFragment(const PacketInfo &p) {
  return p.ipVersion == 4 && (ntohs(p.fragmentWord) & kIpv4FragmentOffset) != 0;
}

bool firstFragment(const PacketInfo &p) {
  uint16_t word = ntohs(p.fragmentWord);
  // An unfragmented packet has offset 0 but lacks the more-fragments bit, so it is neither a first
  // nor a non-first fragment.
  return p.ipVersion == 4 && (word & kIpv4MoreFragments) && (word & kIpv4FragmentOffset) == 0;
}

// Needs a non-null tcpHeader; the callers test the pointer themselves or sit behind a branch that
// has done so.
uint8_t tcpFlags(const PacketInfo &p) { return p.tcpHeader[kTcpFlagsOffset]; }

// Only the SYN and ACK bits are looked at, so a SYN that also carries ECE and CWR still counts as
// a pure SYN.
bool pureSyn(uint8_t flags) { return (flags & (kTcpFlagSyn | kTcpFlagAck)) == kTcpFlagSyn; }
bool synAck(uint8_t flags) { return (flags & (kTcpFlagSyn | kTcpFlagAck)) == (kTcpFlagSyn | kTcpFlagAck); }

// A meter that does not exist admits everything.
bool refuses(RateLimiter *meter, uint64_t nowUs, uint32_t amount) {
  return meter && !meter->admit(nowUs, amount);
}

// The two lines an admit touches: the first, with the words it reads, and
// the line of the current slot, whose index is on the first.
enum class MeterLine { kFirst, kSlot };

// Inlined whole: a call that only prefetches looks free of effects and is
// dropped.
template <MeterLine line>
[[gnu::always_inline]] inline void prefetchMeter(const RateLimiter *meter) {
  if (!meter) return;
  // The slot index must be read from the first line. scrubPacket therefore asks for kFirst early
  // and for kSlot only after the profile lookup; asking for both at once would make the second
  // request wait for memory.
  if constexpr (line == MeterLine::kFirst)
    meter->prefetch();
  else
    meter->prefetchSlot();
}

// The source and destination arrays may differ in size, so both sizes are parameters of their own,
// deduced from the arguments.
template <MeterLine line, size_t S, size_t D>
[[gnu::always_inline]] inline void prefetchMeterPair(const MeterArray<S> &bySource, const MeterArray<D> &byDestination,
                                                     uint32_t source, uint32_t destination) {
  prefetchMeter<line>(bySource.at(source));
  prefetchMeter<line>(byDestination.at(destination));
}

// Asks for a line of the meters that the packet's rules may consult (source
// and destination are the packet's meter indexes), so that it arrives while
// other work runs. Only a hint: nothing changes.
template <MeterLine line>
[[gnu::always_inline]] inline void prefetchMeters(const Profile &r, const PacketInfo &p, uint32_t source,
                                                  uint32_t destination) {
  switch (p.protocol) {
    case kProtoUdp:
      prefetchMeterPair<line>(r.udpSrcMeters, r.udpDstMeters, source, destination);
      break;
    case kProtoTcp:
      // TCP segments other than a pure SYN do not consult these meters in synStage or acceptStage,
      // so fetching their lines would be wasted.
      if (p.tcpHeader && pureSyn(tcpFlags(p)))
        prefetchMeterPair<line>(r.synSrcMeters, r.synDstMeters, source, destination);
      break;
    default:
      break;
  }
  // acceptStage asks the general meters whatever the protocol is, so these lines are requested for
  // all packets.
  prefetchMeterPair<line>(r.srcMeters, r.dstMeters, source, destination);
}

// Characters in front of the second dot counted from the end, or -1 when the
// name has fewer than two dots.
int subdomainLength(const DnsQuestion &q) {
  int dots = 0;
  // For "abc.de.fg" the scan from the end meets the dot at index 6 first and the one at index 3
  // second, so the answer is 3. Dots further left count as characters: "x.abc.de.fg" gives 5. The
  // -1 for short names cannot exceed a limit, since dnsStage applies only limits above 0.
  for (int i = q.nameLength - 1; i >= 0; i--) {
    if (q.name[i] == '.' && ++dots == 2) return i;
  }
  return -1;
}

bool isTargetGameOrIsp(const VirtualScrubber &v) {
  // Read once into a local, so that both comparisons see the same value even if the type is
  // changed in between.
  int32_t type = v.type.load(std::memory_order_relaxed);
  return type == kTargetGame || type == kTargetIsp;
}

// Checks answer 0 (go on) or 1 (discard); anything else counts as 1.
int32_t normaliseVerdict(int32_t verdict) { return verdict == 0 ? 0 : 1; }

const uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Bridge::Bridge(const Options &options, int32_t queueNumber, int32_t portNumber,
               TimeSource &timeSource, uint32_t processingThreads, const DynPlugin *plugins,
               HostStackOpener openStack)
    : queueNumber(queueNumber),
      portNumber(portNumber),
      connectHost(options.connectHost),
      routing(options.routing),
      disableOffload(options.disableOffload),
      asymmetric(options.mode == 2),
      noRxStackInjection(options.noRxStackInjection),
      noTxStackInjection(options.noTxStackInjection),
      timeSource(timeSource),
      plugins(plugins),
      events(queueNumber),
      flowPurgeEvery(static_cast<uint32_t>(options.htPurgeFreq)),
      flowPurgeAt(flowPurgeEvery) {
  // An id of 0 means "no global rewrite" to rewriteVlanTag, so the table has to be cleared before
  // the first frame.
  for (auto &id : vlanRewrite) id.store(0, std::memory_order_relaxed);
  bool hasLan = options.lanInterface.has_value();
  if (connectHost) {
    if (!openStack) openStack = openHostStack;
    // Only queue 0 opens the host stacks for transmit. This matches drainHostStack, which returns
    // at once on the other queues.
    bool withTransmit = queueNumber == 0;
    if (options.wanInterface) stackWan.reset(openStack(options.wanInterface->c_str(), withTransmit));
    if (hasLan) stackLan.reset(openStack(options.lanInterface->c_str(), withTransmit));
  }
  // The flow table first: it is the one that may throw.
  flows.reset(new FlowsHash(static_cast<uint32_t>(options.htSize), options.htMaxNumFlows, timeSource,
                            options.htPurgeBudget));
  uint32_t purgeBudget = static_cast<uint32_t>(options.dynListPurgeBudget);
  if (routing) {
    arpSet = new IPSet(onRecordRemoved, this, &timeSource, purgeBudget);
    routeSet = new IPSet(onRecordRemoved, this, &timeSource, purgeBudget);
    // Without a LAN interface both directions share one interface, so routePacket can no longer
    // tell the direction from the ingress side and tries both addresses instead.
    singleInterface = hasLan ? 0 : 1;
  }
  targets = new IPSet(onTargetRemoved, this, &timeSource, purgeBudget);

  defaultScrubber.reset(new VirtualScrubber(timeSource, processingThreads,
                                            static_cast<uint32_t>(options.dynListPurgeFreq)));
  defaultScrubber->setName("__default");
  // Traffic that matches no configured target ends up at this scrubber; with bypass set it is
  // counted and forwarded without a rule being asked.
  defaultScrubber->profileDefault->bypass = 1;
  // Sixteen bytes are enough for both families, and with a prefix length of 0 no bit of them is
  // compared.
  static const uint8_t kAny[16] = {};
  // One reference for each of the two catch-all entries added below; onTargetRemoved gives one
  // back when such an entry is removed.
  defaultScrubber->refCount += 2;
  targets->addIPv4(kAny, 0, defaultScrubber.get(), 0, 0);
  targets->addIPv6(kAny, 0, defaultScrubber.get(), 0, 0);

  globalAttackers = new IPSet(IPSet::profileCountCallback, nullptr, &timeSource, purgeBudget);
}

Bridge::~Bridge() {
  stackWan.reset();
  stackLan.reset();
  delete arpSet;
  delete routeSet;
  flows.reset();
  // onTargetRemoved writes to the scrubbers, so they must still exist while the target set goes.
  // defaultScrubber is a member and outlives this body.
  delete targets;
  delete globalAttackers;
  delete retiredGlobalAttackers;
  // A swap that was never carried out still owns its new set.
  int32_t pending = request.pending();
  // runDatapathRequest clears the code once a swap has run, so a set that has already been taken
  // over is not deleted a second time here.
  if (pending == UI_REQ_GLOBAL_ATTACKERS_SWAP || pending == UI_REQ_ATTACKERS_SWAP) delete request.args.set;
  scrubbersByName.clear();
}

// Gives back the reference that the constructor, victimAdd or victimDelete took for a target
// entry. The scrubber is not freed here; the count only tells how many entries still point to it.
void Bridge::onTargetRemoved(void *data, void *) {
  auto *v = static_cast<VirtualScrubber *>(data);
  if (!v) return;
  if (--v->refCount < 0) TRACE(Trace::kError, "Virtual Scrubber reference counter is negative!!!");
}

// The records are malloc copies made by addArpEntry and addRoute, so they have to go back through
// free and not delete.
void Bridge::onRecordRemoved(void *data, void *) { free(data); }

// ---------------------------------------------------------------------------
// Statistics

const char *Bridge::getCounterName(int32_t index) {
  // Packet and byte counters share a name, and getCounterKind tells them apart. Both tables must
  // therefore keep the index order that counter() uses.
  static const char *const kNames[kCounterCount] = {
      "forwarded", "forwarded", "injected",      "injected",     "discarded",    "discarded",
      "flows",     "flows-alloc-err", "vlan-reforged", "stack-inj-rx", "stack-inj-tx"};
  return index >= 0 && index < kCounterCount ? kNames[index] : "unknown";
}

int32_t Bridge::getCounterKind(int32_t index) {
  static const int32_t kKinds[kCounterCount] = {kPackets, kBytes, kPackets, kBytes, kPackets, kBytes,
                                                kSize,    kEvents, kPackets, kPackets, kPackets};
  return index >= 0 && index < kCounterCount ? kKinds[index] : 0;
}

// The caller's array needs room for kCounterCount values.
int32_t Bridge::getCounters(uint64_t *values) {
  for (int32_t i = 0; i < kCounterCount; i++) values[i] = counter(i);
  return 0;
}

uint64_t Bridge::counter(int32_t index) {
  switch (index) {
    case kCounterForwardedPackets: return load(forwardedPackets);
    case kCounterForwardedBytes: return load(forwardedBytes);
    case kCounterInjectedPackets: return load(injectedPackets);
    case kCounterInjectedBytes: return load(injectedBytes);
    case kCounterDiscardedPackets: return load(discardedPackets);
    case kCounterDiscardedBytes: return load(discardedBytes);
    // The two flow figures are asked of the table itself: the first is its present size, so unlike
    // the packet counters it can fall.
    case kCounterFlows: return flows->size();
    case kCounterFlowAllocErrors: return flows->allocationFailures();
    case kCounterVlanReforged: return load(vlanReforged);
    case kCounterStackInjRx: return load(stackInjRx);
    case kCounterStackInjTx: return load(stackInjTx);
    default: return 0;
  }
}

void Bridge::countReceived(uint32_t side, uint32_t length) {
  // The mask keeps the index at 0 or 1. closingSteps paces its flow purges by the WAN packet
  // count, so WAN frames that are not counted here also delay those purges.
  bump(rxPackets[side & 1], 1);
  bump(rxBytes[side & 1], uint64_t(length) + VS::kByteOverhead);
}

void Bridge::countSent(uint32_t side, uint32_t length) {
  bump(txPackets[side & 1], 1);
  bump(txBytes[side & 1], uint64_t(length) + VS::kByteOverhead);
}

void Bridge::countForwarded(uint32_t length) {
  bump(forwardedPackets, 1);
  bump(forwardedBytes, uint64_t(length) + VS::kByteOverhead);
}

void Bridge::countDiscarded(uint32_t length) {
  bump(discardedPackets, 1);
  bump(discardedBytes, uint64_t(length) + VS::kByteOverhead);
}

void Bridge::countInjected(uint32_t length) {
  bump(injectedPackets, 1);
  bump(injectedBytes, uint64_t(length) + VS::kByteOverhead);
}

// Has no transmit path of its own and answers -1, the value transmit also gives on failure.
int Bridge::send(uint32_t, uint32_t) { return -1; }

// ---------------------------------------------------------------------------
// Set-up

void Bridge::setInterfaceMac(uint32_t side, const uint8_t mac[6]) { memcpy(interfaceMac[side & 1], mac, 6); }

bool Bridge::addHostAddress(const HostAddress &address) {
  // Relaxed is enough while a single thread adds addresses, as it reads back its own last store.
  // Two threads adding at once would pick the same slot.
  uint32_t n = hostAddressCount.load(std::memory_order_relaxed);
  if (n >= kMaxHostAddresses) return false;
  hostAddresses[n] = address;
  // Release pairs with the acquire in isHostAddress: the entry is complete.
  hostAddressCount.store(n + 1, std::memory_order_release);
  return true;
}

// The map holds plain pointers and does not own them, so a scrubber must stay alive until it is
// unregistered. A second scrubber with the same name replaces the first.
void Bridge::registerScrubber(VirtualScrubber *scrubber) { scrubbersByName[scrubber->getName()] = scrubber; }

void Bridge::unregisterScrubber(const char *name) {
  // The lookup takes a string_view, so no std::string is built for it; an unknown name is ignored.
  auto it = scrubbersByName.find(std::string_view(name));
  if (it != scrubbersByName.end()) scrubbersByName.erase(it);
}

VirtualScrubber *Bridge::scrubberByName(const char *name) const {
  auto it = scrubbersByName.find(std::string_view(name));
  return it == scrubbersByName.end() ? nullptr : it->second;
}

std::vector<std::string> Bridge::scrubberNames() const {
  std::vector<std::string> names;
  names.reserve(scrubbersByName.size());
  for (const auto &entry : scrubbersByName) names.push_back(entry.first);
  return names;
}

int Bridge::loadGlobalAttackers(Redis &redis) { return globalAttackers->loadAttackersLists(redis, "global"); }

int Bridge::addArpEntry(const ArpEntry &entry) {
  if (!arpSet) return -1;
  // The set keeps the pointer it is given, so it gets a heap copy of its own and the caller's
  // entry may go away.
  auto *copy = static_cast<ArpEntry *>(malloc(sizeof(ArpEntry)));
  if (!copy) return -1;
  *copy = entry;
  // A full-length prefix makes this a host entry: only the exact address matches it.
  int rc = entry.ipVersion == 4 ? arpSet->addIPv4(copy->address, 32, copy, 0, 0)
                                : arpSet->addIPv6(copy->address, 128, copy, 0, 0);
  // After a failed add the copy still belongs to this method; without the free it would leak.
  if (rc != 0) free(copy);
  return rc;
}

int Bridge::addRoute(const RouteEntry &entry) {
  if (!routeSet) return -1;
  auto *copy = static_cast<RouteEntry *>(malloc(sizeof(RouteEntry)));
  if (!copy) return -1;
  *copy = entry;
  // The prefix decides which family the entry is filed under. The gateway has a version of its
  // own, which resolveNextHop uses when it looks the gateway up.
  int rc = entry.prefixVersion == 4 ? routeSet->addIPv4(copy->prefix, entry.prefixLength, copy, 0, 0)
                                    : routeSet->addIPv6(copy->prefix, entry.prefixLength, copy, 0, 0);
  if (rc != 0) free(copy);
  return rc;
}

// Only the prefix and its length pick the entry; the gateway in the argument is not compared.
int Bridge::deleteRoute(const RouteEntry &entry) {
  if (!routeSet) return -1;
  return entry.prefixVersion == 4 ? routeSet->removeIPv4(entry.prefix, entry.prefixLength)
                                  : routeSet->removeIPv6(entry.prefix, entry.prefixLength);
}

// ---------------------------------------------------------------------------
// Entry points

VirtualScrubber *Bridge::findVirtualScrubber(const PacketInfo &packet, uint32_t side) {
  // The target's own address is the destination of traffic coming from the WAN and the source of
  // traffic coming from the LAN.
  const uint8_t *address = side == kWan ? packet.dstAddr : packet.srcAddr;
  void *found = nullptr;
  if (packet.ipVersion == 4)
    found = targets->bestMatchIPv4(address, 32);
  else if (packet.ipVersion == 6)
    found = targets->bestMatchIPv6(address, 128);
  // Also taken for packets that are neither IPv4 nor IPv6, so callers get a scrubber in all cases
  // and need no null test.
  return found ? static_cast<VirtualScrubber *>(found) : defaultScrubber.get();
}

// Hands the frame to the host stack of that side; false when there is none.
bool Bridge::toHost(PacketInfo *p, uint32_t side) {
  HostStack *stack = side == kWan ? stackWan.get() : stackLan.get();
  if (!stack) return false;
  stack->inject(p->frame, p->length);
  bump(stackInjRx, 1);
  return true;
}

int32_t Bridge::bridgePacket(PacketInfo *p, uint32_t side) {
  // Tested before the parse, so that a bypassed bridge does no work on the frame at all.
  if (bypass.load(std::memory_order_relaxed)) return kForward;
  p->parse();

  if (connectHost && p->layer > 0) {
    HostStack *stack = side == kWan ? stackWan.get() : stackLan.get();
    bool broadcast = memcmp(p->dstMac, kBroadcastMac, 6) == 0;
    // The host stack takes frames sent to its own MAC and broadcasts, nothing else.
    if (stack && (broadcast || memcmp(p->dstMac, stack->mac(), 6) == 0)) {
      toHost(p, side);
      // A broadcast concerns the other side as well and still crosses the bridge, whereas a frame
      // addressed to the host ends here.
      return broadcast ? kForward : kDiscard;
    }
  }
  // Without a network layer there is no address to match a target with, so the frame passes
  // unjudged.
  if (p->layer <= 2) return kForward;

  VirtualScrubber *v = findVirtualScrubber(*p, side);
  int32_t verdict = scrubPacket(v, p, side);
  if (verdict != kForward) return verdict;
  rewriteVlan(p, side, v);
  return kForward;
}

// New VLAN id of a tagged frame: the global rewrite, else (WAN side only) the
// target's id. The priority bits stay. Untagged frames (most) leave at once.
inline void Bridge::rewriteVlan(PacketInfo *p, uint32_t side, VirtualScrubber *v) {
  // 18 bytes cover the two MAC addresses (12), the tag (4) and the inner EtherType (2). The length
  // test comes first, so that a short frame is not read past its end.
  if (p->length < 18 || loadBe16(p->frame + 12) != 0x8100) return;
  rewriteVlanTag(p, side, v);
}

void Bridge::rewriteVlanTag(PacketInfo *p, uint32_t side, VirtualScrubber *v) {
  // The mask limits the index to 0 to 4095, the range of a 12-bit VLAN id.
  uint16_t id = vlanRewrite[p->vlanId & 0x0FFF].load(std::memory_order_relaxed);
  if (id == 0 && side == kWan && v) id = v->vlanReforge.load(std::memory_order_relaxed);
  if (id == 0) return;
  // The upper four bits come from the old tag and the lower twelve from the new id: an old value
  // of 0xA00A with the new id 20 becomes 0xA014.
  uint16_t tci = static_cast<uint16_t>((loadBe16(p->frame + 14) & 0xF000) | (id & 0x0FFF));
  Utils::rewriteVlanId(p->frame, tci);
  bump(vlanReforged, 1);
}

bool Bridge::isHostAddress(const PacketInfo &p, uint32_t side) const {
  // Acquire pairs with the release in addHostAddress.
  uint32_t n = hostAddressCount.load(std::memory_order_acquire);
  size_t width = p.ipVersion == 4 ? 4 : 16;
  for (uint32_t i = 0; i < n; i++) {
    const HostAddress &h = hostAddresses[i];
    // The version is compared before the bytes, because only the first 4 of them count for IPv4
    // and all 16 for IPv6.
    if (h.side != static_cast<int32_t>(side) || h.address.version != p.ipVersion) continue;
    // The same address under another tag is not taken for the host's own.
    if (h.vlanId != p.vlanId) continue;
    if (memcmp(h.address.address, p.dstAddr, width) == 0) return true;
  }
  return false;
}

int32_t Bridge::routePacket(PacketInfo *p, uint32_t ingressSide, uint32_t *egressSide) {
  p->parse();
  bool stackRx = connectHost && !noRxStackInjection;
  // Frames without a network layer and broadcasts are not routed, in contrast to bridgePacket,
  // which lets both through. The host stack may take a copy, and the frame ends here either way.
  if (p->layer < 3 || memcmp(p->dstMac, kBroadcastMac, 6) == 0) {
    if (stackRx && p->layer > 0) toHost(p, ingressSide);
    return kDiscard;
  }
  if (isHostAddress(*p, ingressSide)) {
    if (stackRx) toHost(p, ingressSide);
    return kDiscard;
  }
  if (p->ipVersion == 4) {
    const uint8_t *d = p->dstAddr;
    // These multicast groups are meant for the local network and must not be routed. The second
    // test covers the whole block that starts with the bytes 224, 0, 0.
    bool ssdp = d[0] == 239 && d[1] == 255 && d[2] == 255 && (d[3] == 250 || d[3] == 253);
    bool localNet = d[0] == 224 && d[1] == 0 && d[2] == 0;
    if (ssdp || localNet) return kDiscard;
  } else if (p->dstAddr[0] == 0xFF && p->dstAddr[1] == 0x02) {
    // An address starting with FF02 is IPv6 multicast with link-local scope, so it must stay on
    // its link.
    return kDiscard;
  }

  // Stays null when the bridge is in bypass or a peer policy applies; resolveNextHop and
  // rewriteVlan both accept a null target.
  VirtualScrubber *v = nullptr;
  uint32_t side = ingressSide;
  if (!bypass.load(std::memory_order_relaxed)) {
    // The source MAC is asked first, and the destination MAC only when the source has no policy,
    // so the source's policy wins.
    int policy = peers.lookup(p->srcMac);
    if (policy < 0) policy = peers.lookup(p->dstMac);
    if (policy == MACSet::kDrop) return kDiscard;
    // A peer whose policy is anything but drop skips the scrubbing and goes straight to the next
    // hop.
    if (policy < 0) {
      v = findVirtualScrubber(*p, ingressSide);
      // With one interface the ingress side does not reveal the direction. If its lookup finds
      // only the default scrubber, the opposite address is tried; a hit there means that the
      // packet comes from the target, so it is judged as LAN traffic.
      if (singleInterface && v == defaultScrubber.get()) {
        VirtualScrubber *other = findVirtualScrubber(*p, ingressSide ^ 1);
        if (other != defaultScrubber.get()) {
          if (memcmp(p->srcAddr, p->dstAddr, 4) == 0) return kDiscard;
          v = other;
          side = kLan;
        }
      }
      int32_t verdict = scrubPacket(v, p, side);
      if (verdict != kForward) return verdict;
    }
  }

  IpAddress destination{};
  destination.version = p->ipVersion;
  memcpy(destination.address, p->dstAddr, p->ipVersion == 4 ? 4 : 16);
  // A forward verdict is not final: when the next hop has no neighbour entry, the packet is
  // discarded here after all.
  int32_t hop = resolveNextHop(v, p->frame, p->length, destination, side, egressSide);
  rewriteVlan(p, side, v);
  return hop;
}

int32_t Bridge::resolveNextHop(VirtualScrubber *v, uint8_t *frame, uint32_t length,
                               const IpAddress &destination, uint32_t ingressSide, uint32_t *egressSide) {
  const ArpEntry *neighbour = nullptr;
  // The two MAC addresses written below take 12 bytes. If the length is too small or a table is
  // absent, neighbour stays null and the frame is discarded.
  if (arpSet && routeSet && length >= 12) {
    bool v4 = destination.version == 4;
    IpPrefix routePrefix{};
    auto *route = static_cast<RouteEntry *>(
        v4 ? routeSet->lookupIPv4Details(destination.address, 32, &routePrefix, nullptr, nullptr)
           : routeSet->lookupIPv6Details(destination.address, 128, &routePrefix, nullptr, nullptr));
    // A matched prefix of length 0 is the default route. For a more specific route this branch is
    // skipped, and the gateway is used even if the destination itself is in the neighbour table.
    if (!route || routePrefix.prefixLength == 0) {
      // A directly reachable neighbour wins over a default route.
      neighbour = static_cast<ArpEntry *>(v4 ? arpSet->bestMatchIPv4(destination.address, 32)
                                             : arpSet->bestMatchIPv6(destination.address, 128));
    }
    // The gateway's own version picks the lookup, so an IPv4 destination can be reached through an
    // IPv6 gateway.
    if (!neighbour && route) {
      neighbour = static_cast<ArpEntry *>(route->gatewayVersion == 4 ? arpSet->bestMatchIPv4(route->gateway, 32)
                                                                     : arpSet->bestMatchIPv6(route->gateway, 128));
    }
  }

  if (!neighbour) {
    // Limits the warning to one per second and target, since a missing entry would otherwise log
    // for each packet.
    if (v && static_cast<int32_t>(timeSource.seconds()) != v->routeLogSecond) {
      v->routeLogSecond = static_cast<int32_t>(timeSource.seconds());
      char text[64];
      TRACE(Trace::kWarning, "No route or arp-table entry for %s", destination.print(text, sizeof text));
    }
    return kDiscard;
  }

  // The mask keeps the value usable as an index into interfaceMac.
  uint32_t egress = static_cast<uint32_t>(neighbour->side) & 1;
  // An Ethernet header starts with the destination MAC, followed by the source MAC. The frame is
  // written only once a neighbour is known, so a frame without a route keeps its addresses.
  memcpy(frame, neighbour->mac, 6);
  memcpy(frame + 6, interfaceMac[egress], 6);
  *egressSide = egress;
  // With two interfaces a frame is expected to leave on the side opposite to where it came in. If
  // it does not, it is still forwarded; only the first case is logged, the later ones are merely
  // counted.
  if (!singleInterface && egress == ingressSide) {
    if (egressWarnings++ == 0) {
      char mac[kMacTextSize], text[64];
      TRACE(Trace::kWarning,
            "Actual egress interface (%s) is not the expected one (%s) for MAC %s IP %s, misconfiguration?",
            egress == kLan ? "LAN" : "WAN", egress == kLan ? "WAN" : "LAN", formatMac(neighbour->mac, mac),
            destination.print(text, sizeof text));
    }
  }
  return kForward;
}

int Bridge::transmit(VirtualScrubber *v, uint32_t side, uint32_t length, const IpAddress &destination) {
  // When routing, the frame must already lie in the transmit buffer, because its MAC addresses are
  // filled in there before it is sent.
  if (routing) {
    uint8_t *buffer = getTxBuffer();
    if (!buffer) return -1;
    uint32_t egress = side;
    // side names where the frame should leave, so its opposite is passed as the ingress side;
    // otherwise the expected egress would raise the misconfiguration warning. The neighbour entry
    // may still choose the other side.
    if (resolveNextHop(v, buffer, length, destination, side ^ 1, &egress) != kForward) return -1;
    side = egress;
  }
  return send(side, length);
}

void Bridge::drainHostStack() {
  if (queueNumber != 0 || !connectHost || noTxStackInjection) return;
  uint8_t *buffer = getTxBuffer();
  uint32_t capacity = getTxBufferSize();
  if (!buffer) return;
  for (uint32_t side : {kWan, kLan}) {
    HostStack *stack = side == kWan ? stackWan.get() : stackLan.get();
    if (!stack) continue;
    uint8_t *frame;
    uint32_t length;
    // Empties one stack completely before the next. A single buffer serves all frames, so each has
    // to be copied and sent before another is polled.
    while (stack->poll(&frame, &length) > 0) {
      if (length > capacity) continue;  // cannot be sent whole
      memcpy(buffer, frame, length);
      send(side, length);
      bump(stackInjTx, 1);
    }
  }
}

// Answers 1 when the table is empty or purge answers below zero, and 0 after any other purge step.
int Bridge::purgeIdleFlows() {
  if (flows->size() == 0) return 1;
  return flows->purge() < 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Dynamic list entries

void Bridge::addDynamic(VirtualScrubber *v, const uint8_t *address, uint8_t ipVersion, int kind,
                        uint64_t lifetime) {
  IpPrefix prefix{};
  prefix.version = ipVersion;
  prefix.prefixLength = ipVersion == 4 ? 32 : 128;
  memcpy(prefix.address, address, ipVersion == 4 ? 4 : 16);
  // A swap may have put a different set in place since the last call, so the set is told again
  // before it is changed that it runs in the packet path.
  v->sourceList->onDatapath();
  int rc = v->sourceList->addProfilePrefix(prefix, kind, timeSource.micros(), lifetime);
  if (kind == IPSet::kKindBlack) {
    if (rc != 0) TRACE(Trace::kError, "Internal error adding IP to cache, not enough memory?");
    return;
  }
  if (rc == 0) return;
  if (v->whitelistErrorCount == 0)
    TRACE(Trace::kError, "Internal error adding IPv%d to whitelist, not enough memory?", ipVersion);
  // The count wraps to 0 after 1024 failures, so the 1st, 1025th and 2049th are logged and those
  // in between stay silent.
  v->whitelistErrorCount = (v->whitelistErrorCount + 1) % 1024;
}

void Bridge::whitelistRemote(VirtualScrubber *v, PacketInfo *p, uint32_t side) {
  // Called for packets that leave the target, so the remote end is the destination. An address
  // that already has a profile of its own keeps it and is not turned WHITE.
  if (v->getProfile(*p, static_cast<int>(side)) != v->profileDefault) return;
  addDynamic(v, p->dstAddr, p->ipVersion, IPSet::kKindWhite, 0);
}

void Bridge::whitelistSource(VirtualScrubber *v, PacketInfo *p) {
  addDynamic(v, p->srcAddr, p->ipVersion, IPSet::kKindWhite, v->dynamicExpiry.load(std::memory_order_relaxed));
}

void Bridge::blacklistSource(VirtualScrubber *v, PacketInfo *p) {
  if (v->sourceList->blackCount > kBlacklistLimit) {
    int32_t second = static_cast<int32_t>(timeSource.seconds());
    // At most one log line per second and target, as a full list would otherwise log for each
    // refused source.
    if (second != v->blacklistLogSecond) {
      v->blacklistLogSecond = second;
      TRACE(Trace::kError, "Internal error: blacklist limit, IP not added");
    }
    return;
  }
  // Sources added in one burst get different ends, so they do not all expire together. A random
  // part of 5000000, for example, gives a lifetime of 8 seconds.
  uint64_t lifetime = kBlacklistMinMicros + static_cast<uint64_t>(rand() % kBlacklistSpreadMicros);
  addDynamic(v, p->srcAddr, p->ipVersion, IPSet::kKindBlack, lifetime);
}

void Bridge::postEvent(int32_t type, int32_t reason, bool isNew, uint32_t epoch, int32_t duration,
                       const VirtualScrubber *v) {
  events.post(type, reason, isNew, epoch, duration, v ? v->getName() : "");
}

// ---------------------------------------------------------------------------
// The decision

// The per-source meter is asked first; a refusal there does not ask the
// per-destination meter. Inlined: it runs for most packets, twice for some.
template <class SourceMeters, class DestinationMeters>
[[gnu::always_inline]] inline bool Bridge::refusedByMeters(const SourceMeters &bySource,
                                                           const DestinationMeters &byDestination) const {
  // The amount of 1 makes these meters count packets, not bytes. Time and indexes are the members
  // that scrubPacket set for the current packet.
  if (refuses(bySource.at(meterSource), nowUs, 1)) return true;
  return refuses(byDestination.at(meterDestination), nowUs, 1);
}

// One copy, called from every rule that discards.
[[gnu::noinline]] int32_t Bridge::discard(VirtualScrubber *v, int counter) {
  // A negative index means that no counter names the reason; defaultStage passes -1 in this way.
  if (counter >= 0) v->bumpCounter(counter, 1);
  closingSteps(v);
  return kDiscard;
}

inline int32_t Bridge::forward(VirtualScrubber *v, const PacketInfo *p) {
  v->bumpCounter(VS::kForwardedPackets, 1);
  v->bumpCounter(VS::kForwardedBytes, uint64_t(p->length) + VS::kByteOverhead);
  closingSteps(v);
  return kForward;
}

// Bypass, below the target threshold, below the DNS threshold: counted, and
// nothing else runs.
int32_t Bridge::earlyForward(VirtualScrubber *v, const PacketInfo *p) {
  v->bumpCounter(VS::kForwardedPackets, 1);
  v->bumpCounter(VS::kForwardedBytes, uint64_t(p->length) + VS::kByteOverhead);
  return kForward;
}

[[gnu::always_inline]] inline void Bridge::closingSteps(VirtualScrubber *v) {
  // Flow purges are paced by received WAN packets, not by time. With flowPurgeEvery at 1000 and a
  // purge at 5000 packets, the next one comes once the count exceeds 6000.
  uint64_t received = load(rxPackets[kWan]);
  if (received > flowPurgeAt) {
    flows->purge();
    flowPurgeAt = received + flowPurgeEvery;
  }
  // The dynamic list is paced by time instead. nextPurge is counted from the current packet, so
  // after a quiet period one step is made and missed ones are not caught up.
  if (v->autoPurging.load(std::memory_order_relaxed) && nowUs >= v->nextPurge) {
    v->sourceList->onDatapath();
    v->sourceList->expire(nullptr);
    v->nextPurge = nowUs + v->purgeInterval;
  }
}

// A plain check (most slots) only answers the profile's default verdict:
// inlined, so that it costs a flag read and no call; other checks are called.
inline int32_t Bridge::runCheck(Check *check, VirtualScrubber *v, Profile *profile, uint32_t side, PacketInfo *p) {
  if (check->isPlain()) return normaliseVerdict(static_cast<int32_t>(profile->defaultVerdict));
  return callCheck(check, v, profile, side, p);
}

[[gnu::noinline]] int32_t Bridge::callCheck(Check *check, VirtualScrubber *v, Profile *profile, uint32_t side,
                                            PacketInfo *p) {
  // Whatever a check answers is reduced to 0 or 1 here, so callers have only two cases to tell
  // apart.
  return normaliseVerdict(check->check(this, v, profile, side, p));
}

// The plug-in hooks in table order, for the plug-ins of the target's mask:
// the first non-zero result ends the loop, after the send it may ask for.
// Small enough to inline: most bridges run without plug-ins.
inline int32_t Bridge::runHooks(bool acceptHooks, VirtualScrubber *v, PacketInfo *p, uint32_t side) {
  if (!plugins || plugins->pluginCount == 0) return 0;
  return runHookLoop(acceptHooks, v, p, side);
}

[[gnu::noinline]] int32_t Bridge::runHookLoop(bool acceptHooks, VirtualScrubber *v, PacketInfo *p, uint32_t side) {
  uint32_t mask = v->pluginMask.load(std::memory_order_relaxed);
  PluginContext context{};
  // The flags word carries the side in and the hook's send request out. One context serves the
  // whole loop, so what a hook leaves in it is seen by the next hook.
  context.flags = side;
  context.txBuffer = getTxBuffer();
  for (uint32_t i = 0; i < plugins->pluginCount && i < DynPlugin::kMaxPlugins; i++) {
    // Bit i of the mask enables plug-in i: a mask of 5 runs the plug-ins 0 and 2.
    if (!(mask & (1u << i)) || !plugins->descriptors[i]) continue;
    auto hook = acceptHooks ? plugins->descriptors[i]->acceptHook : plugins->descriptors[i]->packetHook;
    if (!hook) continue;
    int result = hook(&context, p);
    if (result == 0) continue;
    // A frame goes out only if the hook asked for it, a buffer exists and the length fits. The
    // hook's verdict is returned whether or not anything was sent.
    if ((context.flags & PLUGIN_CONTEXT_SEND) && context.txBuffer &&
        context.sendLength <= getTxBufferSize())
      send(context.flags & PLUGIN_CONTEXT_SEND_LAN ? kLan : kWan, context.sendLength);
    return result;
  }
  return 0;
}

// A rate event: at most one per slot every 10 seconds, no end event.
void Bridge::rateEvent(VirtualScrubber *v, int slotIndex, int32_t type) {
  AlarmSlot &slot = v->alarms[slotIndex];
  uint32_t end = slot.end.load(std::memory_order_relaxed);
  // Take a slot that ends at 110. At 105 nothing happens; at 110 the end moves to 120 and the old
  // start is kept, so the two events join; at 111 the slot starts afresh with start 111 and end
  // 121.
  if (now < end) return;
  if (end < now) {
    slot.start.store(now, std::memory_order_relaxed);
    slot.active.store(0, std::memory_order_relaxed);
    slot.type.store(type, std::memory_order_relaxed);
  }
  slot.reason.store(0, std::memory_order_relaxed);
  slot.end.store(now + kRateEventSeconds, std::memory_order_relaxed);
  postEvent(type, 0, true, now, 0, v);
}

void Bridge::refreshFlow(FlowRecord *flow) {
  // Besides renewing the idle time, this opens the flow, which lets later segments without SYN
  // pass at step 5 of synStage.
  flow->packets++;
  flow->idleTimeout = kFlowIdleMicros;
  flow->lastSeen = nowUs;
  flow->state = FlowRecord::kStateOpen;
}

int32_t Bridge::scrubPacket(VirtualScrubber *v, PacketInfo *p, uint32_t side) {
  // The clock is read once per packet, so that all rules, meters and alarms see the same instant.
  now = timeSource.seconds();
  nowUs = timeSource.micros();
  if (side != kWan) return scrubLanPacket(v, p);

  Profile *d = v->profileDefault;
  const uint32_t frameBytes = uint32_t(p->length) + VS::kByteOverhead;

  // 1-2. Accounting; a target in bypass is forwarded unchecked.
  v->countPacket(*p);
  if (d->bypass) return earlyForward(v, p);
  // Most sources have no profile of their own: the first lines of the
  // DEFAULT meters come while the prefix lookups run.
  const bool hasAddresses = p->layer >= 3;
  // Kept in members for refusedByMeters and dnsStage. Packets without addresses share index 0.
  meterSource = hasAddresses ? sourceMeterIndex(p->srcAddr) : 0;
  meterDestination = hasAddresses ? destinationMeterIndex(p->dstAddr) : 0;
  if (hasAddresses) prefetchMeters<MeterLine::kFirst>(*d, *p, meterSource, meterDestination);

  // 3. Target threshold: below it nothing else applies.
  if (d->thresholdMbps > 0) {
    // Passing the threshold switches the rules on for 10 to 29 seconds. With now at 100 and a
    // random part of 5 the slot ends at 115: packets are checked through second 115 and forwarded
    // early from 116 on, unless the threshold is passed again.
    AlarmSlot &slot = v->alarms[VS::kAlarmBandwidth];
    // The meter stands first in the condition so that it is asked for each packet, also while the
    // alarm is running and its answer changes nothing.
    if (refuses(d->thresholdMeter.get(), nowUs, frameBytes) && now >= slot.end.load(std::memory_order_relaxed)) {
      uint32_t end = now + 10 + static_cast<uint32_t>(rand() % 20);
      bool isNew = slot.raise(now, kEventBandwidth, kReasonBandwidth, end);
      postEvent(kEventBandwidth, kReasonBandwidth, isNew, now, static_cast<int32_t>(end - now), v);
    }
    if (slot.end.load(std::memory_order_relaxed) < now) return earlyForward(v, p);
  }

  // 4. The source's profile.
  Profile *r = v->getProfile(*p, 0, globalAttackers);
  // The verdict so far. It travels through the stages, and the answer of a check may replace it
  // before defaultStage acts on it.
  uint32_t f = r->defaultVerdict;
  // The slot lines of the source's meters come while the rules below run.
  if (hasAddresses) prefetchMeters<MeterLine::kSlot>(*r, *p, meterSource, meterDestination);

  // 5. Bad IPv4 header checksum.
  if (p->flags & PACKET_FLAG_IP_CSUM_BAD) return discard(v, VS::kIpChecksumDiscards);

  // 6. First plug-in hook.
  int32_t hook = runHooks(false, v, p, kWan);
  if (hook < 0) return discard(v, VS::kPacketHookDiscards);
  // A positive answer skips the rules below, but not the payload rules and rate limits of
  // acceptStage.
  if (hook > 0) {
    v->bumpCounter(VS::kPacketHookAccepts, 1);
    return acceptStage(v, r, p);
  }

  // 7. Established SYN-proxy flows (WHITE sources only: that test first).
  if (r->kind == kProfileWhite && !asymmetric && p->protocol == kProtoTcp && p->tcpHeader &&
      !(tcpFlags(*p) & kTcpFlagSyn)) {
    bool https = p->dstPort == kPortHttps;
    uint32_t method = https ? d->httpsSynCheckMethod : d->synCheckMethod;
    // A segment of a connection that the proxy handles goes straight to the check, and its answer
    // replaces the default verdict. The port, TTL and checksum rules below are not asked for it.
    if (method == kSynCheckMethodProxy && flows->getFlow(*p, false)) {
      f = static_cast<uint32_t>(runCheck(https ? d->httpsSynCheck : d->synCheck, v, d, kWan, p));
      return defaultStage(v, r, p, f);
    }
  }

  // 8. Whole-profile rules.
  if (r->allDrop) return discard(v, r->kind == kProfileBlack ? VS::kBlackAllDropDiscards : VS::kAllDropDiscards);
  if (r->allAccept) return acceptStage(v, r, p);

  // 9. TTL (IPv4).
  if (p->ipVersion == 4) {
    // The drop table is asked before the accept table, so a value set in both is discarded.
    if (r->ttlDrop[p->ttl]) return discard(v, VS::kTtlDiscards);
    if (r->ttlAccept[p->ttl]) return acceptStage(v, r, p);
  }

  // 10. By protocol, TCP (most packets) tested first.
  if (p->protocol == kProtoTcp) {
    // Without a TCP header there are no ports or flags to judge, so only the profile's default
    // verdict can apply. synStage relies on this test when it reads the header.
    if (nonFirstFragment(*p) || !p->tcpHeader) return defaultStage(v, r, p, f);
    // 20 / 4 gives 5 words; a value of 4 would mean 16 bytes, less than the fixed part of the
    // header.
    if ((p->tcpHeader[kTcpDataOffset] >> 4) < kTcpMinHeader / 4) return discard(v, VS::kTcpShortHeaderDiscards);
    if (p->flags & PACKET_FLAG_L4_CSUM_BAD) return discard(v, VS::kTcpChecksumDiscards);
    // A tcpMss of 0 is exempt from the limit.
    if (p->tcpMss != 0 && p->tcpMss > r->tcpMssMax) return discard(v, VS::kTcpMssDiscards);
    // The port tables come before the protocol-wide flags, so an accepted port passes even when
    // tcpDrop is set. The tables take the port as PacketInfo holds it, without a conversion.
    if (r->tcpSrcPortDrop[p->srcPort] || r->tcpDstPortDrop[p->dstPort]) return discard(v, VS::kTcpPortDiscards);
    if (r->tcpSrcPortAccept[p->srcPort] || r->tcpDstPortAccept[p->dstPort]) return acceptStage(v, r, p);
    if (r->tcpDrop) return discard(v, VS::kTcpPortDiscards);
    if (r->tcpAccept) return acceptStage(v, r, p);
    return synStage(v, r, p, f);
  }
  switch (p->protocol) {
    case kProtoIcmp:
      // The ICMP type is present only in the first fragment, so later fragments get the default
      // verdict. The IPsec and GRE cases below treat later fragments the same way.
      if (nonFirstFragment(*p)) return defaultStage(v, r, p, f);
      if (r->icmpTypeDrop[p->icmpType]) return discard(v, VS::kIcmpDiscards);
      if (r->icmpTypeAccept[p->icmpType]) return acceptStage(v, r, p);
      if (r->icmpDrop) return discard(v, VS::kIcmpDiscards);
      if (r->icmpAccept) return acceptStage(v, r, p);
      return defaultStage(v, r, p, f);
    case kProtoEsp:
    case kProtoAh:
      if (nonFirstFragment(*p)) return defaultStage(v, r, p, f);
      if (r->ipsecDrop) return discard(v, VS::kIpsecDropDiscards);
      if (r->ipsecAccept) return acceptStage(v, r, p);
      return defaultStage(v, r, p, f);
    case kProtoGre:
      if (nonFirstFragment(*p)) return defaultStage(v, r, p, f);
      if (r->greDrop) return discard(v, VS::kGreDropDiscards);
      if (r->greAccept) return acceptStage(v, r, p);
      return defaultStage(v, r, p, f);
    case kProtoUdp:
      break;
    default:
      return defaultStage(v, r, p, f);
  }

  // 11. UDP.
  if (nonFirstFragment(*p) || !p->udpHeader) {
    // If fragments are not dropped, the packet continues to the protocol-wide flags at the end,
    // past the port and length rules that need a header.
    if (r->udpFragmentDrop) return discard(v, VS::kUdpFragmentDiscards);
  } else {
    // In UDP a checksum of zero says that the sender computed none, so it is not judged as a bad
    // one but has a rule of its own.
    bool checksumZero = loadBe16(p->udpHeader + kUdpChecksumOffset) == 0;
    if (!checksumZero && (p->flags & PACKET_FLAG_L4_CSUM_BAD)) return discard(v, VS::kUdpChecksumDiscards);
    if (checksumZero && r->udpChecksum0Drop) return discard(v, VS::kUdpChecksumZeroDiscards);

    // Payload bytes that the UDP length, the IP length and the capture all
    // hold (the parser's one definition).
    const int32_t t = p->payloadLength();
    // A negative limit is off, and both limits are inclusive: with 10 and 500, payloads of 10 and
    // 500 bytes pass while 9 and 501 are discarded.
    if ((r->udpPayloadMinLen >= 0 && t < r->udpPayloadMinLen) ||
        (r->udpPayloadMaxLen >= 0 && t > r->udpPayloadMaxLen))
      return discard(v, VS::kUdpLengthDiscards);
    // The first fragment does carry the UDP header and so misses the fragment test above; the drop
    // rule has to be repeated here.
    if (firstFragment(*p) &&
        (r->udpFragmentDrop || (r->udpFragmentPayloadMinLen >= 0 && t < r->udpFragmentPayloadMinLen) ||
         (r->udpFragmentPayloadMaxLen >= 0 && t > r->udpFragmentPayloadMaxLen)))
      return discard(v, VS::kUdpFragmentDiscards);

    if (r->udpSrcPortDrop[p->srcPort] || r->udpDstPortDrop[p->dstPort]) return discard(v, VS::kUdpPortDiscards);
    if (r->udpSrcPortAccept[p->srcPort] || r->udpDstPortAccept[p->dstPort]) return acceptStage(v, r, p);
    // The port rules come first, so a query that one of them accepts does not reach the DNS
    // limits.
    if (p->dstPort == kPortDns && p->isDnsQuery()) return dnsStage(v, r, p);
  }
  if (r->udpDrop) return discard(v, VS::kUdpPortDiscards);
  if (r->udpAccept) return acceptStage(v, r, p);
  return defaultStage(v, r, p, f);
}

// 12. No rule decided: the verdict so far.
[[gnu::always_inline]] inline int32_t Bridge::defaultStage(VirtualScrubber *v, Profile *r, PacketInfo *p,
                                                         uint32_t f) {
  // A non-zero verdict discards without a counter for the reason. A zero verdict still has to pass
  // the rate limits of acceptStage.
  if (f != 0) return discard(v, -1);
  return acceptStage(v, r, p);
}

// 13. Accept stage: payload rules, rate limits, the second plug-in hook.
int32_t Bridge::acceptStage(VirtualScrubber *v, Profile *r, PacketInfo *p) {
  const size_t length = p->length;
  if (p->protocol == kProtoTcp && p->tcpHeader && p->dstPort == kPortHttp) {
    bool fieldHit = r->httpFields->size() > 0 && r->httpFields->matchAny(p->frame, length, p->payloadOffset);
    // The two lists work in opposite ways: a match in the fields discards, while for the hosts a
    // missing match does. The size test keeps an empty host list from discarding all traffic to
    // port 80.
    bool hostMiss = r->httpHosts->size() > 0 && !r->httpHosts->match(p->frame, length, p->payloadOffset);
    if (fieldHit || hostMiss) return discard(v, VS::kHttpRuleDiscards);
  }
  if (r->patterns->size() > 0 && r->patterns->match(p->frame, length, p->payloadOffset))
    return discard(v, VS::kPatternDiscards);

  // TCP (most packets) first.
  if (p->protocol == kProtoTcp) {
    // A profile with allAccept leaves scrubPacket before synStage, where the SYN meters are
    // otherwise asked, so they are asked here. Doing it for other profiles too would charge a
    // packet twice that synStage has already let through.
    if (r->allAccept && p->tcpHeader) {
      uint8_t flags = tcpFlags(*p);
      if (pureSyn(flags) && refusedByMeters(r->synSrcMeters, r->synDstMeters))
        return discard(v, VS::kSynRateDiscards);
      if (synAck(flags) && refusedByMeters(r->synAckSrcMeters, r->synAckDstMeters))
        return discard(v, VS::kSynAckRateDiscards);
    }
  }
  switch (p->protocol) {
    case kProtoUdp:
      if (refusedByMeters(r->udpSrcMeters, r->udpDstMeters)) {
        rateEvent(v, VS::kAlarmUdpRate, kEventUdpRate);
        return discard(v, VS::kUdpRateDiscards);
      }
      break;
    case kProtoEsp:
    case kProtoAh:
      if (refusedByMeters(r->ipsecSrcMeters, r->ipsecDstMeters)) return discard(v, VS::kIpsecRateDiscards);
      break;
    case kProtoGre:
      if (refusedByMeters(r->greSrcMeters, r->greDstMeters)) return discard(v, VS::kGreRateDiscards);
      break;
    default:
      break;
  }
  // The general meters come last, so a packet refused by its protocol's own meter does not use up
  // the general limit.
  if (refusedByMeters(r->srcMeters, r->dstMeters)) return discard(v, VS::kRateLimitDiscards);

  int32_t hook = runHooks(true, v, p, kWan);
  // No rules are left to skip at this point, so a positive answer has the same effect as zero.
  if (hook < 0) return discard(v, VS::kAcceptHookDiscards);
  return forward(v, p);
}

// SYN stage: TCP with a header that no port or protocol rule decided.
[[gnu::always_inline]] inline int32_t Bridge::synStage(VirtualScrubber *v, Profile *r, PacketInfo *p, uint32_t f) {
  const uint8_t flags = tcpFlags(*p);
  AlarmSlot &tcpAlarm = v->alarms[VS::kAlarmTcp];
  // Set when the SYN check has a method and its mode ties it to the TCP alarm; step 7 then lets
  // packets pass while no alarm runs. A proxy method counts only in the asymmetric case, and an
  // invalid flag byte leaves this false.
  bool armed = false;

  // 1-2. Flag check and the detector.
  if (!validTcpFlags(flags)) {
    // With no check method configured, an unusual flag byte is not a reason to discard, and the
    // packet goes on to the later steps.
    if (r->synCheckMethod != kCheckMethodNone) return discard(v, VS::kTcpFlagsDiscards);
  } else {
    armed = (r->synCheckMode == kSynCheckAuto || r->synCheckMode == kSynCheckThreshold) &&
            r->synCheckMethod != kCheckMethodNone && (r->synCheckMethod != kSynCheckMethodProxy || asymmetric);
    if (armed) {
      uint32_t frameBytes = uint32_t(p->length) + VS::kByteOverhead;
      // As with the target threshold, the meter is asked first so that it sees the traffic during
      // an alarm too.
      if (refuses(r->tcpThresholdMeter.get(), nowUs, frameBytes) && now >= tcpAlarm.end.load(std::memory_order_relaxed))
        v->raiseEvent(events, now, VS::kReasonTcpThreshold);
      // Flood detection belongs to the auto mode and is skipped while the second is still the one
      // last rolled, so its cost does not grow with the packet rate.
      if (r->synCheckMode == kSynCheckAuto && now != v->lastRollSecond) v->detectFloods(events, now);
    }
  }

  // 3. Pure SYN.
  if (pureSyn(flags)) {
    // The 32-bit sequence number is read as two halves; their OR is zero only if all bits are
    // zero.
    if (r->tcpSynNoSeqNumDrop && (loadBe16(p->tcpHeader + kTcpSeqOffset) | loadBe16(p->tcpHeader + kTcpSeqOffset + 2)) == 0) return discard(v, VS::kSynSeqZeroDiscards);
    // With l4Offset 34 and payloadOffset 74 the header is 40 bytes, so it holds 20 bytes of
    // options. An l4Length of 40 then ends at 74, which means no payload; a length of 50 ends at
    // 84 and leaves 10 bytes.
    const int headerBytes = p->payloadOffset - p->l4Offset;
    if (r->tcpSynNoOptionDrop && headerBytes == kTcpMinHeader) return discard(v, VS::kSynNoOptionsDiscards);
    if (r->tcpSynPayloadDrop && p->l4Offset + p->l4Length != p->payloadOffset) return discard(v, VS::kSynPayloadDiscards);
    if (refusedByMeters(r->synSrcMeters, r->synDstMeters)) {
      rateEvent(v, VS::kAlarmSynRate, kEventSynRate);
      if (r->synAutoBlacklist) blacklistSource(v, p);
      return discard(v, VS::kSynRateDiscards);
    }
  }

  // 4. SYN+ACK.
  if (synAck(flags)) {
    if (refusedByMeters(r->synAckSrcMeters, r->synAckDstMeters)) {
      rateEvent(v, VS::kAlarmSynAckRate, kEventSynRate);
      return discard(v, VS::kSynAckRateDiscards);
    }
    // The SYN+ACK opens the flow, so the segments that follow are accepted at step 5 without a
    // check.
    if (r->synAckWlSession) {
      FlowRecord *flow = flows->getFlow(*p, true);
      // A null flow only costs later segments their shortcut; the packet itself is accepted either
      // way.
      if (flow) refreshFlow(flow);
      return acceptStage(v, r, p);
    }
  }

  // 5. Session tracking. A flow found here serves step 7 too: one lookup.
  FlowRecord *knownFlow = nullptr;
  if (isTargetGameOrIsp(*v) || r->synWlSessionOnlyActive || r->synAckWlSession) {
    FlowRecord *flow = knownFlow = flows->getFlow(*p, false);
    if (flow && flow->state == FlowRecord::kStateBlocked) return discard(v, VS::kBlockedFlowDiscards);
    // A SYN is left out on purpose, so that a new connection attempt on an open flow goes through
    // the checks again.
    if (flow && flow->state == FlowRecord::kStateOpen && !(flags & kTcpFlagSyn)) {
      flow->packets++;
      flow->lastSeen = nowUs;
      return acceptStage(v, r, p);
    }
  }

  // 6. Session-only mode follows the number of WHITE entries.
  if (r->synWlThreshold < 0) {
    // A negative threshold turns the counting off, and the mode simply follows its setting.
    r->synWlSessionOnlyActive = r->synWlSessionOnly;
  } else if (r->synWlSessionOnlyActive) {
    // One number serves both directions: with a threshold of 100 the mode turns on at 100 entries
    // and off at 99. Only turning it on raises an event.
    if (v->sourceList->whiteCount < static_cast<uint64_t>(r->synWlThreshold)) r->synWlSessionOnlyActive = 0;
  } else if (v->sourceList->whiteCount >= static_cast<uint64_t>(r->synWlThreshold)) {
    r->synWlSessionOnlyActive = 1;
    rateEvent(v, VS::kAlarmSessionOnly, kEventSessionOnly);
  }

  // 7. An armed check waits for the TCP alarm; a disabled one leaves the
  // default verdict.
  if (armed && tcpAlarm.end.load(std::memory_order_relaxed) < now) {
    // The packet passes unchecked, but for these targets its flow is opened now. Connections that
    // exist before an alarm are then known at step 5 when the alarm starts.
    if (isTargetGameOrIsp(*v)) {
      FlowRecord *flow = knownFlow ? knownFlow : flows->getFlow(*p, true);
      if (flow) refreshFlow(flow);
    }
    return acceptStage(v, r, p);
  }
  if (!armed && r->synCheckMode == kSynCheckDisabled) {
    // A verdict of exactly 1 gets a counter of its own; defaultStage handles the other values,
    // including zero.
    if (f == 1) return discard(v, VS::kSynDisabledDiscards);
    return defaultStage(v, r, p, f);
  }

  // 8. The check of the packet's class.
  Check *check = synAck(flags) && asymmetric       ? r->synAckCheck
                 : p->dstPort == kPortHttps        ? r->httpsSynCheck
                                                   : r->synCheck;
  // The answer replaces f, so the profile's default verdict no longer matters once a check has
  // run. A zero answer still leads through acceptStage.
  int32_t verdict = runCheck(check, v, r, kWan, p);
  if (verdict == Check::kDiscard) return discard(v, VS::kSynCheckDiscards);
  return defaultStage(v, r, p, static_cast<uint32_t>(verdict));
}

// DNS stage: a UDP query to port 53.
int32_t Bridge::dnsStage(VirtualScrubber *v, Profile *r, PacketInfo *p) {
  v->bumpCounter(VS::kDnsRequests, 1);
  DnsQuestion question;
  // If the question cannot be parsed, only the name and type rules are skipped; the threshold and
  // the rate limits still apply.
  if (p->parseDnsQuestion(&question) > 0) {
    if (r->dnsSubdomainMaxLen > 0 && subdomainLength(question) > r->dnsSubdomainMaxLen)
      return discard(v, VS::kDnsSubdomainDiscards);
    if (r->dnsTypeDrop[question.queryType & 0xFF]) return discard(v, VS::kDnsTypeDiscards);
  }

  if (r->dnsCheckMethod != kCheckMethodNone && r->dnsThresholdMeter) {
    // Works like the target threshold in scrubPacket, but counts queries instead of bytes and
    // holds for 5 to 29 seconds. Outside an alarm the query is forwarded at once, without the rate
    // limits, the check or acceptStage.
    AlarmSlot &slot = v->alarms[VS::kAlarmDnsThreshold];
    if (refuses(r->dnsThresholdMeter.get(), nowUs, 1) && now >= slot.end.load(std::memory_order_relaxed)) {
      uint32_t end = now + 5 + static_cast<uint32_t>(rand() % 25);
      bool isNew = slot.raise(now, kEventDnsThreshold, kReasonDnsThreshold, end);
      postEvent(kEventDnsThreshold, kReasonDnsThreshold, isNew, now, static_cast<int32_t>(end - now), v);
    }
    if (slot.end.load(std::memory_order_relaxed) < now) return earlyForward(v, p);
  }

  // The transaction id is the first 16 bits of the payload (a whole DNS
  // header is captured).
  const uint8_t *id = p->frame + p->payloadOffset;
  // Source bytes 10, 20, 30 with id bytes 200 and 100 add up to 360, and the mask turns that into
  // 104. The fourth source byte is left out, so IPv4 neighbours using the same id share a meter.
  uint32_t idIndex = (uint32_t(p->srcAddr[0]) + p->srcAddr[1] + p->srcAddr[2] + id[0] + id[1]) & 0xFF;
  // The && stops at the first refusal, so a query refused by its source's meter does not charge
  // the transaction id meter.
  bool admitted = !refuses(r->dnsSrcMeters.at(meterSource), nowUs, 1) &&
                  !refuses(r->dnsTransactionIdMeters.at(idIndex), nowUs, 1);
  if (!admitted) {
    rateEvent(v, VS::kAlarmDnsRate, kEventDnsRate);
    return discard(v, VS::kDnsRateDiscards);
  }
  int32_t verdict = runCheck(r->dnsCheck, v, r, kWan, p);
  if (verdict == Check::kDiscard) return discard(v, VS::kDnsCheckDiscards);
  return defaultStage(v, r, p, static_cast<uint32_t>(verdict));
}

// LAN side: only the dynamic whitelist and the SYN proxy; no closing steps.
int32_t Bridge::scrubLanPacket(VirtualScrubber *v, PacketInfo *p) {
  Profile *d = v->profileDefault;
  if (d->bypass) return kForward;

  int32_t hook = runHooks(false, v, p, kLan);
  if (hook < 0) {
    v->bumpCounter(VS::kPacketHookDiscards, 1);
    return kDiscard;
  }
  if (hook > 0) {
    v->bumpCounter(VS::kPacketHookAccepts, 1);
    return kForward;
  }

  if (p->protocol == kProtoTcp) {
    // A SYN leaving the target means that the target opens the connection, so the remote is
    // whitelisted before it replies. A SYN+ACK only answers a remote's own SYN and must not earn
    // that.
    if (p->tcpHeader && pureSyn(tcpFlags(*p))) {
      whitelistRemote(v, p, kLan);
      return kForward;
    }
    // On this side the service port is the source, since the packet is a reply from the target.
    bool https = p->srcPort == kPortHttps;
    uint32_t method = https ? d->httpsSynCheckMethod : d->synCheckMethod;
    // Only a symmetric SYN proxy needs to see the target's segments; all other set-ups forward
    // them here.
    if (asymmetric || method != kSynCheckMethodProxy) return kForward;
    Profile *profile = v->getProfile(*p, static_cast<int>(kLan));
    // A WHITE profile without a flow has no proxied connection, so there is nothing for the check
    // to handle.
    if (profile->kind == kProfileWhite && !flows->getFlow(*p, false)) return kForward;
    // A plain check answers D's default verdict.
    return runCheck(https ? d->httpsSynCheck : d->synCheck, v, d, kLan, p);
  }
  // For this target type an outgoing UDP packet whitelists the remote in the same way as an
  // outgoing SYN does.
  if (p->protocol == kProtoUdp && v->type.load(std::memory_order_relaxed) == kTargetHsp) {
    whitelistRemote(v, p, kLan);
    return kForward;
  }
  return kForward;
}

// ---------------------------------------------------------------------------
// Mailbox executor

namespace {

// A growing array filled while a set is walked. count stays at or below capacity, and the rows
// come from realloc, so whoever takes them over must release them with free.
struct ListContext {
  AttackerRow *rows;
  int32_t count;
  int32_t capacity;
};

// One row per visited entry; a row that cannot be added stops the walk.
int appendAttackerRow(const IpPrefix &prefix, void *data, uint64_t timestamp, uint64_t timeout, uint64_t hits,
                      void *context) {
  auto *list = static_cast<ListContext *>(context);
  if (list->count == list->capacity) {
    // Capacity goes 64, 128, 256 and so on, which keeps the number of reallocations small for long
    // lists. The first call passes null, for which realloc allocates a fresh block.
    int32_t capacity = list->capacity ? list->capacity * 2 : 64;
    void *grown = realloc(list->rows, sizeof(AttackerRow) * static_cast<size_t>(capacity));
    // After a failed realloc the old block is still valid, and since the context is changed only
    // afterwards, the rows gathered so far are kept.
    if (!grown) return -1;
    list->rows = static_cast<AttackerRow *>(grown);
    list->capacity = capacity;
  }
  AttackerRow &row = list->rows[list->count++];
  memset(&row, 0, sizeof row);
  row.prefix = prefix;
  uintptr_t stored = reinterpret_cast<uintptr_t>(data);
  // The set stores the kind plus one as a pointer value, which leaves null free for "no data": a
  // stored 2 is kind 1.
  row.kind = stored ? static_cast<int32_t>(stored - 1) : 0;
  // Microseconds become whole seconds and the remainder is dropped, so 2500000 gives 2.
  row.added = static_cast<uint32_t>(timestamp / 1000000);
  row.lifetime = static_cast<uint32_t>(timeout / 1000000);
  row.hits = hits;
  return 0;
}

int removePrefix(IPSet *set, const IpPrefix &prefix) {
  if (prefix.version == 4) return set->removeIPv4(prefix.address, prefix.prefixLength);
  if (prefix.version == 6) return set->removeIPv6(prefix.address, prefix.prefixLength);
  return -1;
}

}  // namespace

int32_t Bridge::victimAdd(const IpPrefix &prefix, const char *name) {
  bool v4 = prefix.version == 4;
  if (!v4 && prefix.version != 6) return -1;
  // An exact lookup, not a longest match: a target may lie inside another target's subnet, but the
  // same prefix cannot be added twice.
  void *present = v4 ? targets->findExactIPv4(prefix.address, prefix.prefixLength)
                     : targets->findExactIPv6(prefix.address, prefix.prefixLength);
  // Length 0 is exempt because the catch-all entry normally exists already and is meant to be
  // replaced.
  if (present && prefix.prefixLength != 0) {
    TRACE(Trace::kError, "Virtual Scrubber '%s' subnet clash", name);
    return -1;
  }
  VirtualScrubber *v = scrubberByName(name);
  if (!v) {
    TRACE(Trace::kError, "Virtual Scrubber '%s' not found in the local archive", name);
    return -1;
  }
  if (prefix.prefixLength == 0) {
    // The catch-all entry has to go before the new one takes its place.
    removePrefix(targets, prefix);
    TRACE(Trace::kDebug, "[DATAPATH] Overwriting default Virtual Scrubber");
  }
  // Taken before the entry exists, so the count is not below the number of entries at any moment;
  // a failed add gives it back.
  v->refCount++;
  int rc = v4 ? targets->addIPv4(prefix.address, prefix.prefixLength, v, 0, 0)
              : targets->addIPv6(prefix.address, prefix.prefixLength, v, 0, 0);
  if (rc != 0) {
    v->refCount--;
    return -1;
  }
  return 0;
}

int32_t Bridge::victimDelete(const IpPrefix &prefix) {
  int32_t rc = removePrefix(targets, prefix);
  if (prefix.prefixLength == 0 && (prefix.version == 4 || prefix.version == 6)) {
    // Removing a catch-all puts the default scrubber back in its place, and the new entry needs a
    // reference of its own.
    defaultScrubber->refCount++;
    if (prefix.version == 4)
      targets->addIPv4(prefix.address, 0, defaultScrubber.get(), 0, 0);
    else
      targets->addIPv6(prefix.address, 0, defaultScrubber.get(), 0, 0);
    TRACE(Trace::kDebug, "[DATAPATH] Restoring default Virtual Scrubber");
  }
  return rc;
}

void Bridge::runDatapathRequest() {
  int32_t code = request.pending();
  if (code == UI_REQ_NONE) return;
  // Relaxed: the sender stores the sequence before its release of the code,
  // which the acquire in pending() pairs with.
  uint64_t sequence = request.sequence.load(std::memory_order_relaxed);
  // List entries added by a request are stamped with this time. Without the refresh they would
  // carry the time of the last packet, which may be long past.
  nowUs = timeSource.micros();
  // Failure is preset, so a branch that returns early or sets nothing reports -1.
  request.requestResult = -1;
  executeRequest(code, request.args);
  // Completion is one step: the code is cleared first, then the sequence is
  // acknowledged. A sender may post the next request as soon as it sees the
  // acknowledgement, so nothing here may touch the mailbox after it.
  // Relaxed: the release store below publishes the cleared code.
  request.code.store(UI_REQ_NONE, std::memory_order_relaxed);
  // Release pairs with the sender's acquire in acknowledged(): the results
  // and the cleared code are visible to a sender that sees the sequence.
  request.acknowledgedSequence.store(sequence, std::memory_order_release);
}

void Bridge::executeRequest(int32_t code, DatapathArgs &a) {
  int32_t &result = request.requestResult;
  int32_t &listCount = request.requestListCount;
  // Negative lifetimes count as 0. The value is widened before the multiplication, as 5000 seconds
  // are already 5000000000 microseconds and do not fit in 32 bits.
  const uint64_t lifetime = uint64_t(a.lifetimeSeconds > 0 ? a.lifetimeSeconds : 0) * 1000000;

  // Every set this thread changes keeps to bounded steps from now on.
  targets->onDatapath();
  globalAttackers->onDatapath();
  if (arpSet) arpSet->onDatapath();
  if (routeSet) routeSet->onDatapath();
  if (a.set) a.set->onDatapath();

  switch (code) {
    case UI_REQ_STATE:
      result = 0;
      return;
    case UI_REQ_VICTIM_ADD:
      result = victimAdd(a.prefix, a.name);
      return;
    case UI_REQ_VICTIM_ADD_BULK:
      result = 0;
      // Rows are consumed: emptying the name marks a row as done, so a later bulk request does not
      // run it again. The result counts the successes, and a failed row does not stop the rest.
      for (BulkRow &row : a.rows) {
        if (row.name[0] == '\0') continue;
        if (victimAdd(row.prefix, row.name) == 0) result++;
        row.name[0] = '\0';
      }
      return;
    case UI_REQ_VICTIM_DEL:
      result = victimDelete(a.prefix);
      return;
    case UI_REQ_VICTIM_DEL_BULK:
      result = 0;
      for (BulkRow &row : a.rows) {
        if (row.name[0] == '\0') continue;
        if (victimDelete(row.prefix) == 0) result++;
        row.name[0] = '\0';
      }
      return;
    case UI_REQ_GLOBAL_ATTACKER_ADD:
      result = globalAttackers->addProfilePrefix(a.prefix, a.kind, nowUs, lifetime) == 0 ? 0 : -1;
      return;
    case UI_REQ_GLOBAL_ATTACKER_DEL:
      result = removePrefix(globalAttackers, a.prefix);
      return;
    case UI_REQ_GLOBAL_ATTACKERS_SWAP:
      // A null set leaves the present one in place and the preset -1 as the answer.
      if (!a.set) return;
      // The sender has freed the set parked by the last swap: null here.
      delete retiredGlobalAttackers;
      // The old set is parked instead of deleted, because freeing a large set would hold up this
      // thread; the sender frees it later.
      retiredGlobalAttackers = globalAttackers;
      globalAttackers = a.set;
      result = 0;
      return;
    case UI_REQ_GLOBAL_ATTACKER_PURGE_ALL:
      listCount = globalAttackers->clear();
      result = 0;
      return;
    case UI_REQ_ARP_TABLE_UPDATE:
      if (routing) addArpEntry(a.arp);
      return;
    case UI_REQ_ROUTING_TABLE_ADD:
      if (!routing) return;
      TRACE(Trace::kDebug, "[DATAPATH] Adding routing table entry to datapath");
      addRoute(a.route);
      TRACE(Trace::kDebug, "[DATAPATH] Routing table entry added to datapath");
      return;
    case UI_REQ_ROUTING_TABLE_DEL:
      if (routing) deleteRoute(a.route);
      return;
    case UI_REQ_PEER_POLICY_ADD:
      result = peers.set(a.mac, static_cast<int16_t>(a.policy));
      return;
    case UI_REQ_PEER_POLICY_DEL:
      result = peers.remove(a.mac);
      return;
    case UI_REQ_HANG_TEST:
      // Stalls this thread on purpose, so it handles no packets for that time.
      std::this_thread::sleep_for(std::chrono::microseconds(hangTestMicros));
      result = 0;
      return;
    default:
      break;
  }

  // The codes that name a target.
  VirtualScrubber *v = scrubberByName(a.name);
  // An unknown name leaves -1 as the answer. The bulk codes below pass this test as well, although
  // their rows name targets of their own, so they need a registered name here too.
  if (!v) return;
  IPSet *list = v->sourceList;
  list->onDatapath();
  switch (code) {
    case UI_REQ_PROFILE_UPDATE:
      // The range is checked first because the kind selects the profile that gets overwritten.
      if (!a.profile || a.kind < static_cast<int32_t>(kProfileDefault) || a.kind > static_cast<int32_t>(kProfileGray))
        return;
      // The contents are copied into the existing profile, so its address stays the same and
      // pointers to it remain valid.
      v->profileOf(static_cast<uint32_t>(a.kind))->copyFrom(*a.profile);
      result = 0;
      return;
    case UI_REQ_ATTACKER_ADD:
      result = list->addProfilePrefix(a.prefix, a.kind, nowUs, lifetime) == 0 ? 0 : -1;
      return;
    case UI_REQ_ATTACKER_ADD_BULK:
      result = 0;
      for (BulkRow &row : a.rows) {
        if (row.name[0] == '\0') continue;
        VirtualScrubber *target = scrubberByName(row.name);
        if (target) target->sourceList->onDatapath();
        // Bulk entries are added with a time and a lifetime of 0. The dynamic search below answers
        // only for entries with a non-zero time.
        if (target && target->sourceList->addProfilePrefix(row.prefix, row.kind, 0, 0) == 0) result++;
        row.name[0] = '\0';
      }
      return;
    case UI_REQ_ATTACKERS_SWAP:
      if (!a.set) return;
      // The sender has freed the list parked by the last swap: null here.
      delete v->retiredList;
      // The same exchange as for the global set, except that the old list is parked in the target.
      v->retiredList = list;
      v->sourceList = a.set;
      result = 0;
      return;
    case UI_REQ_ATTACKER_DEL:
      result = removePrefix(list, a.prefix);
      return;
    case UI_REQ_ATTACKER_DEL_BULK:
      result = 0;
      for (BulkRow &row : a.rows) {
        if (row.name[0] == '\0') continue;
        VirtualScrubber *target = scrubberByName(row.name);
        if (target) target->sourceList->onDatapath();
        if (target && removePrefix(target->sourceList, row.prefix) == 0) result++;
        row.name[0] = '\0';
      }
      return;
    case UI_REQ_ATTACKER_PURGE_DYNAMIC:
      listCount = list->removeTimed(nullptr);
      result = 0;
      return;
    case UI_REQ_ATTACKER_PURGE_ALL:
      listCount = list->clear();
      result = 0;
      return;
    case UI_REQ_ATTACKER_LIST: {
      ListContext rows{nullptr, 0, 0};
      void *filter = a.kind != 0 ? IPSet::profileData(a.kind) : nullptr;
      int walked = list->walk(filter, a.since, appendAttackerRow, &rows);
      // The block passes to the receiver of the answer. If the walk stopped early, the rows
      // gathered until then are still handed over: the result is -1, and the list count tells how
      // many are valid.
      request.listItems = rows.rows;
      listCount = rows.count;
      result = walked < 0 ? -1 : 0;
      return;
    }
    case UI_REQ_ATTACKER_SEARCH_DYNAMIC: {
      uint64_t added = 0;
      void *data = a.prefix.version == 4 ? list->lookupIPv4Details(a.prefix.address, 32, nullptr, &added, nullptr)
                   : a.prefix.version == 6 ? list->lookupIPv6Details(a.prefix.address, 128, nullptr, &added, nullptr)
                                           : nullptr;
      uintptr_t stored = reinterpret_cast<uintptr_t>(data);
      // Reports the stored value and not the kind, so a found entry of kind 1 answers 2. Entries
      // of kind 0 and those without a time of adding leave the preset -1.
      if (data && added != 0 && stored != 1) result = static_cast<int32_t>(stored);
      return;
    }
    default:
      return;
  }
}
