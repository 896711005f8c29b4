// The engine: one per process. It owns the clock, the Redis client, the
// statistics, the event dispatcher, the RRD thread and every processing
// thread's back-end; it reads the devices, starts and stops the threads,
// loads the run-time configuration from Redis, answers the REST API and
// changes the running datapath through the bridges' mailboxes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DatapathRequest.h"
#include "Mutex.h"
#include "UserStore.h"

class Bridge;
class DynPlugin;
class EventDispatcher;
class Options;
class RESTServer;
class RRD;
class RRDThread;
class Redis;
class Stats;
class TimeSource;
class VirtualScrubber;
struct EventQueue;
struct VQCluster;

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
  // budget; it takes the request lock itself.
  int32_t sendDatapathRequest(int32_t code, const std::function<void(size_t, DatapathArgs &)> &fill = {},
                              bool listMode = false, int32_t *perThreadResults = nullptr,
                              std::shared_ptr<const void> keepAlive = {});
  int32_t checkDatapath() { return sendDatapathRequest(UI_REQ_STATE); }
  int32_t hangTest() { return sendDatapathRequest(UI_REQ_HANG_TEST); }
  int32_t addVictim(const char *target, const char *subnet);
  int32_t sendPeerPolicy(const uint8_t mac[6], int policy);
  int32_t setPeerPolicy(const uint8_t mac[6], int policy);
  int32_t swapGlobalAttackers();
  void enableBypass();
  void disableBypass();
  int setLearning(const char *target, bool on);
  VirtualScrubber *findVirtualScrubber(size_t thread, const char *target) const;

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

  Mutex configLock;
  Mutex requestLock;
  Mutex statsLock;

 private:
  int chooseBackends();
  int createCluster(uint64_t bufferCount);
  uint64_t clusterBufferCount() const;
  void loadTargets();
  void loadMirrors();
  void loadVlanRewrites();

  // System paths.
  int statusPath(RESTConnection *connection, const char *path);
  int statsPath(RESTConnection *connection, const char *path);
  int debugPath(RESTConnection *connection, const char *path, const char *query);
  int hostnamePath(RESTConnection *connection, const char *path, const char *query);
  int descPath(RESTConnection *connection, const char *path, const char *query);
  int bypassPath(RESTConnection *connection, const char *path, const char *query);
  int learnPath(RESTConnection *connection, const char *path, const char *query);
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
  // The targets' Virtual Scrubbers of every thread; freed after the bridges.
  std::vector<std::unique_ptr<VirtualScrubber>> scrubbers;
  std::atomic<bool> swBypass{false};
  // Written by the main thread, read by the REST workers and the senders:
  // release on change, acquire in isStopped().
  std::atomic<bool> stopped{true};
  int32_t numPorts = 0;
  Port ports[kMaxPorts];
  int32_t numThreads = 0;
  uint32_t frameSize = 0;
  Mutex hostnameLock;
  std::string hostname = "none";
};
