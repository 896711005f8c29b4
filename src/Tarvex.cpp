/*
 * Builds the packet engine from the options, runs its threads and feeds them the configuration
 * stored in Redis. The constructor creates the shared services, init() reads the devices, sizes
 * the buffer cluster and creates one back-end per WAN queue, and start() launches the threads
 * before it loads hosts, routes, mirrors and targets. Thread i owns bridges[i], and a target has a
 * separate Virtual Scrubber for each thread. housekeeping() then checks gateways, drives the
 * bypass watchdog and ends alarms. Teardown order matters because back-ends, queues and services
 * hold plain pointers to one another.
 */
#include "Tarvex.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "Bridge.h"
#include "DynPlugin.h"
#include "EventDispatcher.h"
#include "HwBypass.h"
#include "IPSet.h"
#include "MACSet.h"
#include "NetlinkClient.h"
#include "Options.h"
#include "PacketInfo.h"
#include "RESTServer.h"
#include "RRD.h"
#include "RRDThread.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Stats.h"
#include "TimeSource.h"
#include "Trace.h"
#include "Utils.h"
#include "VirtualScrubber.h"
#include "VQMirrorQueues.h"
#include "ZorvikBridge.h"
#include "ZorvikVQBalancer.h"
#include "ZorvikVQBridge.h"
#include "ZorvikVQSingleIF.h"

extern "C" {
#include "zorvik_vq.h"
}

namespace {

// Threads beyond the configured core list get -1: with four cores listed, thread 3 takes the last
// of them and thread 4 gets -1.
int32_t coreOf(const Options &options, int32_t thread) {
  return thread < options.numThreadCores ? options.threadCores[thread] : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Tarvex::Tarvex(Options &options, DynPlugin *plugins) : options(options), plugins(plugins) {
  // A LAN interface may be left out in routing mode only. The exception is a plain string, so a
  // handler has to catch const char *.
  if (!options.wanInterface || (!options.lanInterface && !options.routing)) throw "Interfaces not configured";
  // Read by every processing thread's parser; set before any of them starts.
  setGreDecapsulation(options.greDecapsulation);

  // Created first because the statistics, the event dispatcher and the back-ends are given a
  // pointer or reference to it.
  timeSource = std::make_unique<TimeSource>();
  rrd = std::make_unique<RRD>(options.rrdRoot.c_str());
  stats = std::make_unique<Stats>(timeSource.get(), rrd.get(), &statsLock);
  redis = std::make_unique<Redis>(options.redisHost.c_str(), options.redisPort, options.redisDb);
  setRedis(redis.get());
  openConnections(options.redisHost.c_str(), options.redisPort, options.redisDb, RESTListener::Limits().workers);
  ensureDefaultAdministrator();

  // Every 5 s: the statistics, then one row in every target's files.
  rrdThread = std::make_unique<RRDThread>([this] {
    this->stats->tick();
    updateTargetsRRD();
  });
  eventDispatcher = std::make_unique<EventDispatcher>(timeSource.get(), options.eventScriptDir.c_str(),
                                                      &options.eventDebugLevel);
  eventQueue = eventDispatcher->addQueue();
  enginePoster.attach(eventQueue);
  probeBypassCard();
}

// Releases things in the order of their dependencies, users before what they use, so a new member
// has to be placed with care.
Tarvex::~Tarvex() {
  if (!isStopped()) stop();
  // The callback of this thread uses the statistics and the targets, so it goes before either of
  // them.
  rrdThread.reset();
  // The bridges before the Virtual Scrubbers their target sets point to.
  bridges.clear();
  // The balancer and the mirror queues go after the back-ends, which hold raw pointers to those
  // queues, and before the cluster they were set up on.
  balancer.reset();
  mirrorQueues.clear();
  scrubbers.clear();
  netlink.reset();
  Utils::closeIcmpSocket(icmpSocket);
  // The cluster is still null if init() failed before creating it.
  if (cluster) zorvik_vq_destroy_cluster(cluster);
  eventDispatcher.reset();
  stats.reset();
  redis.reset();
  timeSource.reset();
}

// ---------------------------------------------------------------------------
// Devices

int Tarvex::readDeviceInfo(const char *list, uint32_t side, int32_t *queueTotal) {
  std::vector<std::string> names = Utils::splitList(list, ',', kMaxPorts);
  for (size_t i = 0; i < names.size(); i++) {
    PortPart &part = ports[i].side[side & 1];
    // A port transmits on its receiving device unless readTxDevices() replaces the name later.
    part.device = part.txDevice = names[i];
    Utils::DeviceInfo info;
    if (Utils::getDeviceInfo(names[i].c_str(), &info) != 0) {
      TRACE(Trace::kError, "Error reading device %s info (please make sure zorvik.ko is loaded)", names[i].c_str());
      return -1;
    }
    part.queues = static_cast<int32_t>(info.queues);
    part.rxSlots = info.rxSlots;
    part.txSlots = info.txSlots;
    // Buffers must hold the largest frame of any device.
    if (info.frameSize > frameSize) frameSize = info.frameSize;
    *queueTotal += part.queues;
  }
  return static_cast<int>(names.size());
}

// Has to run after readDeviceInfo(), which resets the transmit names. Ports beyond the end of a
// shorter list keep the device they receive on.
int Tarvex::readTxDevices(const char *list, uint32_t side) {
  std::vector<std::string> names = Utils::splitList(list, ',', kMaxPorts);
  for (size_t i = 0; i < names.size(); i++) ports[i].side[side & 1].txDevice = names[i];
  return static_cast<int>(names.size());
}

// ---------------------------------------------------------------------------
// Initialisation

int Tarvex::init() {
  TRACE(Trace::kNormal, "%s %s v.%s (r%s)", Options::kProgramName, Options::kArchitecture, Options::kVersion, Options::kRevision);
  // The cores are set here because start() launches these threads later.
  timeSource->core = options.timeSourceCore;
  eventDispatcher->core = options.otherCore;
  rrdThread->core = options.otherCore;
  TRACE(Trace::kDebug, "System initialisation");

  bool hasLan = options.lanInterface.has_value();
  if (!options.wanInterface || (!hasLan && !options.routing)) return -1;

  int32_t wanQueues = 0;
  numPorts = readDeviceInfo(options.wanInterface->c_str(), kSideWan, &wanQueues);
  if (numPorts < 0) return -1;

  // The host stack is detached only if the WAN side and, where there is one, the LAN side use
  // standard interfaces.
  if (options.connectHost && Utils::isStandardInterface(options.wanInterface->c_str()) &&
      (!hasLan || Utils::isStandardInterface(options.lanInterface->c_str()))) {
    TRACE(Trace::kNormal, "Detaching host stack (kernel driver in use)");
    options.connectHost = false;
  }
  // The software distribution path sizes its buffers from port 0 alone, so a second port is
  // refused here.
  if (options.swDistribution && numPorts > 1) {
    TRACE(Trace::kError, "Bonding is not supported with software distribution yet, please disable it");
    return -1;
  }
  if (options.wanTxInterface) readTxDevices(options.wanTxInterface->c_str(), kSideWan);

  // Back-ends pair queue q of a port's WAN device with its LAN device, which is why both the port
  // counts and the queue totals have to agree.
  if (hasLan) {
    int32_t lanQueues = 0;
    int lanPorts = readDeviceInfo(options.lanInterface->c_str(), kSideLan, &lanQueues);
    if (lanPorts < 0) return -1;
    if (lanPorts != numPorts) {
      TRACE(Trace::kError, "Number of WAN (%d) and LAN (%d) interfaces does not match", numPorts, lanPorts);
      return -1;
    }
    if (options.lanTxInterface) readTxDevices(options.lanTxInterface->c_str(), kSideLan);
    if (lanQueues != wanQueues) {
      TRACE(Trace::kError, "The number of ingress and egress queues does not match");
      return -1;
    }
  }
  if (wanQueues > kMaxThreads) {
    TRACE(Trace::kError, "Too many queues (%d), preset maximum is %d, please report this issue", wanQueues,
          kMaxThreads);
    return -1;
  }
  // One thread per WAN queue, summed over the ports: two ports with 4 queues each give 8 threads.
  numThreads = wanQueues;
  TRACE(Trace::kInfo, "Running the engine with %d %s queue(s)", numThreads,
        options.swDistribution ? "software" : "RSS");

  // The back-ends and mirror queues are handed the cluster pointer, so the cluster has to exist
  // before they are chosen.
  if (createCluster(clusterBufferCount()) != 0) return -1;

  TRACE(Trace::kDebug, "Opening capture sockets..");
  if (chooseBackends() != 0) return -1;

  // Relies on chooseBackends() having added exactly numThreads back-ends, in thread order.
  for (int32_t i = 0; i < numThreads; i++) {
    Bridge &b = *bridges[i];
    b.core = coreOf(options, i);
    b.bypass.store(swBypass.load(std::memory_order_relaxed) ? 1 : 0, std::memory_order_relaxed);
    // A queue per thread keeps the threads from sharing one when they post events.
    b.attachEvents(eventDispatcher->addQueue());
    stats->addSource(&b);
  }

  // Comes after the back-ends exist, because onInterfaceAddress() passes addresses on to those in
  // the list at that moment.
  if (options.routing && !startNetlink()) return -1;
  if (plugins) plugins->initPlugins(static_cast<uint32_t>(numThreads));
  TRACE(Trace::kNormal, "Sockets created");
  return 0;
}

// Buffers the cluster must hold for every ring and queue of the threads.
uint64_t Tarvex::clusterBufferCount() const {
  // A negative setting counts as no auxiliary queues; converted directly, it would become a huge
  // unsigned number.
  uint64_t aux = static_cast<uint64_t>(options.auxQueues > 0 ? options.auxQueues : 0);
  bool hasLan = options.lanInterface.has_value();
  uint64_t count = 0;
  if (options.swDistribution) {
    const PortPart &wan = ports[0].side[kSideWan], &lan = ports[0].side[kSideLan];
    uint64_t n = static_cast<uint64_t>(numThreads);
    // With 4 threads, 4096 slots per ring and no auxiliary queues, the WAN side needs 4 * (4096 +
    // 8202) + 4096 + 7 = 53295 buffers. A LAN side of the same size adds 4 * (4096 + 8193) + 4096
    // + 7 = 53259.
    count = n * (wan.txSlots + 1024 * aux + 8202) + wan.rxSlots + 7;
    if (hasLan) count += n * (lan.txSlots + 8193) + lan.rxSlots + 7;
    return count;
  }
  for (int32_t p = 0; p < numPorts; p++) {
    const PortPart &wan = ports[p].side[kSideWan], &lan = ports[p].side[kSideLan];
    // Auxiliary queues are charged to the WAN side alone. With 4 queues, 4096 slots per ring and
    // none of them, WAN needs 8201 * 4 = 32804 buffers and LAN 8192 * 4 = 32768.
    count += (1025 * aux + wan.rxSlots + wan.txSlots + 9) * static_cast<uint64_t>(wan.queues);
    if (hasLan) count += static_cast<uint64_t>(lan.rxSlots + lan.txSlots) * static_cast<uint64_t>(lan.queues);
  }
  return count;
}

// The zero-copy cluster: the buffers of the rings and queues of every thread.
int Tarvex::createCluster(uint64_t bufferCount) {
  TRACE(Trace::kDebug, "Creating cluster..");
  if (options.debugLevel > 4) zorvik_vq_set_debug();
  // The memory is requested on the NUMA node of the first thread's core; without a core list the
  // node is -1.
  int node = options.numThreadCores > 0 ? zorvik_vq_numa_node_of_core(options.threadCores[0]) : -1;
  // The library takes a 32-bit count, so a larger sum is capped instead of wrapping to a small
  // number.
  uint32_t count = bufferCount > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bufferCount);
  cluster = zorvik_vq_create_cluster(options.clusterId, frameSize, 0, count, node, nullptr, 0);
  if (cluster) return 0;
  // Saved at once, since the trace calls may overwrite errno before it is compared below.
  int error = errno;
  TRACE(Trace::kError, "zorvik_vq_create_cluster error [%s]\n", strerror(error));
  // The cluster lives in huge pages. The suggested 1024 pages of 2048 kB reserve 2 GiB.
  if (error == ENOBUFS) {
    TRACE(Trace::kError, "Please try with:");
    TRACE(Trace::kError, "# echo 1024 > /sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages");
    TRACE(Trace::kError, "# mkdir /dev/hugepages");
    TRACE(Trace::kError, "# mount -t hugetlbfs nodev /dev/hugepages");
  }
  return -1;
}

// One back-end per queue of every port: the zero-copy one for "vq:"
// devices, else the standard one. The others fail the start-up with a
// message saying so.
int Tarvex::chooseBackends() {
  // The order of the tests sets the priority: software distribution wins over routing on a single
  // interface. Past both of them a LAN interface is present, because init() rejects its absence
  // without routing.
  if (options.swDistribution) return chooseBalancedBackends();
  if (options.routing && !options.lanInterface) return chooseSingleInterface();
  for (int32_t p = 0; p < numPorts; p++) {
    const PortPart &wan = ports[p].side[kSideWan], &lan = ports[p].side[kSideLan];
    ZorvikBridgeDevices devices{wan.device, lan.device, wan.txDevice, lan.txDevice};
    auto aux = static_cast<uint32_t>(options.auxQueues > 0 ? options.auxQueues : 0);
    // Zero-copy devices move cluster buffers by reference, mirrors included.
    bool zeroCopy = lan.device.compare(0, 3, "vq:") == 0;
    for (int32_t q = 0; q < wan.queues; q++) {
      if (zeroCopy) {
        bridges.push_back(std::make_unique<ZorvikVQBridge>(options, cluster, devices, q, p, aux, *timeSource,
                                                           frameSize, static_cast<uint32_t>(numThreads), plugins));
        // Works on the last element of bridges, so it has to follow the push_back directly.
        setRoutingMacs(p);
        continue;
      }
      // Each thread sends its mirror copies to queues of its own.
      MirrorQueues *mirrors = nullptr;
      if (aux > 0) {
        std::unique_ptr<VQMirrorQueues> queues = VQMirrorQueues::create(cluster, aux, wan.txDevice, lan.txDevice);
        if (!queues) return -1;
        // The raw pointer is taken before the move and stays valid after it, since moving a
        // unique_ptr does not move the object. mirrorQueues keeps the ownership.
        mirrors = queues.get();
        mirrorQueues.push_back(std::move(queues));
      }
      bridges.push_back(std::make_unique<ZorvikBridge>(options, devices, q, p, aux, *timeSource, frameSize,
                                                       static_cast<uint32_t>(numThreads), plugins, mirrors));
      setRoutingMacs(p);
    }
  }
  return 0;
}

// Routing on one interface: one zero-copy back-end per queue of every
// port's WAN device, which sends each packet back out of it.
int Tarvex::chooseSingleInterface() {
  auto aux = static_cast<uint32_t>(options.auxQueues > 0 ? options.auxQueues : 0);
  for (int32_t p = 0; p < numPorts; p++) {
    const PortPart &wan = ports[p].side[kSideWan];
    // Queues of one port follow each other, so with 4 queues per port, queue 1 of port 1 is thread
    // 5.
    for (int32_t q = 0; q < wan.queues; q++) {
      bridges.push_back(std::make_unique<ZorvikVQSingleIF>(options, cluster, wan.device, wan.txDevice, q, p, aux,
                                                           *timeSource, frameSize,
                                                           static_cast<uint32_t>(numThreads), plugins));
      setSingleInterfaceMacs(p);
    }
  }
  return 0;
}

// Whatever side the next hop is on, a frame routed on one interface leaves
// by it, with its MAC; the newest back-end is the port's.
void Tarvex::setSingleInterfaceMacs(int32_t port) {
  uint8_t mac[6];
  // If the MAC can't be read, neither side is set and the start-up goes on.
  if (Utils::getDeviceMAC(ports[port].side[kSideWan].device.c_str(), mac))
    for (uint32_t side : {kSideWan, kSideLan}) bridges.back()->setInterfaceMac(side, mac);
}

// Routed frames leave with the MAC of the port's interface on their egress
// side; the newest back-end is the port's.
void Tarvex::setRoutingMacs(int32_t port) {
  // Does nothing outside routing mode. The sides are independent: a MAC that can't be read leaves
  // just that side unset.
  for (uint32_t side : {kSideWan, kSideLan}) {
    uint8_t mac[6];
    if (options.routing && Utils::getDeviceMAC(ports[port].side[side].device.c_str(), mac))
      bridges.back()->setInterfaceMac(side, mac);
  }
}

// ---------------------------------------------------------------------------
// Start and stop

int Tarvex::start() {
  // The clock and the dispatcher run first, so the packet threads find the time and an event
  // consumer ready.
  timeSource->start();
  eventDispatcher->start();
  TRACE(Trace::kDebug, "Running capture threads..");
  for (auto &b : bridges) b->start();
  if (balancer) balancer->start();
  TRACE(Trace::kDebug, "Starting stats..");
  stats->start();
  // Release pairs with the acquire in isStopped(): the threads run.
  stopped.store(false, std::memory_order_release);
  TRACE(Trace::kDebug, "Configuration bootstrap..");
  // The packet threads are already running at this point, so the configuration reaches live
  // back-ends.
  loadConfiguration();
  // The addresses and neighbours the bootstrap brought about.
  if (netlink) netlink->poll(true, true, true);
  // Starts after the bootstrap, when the files of the stored targets have been created and can
  // take rows.
  rrdThread->start();
  // REST requests reach the engine only after the stored configuration is loaded.
  if (restServer) restServer->setEngine(this);
  TRACE(Trace::kNormal, "System initialised");
  return 0;
}

// Engages the bypass card while the packet threads are still running, then stops the producers
// before the services they use. The time source stops last.
void Tarvex::stop() {
  engageBypassCard();
  stopped.store(true, std::memory_order_release);
  for (auto &b : bridges) b->stop();
  if (balancer) balancer->close();
  rrdThread->stop();
  eventDispatcher->stop();
  timeSource->stop();
}

// May be called repeatedly, as a stopped engine is left alone. Nothing is freed here; that is the
// destructor's part.
void Tarvex::shutdown() {
  if (!isStopped()) stop();
}

void Tarvex::unregisterFromRESTServer() {
  if (restServer) restServer->detachEngine();
}

std::string Tarvex::getHostname() {
  // Returns a copy made under the lock, so the caller never reads the string while the bootstrap
  // replaces it.
  hostnameLock.lock();
  std::string name = hostname;
  hostnameLock.unlock();
  return name;
}

// ---------------------------------------------------------------------------
// Configuration bootstrap

void Tarvex::loadConfiguration() {
  // Runs once the back-ends exist. A missing or unreadable entry is skipped and does not end the
  // bootstrap.
  TRACE(Trace::kInfo, "Loading Configuration from Redis..");
  std::string value;
  if (redis->get(RedisKeys::kHostname, value) == 0) {
    hostnameLock.lock();
    hostname = value.substr(0, 63);
    hostnameLock.unlock();
    RESTServer::setHostname(hostname.c_str());
  }

  // A stored bypass is switched on before anything else loads. If there is none, the bypass is
  // switched off at the very end, after the targets and their subnets are in place.
  bool bypassOn = redis->get(RedisKeys::kBypass, value) == 0 && value == RedisKeys::kTrue;
  if (bypassOn) {
    TRACE(Trace::kInfo, "Loading Global Bypass");
    enableBypass();
  }

  std::vector<std::string> macs;
  redis->hashKeys(RedisKeys::kPeers, macs);
  for (const std::string &text : macs) {
    uint8_t mac[6];
    // parseMac() reports success with 1, unlike the address parsers below, which return 0.
    if (redis->hashGet(RedisKeys::kPeers, text.c_str(), value) != 0 || parseMac(text.c_str(), mac) != 1) continue;
    TRACE(Trace::kInfo, "Loading Peer policy %s %s", text.c_str(), value.c_str());
    // Any stored policy other than the exact text DROP lets the peer pass.
    setPeerPolicy(mac, value == "DROP" ? MACSet::kDrop : MACSet::kPass);
  }

  TRACE(Trace::kInfo, "Loading Global attackers list");
  swapGlobalAttackers();
  loadInterfaceAddresses();
  loadRoutes();
  loadVlanRewrites();
  loadMirrors();
  loadTargets();
  if (!bypassOn) disableBypass();
}

// Port 0's devices get the stored addresses of their side.
void Tarvex::loadInterfaceAddresses() {
  const struct {
    const char *side;
    uint32_t index;
  } sides[] = {{"wan", kSideWan}, {"lan", kSideLan}};
  for (const auto &s : sides) {
    std::string value;
    RedisKey key = RedisKeys::interfaceAddress(s.side);
    const std::string &device = ports[0].side[s.index].device;
    // Without a LAN interface the device name is empty and that side is skipped.
    if (numPorts < 1 || device.empty() || redis->get(key.c_str(), value) != 0) continue;
    setInterfaceAddress(device.c_str(), value.c_str());
  }
}

// Routes whose destination and gateway parse and share an IP version.
void Tarvex::loadRoutes() {
  std::vector<std::string> destinations;
  redis->hashKeys(RedisKeys::kRoutingTable, destinations);
  for (const std::string &destination : destinations) {
    std::string gateway;
    IpPrefix prefix{};
    IpAddress address{};
    if (redis->hashGet(RedisKeys::kRoutingTable, destination.c_str(), gateway) != 0) continue;
    if (parsePrefix(destination.c_str(), &prefix) != 0 || parseAddress(gateway.c_str(), &address) != 0) continue;
    // An IPv6 destination with an IPv4 gateway, for example, is left out.
    if (prefix.version != address.version) continue;
    TRACE(Trace::kInfo, "Loading Routing Table entry %s -> %s", destination.c_str(), gateway.c_str());
    addRoute(routeEntry(prefix, address));
  }
}

void Tarvex::loadVlanRewrites() {
  std::vector<std::string> keys;
  redis->keys(RedisKeys::kVlanReforgePattern, keys);
  for (const std::string &key : keys) {
    short id = 0;
    std::string value;
    // The key pattern may match more than wanted, so the regular expression decides before the
    // number is scanned. The old VLAN id comes from the key, the new one from the value.
    if (!Utils::matchRegex(key.c_str(), RedisKeys::kVlanReforgeRegex)) continue;
    if (sscanf(key.c_str(), RedisKeys::kVlanReforgeScan, &id) != 1 || redis->get(key.c_str(), value) != 0) continue;
    int target = atoi(value.c_str());
    TRACE(Trace::kInfo, "Loading VLAN reforging %d -> %d", id, target);
    setVlanReforge(id, static_cast<uint16_t>(target));
  }
}

void Tarvex::loadMirrors() {
  // Describes one kind of mirror key. The message is a format string and must take the mirror
  // first and the value second, both as text.
  struct Setting {
    const char *pattern;
    const char *suffix;
    const char *message;
  };
  const Setting settings[] = {
      {RedisKeys::kMirrorTrafficTypePattern, ".traffic_type", "Setting mirror %s type = %s"},
      {RedisKeys::kMirrorSamplingRatePattern, ".sampling_rate", "Setting mirror %s sampling rate = %s"},
      {RedisKeys::kMirrorDirectionPattern, ".direction", "Setting mirror %s direction = %s"},
  };
  size_t prefix = strlen(RedisKeys::kMirrorPrefix);
  for (const Setting &s : settings) {
    std::vector<std::string> keys;
    redis->keys(s.pattern, keys);
    for (const std::string &key : keys) {
      std::string value;
      // A key with nothing between prefix and suffix is skipped, which also keeps the length in
      // the next line from wrapping. What remains between the two is the mirror number: the
      // prefix, then 3, then .direction yields 3.
      if (redis->get(key.c_str(), value) != 0 || key.size() <= prefix + strlen(s.suffix)) continue;
      std::string mirror = key.substr(prefix, key.size() - prefix - strlen(s.suffix));
      TRACE(Trace::kInfo, s.message, mirror.c_str(), value.c_str());
      int m = atoi(mirror.c_str());
      if (m < 0) continue;
      auto index = static_cast<unsigned>(m);
      // The first letter after the dot tells the kinds apart, so a new suffix needs a different
      // one or another test.
      if (s.suffix[1] == 't')
        setMirror(MirrorSetting::kType, index, static_cast<uint32_t>(Utils::parseMirrorType(value.c_str())));
      if (s.suffix[1] == 's')
        setMirror(MirrorSetting::kSampling, index, static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10)));
      if (s.suffix[1] == 'd')
        setMirror(MirrorSetting::kDirection, index, static_cast<uint32_t>(Utils::parseDirection(value.c_str())));
    }
  }
}

// Every target of "tarvex.targets": its RRD files and one Virtual Scrubber
// per thread, then its subnets through the mailboxes.
void Tarvex::loadTargets() {
  std::vector<std::string> targets;
  redis->hashKeys(RedisKeys::kTargets, targets);
  for (const std::string &target : targets) {
    TRACE(Trace::kInfo, "Loading Virtual Scrubber %s", target.c_str());
    // The scrubbers have to exist before subnets are assigned to the target. A target whose
    // subnets can't be read still keeps its scrubbers and files.
    createTarget(target.c_str(), false);
    std::string subnets;
    if (redis->hashGet(RedisKeys::kTargets, target.c_str(), subnets) != 0) continue;
    for (const std::string &subnet : Utils::splitList(subnets.c_str())) {
      // One failing subnet is logged and the remaining ones are still added.
      if (addVictim(target.c_str(), subnet.c_str()) != 0)
        TRACE(Trace::kError, "Virtual Scrubber '%s' datapath update failure (add '%s')", target.c_str(),
              subnet.c_str());
      else
        TRACE(Trace::kInfo, "Loading Virtual Scrubber %s subnet %s", target.c_str(), subnet.c_str());
    }
  }
}

// Fills in what is missing: a thread that already has a scrubber for this target keeps it, and the
// others get a new one. logPresent tells whether an existing one is reported as an error.
void Tarvex::createTarget(const char *target, bool logPresent) {
  createTargetRRD(target);
  for (size_t t = 0; t < bridges.size(); t++) {
    if (findVirtualScrubber(t, target)) {
      if (logPresent) TRACE(Trace::kError, "Virtual Scrubber object already present for victim '%s'", target);
      continue;
    }
    auto v = std::make_unique<VirtualScrubber>(*timeSource, static_cast<uint32_t>(numThreads),
                                               static_cast<uint32_t>(options.dynListPurgeFreq));
    // The configuration is loaded before the scrubber is registered, so it is complete when the
    // thread can first find it.
    v->loadConfiguration(*redis, target, plugins);
    addVirtualScrubber(t, target, std::move(v));
  }
}

// ---------------------------------------------------------------------------
// Housekeeping

void Tarvex::housekeeping() {
  // The gateways matter only in routing mode, the one case in which the netlink client exists.
  if (netlink) checkGateways();
  driveBypassWatchdog(static_cast<uint32_t>(time(nullptr)));
  expireAlarms();
}

// Ends the alarms whose time is over, unless a REST request holds the
// configuration lock: then they end a second later.
void Tarvex::expireAlarms() {
  uint32_t now = timeSource->seconds();
  // Tries the lock instead of waiting, so a long REST request can't hold up the other
  // housekeeping.
  if (!configLock.trylock()) return;
  std::vector<std::string> targets;
  redis->hashKeys(RedisKeys::kTargets, targets);
  for (const std::string &target : targets) {
    for (size_t t = 0; t < bridges.size(); t++) {
      VirtualScrubber *v = findVirtualScrubber(t, target.c_str());
      if (!v) {
        TRACE(Trace::kError, "Virtual Scrubber not found reading stats");
        continue;
      }
      for (AlarmSlot &slot : v->alarms) {
        // An alarm remains active through its final second: with an end of 100 it is kept at 100
        // and ended at 101.
        if (!slot.active.load(std::memory_order_relaxed) || slot.end.load(std::memory_order_relaxed) >= now)
          continue;
        // Cleared before the event is posted, so the next round does not report the same end
        // again. The event leaves through the back-end of the thread whose scrubber held the
        // alarm.
        slot.active.store(0, std::memory_order_relaxed);
        bridges[t]->postEvent(slot.type.load(std::memory_order_relaxed),
                              slot.reason.load(std::memory_order_relaxed), false, now, 0, v);
      }
    }
  }
  configLock.unlock();
}

// ---------------------------------------------------------------------------
// Routing mode: neighbours, host addresses and gateways

bool Tarvex::startNetlink() {
  TRACE(Trace::kDebug, "Running NetLink client..");
  netlink = std::make_unique<NetlinkClient>(timeSource.get(), onNeighbourChange, this);
  // Registered before start(), so no address reported from then on is missed.
  netlink->setAddressCallback(onInterfaceAddress);
  for (int32_t p = 0; p < numPorts; p++) {
    netlink->addInterface(ports[p].side[kSideWan].device.c_str(), kSideWan, p);
    if (!ports[p].side[kSideLan].device.empty())
      netlink->addInterface(ports[p].side[kSideLan].device.c_str(), kSideLan, p);
  }
  try {
    // start() signals failure by throwing an int; other exception types are not caught here. The
    // false result makes init() fail.
    netlink->start();
  } catch (int) {
    return false;
  }
  // Routing works without this socket. checkGateways() then leaves out its probes and relies on
  // the neighbour table alone.
  icmpSocket = Utils::openIcmpSocket();
  if (icmpSocket < 0) TRACE(Trace::kWarning, "Failure opening ICMP socket");
  return true;
}

// A plain function pointer can't carry an object, so the engine comes back as the pointer given to
// the client's constructor.
int Tarvex::onNeighbourChange(void *engine, const ArpEntry &entry) {
  TRACE(Trace::kDebug, "Updating Datapath ARP Table");
  return static_cast<Tarvex *>(engine)->updateArpTable(entry);
}

// Frames for one of the host's addresses go to the host, not to a next hop.
// The bridges' lists only grow; the main thread is their one writer.
void Tarvex::onInterfaceAddress(void *engine, const NetlinkClient::Interface &interface, int ipVersion,
                                const uint8_t *address) {
  auto *self = static_cast<Tarvex *>(engine);
  // The address starts out zeroed, so the bytes an IPv4 address leaves unused are equal in both
  // operands of the memcmp below.
  KnownAddress known{interface.side, interface.vlanId, IpAddress{}};
  known.address.version = ipVersion;
  memcpy(known.address.address, address, ipVersion == 4 ? 4 : 16);
  for (const KnownAddress &k : self->hostAddresses)
    if (k.side == known.side && k.vlanId == known.vlanId &&
        memcmp(&k.address, &known.address, sizeof known.address) == 0)
      return;
  // Remembered even if a back-end has no room for it. A later report of the same address returns
  // above, so the warning is not repeated.
  self->hostAddresses.push_back(known);
  for (auto &b : self->bridges)
    if (!b->addHostAddress(Bridge::HostAddress{known.side, known.vlanId, known.address}))
      TRACE(Trace::kWarning, "Too many host addresses: frames for the newest are routed");
}

// Works in two passes: it probes the gateways that have no neighbour entry, refreshes the tables
// once, and then warns about those still missing. A gateway used by several routes is handled once
// per route.
void Tarvex::checkGateways() {
  std::vector<std::string> destinations;
  redis->hashKeys(RedisKeys::kRoutingTable, destinations);
  std::vector<std::string> missing;
  for (const std::string &destination : destinations) {
    std::string gateway;
    IpAddress address{};
    uint8_t mac[6];
    if (redis->hashGet(RedisKeys::kRoutingTable, destination.c_str(), gateway) != 0 ||
        parseAddress(gateway.c_str(), &address) != 0 || netlink->neighbourMac(address, mac))
      continue;
    // Stays -1 for IPv6 gateways or without an ICMP socket. The value is only logged, and the
    // gateway is checked again in the second pass either way.
    int rc = -1;
    if (address.version == 4 && icmpSocket >= 0) {
      uint32_t ipv4;
      memcpy(&ipv4, address.address, 4);
      // Sending to the gateway makes the kernel resolve its MAC, which the poll below can then
      // pick up.
      rc = Utils::icmpProbe(icmpSocket, ipv4, false);
    }
    TRACE(Trace::kDebug, "No ARP Table entry for %s, forcing update.. %d", gateway.c_str(), rc);
    missing.push_back(gateway);
  }
  netlink->poll(true, true, true);
  for (const std::string &gateway : missing) {
    IpAddress address{};
    uint8_t mac[6];
    // The result needs no test, because only gateways that parsed in the first pass are in this
    // list.
    parseAddress(gateway.c_str(), &address);
    if (!netlink->neighbourMac(address, mac))
      TRACE(Trace::kWarning, "Gateway %s is unreachable (no entry in the ARP Table)", gateway.c_str());
  }
}
