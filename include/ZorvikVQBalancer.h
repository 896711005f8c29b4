// The software balancer: each device (WAN, and LAN when there is one) is
// read whole by one zero-copy balancer worker, which spreads the received
// buffers over one queue per processing thread with the framework's
// symmetric IP-address hash, so both directions of a flow meet in one
// thread. The processing threads are zero-copy back-ends built on these
// queues; they send on their own transmit queue of each device.
#pragma once

#include <cstdint>
#include <string>

#include "StatsInterface.h"

extern "C" {
#include "zorvik_vq.h"
}

class Options;

class ZorvikVQBalancer : public StatsInterface {
 public:
  static constexpr uint32_t kWan = 0;
  static constexpr uint32_t kLan = 1;
  static constexpr uint32_t kMaxQueues = 32;
  static constexpr uint32_t kQueueSlots = 8192;
  static constexpr uint32_t kWorkerBuffers = 8;
  // Device open flags: hashed receive; in routing mode also not promiscuous.
  static constexpr uint32_t kOpenFlags = ZORVIK_VQ_OPEN_RSS_7;
  static constexpr uint32_t kOpenFlagsRouting = ZORVIK_VQ_OPEN_RSS_7 | ZORVIK_VQ_OPEN_NO_OPTION140;

  // Opens the WAN device, and the LAN device unless lanInterface is empty,
  // whole for receiving, with an output queue per processing thread (at most
  // kMaxQueues). Every failure logs its cause and throws the integer 1.
  ZorvikVQBalancer(const Options &options, VQCluster *cluster, const std::string &wanInterface,
                   const std::string &lanInterface, int32_t threads);
  ~ZorvikVQBalancer() override;
  ZorvikVQBalancer(const ZorvikVQBalancer &) = delete;
  ZorvikVQBalancer &operator=(const ZorvikVQBalancer &) = delete;

  // One worker per device: 0, or -1 when one could not start (the devices
  // after it get none). Nothing more while the workers run.
  int start();
  // Stops the workers that run; the destructor does the same, so each
  // worker is stopped once.
  void close();

  // The queue processing thread `thread` receives the packets of `device`
  // from; null beyond the devices or threads.
  VQQueue *outputQueue(uint32_t device, uint32_t thread) const;
  // The core the device's worker is bound to when it starts (-1 none).
  void setCore(uint32_t device, int32_t core);
  int32_t deviceCount() const { return numDevices; }
  // Workers running now.
  int32_t runningWorkers() const;

  // StatsInterface.
  int32_t getGroupId() override { return 2; }
  const char *getName() override { return "vq-balancer"; }
  int32_t getNumCounters() override { return numDevices; }
  const char *getCounterName(int32_t index) override;
  int32_t getCounterKind(int32_t index) override;
  int32_t getCounters(uint64_t *values) override;

 private:
  struct Device {
    VQWorker *worker = nullptr;
    VQQueue *input = nullptr;
    VQQueue *outputs[kMaxQueues] = {};
    VQBufferPool *pool = nullptr;
    int32_t core = -1;
  };

  void openDevice(Device &device, const std::string &name, uint32_t flags);

  VQCluster *cluster;
  bool stopped = true;
  int32_t numDevices;
  int32_t numQueues;
  bool activeWait;
  Device devices[2];
};
