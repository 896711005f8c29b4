// The datapath object of one processing thread: it finds a packet's target,
// decides its fate (1 discard, 0 forward), keeps the target set, the global
// attacker set, the flow table, the peer policies and the routing tables of
// its thread, hands frames to and from the host stack, posts the thread's
// events and carries out the requests of its mailbox. The capture back-ends
// derive from it and supply the thread, the transmit buffer and send().
//
// Only the bridge's thread touches its sets, profiles and Virtual Scrubbers;
// other threads reach it through the mailbox and through single-word writes
// (bypass, VLAN rewrites), and read its counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ArpEntry.h"
#include "DatapathRequest.h"
#include "EventPoster.h"
#include "FlowsHash.h"
#include "HostStack.h"
#include "IpAddress.h"
#include "MACSet.h"
#include "StatsInterface.h"

class Check;
class DynPlugin;
class IPSet;
class Options;
class Profile;
class Redis;
class TimeSource;
class VirtualScrubber;
struct EventQueue;
struct FlowRecord;
struct PacketInfo;

class Bridge : public StatsInterface {
 public:
  static constexpr uint32_t kWan = 0;
  static constexpr uint32_t kLan = 1;
  static constexpr int32_t kForward = 0;
  static constexpr int32_t kDiscard = 1;
  static constexpr size_t kMaxHostAddresses = 64;
  static constexpr uint64_t kHangTestMicros = 20000000;

  // Counters of getCounters, in order.
  static constexpr int32_t kCounterForwardedPackets = 0;
  static constexpr int32_t kCounterForwardedBytes = 1;
  static constexpr int32_t kCounterInjectedPackets = 2;
  static constexpr int32_t kCounterInjectedBytes = 3;
  static constexpr int32_t kCounterDiscardedPackets = 4;
  static constexpr int32_t kCounterDiscardedBytes = 5;
  static constexpr int32_t kCounterFlows = 6;
  static constexpr int32_t kCounterFlowAllocErrors = 7;
  static constexpr int32_t kCounterVlanReforged = 8;
  static constexpr int32_t kCounterStackInjRx = 9;
  static constexpr int32_t kCounterStackInjTx = 10;
  static constexpr int32_t kCounterCount = 11;

  // One of the host's own addresses on a side, for routing mode.
  struct HostAddress {
    int32_t side;
    uint16_t vlanId;  // 0 for the side's untagged addresses
    IpAddress address;
  };

  // Copies the options it uses. processingThreads divides the per-target
  // thresholds of the Virtual Scrubbers; plugins may be null (none loaded);
  // with connect-host, openStack opens the host-stack hand-off of each side
  // (null: a StackInterface; its failure throws the integer 1).
  Bridge(const Options &options, int32_t queueNumber, int32_t portNumber, TimeSource &timeSource,
         uint32_t processingThreads = 1, const DynPlugin *plugins = nullptr,
         HostStackOpener openStack = nullptr);
  ~Bridge() override;
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // StatsInterface.
  int32_t getGroupId() override { return 0; }
  const char *getName() override { return "bridge"; }
  int32_t getNumCounters() override { return kCounterCount; }
  const char *getCounterName(int32_t index) override;
  int32_t getCounterKind(int32_t index) override;
  int32_t getCounters(uint64_t *values) override;

  // The back-end's transmit buffer and send operation; the base has none.
  virtual uint8_t *getTxBuffer() { return nullptr; }
  virtual uint32_t getTxBufferSize() { return 0; }
  virtual int send(uint32_t side, uint32_t length);
  virtual int start() { return 0; }
  virtual void stop() {}
  // True while the back-end's processing thread runs (and serves the mailbox).
  virtual bool isRunning() const { return false; }
  virtual void setMirrorSampling(int, uint32_t) {}
  virtual void setMirrorType(int, uint32_t) {}
  virtual void setMirrorDirection(int, uint32_t) {}

  // Entry points: parse the packet (length, flags and frame set by the
  // caller), find its target, decide. 1 discard, 0 forward.
  int32_t bridgePacket(PacketInfo *packet, uint32_t side);
  int32_t routePacket(PacketInfo *packet, uint32_t ingressSide, uint32_t *egressSide);

  // The decision for one packet of one target; the packet is parsed to
  // layer 3 or more. 1 discard, 0 forward.
  int32_t scrubPacket(VirtualScrubber *scrubber, PacketInfo *packet, uint32_t side);

  VirtualScrubber *findVirtualScrubber(const PacketInfo &packet, uint32_t side);
  // Rewrites the frame's MAC addresses for the next hop of the destination;
  // 0 resolved (egressSide set), 1 no route or neighbour.
  int32_t resolveNextHop(VirtualScrubber *scrubber, uint8_t *frame, uint32_t length,
                         const IpAddress &destination, uint32_t ingressSide, uint32_t *egressSide);
  // Sends what a check built in the transmit buffer; -1 when it cannot.
  int transmit(VirtualScrubber *scrubber, uint32_t side, uint32_t length,
               const IpAddress &destination);
  void drainHostStack();
  // 1 when the thread may sleep (no flows, or the purge pauses), else 0.
  int purgeIdleFlows();

  // Dynamic list entries of a target.
  void whitelistRemote(VirtualScrubber *scrubber, PacketInfo *packet, uint32_t side);
  void whitelistSource(VirtualScrubber *scrubber, PacketInfo *packet);
  void blacklistSource(VirtualScrubber *scrubber, PacketInfo *packet);

  // Posts an event of a target into this thread's ring; any thread.
  void postEvent(int32_t type, int32_t reason, bool isNew, uint32_t epoch, int32_t duration,
                 const VirtualScrubber *scrubber);
  void attachEvents(EventQueue *ring) { events.attach(ring); }
  EventPoster &eventPoster() { return events; }

  int loadGlobalAttackers(Redis &redis);
  int addArpEntry(const ArpEntry &entry);
  int addRoute(const RouteEntry &entry);
  int deleteRoute(const RouteEntry &entry);

  // Carries out the pending request of the mailbox; the thread calls it
  // whenever request.pending() is not 0.
  void runDatapathRequest();

  // Set-up by the engine and the back-ends before the thread runs.
  void setInterfaceMac(uint32_t side, const uint8_t mac[6]);
  bool addHostAddress(const HostAddress &address);
  // The engine's map of this thread's Virtual Scrubbers by target name; the
  // executor reads it, so the engine changes it only while the mailbox has
  // acknowledged everything (request.acknowledged()).
  void registerScrubber(VirtualScrubber *scrubber);
  void unregisterScrubber(const char *name);
  VirtualScrubber *scrubberByName(const char *name) const;
  // The map's target names in byte-wise order.
  std::vector<std::string> scrubberNames() const;

  // Accounting of the back-ends (bytes add 24 per packet).
  void countReceived(uint32_t side, uint32_t length);
  void countSent(uint32_t side, uint32_t length);
  void countForwarded(uint32_t length);
  void countDiscarded(uint32_t length);
  void countInjected(uint32_t length);
  uint64_t counter(int32_t index);
  uint64_t receivedPackets(uint32_t side) const { return load(rxPackets[side & 1]); }
  uint64_t receivedBytes(uint32_t side) const { return load(rxBytes[side & 1]); }
  uint64_t sentPackets(uint32_t side) const { return load(txPackets[side & 1]); }
  uint64_t sentBytes(uint32_t side) const { return load(txBytes[side & 1]); }

  VirtualScrubber *defaultVirtualScrubber() const { return defaultScrubber.get(); }
  IPSet *globalAttackerSet() const { return globalAttackers; }
  IPSet *targetSet() const { return targets; }
  FlowsHash &flowTable() { return *flows; }
  MACSet &peerPolicies() { return peers; }
  IPSet *arpTable() const { return arpSet; }
  IPSet *routeTable() const { return routeSet; }
  TimeSource &clock() const { return timeSource; }

  const int32_t queueNumber;
  const int32_t portNumber;
  // Core the back-end's thread binds to, -1 none; set before start.
  int32_t core = -1;
  // Set by a back-end's stop; its thread ends at the top of its next round.
  std::atomic<uint8_t> stopRequested{0};
  uint8_t connectHost;
  uint8_t routing;
  uint8_t singleInterface = 0;
  uint8_t disableOffload;
  uint8_t asymmetric;
  uint8_t noRxStackInjection;
  uint8_t noTxStackInjection;
  std::atomic<uint8_t> bypass{0};
  std::atomic<uint16_t> vlanRewrite[4096];
  DatapathRequest request;
  // The global set the last swap replaced. Written by the executor; the
  // engine frees it, while the mailbox is idle, before the next swap.
  IPSet *retiredGlobalAttackers = nullptr;
  // How long UI_REQ_HANG_TEST keeps the thread (tests shorten it).
  uint64_t hangTestMicros = kHangTestMicros;

 protected:
  // Single writer: a relaxed load and store, no locked instruction.
  static void bump(std::atomic<uint64_t> &c, uint64_t n) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  static uint64_t load(const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); }

 private:
  static void onTargetRemoved(void *data, void *owner);
  static void onRecordRemoved(void *data, void *owner);

  // Decision stages.
  int32_t scrubLanPacket(VirtualScrubber *v, PacketInfo *p);
  int32_t synStage(VirtualScrubber *v, Profile *r, PacketInfo *p, uint32_t f);
  int32_t dnsStage(VirtualScrubber *v, Profile *r, PacketInfo *p);
  int32_t defaultStage(VirtualScrubber *v, Profile *r, PacketInfo *p, uint32_t f);
  int32_t acceptStage(VirtualScrubber *v, Profile *r, PacketInfo *p);
  int32_t discard(VirtualScrubber *v, int counter);
  int32_t forward(VirtualScrubber *v, const PacketInfo *p);
  int32_t earlyForward(VirtualScrubber *v, const PacketInfo *p);
  void closingSteps(VirtualScrubber *v);
  int32_t runHooks(bool acceptHooks, VirtualScrubber *v, PacketInfo *p, uint32_t side);
  int32_t runHookLoop(bool acceptHooks, VirtualScrubber *v, PacketInfo *p, uint32_t side);
  int32_t runCheck(Check *check, VirtualScrubber *v, Profile *profile, uint32_t side, PacketInfo *p);
  int32_t callCheck(Check *check, VirtualScrubber *v, Profile *profile, uint32_t side, PacketInfo *p);
  template <class SourceMeters, class DestinationMeters>
  bool refusedByMeters(const SourceMeters &bySource, const DestinationMeters &byDestination) const;
  void rateEvent(VirtualScrubber *v, int slot, int32_t type);
  void refreshFlow(FlowRecord *flow);
  bool toHost(PacketInfo *p, uint32_t side);
  bool isHostAddress(const PacketInfo &p, uint32_t side) const;
  void rewriteVlan(PacketInfo *p, uint32_t side, VirtualScrubber *v);
  void rewriteVlanTag(PacketInfo *p, uint32_t side, VirtualScrubber *v);
  void addDynamic(VirtualScrubber *v, const uint8_t *address, uint8_t ipVersion, int kind,
                  uint64_t lifetime);

  // Mailbox requests.
  int32_t victimAdd(const IpPrefix &prefix, const char *name);
  int32_t victimDelete(const IpPrefix &prefix);
  void executeRequest(int32_t code, DatapathArgs &args);

  TimeSource &timeSource;
  const DynPlugin *plugins;
  EventPoster events;
  MACSet peers;
  IPSet *arpSet = nullptr;
  IPSet *routeSet = nullptr;
  std::unique_ptr<HostStack> stackWan;
  std::unique_ptr<HostStack> stackLan;
  std::unique_ptr<VirtualScrubber> defaultScrubber;
  IPSet *targets = nullptr;
  std::map<std::string, VirtualScrubber *, std::less<>> scrubbersByName;
  std::unique_ptr<FlowsHash> flows;
  uint32_t flowPurgeEvery;
  uint64_t flowPurgeAt;  // received WAN packets beyond which the flows are purged
  std::atomic<uint64_t> rxPackets[2] = {}, rxBytes[2] = {}, txPackets[2] = {}, txBytes[2] = {};
  std::atomic<uint64_t> forwardedPackets{0}, forwardedBytes{0};
  std::atomic<uint64_t> injectedPackets{0}, injectedBytes{0};
  std::atomic<uint64_t> discardedPackets{0}, discardedBytes{0};
  std::atomic<uint64_t> vlanReforged{0}, stackInjRx{0}, stackInjTx{0};
  IPSet *globalAttackers = nullptr;
  uint16_t egressWarnings = 0;
  uint8_t interfaceMac[2][6] = {};
  HostAddress hostAddresses[kMaxHostAddresses] = {};
  std::atomic<uint32_t> hostAddressCount{0};
  // The decision's clock, read once per packet.
  uint32_t now = 0;
  uint64_t nowUs = 0;
  // The WAN-side packet's meter indexes (source, destination), computed once.
  uint32_t meterSource = 0;
  uint32_t meterDestination = 0;
};
