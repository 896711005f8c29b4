// One protected target inside one processing thread: its settings, its four
// profiles, its source list (attacker lists and dynamic entries), its traffic
// counters, its SYN-flood detector and its alarm slots.
//
// Owned by one processing thread. The engine reads the counters and the alarm
// slots and writes single settings fields from other threads, so those are
// atomics used with relaxed ordering: each is a value of its own, none
// publishes other memory.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "IPSet.h"
#include "IpProtocol.h"
#include "PacketInfo.h"

class DynPlugin;
class EventPoster;
class Profile;
class Redis;
class TimeSource;

// Target types (names and parsing in Utils).
constexpr int32_t kTargetWeb = 0;
constexpr int32_t kTargetDns = 1;
constexpr int32_t kTargetGame = 2;
constexpr int32_t kTargetIsp = 3;
constexpr int32_t kTargetHsp = 4;

// One alarm kind: raised and extended by the decision, closed by the
// engine's housekeeping once `end` has passed.
struct AlarmSlot {
  std::atomic<uint32_t> start{0};   // second the alarm started
  std::atomic<uint32_t> end{0};     // second until which it runs
  std::atomic<uint8_t> active{0};   // an end event is due once end has passed
  std::atomic<int32_t> type{0};     // event type posted for this slot
  std::atomic<int32_t> reason{0};   // event reason posted for this slot

  // Running at second s.
  bool runningAt(uint32_t s) const { return s < end.load(std::memory_order_relaxed); }

  // Raises the alarm at second s, or extends it while it runs, to run until
  // untilSecond with this reason. True when a new alarm started (it takes the
  // type and becomes active).
  bool raise(uint32_t s, int32_t alarmType, int32_t alarmReason, uint32_t untilSecond) {
    bool isNew = end.load(std::memory_order_relaxed) < s;
    if (isNew) {
      start.store(s, std::memory_order_relaxed);
      active.store(1, std::memory_order_relaxed);
      type.store(alarmType, std::memory_order_relaxed);
    }
    reason.store(alarmReason, std::memory_order_relaxed);
    end.store(untilSecond, std::memory_order_relaxed);
    return isNew;
  }
};

class VirtualScrubber {
 public:
  static constexpr size_t kNameSize = 64;

  // Counters (all packets and bytes are WAN side; bytes add 24 per packet).
  static constexpr uint32_t kByteOverhead = 24;
  static constexpr int kReceivedPackets = 0;
  static constexpr int kReceivedBytes = 1;
  static constexpr int kForwardedPackets = 2;
  static constexpr int kForwardedBytes = 3;
  static constexpr int kAllDropDiscards = 4;         // ALL.DROP, profile other than BLACK
  static constexpr int kRateLimitDiscards = 5;       // general per-source/destination limits
  static constexpr int kBlackAllDropDiscards = 6;    // ALL.DROP of the BLACK profile
  static constexpr int kIpv4Fragments = 7;
  static constexpr int kTtlDiscards = 8;
  static constexpr int kIpChecksumDiscards = 9;
  static constexpr int kTcpSyn = 10;                 // SYN without ACK
  static constexpr int kTcpSynAck = 11;
  static constexpr int kTcpAck = 12;                 // other ACK
  static constexpr int kTcpAckPsh = 13;
  static constexpr int kTcpRst = 14;
  static constexpr int kTcpFragments = 15;
  static constexpr int kTcpPackets = 16;
  static constexpr int kTcpBytes = 17;
  static constexpr int kTcpMssDiscards = 18;
  static constexpr int kTcpPortDiscards = 19;        // TCP port sets or TCP.DROP
  static constexpr int kSynRateDiscards = 20;
  static constexpr int kSynAckRateDiscards = 21;
  static constexpr int kTcpFlagsDiscards = 22;       // invalid flag combination
  static constexpr int kTcpShortHeaderDiscards = 23;
  static constexpr int kTcpChecksumDiscards = 24;
  static constexpr int kBlockedFlowDiscards = 25;
  static constexpr int kSynCheckDiscards = 26;
  static constexpr int kSynSeqZeroDiscards = 27;
  static constexpr int kSynNoOptionsDiscards = 28;
  static constexpr int kSynPayloadDiscards = 29;
  static constexpr int kSynDisabledDiscards = 30;
  static constexpr int kUdpFragments = 31;
  static constexpr int kUdpPackets = 32;
  static constexpr int kUdpBytes = 33;
  static constexpr int kUdpPortDiscards = 34;        // UDP port sets or UDP.DROP
  static constexpr int kUdpRateDiscards = 35;
  static constexpr int kUdpLengthDiscards = 36;
  static constexpr int kUdpFragmentDiscards = 37;
  static constexpr int kUdpChecksumDiscards = 38;
  static constexpr int kUdpChecksumZeroDiscards = 39;
  static constexpr int kIcmpPackets = 40;
  static constexpr int kIcmpBytes = 41;
  static constexpr int kIcmpDiscards = 42;
  static constexpr int kDnsRequests = 43;
  static constexpr int kDnsTypeDiscards = 44;
  static constexpr int kDnsRateDiscards = 45;
  static constexpr int kDnsSubdomainDiscards = 46;
  static constexpr int kDnsCheckDiscards = 47;
  static constexpr int kIpsecPackets = 48;           // ESP and AH
  static constexpr int kIpsecDropDiscards = 49;
  static constexpr int kIpsecRateDiscards = 50;
  static constexpr int kGrePackets = 51;
  static constexpr int kGreDropDiscards = 52;
  static constexpr int kGreRateDiscards = 53;
  static constexpr int kPatternDiscards = 54;
  static constexpr int kHttpRuleDiscards = 55;
  static constexpr int kSynRfcFirst = 56;            // SYN RFC check counters, 56 to 64
  static constexpr int kSynRfcCount = 9;
  static constexpr int kSynRfcSyns = 56;             // SYNs seen by the check
  static constexpr int kSynRfcNewAttempts = 57;      // first SYN of a flow
  static constexpr int kSynRfcGoodSyns = 58;         // retransmissions admitted
  static constexpr int kSynRfcGoodSynAcks = 59;      // SYN+ACKs validated by their ACK
  static constexpr int kSynRfcFirstSynDiscards = 60;
  static constexpr int kSynRfcRefusedRetransmits = 61;  // wrong delay or sequence number
  static constexpr int kSynRfcFurtherSynDiscards = 62;  // SYNs of a refused or admitted flow
  static constexpr int kSynRfcBadAcks = 63;          // ACKs that failed the SYN+ACK validation
  static constexpr int kSynRfcSynAckDiscards = 64;   // SYN+ACKs in symmetric mode
  static constexpr int kSynDelayFirst = 65;          // SYN retransmission delay, 10 ms buckets
  static constexpr int kSynDelayBuckets = 501;       // 65 to 565; the last: 5 s or more
  static constexpr int kUnused = 566;                // never written
  static constexpr int kSynProxyFirst = 567;         // SYN proxy counters, 567 to 572
  static constexpr int kSynProxyCount = 6;
  static constexpr int kDnsCheckReplies = 573;
  static constexpr int kPacketHookDiscards = 574;
  static constexpr int kPacketHookAccepts = 575;
  static constexpr int kAcceptHookDiscards = 576;
  static constexpr int kTcpFlagBytesFirst = 577;     // 577 + flag byte, to 832
  static constexpr int kCounterCount = 833;

  // Alarm slots.
  static constexpr int kAlarmTcp = 0;                // type 0, reasons 1 to 3
  static constexpr int kAlarmDnsThreshold = 1;       // type 1, reason 4
  static constexpr int kAlarmSessionOnly = 2;        // type 2, reason 0
  static constexpr int kAlarmDnsRate = 3;            // type 3, reason 0
  static constexpr int kAlarmSynRate = 4;            // type 4, reason 0
  static constexpr int kAlarmSynAckRate = 5;         // type 4, reason 0
  static constexpr int kAlarmUdpRate = 6;            // type 6, reason 0
  static constexpr int kAlarmUnused = 7;             // never raised
  static constexpr int kAlarmBandwidth = 8;          // type 8, reason 6
  static constexpr int kAlarmCount = 9;

  // Event types and reasons.
  static constexpr int32_t kEventTcpAlarm = 0;
  static constexpr int32_t kReasonSynFlood = 1;
  static constexpr int32_t kReasonTcpThreshold = 2;
  static constexpr int32_t kReasonManyFlows = 3;

  // SYN-flood detector.
  static constexpr uint32_t kFlowBitmapBits = 8192;
  static constexpr uint32_t kManyFlows = 512;
  static constexpr double kSynRatio = 0.15;
  static constexpr double kSynAckRatio = 0.15;
  static constexpr double kAckPshRatio = 0.30;

  static constexpr uint64_t kDefaultDynamicExpiry = 3600ull * 1000000;  // microseconds
  // The dynamic-entry lifetime of a number of seconds, in 64-bit
  // microseconds; false (nothing written) when it cannot be represented.
  static bool dynamicExpiryMicros(int64_t seconds, uint64_t *micros);
  static constexpr uint32_t kAllPlugins = 0xFFFFFFFF;

  // processingThreads divides the per-target thresholds; purgeInterval is the
  // option dyn-list-purge-freq (microseconds between source-list purges).
  explicit VirtualScrubber(TimeSource &timeSource, uint32_t processingThreads = 1,
                           uint32_t purgeInterval = 1000);
  ~VirtualScrubber();
  VirtualScrubber(const VirtualScrubber &) = delete;
  VirtualScrubber &operator=(const VirtualScrubber &) = delete;

  // Name, settings hash, the four profiles and the target's attacker lists.
  // plugins maps the names of "ENABLED_PLUGINS" to plug-in numbers (null:
  // none loaded).
  void loadConfiguration(Redis &redis, const char *targetName, const DynPlugin *plugins = nullptr);
  // Only the settings hash "tarvex.<name>.settings"; fields that are absent
  // keep their current values.
  void loadSettings(Redis &redis, const DynPlugin *plugins = nullptr);
  void setName(const char *targetName);
  const char *getName() const { return name; }

  // Profile of the packet's remote address: the source on side 0 (WAN), the
  // destination on side 1 (LAN). The global set, when given, not ignored and
  // not empty, is asked first.
  Profile *getProfile(const PacketInfo &packet, int side, IPSet *globalAttackers = nullptr);
  Profile *profileOf(uint32_t kind) const { return kind < kProfileSlots ? profileByKind[kind] : profileDefault; }

  // WAN-side accounting of one parsed packet (inline: every packet runs it).
  void countPacket(const PacketInfo &packet) {
    uint64_t bytes = uint64_t(packet.length) + kByteOverhead;
    add(kReceivedPackets, 1);
    add(kReceivedBytes, bytes);

    bool fragment = packet.ipVersion == 4 &&
                    (ntohs(packet.fragmentWord) & (kIpv4MoreFragments | kIpv4FragmentOffset)) != 0;
    if (fragment) add(kIpv4Fragments, 1);
    if (packet.ipVersion != 4 && packet.ipVersion != 6) return;

    // TCP first: most packets.
    if (packet.protocol == kProtoTcp) {
      countTcp(packet, fragment, bytes);
      return;
    }
    switch (packet.protocol) {
      case kProtoIcmp:
        add(kIcmpPackets, 1);
        add(kIcmpBytes, bytes);
        break;
      case kProtoUdp:
        add(kUdpPackets, 1);
        add(kUdpBytes, bytes);
        if (fragment) add(kUdpFragments, 1);
        break;
      case kProtoGre:
        add(kGrePackets, 1);
        break;
      case kProtoEsp:
      case kProtoAh:
        add(kIpsecPackets, 1);
        break;
      default:
        break;
    }
  }

  // SYN-flood detector: rollStats at most once a second (the decision calls
  // it), then the two tests.
  void rollStats(uint32_t second);
  bool hasManyFlows() const { return flowsLastSecond > kManyFlows; }
  bool isSynFlood();
  void randomizeSynFloodThresholds();
  // The detector's step on the first TCP packet of a new second: rollStats,
  // then, unless the TCP alarm runs, raise it for many flows (reason 3) or
  // else for a SYN flood (reason 1). The reason raised, or 0.
  int32_t detectFloods(EventPoster &poster, uint32_t second);

  // Raises or extends the TCP alarm at second s and posts its event.
  void raiseEvent(EventPoster &poster, uint32_t second, int32_t reason);

  // Removal callback of the source list: WHITE and BLACK entries leave the
  // list's counts.
  static void onListEntryRemoved(void *data, void *set);

  // "ENABLED_PLUGINS": "ALL" or "" all, "NONE" none, else names separated by
  // ','; names of no loaded plug-in are skipped.
  static uint32_t pluginMaskFor(const char *text, const DynPlugin *plugins);

  uint64_t counter(int index) const { return counters[index].load(std::memory_order_relaxed); }
  // Owning thread only (the decision's counters).
  void bumpCounter(int index, uint64_t n) { add(index, n); }
  bool tcpFlagSeen(uint8_t flags) const {
    return (tcpFlagsSeen[flags >> 6].load(std::memory_order_relaxed) >> (flags & 63)) & 1;
  }

  char name[kNameSize] = {};
  TimeSource &timeSource;
  int32_t refCount = 0;
  static constexpr uint32_t kProfileSlots = 5;  // kinds 0 (none) to 4
  Profile *profileByKind[kProfileSlots];
  IPSet *sourceList;
  std::atomic<int32_t> type{kTargetWeb};
  std::atomic<uint8_t> autoPurging{0};
  std::atomic<uint8_t> ignoreGlobalAttackers{0};
  int32_t whitelistErrorCount = 0;
  uint32_t purgeInterval;
  uint64_t nextPurge;
  std::atomic<uint64_t> dynamicExpiry{kDefaultDynamicExpiry};
  std::atomic<uint16_t> vlanReforge{0};
  Profile *profileDefault;
  Profile *profileWhite;
  Profile *profileBlack;
  Profile *profileGray;
  uint32_t lastRollSecond = 0;
  uint64_t lastSyn = 0, lastSynAck = 0, lastAckPsh = 0, lastTcp = 0;
  uint64_t synPerSecond = 0, synAckPerSecond = 0, ackPshPerSecond = 0, tcpPerSecond = 0;
  uint32_t tcpFloodThreshold = 0, synFloodThreshold = 0, synAckFloodThreshold = 0;
  uint32_t flowsLastSecond = 0;
  std::atomic<int32_t> synRfcLevel{0};
  std::atomic<uint32_t> synRfcLevelTime{0};
  std::atomic<uint8_t> learning{0};
  AlarmSlot alarms[kAlarmCount];
  IPSet *retiredList = nullptr;
  int32_t routeLogSecond = 0;
  int32_t blacklistLogSecond = 0;
  std::atomic<uint32_t> pluginMask{kAllPlugins};

 private:
  // Single writer: a relaxed load and store, no locked instruction.
  void add(int index, uint64_t n) {
    counters[index].store(counters[index].load(std::memory_order_relaxed) + n,
                          std::memory_order_relaxed);
  }
  void countTcp(const PacketInfo &packet, bool fragment, uint64_t bytes);

  uint32_t processingThreads;
  std::atomic<uint64_t> counters[kCounterCount];
  std::atomic<uint64_t> tcpFlagsSeen[4];
  uint64_t flowBitmap[kFlowBitmapBits / 64];
};

// The class counter of a TCP flag byte, or -1 when no class applies: the
// first of SYN, SYN+ACK, ACK+PSH, RST, ACK that matches.
constexpr int tcpClassCounter(uint8_t flags) {
  bool syn = flags & kTcpFlagSyn, ack = flags & kTcpFlagAck;
  if (syn && !ack) return VirtualScrubber::kTcpSyn;
  if (syn) return VirtualScrubber::kTcpSynAck;
  if (ack && (flags & kTcpFlagPsh)) return VirtualScrubber::kTcpAckPsh;
  if (flags & kTcpFlagRst) return VirtualScrubber::kTcpRst;
  if (ack) return VirtualScrubber::kTcpAck;
  return -1;
}
inline constexpr FlagByteTable<int8_t> kTcpClassCounters(tcpClassCounter);

// Inline: every packet runs it, with one or two prefix-set lookups.
inline Profile *VirtualScrubber::getProfile(const PacketInfo &packet, int side, IPSet *globalAttackers) {
  const uint8_t *remote = side == 0 ? packet.srcAddr : packet.dstAddr;
  bool v4 = packet.ipVersion == 4;
  if (!v4 && packet.ipVersion != 6) return profileDefault;

  if (globalAttackers && !ignoreGlobalAttackers.load(std::memory_order_relaxed) &&
      globalAttackers->size() > 0) {
    int kind = v4 ? globalAttackers->lookupProfileKindIPv4(remote, 32)
                  : globalAttackers->lookupProfileKindIPv6(remote, 128);
    if (kind != 0) return profileOf(static_cast<uint32_t>(kind));
  }
  int kind = v4 ? sourceList->lookupProfileKindIPv4(remote, 32)
                : sourceList->lookupProfileKindIPv6(remote, 128);
  return profileOf(kind > 0 ? static_cast<uint32_t>(kind) : 0);  // 0: no profile of its own
}

inline void VirtualScrubber::countTcp(const PacketInfo &packet, bool fragment, uint64_t bytes) {
  add(kTcpPackets, 1);
  add(kTcpBytes, bytes);
  if (fragment) add(kTcpFragments, 1);
  if (!packet.tcpHeader) return;

  const uint8_t flags = packet.tcpHeader[kTcpFlagsOffset];
  const int classCounter = kTcpClassCounters[flags];
  if (classCounter >= 0) add(classCounter, 1);
  // One writer (this thread), like the counters: no locked read-modify-write.
  std::atomic<uint64_t> &seen = tcpFlagsSeen[flags >> 6];
  uint64_t bit = uint64_t(1) << (flags & 63), word = seen.load(std::memory_order_relaxed);
  if (!(word & bit)) seen.store(word | bit, std::memory_order_relaxed);
  add(kTcpFlagBytesFirst + flags, 1);

  // A cheap estimate of distinct flows per second, not a table index.
  uint32_t h = uint32_t(packet.srcPort) + packet.dstPort + packet.srcAddr[0] + packet.srcAddr[1] +
               packet.srcAddr[2];
  h %= kFlowBitmapBits;
  flowBitmap[h / 64] |= uint64_t(1) << (h % 64);
}
