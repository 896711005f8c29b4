#include "ZorvikVQBalancer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Options.h"
#include "Trace.h"

ZorvikVQBalancer::ZorvikVQBalancer(const Options &options, VQCluster *cluster, const std::string &wanInterface,
                                   const std::string &lanInterface, int32_t threads)
    : cluster(cluster),
      numDevices(lanInterface.empty() ? 1 : 2),
      numQueues(threads < 1 ? 1 : threads > static_cast<int32_t>(kMaxQueues) ? kMaxQueues : threads),
      activeWait(options.activeWait) {
  uint32_t flags = options.routing && !options.forcePromisc ? kOpenFlagsRouting : kOpenFlags;
  openDevice(devices[kWan], wanInterface, flags);
  if (numDevices == 2) openDevice(devices[kLan], lanInterface, flags);
}

// The device whole (no queue suffix), its output queues and the worker's
// pool. Queues and pools are numbered apart: a one-buffer pool for every
// thread but the first keeps the next pool id equal to the next queue id,
// so that a queue made later with a pool of its own gets one id for both.
void ZorvikVQBalancer::openDevice(Device &device, const std::string &name, uint32_t flags) {
  device.input = zorvik_vq_open_device(cluster, name.c_str(), ZORVIK_VQ_DEVICE_RECV, flags);
  if (!device.input) {
    TRACE(Trace::kError, "zorvik_vq_open_device error [%s] Please check that %s is up and not already used in RX\n",
          strerror(errno), name.c_str());
    throw 1;
  }
  for (int32_t i = 0; i < numQueues; i++) {
    device.outputs[i] = zorvik_vq_create_queue(cluster, kQueueSlots);
    if (!device.outputs[i]) {
      TRACE(Trace::kError, "zorvik_vq_create_queue error [%s]\n", strerror(errno));
      throw 1;
    }
  }
  device.pool = zorvik_vq_create_buffer_pool(cluster, kWorkerBuffers);
  if (!device.pool) {
    TRACE(Trace::kError, "zorvik_vq_create_buffer_pool error\n");
    throw 1;
  }
  for (int32_t i = 1; i < numQueues; i++) {
    if (!zorvik_vq_create_buffer_pool(cluster, 1)) {
      TRACE(Trace::kError, "zorvik_vq_create_buffer_pool error\n");
      throw 1;
    }
  }
}

// The queues and pools belong to the cluster.
ZorvikVQBalancer::~ZorvikVQBalancer() { close(); }

int ZorvikVQBalancer::start() {
  if (runningWorkers() > 0) return 0;
  stopped = false;
  for (int32_t d = 0; d < numDevices; d++) {
    Device &device = devices[d];
    // No distribution function: the framework's IP hash modulo the outputs.
    device.worker = zorvik_vq_run_balancer(&device.input, device.outputs, 1, static_cast<uint32_t>(numQueues),
                                           device.pool, 1, nullptr, nullptr, nullptr, activeWait ? 1 : 0,
                                           device.core);
    if (!device.worker) {
      TRACE(Trace::kError, "zorvik_vq_run_balancer error [%s]\n", strerror(errno));
      return -1;
    }
  }
  TRACE(Trace::kNormal, "Started VQ Balancer..");
  return 0;
}

void ZorvikVQBalancer::close() {
  if (stopped) return;
  for (Device &device : devices) {
    if (!device.worker) continue;
    zorvik_vq_kill_worker(device.worker);
    device.worker = nullptr;
  }
  stopped = true;
}

VQQueue *ZorvikVQBalancer::outputQueue(uint32_t device, uint32_t thread) const {
  if (device >= static_cast<uint32_t>(numDevices) || thread >= static_cast<uint32_t>(numQueues)) return nullptr;
  return devices[device].outputs[thread];
}

void ZorvikVQBalancer::setCore(uint32_t device, int32_t core) {
  if (device < 2) devices[device].core = core;
}

int32_t ZorvikVQBalancer::runningWorkers() const {
  return (devices[kWan].worker ? 1 : 0) + (devices[kLan].worker ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Statistics

const char *ZorvikVQBalancer::getCounterName(int32_t index) {
  if (index == 0) return "wan_distrib_lost";
  if (index == 1) return "lan_distrib_lost";
  return "unknown";
}

int32_t ZorvikVQBalancer::getCounterKind(int32_t index) { return index == 0 || index == 1 ? kPackets : 0; }

// The drops each device's input counts, also published on the device.
int32_t ZorvikVQBalancer::getCounters(uint64_t *values) {
  for (int32_t d = 0; d < numDevices; d++) {
    VQStats stats{};
    if (zorvik_vq_stats(devices[d].input, &stats) != 0) continue;
    values[d] = stats.dropped;
    char text[64];
    snprintf(text, sizeof text, "Dropped: %lu\n", static_cast<unsigned long>(stats.dropped));
    zorvik_vq_set_device_app_stats(devices[d].input, text);
  }
  return 0;
}
