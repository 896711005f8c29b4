// The control side of the datapath: requests through every bridge's mailbox,
// and the single-word settings written straight into the bridges and their
// Virtual Scrubbers.
#include <cstring>

#include "Bridge.h"
#include "IPSet.h"
#include "Options.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Tarvex.h"
#include "TimeSource.h"
#include "Trace.h"
#include "VirtualScrubber.h"

int32_t Tarvex::sendDatapathRequest(int32_t code, const std::function<void(size_t, DatapathArgs &)> &fill,
                                    bool listMode, int32_t *perThreadResults, std::shared_ptr<const void> keepAlive) {
  if (isStopped()) return -1;
  DatapathRequest *mailboxes[kMaxThreads];
  size_t count = 0;
  for (auto &b : bridges) mailboxes[count++] = &b->request;

  DatapathSend send;
  send.code = code;
  send.fill = fill;
  send.keepAlive = std::move(keepAlive);
  send.listMode = listMode;
  send.perMailboxResults = perThreadResults;
  send.stopped = &stopped;
  requestLock.lock();
  int32_t rc = ::sendDatapathRequest(mailboxes, count, send);
  requestLock.unlock();
  return rc;
}

int32_t Tarvex::addVictim(const char *target, const char *subnet) {
  IpPrefix prefix{};
  if (parsePrefix(subnet, &prefix) != 0) return -1;
  return sendDatapathRequest(UI_REQ_VICTIM_ADD, [&](size_t, DatapathArgs &args) {
    args.setName(target);
    args.prefix = prefix;
  });
}

int32_t Tarvex::sendPeerPolicy(const uint8_t mac[6], int policy) {
  return sendDatapathRequest(UI_REQ_PEER_POLICY_ADD, [&](size_t, DatapathArgs &args) {
    memcpy(args.mac, mac, sizeof args.mac);
    args.policy = static_cast<uint16_t>(policy);
  });
}

int32_t Tarvex::setPeerPolicy(const uint8_t mac[6], int policy) {
  char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  redis->hashSet(RedisKeys::kPeers, text, policy == MACSet::kDrop ? "DROP" : "PASS");
  int32_t rc = sendPeerPolicy(mac, policy);
  if (rc != 0) TRACE(Trace::kError, "Peer policy for '%s' datapath update failure", text);
  return rc;
}

// New global sets are built from Redis outside every lock; each bridge takes
// its own over. A set that no mailbox took is freed again.
int32_t Tarvex::swapGlobalAttackers() {
  std::vector<IPSet *> sets;
  std::vector<uint64_t> posted;
  for (auto &b : bridges) {
    IPSet *set = new IPSet(IPSet::profileCountCallback, nullptr, timeSource.get(),
                           static_cast<uint32_t>(options.dynListPurgeBudget));
    set->loadAttackersLists(*redis, RedisKeys::kGlobalOwner);
    sets.push_back(set);
    posted.push_back(b->request.lastPosted());
  }
  int32_t rc = sendDatapathRequest(UI_REQ_GLOBAL_ATTACKERS_SWAP,
                                   [&](size_t i, DatapathArgs &args) { args.set = sets[i]; });
  for (size_t i = 0; i < bridges.size(); i++)
    if (bridges[i]->request.lastPosted() == posted[i]) delete sets[i];
  return rc;
}

void Tarvex::enableBypass() {
  swBypass.store(true, std::memory_order_relaxed);
  // Relaxed: single words the threads may see one packet late.
  for (auto &b : bridges) b->bypass.store(1, std::memory_order_relaxed);
}

void Tarvex::disableBypass() {
  swBypass.store(false, std::memory_order_relaxed);
  for (auto &b : bridges) b->bypass.store(0, std::memory_order_relaxed);
}

VirtualScrubber *Tarvex::findVirtualScrubber(size_t thread, const char *target) const {
  return thread < bridges.size() ? bridges[thread]->scrubberByName(target) : nullptr;
}

int Tarvex::setLearning(const char *target, bool on) {
  for (size_t t = 0; t < bridges.size(); t++) {
    VirtualScrubber *v = findVirtualScrubber(t, target);
    if (v) v->learning.store(on ? 1 : 0, std::memory_order_relaxed);
  }
  return 0;
}
