// The engine: one per process. It owns the clock, the Redis client, the
// statistics, the event dispatcher, the RRD thread and every processing
// thread's back-end; it reads the devices, starts and stops the threads,
// loads the run-time configuration from Redis, answers the REST API and
// changes the running datapath through the bridges' mailboxes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ArpEntry.h"
#include "DatapathRequest.h"
#include "EventPoster.h"
#include "IpAddress.h"
#include "Mutex.h"
#include "NetlinkClient.h"
#include "UserStore.h"

class Bridge;
class HwBypass;
class MirrorQueues;
class DynPlugin;
class Profile;
class EventDispatcher;
class Options;
class RESTServer;
class RRD;
class RRDThread;
class Redis;
class Stats;
class TimeSource;
class VirtualScrubber;
class ZorvikVQBalancer;
struct EventQueue;
struct VQCluster;
struct json_object;
class IPSet;
struct IpAddress;
struct IpPrefix;

class Tarvex : public UserStore {
 public:
  static constexpr int kMaxPorts = 16;
  static constexpr int kMaxThreads = 32;
  static constexpr uint32_t kSideWan = 0;
  static constexpr uint32_t kSideLan = 1;

  // One side of a port: its queues, ring slots and names.
  struct PortPart {
    int32_t queues = 0;
    uint32_t rxSlots = 0;
    uint32_t txSlots = 0;
    std::string device;
    std::string txDevice;
  };
  struct Port {
    PortPart side[2];
  };

  // Throws the text "Interfaces not configured"; a Redis server that cannot
  // be reached ends the process. plugins may be null (none loaded).
  explicit Tarvex(Options &options, DynPlugin *plugins = nullptr);
  ~Tarvex() override;
  Tarvex(const Tarvex &) = delete;
  Tarvex &operator=(const Tarvex &) = delete;

  // Devices, cluster and back-ends; 0 or -1 (logged).
  int init();
  // Threads, statistics, configuration bootstrap, REST registration; 0.
  int start();
  // Stops every thread; the REST handler answers "not-running" from here on.
  void stop();
  // stop() unless stopped already.
  void shutdown();
  // The REST server the engine registers with at the end of start.
  void setRESTServer(RESTServer *server) { restServer = server; }
  // Leaves the REST server: no request reaches the engine once it returns.
  void unregisterFromRESTServer();
  bool isStopped() const { return stopped.load(std::memory_order_acquire); }

  // The once-a-second work of the main thread.
  void housekeeping();
  // Routing mode: probes every gateway without a neighbour, reads netlink,
  // and logs the gateways still unresolved.
  void checkGateways();
  // The neighbour callback of the netlink client: into every thread's ARP
  // table; non-zero when a thread did not take it.
  static int onNeighbourChange(void *engine, const ArpEntry &entry);
  void expireAlarms();

  // Devices of a comma-separated list into the port table; ports read or -1.
  int readDeviceInfo(const char *list, uint32_t side, int32_t *queueTotal);
  int readTxDevices(const char *list, uint32_t side);

  // REST: the whole API.
  int handleRequest(RESTConnection *connection, const char *clientIp, const char *path, const char *query,
                    const char *body, const char *user) override;
  static bool needsConfigLock(const char *path);

  // Datapath requests. The generic sender posts code to every bridge's
  // mailbox (arguments from fill) and waits for all of them with one poll
  // budget; it takes the request lock itself. Senders that take a subnet
  // return -1 for one that does not parse, before anything is sent.
  int32_t sendDatapathRequest(int32_t code, const std::function<void(size_t, DatapathArgs &)> &fill = {},
                              bool listMode = false, int32_t *perThreadResults = nullptr,
                              std::shared_ptr<const void> keepAlive = {});
  int32_t checkDatapath() { return sendDatapathRequest(UI_REQ_STATE); }
  int32_t hangTest() { return sendDatapathRequest(UI_REQ_HANG_TEST); }
  int32_t addVictim(const char *target, const char *subnet);
  int32_t delVictim(const char *target, const char *subnet);
  // The profile is shared with the mailbox until every thread has copied it.
  int32_t updateProfile(const char *target, std::shared_ptr<const Profile> profile, int32_t kind);
  // Lifetimes are seconds, 0 for none; one that is negative or beyond what a
  // request carries is refused with -1 (logged).
  int32_t addAttacker(const char *target, const char *subnet, int32_t kind, int64_t lifetime);
  int32_t delAttacker(const char *target, const char *subnet);
  // The entries removed by every thread together, or -1.
  int32_t purgeDynamicAttackers(const char *target);
  int32_t purgeAttackers(const char *target);
  // One thread's rows of a listing; the caller frees rows with free().
  struct ListedRows {
    int32_t count = 0;
    AttackerRow *rows = nullptr;
  };
  // Entries with a time added (kind 0: every kind); perThread gets one entry
  // per thread.
  int32_t listAttackers(const char *target, int32_t kind, std::vector<ListedRows> &perThread);
  int32_t searchDynamicAttacker(const char *target, const char *subnet, int32_t *perThreadResults);
  int32_t addGlobalAttacker(const char *subnet, int32_t kind, int64_t lifetime);
  int32_t delGlobalAttacker(const char *subnet);
  int32_t purgeGlobalAttackers();
  // New sets are built from Redis outside every lock and handed over through
  // the mailboxes; the set a swap replaces stays parked until the next swap.
  int32_t swapAttackers(const char *target);
  int32_t swapGlobalAttackers();
  int32_t updateArpTable(const ArpEntry &entry);
  int32_t addRoute(const RouteEntry &route);
  int32_t delRoute(const RouteEntry &route);
  int32_t sendPeerPolicy(const uint8_t mac[6], int policy);
  int32_t sendPeerPolicyDelete(const uint8_t mac[6]);
  int32_t setPeerPolicy(const uint8_t mac[6], int policy);
  int32_t delPeerPolicy(const uint8_t mac[6]);

  // Stored attacker lists of a target (owner "global": the global lists),
  // kept in step with the datapath. Subnets are canonical texts.
  void storeAttacker(const char *target, const char *list, const char *kindName, const char *subnet, bool unique);
  void storeGlobalAttacker(const char *list, const char *kindName, const char *subnet, bool unique);
  int removeStoredAttacker(const char *target, const char *list, const char *subnet);
  int removeStoredGlobalAttacker(const char *list, const char *subnet);
  void removeFromAllLists(const char *target, const char *subnet);
  void removeFromAllGlobalLists(const char *subnet);
  int32_t registerAttacker(const char *target, const char *list, const char *kindName, const char *subnet,
                           int64_t lifetime);
  int32_t registerGlobalAttacker(const char *list, const char *kindName, const char *subnet, int64_t lifetime);
  void unregisterAttacker(const char *target, const char *list, const char *subnet);
  void unregisterGlobalAttacker(const char *list, const char *subnet);
  // Bulk forms over a JSON array of subnet texts. Elements that do not
  // parse strictly are skipped and counted in refused (when given).
  int32_t registerAttackers(const char *target, const char *list, const char *kindName, const char *body,
                            int64_t lifetime, size_t *refused = nullptr);
  int32_t registerAttackersFast(const char *target, const char *list, const char *kindName, const char *body,
                                int64_t lifetime, size_t *refused = nullptr);
  int32_t unregisterAttackers(const char *target, const char *list, const char *body);
  int32_t registerGlobalAttackersBulk(const char *list, const char *kindName, const char *body, int64_t lifetime,
                                      size_t *refused = nullptr);
  int32_t unregisterGlobalAttackers(const char *list, const char *body);

  // A target's stored data, subnets and Virtual Scrubbers; one that its
  // thread still references is kept (logged).
  void deleteTarget(const char *target);
  void deleteAllTargets();

  // Single settings written straight into every thread's Virtual Scrubber
  // of the target (seen by the next packet); 0, or -1 when refused.
  int setTargetVlanReforge(const char *target, uint16_t vlanId);
  int setLearning(const char *target, bool on);
  int setAutoPurging(const char *target, bool on);
  // Seconds; refused when negative or beyond a 64-bit microsecond count.
  int setDynamicExpiry(const char *target, int64_t seconds);
  int setIgnoreGlobalAttackers(const char *target, bool on);
  int setTargetType(const char *target, int32_t type);
  int setPluginState(const char *target, const char *name, bool on);
  int setAllPluginsState(const char *target, bool on);
  void saveEnabledPlugins(const char *target);
  // Entry sourceVlan (0 to 4095) of every thread's VLAN rewrite table.
  void setVlanReforge(int32_t sourceVlan, uint16_t destinationVlan);
  // Software bypass on (the card engaged), or off (the card's watchdog armed).
  void enableBypass();
  void disableBypass();
  // An event of the engine itself into its own ring; false when dropped.
  bool postEvent(int32_t type, int32_t reason, bool isNew, uint32_t epoch, int32_t duration);

  // The name map of a thread: target id -> its Virtual Scrubber. Changed
  // only under the configuration lock.
  VirtualScrubber *findVirtualScrubber(size_t thread, const char *target) const;
  void addVirtualScrubber(size_t thread, const char *target, std::unique_ptr<VirtualScrubber> scrubber);

  // The seven RRD files of a target (existing ones are kept), and one row
  // in every file of every target.
  void createTargetRRD(const char *target);
  void updateTargetsRRD();

  // Configuration bootstrap from Redis (inside start).
  void loadConfiguration();

  // Read-only views for the REST paths and the tests.
  int32_t threadCount() const { return numThreads; }
  int32_t portCount() const { return numPorts; }
  const Port &port(int index) const { return ports[index]; }
  uint32_t bufferLength() const { return frameSize; }
  Bridge *bridge(size_t thread) const { return bridges[thread].get(); }
  bool softwareBypass() const { return swBypass.load(std::memory_order_relaxed); }
  std::string getHostname();
  Stats *statistics() const { return stats.get(); }
  Redis *redisClient() const { return redis.get(); }
  TimeSource *clock() const { return timeSource.get(); }
  NetlinkClient *netlinkClient() const { return netlink.get(); }

  Mutex configLock;
  Mutex requestLock;
  Mutex statsLock;

 private:
  // A target's counters added up over every thread, as the statistics and
  // the RRD files report them.
  struct TargetSums {
    static constexpr size_t kCounters = 833;
    static constexpr size_t kAlarms = 9;
    uint64_t counters[kCounters] = {};
    uint64_t flagsSeen[4] = {};  // TCP flag bytes seen, ORed over the threads
    uint64_t white = 0, black = 0;  // source-list entries
    uint32_t alarmsRunning[kAlarms] = {};  // threads whose alarm slot runs
    int32_t synLevel = 0;  // highest recent SYN-check level
    uint32_t threadsFound = 0;
    // a - b of two counters, 0 when b ran ahead (they are read apart).
    uint64_t minus(size_t a, size_t b) const { return counters[a] > counters[b] ? counters[a] - counters[b] : 0; }
  };
  // Logs each thread without one ("Virtual Scrubber not found reading stats").
  void sumTarget(const char *target, uint32_t now, TargetSums &sums);

  // The bypass card: created at construction when the ports are a bypass
  // pair; reported and kicked once a second; engaged first at stop.
  void probeBypassCard();
  void driveBypassWatchdog(uint32_t now);
  void engageBypassCard();
  // "/status": "not-available", "enabled" or "disabled".
  const char *hardwareBypassText();

  int chooseBackends();
  int chooseBalancedBackends();
  int chooseSingleInterface();
  void setRoutingMacs(int32_t port);
  void setSingleInterfaceMacs(int32_t port);
  // Routing mode: the netlink client on every port's devices and the ICMP
  // probe socket; false when the client cannot start.
  bool startNetlink();
  static void onInterfaceAddress(void *engine, const NetlinkClient::Interface &interface, int ipVersion,
                                 const uint8_t *address);
  int createCluster(uint64_t bufferCount);
  uint64_t clusterBufferCount() const;
  // The generic sender's body; the caller holds requestLock.
  int32_t sendLocked(int32_t code, const std::function<void(size_t, DatapathArgs &)> &fill, bool listMode,
                     int32_t *perThreadResults, std::shared_ptr<const void> keepAlive);
  // Hands each thread its new set (null: none for that thread); sets that no
  // mailbox took are freed again.
  int32_t handOverSets(int32_t code, const char *target, std::vector<IPSet *> &sets);
  int32_t purge(int32_t code, const char *target);
  // A request that names a target and a subnet.
  int32_t targetPrefixRequest(int32_t code, const char *target, const char *subnet);
  bool lifetimeFits(int64_t lifetime, const char *subnet);
  // A thread's Virtual Scrubber of the target for every thread that lacks
  // one, loaded from Redis; the RRD files first.
  void createTarget(const char *target, bool logPresent);
  void loadTargets();
  void loadMirrors();
  void loadVlanRewrites();
  void loadInterfaceAddresses();
  void loadRoutes();

  // System paths.
  int statusPath(RESTConnection *connection, const char *path);
  int statsPath(RESTConnection *connection, const char *path);
  int debugPath(RESTConnection *connection, const char *path, const char *query);
  int hostnamePath(RESTConnection *connection, const char *path, const char *query);
  int descPath(RESTConnection *connection, const char *path, const char *query);
  int bypassPath(RESTConnection *connection, const char *path, const char *query);
  int learnPath(RESTConnection *connection, const char *path, const char *query);

  // System-wide settings: peers, users, routes, addresses, VLAN rewriting,
  // mirrors.
  int peersPath(RESTConnection *connection, const char *path, const char *query);
  int usersPath(RESTConnection *connection, const char *path, const char *query, const char *body);
  int routePath(RESTConnection *connection, const char *path, const char *query);
  int neighPath(RESTConnection *connection, const char *path, const char *query);
  int ipPath(RESTConnection *connection, const char *path, const char *query);
  int vlanPath(RESTConnection *connection, const char *path, const char *query);
  int mirrorPath(RESTConnection *connection, const char *path, const char *query);
  enum class MirrorSetting { kType, kDirection, kSampling };
  // One setting of a mirror in every bridge (a bridge ignores a mirror it
  // lacks); seen by the threads' next packet.
  void setMirror(MirrorSetting setting, unsigned mirror, uint32_t value);
  static RouteEntry routeEntry(const IpPrefix &destination, const IpAddress &gateway);

  // {"function": path}, the data object every reply starts from.
  static json_object *functionData(const char *path);
  // A reply whose data holds one member beside the function (the value is
  // taken over); 0.
  static int replyMember(RESTConnection *connection, const char *path, const char *member, json_object *value);
  static int replyText(RESTConnection *connection, const char *path, const char *member, const char *text);

  // Target paths.
  int targetsPath(RESTConnection *connection, const char *path, const char *query);
  int targetAdd(RESTConnection *connection, const char *path, const char *query);
  int targetSubnetDelete(RESTConnection *connection, const char *path, const char *query);
  int targetDescPath(RESTConnection *connection, const char *path, const char *query);
  int targetVlanPath(RESTConnection *connection, const char *path, const char *query);
  int targetTypePath(RESTConnection *connection, const char *path, const char *query);
  int targetPluginsPath(RESTConnection *connection, const char *path, const char *query);
  int targetStatsPath(RESTConnection *connection, const char *path, const char *query);
  int lastTargetsPath(RESTConnection *connection, const char *path, const char *query);
  int rrdPath(RESTConnection *connection, const char *path, const char *query);
  json_object *targetStatsJson(const char *target, uint32_t now);

  // Attacker-list and profile paths.
  int profilePath(RESTConnection *connection, const char *path, const char *query);
  int attackersPath(RESTConnection *connection, const char *path, const char *query, const char *body);
  int globalAttackersPath(RESTConnection *connection, const char *path, const char *query, const char *body);
  int attackerSettingPath(RESTConnection *connection, const char *path, const char *query);
  int dynamicAttackersPath(RESTConnection *connection, const char *path, const char *query);
  bool storedListAction(RESTConnection *connection, const char *path, const char *query, const char *owner,
                        const char *action);
  int dispatch(RESTConnection *connection, const char *path, const char *query, const char *body);

  Options &options;
  DynPlugin *plugins;
  std::unique_ptr<TimeSource> timeSource;
  std::unique_ptr<Redis> redis;
  std::unique_ptr<RRD> rrd;
  std::unique_ptr<Stats> stats;
  RESTServer *restServer = nullptr;
  std::unique_ptr<EventDispatcher> eventDispatcher;
  std::unique_ptr<RRDThread> rrdThread;
  EventQueue *eventQueue = nullptr;  // the engine's own ring, owned by the dispatcher
  VQCluster *cluster = nullptr;
  // The bridges of the processing threads, in thread order.
  std::vector<std::unique_ptr<Bridge>> bridges;
  // Software distribution: the workers that feed the bridges' queues.
  std::unique_ptr<ZorvikVQBalancer> balancer;
  // The mirror queues of every thread (none without auxiliary queues);
  // freed after the bridges and before the cluster.
  std::vector<std::unique_ptr<MirrorQueues>> mirrorQueues;
  // The targets' Virtual Scrubbers of every thread; freed after the bridges.
  std::vector<std::unique_ptr<VirtualScrubber>> scrubbers;
  std::atomic<bool> swBypass{false};
  std::unique_ptr<HwBypass> bypassCard;
  // Whether the card was last seen in bypass. The card is used by the main
  // thread and the REST workers: cardLock serialises its commands and this
  // flag's read-modify-write; relaxed, as nothing else hangs on it.
  std::atomic<bool> hwBypassState{false};
  Mutex cardLock;
  EventPoster enginePoster;  // into eventQueue, posted by the main thread
  // Written by the main thread, read by the REST workers and the senders:
  // release on change, acquire in isStopped().
  std::atomic<bool> stopped{true};
  int32_t numPorts = 0;
  Port ports[kMaxPorts];
  int32_t numThreads = 0;
  uint32_t frameSize = 0;
  // Routing mode only.
  std::unique_ptr<NetlinkClient> netlink;
  int icmpSocket = -1;
  // The host's addresses handed to every bridge so far (main thread only).
  struct KnownAddress {
    int32_t side;
    uint16_t vlanId;
    IpAddress address;
  };
  std::vector<KnownAddress> hostAddresses;
  Mutex hostnameLock;
  std::string hostname = "none";
};
