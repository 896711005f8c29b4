// Software distribution: the balancer reads each device whole and feeds one
// queue per processing thread; each thread is a zero-copy bridge on its
// queues that sends on its own transmit queue of each device (of the one
// device when routing on a single interface).
#include "Options.h"
#include "Stats.h"
#include "Tarvex.h"
#include "TimeSource.h"
#include "Trace.h"
#include "ZorvikVQBalancer.h"
#include "ZorvikVQBridge.h"
#include "ZorvikVQSingleIF.h"

int Tarvex::chooseBalancedBackends() {
  const PortPart &wan = ports[0].side[kSideWan], &lan = ports[0].side[kSideLan];
  const bool hasLan = options.lanInterface.has_value();
  balancer = std::make_unique<ZorvikVQBalancer>(options, cluster, wan.device, hasLan ? lan.device : std::string(),
                                                numThreads);
  balancer->setCore(ZorvikVQBalancer::kWan, options.balancerCores[0]);
  balancer->setCore(ZorvikVQBalancer::kLan, options.balancerCores[1]);
  stats->addSource(balancer.get());

  auto aux = static_cast<uint32_t>(options.auxQueues > 0 ? options.auxQueues : 0);
  for (int32_t i = 0; i < numThreads; i++) {
    auto thread = static_cast<uint32_t>(i);
    // Routing on one interface: each thread sends back out of it.
    if (!hasLan) {
      bridges.push_back(std::make_unique<ZorvikVQSingleIF>(
          options, cluster, balancer->outputQueue(ZorvikVQBalancer::kWan, thread), wan.device, i, aux,
          *timeSource, frameSize, static_cast<uint32_t>(numThreads), plugins));
      setSingleInterfaceMacs(0);
      continue;
    }
    bridges.push_back(std::make_unique<ZorvikVQBridge>(
        options, cluster, balancer->outputQueue(ZorvikVQBalancer::kWan, thread),
        balancer->outputQueue(ZorvikVQBalancer::kLan, thread), wan.device, lan.device, i, aux, *timeSource,
        frameSize, static_cast<uint32_t>(numThreads), plugins));
    setRoutingMacs(0);
  }
  return 0;
}
