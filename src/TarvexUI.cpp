// The control side of the datapath: requests through every bridge's mailbox,
// the stored attacker lists kept in step with them, target deletion, and the
// single-word settings written straight into the bridges and their Virtual
// Scrubbers.
#include <json-c/json.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "Bridge.h"
#include "DynPlugin.h"
#include "IPSet.h"
#include "MACSet.h"
#include "Options.h"
#include "Profile.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Tarvex.h"
#include "TimeSource.h"
#include "Trace.h"
#include "Utils.h"
#include "VirtualScrubber.h"

namespace {

// deleteTarget builds one Redis key from each of these names. A profile kind that is not in this
// list would keep its key after its target is gone.
constexpr const char *kProfileKinds[] = {"DEFAULT", "GRAY", "WHITE", "BLACK"};

// Six pairs of digits and five colons make 17 characters, plus the closing null. The text is the
// field name in the stored peer table, so setting and deleting must go through the same upper-case
// form to hit the same field.
std::string macText(const uint8_t mac[6]) {
  char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// The dynamic list has no stored copy to remove, so removeStored stops early for this name.
bool isDynamic(const char *list) { return strcmp(list, RedisKeys::kDynamicList) == 0; }

// Calls each(text) for every element of a JSON array of subnet texts, in
// order, while it returns 0; its first other result, or 0. A body that is not
// an array does nothing. *elements gets the array's length.
template <class Each>
int32_t forEachSubnet(const char *body, size_t *elements, Each each) {
  *elements = 0;
  json_object *array = body ? json_tokener_parse(body) : nullptr;
  if (!array) return 0;
  int32_t rc = 0;
  if (json_object_is_type(array, json_type_array)) {
    *elements = json_object_array_length(array);
    // json_object_get_string gives null for a JSON null, which is passed on as an empty text so
    // that the callback never sees a null pointer. The length set above counts every element,
    // including those not reached after a failure.
    for (size_t i = 0; i < *elements && rc == 0; i++) {
      const char *text = json_object_get_string(json_object_array_get_idx(array, i));
      rc = each(text ? text : "");
    }
  }
  // Frees the texts handed to the callback along with the array. A callback that needs one for
  // longer has to copy it, as the bulk methods do with their vectors of strings.
  json_object_put(array);
  return rc;
}

// A bulk element as it stands must parse strictly; one that does not is
// counted and skipped, so nothing unreadable reaches Redis.
bool strictSubnet(const char *subnet, size_t *refused) {
  IpPrefix prefix;
  if (parsePrefix(subnet, &prefix) == 0) return true;
  if (refused) ++*refused;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The generic sender

int32_t Tarvex::sendDatapathRequest(int32_t code, const std::function<void(size_t, DatapathArgs &)> &fill,
                                    bool listMode, int32_t *perThreadResults, std::shared_ptr<const void> keepAlive) {
  // Spares a caller the wait for the lock once the engine has stopped. The lock lets one sender at
  // a time use the mailboxes; code that already holds it calls sendLocked directly.
  if (isStopped()) return -1;
  requestLock.lock();
  int32_t rc = sendLocked(code, fill, listMode, perThreadResults, std::move(keepAlive));
  requestLock.unlock();
  return rc;
}

int32_t Tarvex::sendLocked(int32_t code, const std::function<void(size_t, DatapathArgs &)> &fill, bool listMode,
                           int32_t *perThreadResults, std::shared_ptr<const void> keepAlive) {
  // Checked again because the engine may have stopped while the caller was waiting for the lock.
  if (isStopped()) return -1;
  // Filled without a bounds check, so there must not be more than kMaxThreads bridges. Mailbox i
  // belongs to bridge i, and the index that fill receives relies on this order.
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
  // The leading colons choose the free function; without them the name would find the member of
  // the same name. The address of stopped goes along so that a stop during the wait can still be
  // noticed.
  return ::sendDatapathRequest(mailboxes, count, send);
}

// ---------------------------------------------------------------------------
// One sender per request code

int32_t Tarvex::targetPrefixRequest(int32_t code, const char *target, const char *subnet) {
  // Parsed before anything is posted, so a bad subnet returns -1 without troubling the threads.
  // That is the same result a stopped engine gives, and callers cannot tell the two apart.
  IpPrefix prefix{};
  if (parsePrefix(subnet, &prefix) != 0) return -1;
  return sendDatapathRequest(code, [&](size_t, DatapathArgs &args) {
    args.setName(target);
    args.prefix = prefix;
  });
}

int32_t Tarvex::addVictim(const char *target, const char *subnet) {
  return targetPrefixRequest(UI_REQ_VICTIM_ADD, target, subnet);
}

int32_t Tarvex::delVictim(const char *target, const char *subnet) {
  return targetPrefixRequest(UI_REQ_VICTIM_DEL, target, subnet);
}

int32_t Tarvex::updateProfile(const char *target, std::shared_ptr<const Profile> profile, int32_t kind) {
  // Callers get -1 for a missing profile, so no thread is ever asked to copy from a null pointer.
  if (!profile) return -1;
  // The executor copies from it and never writes it.
  Profile *staged = const_cast<Profile *>(profile.get());
  // The raw pointer was taken before the shared one is moved into the request. The request then
  // holds a share of the profile, so a thread that answers only after the wait has ended still
  // finds it alive.
  return sendDatapathRequest(
      UI_REQ_PROFILE_UPDATE,
      [&](size_t, DatapathArgs &args) {
        args.setName(target);
        args.profile = staged;
        args.kind = kind;
      },
      false, nullptr, std::move(profile));
}

// A request carries a lifetime as whole seconds in 32 bits; the executor
// turns it into 64-bit microseconds.
bool Tarvex::lifetimeFits(int64_t lifetime, const char *subnet) {
  // 2147483647 s passes; 2147483648 s and -1 s are refused. Without this test the narrowing cast
  // in the senders could turn a long lifetime into a short or negative one.
  if (lifetime >= 0 && lifetime <= INT32_MAX) return true;
  TRACE(Trace::kError, "Attacker '%s': lifetime %" PRId64 " s refused (0 to %d s)", subnet, lifetime, INT32_MAX);
  return false;
}

int32_t Tarvex::addAttacker(const char *target, const char *subnet, int32_t kind, int64_t lifetime) {
  IpPrefix prefix{};
  // Both checks come before the request, so the cast to 32 bits below cannot change the lifetime.
  if (parsePrefix(subnet, &prefix) != 0 || !lifetimeFits(lifetime, subnet)) return -1;
  return sendDatapathRequest(UI_REQ_ATTACKER_ADD, [&](size_t, DatapathArgs &args) {
    args.setName(target);
    args.prefix = prefix;
    args.kind = kind;
    args.lifetimeSeconds = static_cast<int32_t>(lifetime);
  });
}

int32_t Tarvex::delAttacker(const char *target, const char *subnet) {
  return targetPrefixRequest(UI_REQ_ATTACKER_DEL, target, subnet);
}

// The two target purges and the global one: on success the entries every
// thread removed, read before another request can reset them.
int32_t Tarvex::purge(int32_t code, const char *target) {
  if (isStopped()) return -1;
  requestLock.lock();
  // Uses sendLocked because the lock is already held here and must stay held until the counts have
  // been read.
  int32_t rc = sendLocked(
      code, [&](size_t, DatapathArgs &args) { if (target) args.setName(target); }, false, nullptr, {});
  // Turns the 0 of success into the total over all threads: 3, 3 and 2 removed entries return 8. A
  // failed request keeps its own result and adds no counts.
  if (rc == 0)
    for (auto &b : bridges) rc += b->request.listCount();
  requestLock.unlock();
  return rc;
}

int32_t Tarvex::purgeDynamicAttackers(const char *target) { return purge(UI_REQ_ATTACKER_PURGE_DYNAMIC, target); }
int32_t Tarvex::purgeAttackers(const char *target) { return purge(UI_REQ_ATTACKER_PURGE_ALL, target); }
int32_t Tarvex::purgeGlobalAttackers() { return purge(UI_REQ_GLOBAL_ATTACKER_PURGE_ALL, nullptr); }

int32_t Tarvex::listAttackers(const char *target, int32_t kind, std::vector<ListedRows> &perThread) {
  // Sized before any early return, so the caller can index it by thread in every case; a thread
  // that gave nothing keeps an empty entry.
  perThread.assign(bridges.size(), ListedRows{});
  if (isStopped()) return -1;
  requestLock.lock();
  // The rows are collected whatever this result is: threads that answered contribute theirs even
  // if another did not. A mailbox without an answer is left alone, since its thread may still be
  // working on the list.
  int32_t rc = sendLocked(
      UI_REQ_ATTACKER_LIST,
      [&](size_t, DatapathArgs &args) {
        args.setName(target);
        args.since = 1;  // only entries with a time added
        args.kind = kind;
      },
      true, nullptr, {});
  // Taken under the lock: the next request would free them.
  for (size_t i = 0; i < bridges.size(); i++)
    if (bridges[i]->request.acknowledged()) perThread[i].rows = bridges[i]->request.takeListItems(&perThread[i].count);
  requestLock.unlock();
  return rc;
}

int32_t Tarvex::searchDynamicAttacker(const char *target, const char *subnet, int32_t *perThreadResults) {
  IpPrefix prefix{};
  if (parsePrefix(subnet, &prefix) != 0) return -1;
  // perThreadResults is written by mailbox, so the caller must provide one slot for each bridge,
  // in bridge order.
  return sendDatapathRequest(
      UI_REQ_ATTACKER_SEARCH_DYNAMIC,
      [&](size_t, DatapathArgs &args) {
        args.setName(target);
        args.prefix = prefix;
      },
      true, perThreadResults);
}

int32_t Tarvex::addGlobalAttacker(const char *subnet, int32_t kind, int64_t lifetime) {
  IpPrefix prefix{};
  if (parsePrefix(subnet, &prefix) != 0 || !lifetimeFits(lifetime, subnet)) return -1;
  // No target name is set, as the entry goes to the lists the bridge itself holds and not to those
  // of one scrubber.
  return sendDatapathRequest(UI_REQ_GLOBAL_ATTACKER_ADD, [&](size_t, DatapathArgs &args) {
    args.prefix = prefix;
    args.kind = kind;
    args.lifetimeSeconds = static_cast<int32_t>(lifetime);
  });
}

int32_t Tarvex::delGlobalAttacker(const char *subnet) {
  IpPrefix prefix{};
  if (parsePrefix(subnet, &prefix) != 0) return -1;
  return sendDatapathRequest(UI_REQ_GLOBAL_ATTACKER_DEL, [&](size_t, DatapathArgs &args) { args.prefix = prefix; });
}

int32_t Tarvex::updateArpTable(const ArpEntry &entry) {
  // Remembered in a variable, so that the unlock at the end matches the lock taken here even if
  // the engine stops in between.
  bool locked = !isStopped();
  if (locked) requestLock.lock();
  int32_t rc = 0;
  // Threads that are not running cannot answer a mailbox, so the entry is written straight into
  // each bridge. Once bridge 0 runs, the tables belong to the threads and the change has to go
  // through a request.
  if (bridges.empty() || !bridges[0]->isRunning()) {
    for (auto &b : bridges) b->addArpEntry(entry);
  } else {
    rc = sendLocked(UI_REQ_ARP_TABLE_UPDATE, [&](size_t, DatapathArgs &args) { args.arp = entry; }, false, nullptr,
                    {});
  }
  if (locked) requestLock.unlock();
  return rc;
}

int32_t Tarvex::addRoute(const RouteEntry &route) {
  // The same choice as for ARP entries: direct writes before the threads run, a request to each of
  // them afterwards.
  if (bridges.empty() || !bridges[0]->isRunning()) {
    for (auto &b : bridges) b->addRoute(route);
    return 0;
  }
  return sendDatapathRequest(UI_REQ_ROUTING_TABLE_ADD, [&](size_t, DatapathArgs &args) { args.route = route; });
}

int32_t Tarvex::delRoute(const RouteEntry &route) {
  if (bridges.empty() || !bridges[0]->isRunning()) {
    for (auto &b : bridges) b->deleteRoute(route);
    return 0;
  }
  return sendDatapathRequest(UI_REQ_ROUTING_TABLE_DEL, [&](size_t, DatapathArgs &args) { args.route = route; });
}

int32_t Tarvex::sendPeerPolicy(const uint8_t mac[6], int policy) {
  return sendDatapathRequest(UI_REQ_PEER_POLICY_ADD, [&](size_t, DatapathArgs &args) {
    // The size is taken from the destination because the parameter mac is really a pointer, and
    // its size would be that of an address.
    memcpy(args.mac, mac, sizeof args.mac);
    args.policy = static_cast<uint16_t>(policy);
  });
}

int32_t Tarvex::sendPeerPolicyDelete(const uint8_t mac[6]) {
  return sendDatapathRequest(UI_REQ_PEER_POLICY_DEL,
                             [&](size_t, DatapathArgs &args) { memcpy(args.mac, mac, sizeof args.mac); });
}

int32_t Tarvex::setPeerPolicy(const uint8_t mac[6], int policy) {
  std::string text = macText(mac);
  // Any policy other than drop is stored as "PASS". The store comes before the datapath request
  // and stays if the request fails; the result tells the caller about the request alone.
  redis->hashSet(RedisKeys::kPeers, text.c_str(), policy == MACSet::kDrop ? "DROP" : "PASS");
  int32_t rc = sendPeerPolicy(mac, policy);
  if (rc != 0) TRACE(Trace::kError, "Peer policy for '%s' datapath update failure", text.c_str());
  return rc;
}

int32_t Tarvex::delPeerPolicy(const uint8_t mac[6]) {
  std::string text = macText(mac);
  redis->hashDel(RedisKeys::kPeers, text.c_str());
  // The stored field is already gone here, so a failed request leaves the old policy only in the
  // threads that did not carry it out.
  int32_t rc = sendPeerPolicyDelete(mac);
  if (rc != 0) TRACE(Trace::kError, "Peer policy for '%s' datapath update failure (delete)", text.c_str());
  return rc;
}

// ---------------------------------------------------------------------------
// Swaps

// Under the request lock, while a mailbox is idle, its thread does not touch
// the set the last swap parked: that one is freed here, off the datapath.
int32_t Tarvex::handOverSets(int32_t code, const char *target, std::vector<IPSet *> &sets) {
  // Takes over every set in the vector, whatever the outcome: each one ends with its thread or is
  // deleted here, and the caller must not touch it again. Entry i is meant for bridge i and may be
  // null.
  size_t n = bridges.size();
  std::vector<uint64_t> posted(n);
  if (isStopped()) {
    for (IPSet *set : sets) delete set;
    return -1;
  }
  requestLock.lock();
  for (size_t i = 0; i < n; i++) {
    Bridge &b = *bridges[i];
    // Noted before the send, so that afterwards a changed number shows that this request really
    // reached the mailbox.
    posted[i] = b.request.lastPosted();
    if (!b.request.acknowledged()) continue;
    // A global swap parks the old set on the bridge, a target swap on that target's scrubber. The
    // pointer is cleared after the delete so that the next swap does not free it again.
    if (code == UI_REQ_GLOBAL_ATTACKERS_SWAP) {
      delete b.retiredGlobalAttackers;
      b.retiredGlobalAttackers = nullptr;
    } else if (VirtualScrubber *v = b.scrubberByName(target)) {
      delete v->retiredList;
      v->retiredList = nullptr;
    }
  }
  int32_t rc = sendLocked(
      code,
      [&](size_t i, DatapathArgs &args) {
        if (target) args.setName(target);
        args.set = sets[i];
      },
      false, nullptr, {});
  // A set stays with its thread once posted, unless the thread answered
  // without taking it; a mailbox that has not answered keeps it pending.
  // The result is read from the mailbox itself: the wait may have ended
  // before it came to every thread.
  for (size_t i = 0; i < n; i++) {
    DatapathRequest &request = bridges[i]->request;
    // Four cases: not posted, delete; posted but not answered, keep, as the thread may still take
    // it; answered with 0, keep, as the thread now owns it; answered with another result, delete.
    // Freeing in the second case would pull the set from under a running thread.
    bool taken = request.lastPosted() != posted[i] && (!request.acknowledged() || request.result() == 0);
    if (!taken) delete sets[i];
  }
  requestLock.unlock();
  return rc;
}

int32_t Tarvex::swapGlobalAttackers() {
  std::vector<IPSet *> sets;
  // Each thread gets a set of its own, loaded separately from Redis, so no two threads share one.
  // The loading is done before handOverSets takes the request lock and so does not hold up other
  // senders.
  for (size_t i = 0; i < bridges.size(); i++) {
    auto *set = new IPSet(IPSet::profileCountCallback, nullptr, timeSource.get(),
                          static_cast<uint32_t>(options.dynListPurgeBudget));
    set->loadAttackersLists(*redis, RedisKeys::kGlobalOwner);
    sets.push_back(set);
  }
  return handOverSets(UI_REQ_GLOBAL_ATTACKERS_SWAP, nullptr, sets);
}

int32_t Tarvex::swapAttackers(const char *target) {
  std::vector<IPSet *> sets;
  for (size_t i = 0; i < bridges.size(); i++) {
    // A thread without the target gets a null entry instead of none, because handOverSets matches
    // sets to bridges by position.
    IPSet *set = nullptr;
    if (findVirtualScrubber(i, target)) {
      set = new IPSet(VirtualScrubber::onListEntryRemoved, nullptr, timeSource.get());
      set->loadAttackersLists(*redis, target);
    }
    sets.push_back(set);
  }
  return handOverSets(UI_REQ_ATTACKERS_SWAP, target, sets);
}

// ---------------------------------------------------------------------------
// Stored attacker lists: "tarvex.<owner>.attackerslists" counts the fields of
// every "tarvex.<owner>.attackers.<list>".

namespace {

int removeStored(Redis &redis, const char *owner, const char *list, const char *subnet) {
  if (isDynamic(list)) return 0;
  RedisKey listKey = RedisKeys::attackers(owner, list), counts = RedisKeys::attackerLists(owner);
  if (!listKey || !counts) return 0;
  int removed = redis.hashDel(listKey.c_str(), subnet);
  // The count goes down only if the field was really there. At 0 the list's own entry is deleted,
  // so removeFromAll and deleteTarget no longer visit an empty list.
  if (removed > 0 && redis.hashIncrBy(counts.c_str(), list, -1) == 0) redis.hashDel(counts.c_str(), list);
  return removed;
}

void removeFromAll(Redis &redis, const char *owner, const char *subnet, const char *message) {
  RedisKey counts = RedisKeys::attackerLists(owner);
  std::vector<std::string> lists;
  if (!counts) return;
  // The names are copied out first, because removeStored may delete fields of this same hash while
  // the loop runs.
  redis.hashKeys(counts.c_str(), lists);
  for (const std::string &list : lists)
    if (removeStored(redis, owner, list.c_str(), subnet) > 0) TRACE(Trace::kWarning, message, subnet);
}

void store(Redis &redis, const char *owner, const char *list, const char *kindName, const char *subnet, bool unique,
           const char *message) {
  // Taking the subnet out before adding it keeps the count right. If it is already in this list
  // and the count is 5, the removal makes it 4 and the increment 5 again; overwriting the field
  // alone would give 6. With unique set, it also leaves every other stored list of the owner.
  if (unique)
    removeFromAll(redis, owner, subnet, message);
  else
    removeStored(redis, owner, list, subnet);
  RedisKey listKey = RedisKeys::attackers(owner, list), counts = RedisKeys::attackerLists(owner);
  if (!listKey || !counts) return;
  int32_t count = redis.hashIncrBy(counts.c_str(), list, 1);
  // A failed increment is only traced, and the subnet is written all the same.
  if (count < 0) TRACE(Trace::kError, "hashIncr error: %d", count);
  redis.hashSet(listKey.c_str(), subnet, kindName);
}

// Many subnets into one list without the uniqueness step, pipelined: only
// the fields that were new add to the list's count, so it still counts the
// list's fields.
void storeMany(Redis &redis, const char *owner, const char *list, const char *kindName,
               const std::vector<std::string> &subnets) {
  RedisKey listKey = RedisKeys::attackers(owner, list), counts = RedisKeys::attackerLists(owner);
  if (!listKey || !counts || subnets.empty()) return;
  // Returns the number of new fields: if 3 of 10 subnets are new, the count grows by 3. The other
  // 7 only have their kind overwritten.
  int added = redis.hashSetMany(listKey.c_str(), subnets, kindName);
  if (added > 0 && redis.hashIncrBy(counts.c_str(), list, added) < 0) TRACE(Trace::kError, "hashIncr error");
}

// Used as a format string by removeFromAll, which passes the subnet alone, so it must keep exactly
// one %s.
constexpr const char *kSameSubnet = "Attacker with the same subnet '%s' already present, old one deleted";
constexpr const char *kSameGlobalSubnet = "Global attacker with the same subnet '%s' already present, old one deleted";

}  // namespace

void Tarvex::storeAttacker(const char *target, const char *list, const char *kindName, const char *subnet,
                           bool unique) {
  store(*redis, target, list, kindName, subnet, unique, kSameSubnet);
}

void Tarvex::storeGlobalAttacker(const char *list, const char *kindName, const char *subnet, bool unique) {
  store(*redis, RedisKeys::kGlobalOwner, list, kindName, subnet, unique, kSameGlobalSubnet);
}

int Tarvex::removeStoredAttacker(const char *target, const char *list, const char *subnet) {
  return removeStored(*redis, target, list, subnet);
}

int Tarvex::removeStoredGlobalAttacker(const char *list, const char *subnet) {
  return removeStored(*redis, RedisKeys::kGlobalOwner, list, subnet);
}

void Tarvex::removeFromAllLists(const char *target, const char *subnet) {
  removeFromAll(*redis, target, subnet, kSameSubnet);
}

void Tarvex::removeFromAllGlobalLists(const char *subnet) {
  removeFromAll(*redis, RedisKeys::kGlobalOwner, subnet, kSameGlobalSubnet);
}

int32_t Tarvex::registerAttacker(const char *target, const char *list, const char *kindName, const char *subnet,
                                 int64_t lifetime) {
  // Only an entry with lifetime 0 is stored, and it replaces the same subnet in the target's other
  // lists. An entry with a limited lifetime goes to the threads alone. The result reports the
  // datapath request, not the store.
  if (lifetime == 0) storeAttacker(target, list, kindName, subnet, true);
  int32_t rc = addAttacker(target, subnet, IPSet::kindFromName(kindName), lifetime);
  if (rc != 0)
    TRACE(Trace::kError, "Attacker '%s' on Virtual Scrubber '%s' datapath update failure", subnet, target);
  return rc;
}

int32_t Tarvex::registerGlobalAttacker(const char *list, const char *kindName, const char *subnet,
                                       int64_t lifetime) {
  if (lifetime == 0) storeGlobalAttacker(list, kindName, subnet, true);
  int32_t rc = addGlobalAttacker(subnet, IPSet::kindFromName(kindName), lifetime);
  if (rc != 0) TRACE(Trace::kError, "Global attacker '%s' datapath update failure", subnet);
  return rc;
}

void Tarvex::unregisterAttacker(const char *target, const char *list, const char *subnet) {
  // The datapath request follows even if nothing was stored under this list, so an entry that
  // exists only in the threads can be removed too.
  removeStoredAttacker(target, list, subnet);
  if (delAttacker(target, subnet) != 0)
    TRACE(Trace::kError, "Attacker '%s' on Virtual Scrubber '%s' datapath update failure (delete)", subnet, target);
}

void Tarvex::unregisterGlobalAttacker(const char *list, const char *subnet) {
  if (!isDynamic(list)) removeStoredGlobalAttacker(list, subnet);
  if (delGlobalAttacker(subnet) != 0)
    TRACE(Trace::kError, "Global attacker '%s' datapath update failure (delete)", subnet);
}

int32_t Tarvex::registerAttackers(const char *target, const char *list, const char *kindName, const char *body,
                                  int64_t lifetime, size_t *refused) {
  size_t n;
  // One request to all threads per subnet. The first datapath failure ends the loop and is
  // returned, with the earlier subnets left in place; a subnet that does not parse returns 0 and
  // so does not stop the rest.
  return forEachSubnet(body, &n, [&](const char *subnet) {
    if (!strictSubnet(subnet, refused)) return 0;
    return registerAttacker(target, list, kindName, subnet, lifetime);
  });
}

int32_t Tarvex::registerAttackersFast(const char *target, const char *list, const char *kindName,
                                      const char *body, int64_t lifetime, size_t *refused) {
  size_t n;
  std::vector<std::string> subnets;
  // Gathers the subnets first so that they can be written in one go. They are copied, since the
  // parsed array is freed before they are stored.
  forEachSubnet(body, &n, [&](const char *subnet) {
    if (strictSubnet(subnet, refused) && lifetime == 0) subnets.emplace_back(subnet);
    return 0;
  });
  // Must come before the swap: swapAttackers fills the new sets from Redis, so subnets stored
  // later would be missing from them. One swap replaces the request per subnet that
  // registerAttackers makes.
  storeMany(*redis, target, list, kindName, subnets);
  if (n > 0) swapAttackers(target);
  return 0;
}

int32_t Tarvex::unregisterAttackers(const char *target, const char *list, const char *body) {
  size_t n;
  // Returns 0 for each element, so one failed deletion does not keep the rest from being tried.
  // The text is not checked first: it is removed from Redis exactly as given, and delAttacker
  // refuses what it cannot parse.
  return forEachSubnet(body, &n, [&](const char *subnet) {
    unregisterAttacker(target, list, subnet);
    return 0;
  });
}

int32_t Tarvex::registerGlobalAttackersBulk(const char *list, const char *kindName, const char *body,
                                            int64_t lifetime, size_t *refused) {
  size_t n;
  std::vector<std::string> subnets;
  forEachSubnet(body, &n, [&](const char *subnet) {
    if (strictSubnet(subnet, refused) && lifetime == 0) subnets.emplace_back(subnet);
    return 0;
  });
  // The same order as for a target: store first, then build the new global sets from what is
  // stored. An empty or unreadable body has length 0 and causes no swap.
  storeMany(*redis, RedisKeys::kGlobalOwner, list, kindName, subnets);
  if (n > 0) swapGlobalAttackers();
  return 0;
}

int32_t Tarvex::unregisterGlobalAttackers(const char *list, const char *body) {
  size_t n;
  return forEachSubnet(body, &n, [&](const char *subnet) {
    unregisterGlobalAttacker(list, subnet);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Target deletion

void Tarvex::deleteTarget(const char *target) {
  // A target stored as "global" shares its list keys with the global lists,
  // which stay.
  if (strcmp(target, RedisKeys::kGlobalOwner) != 0) {
    RedisKey counts = RedisKeys::attackerLists(target);
    std::vector<std::string> lists;
    if (counts) redis->hashKeys(counts.c_str(), lists);
    // The lists are found through the counts hash, so that hash is deleted last; without it the
    // names of the lists would be lost and their keys would stay behind.
    for (const std::string &list : lists) {
      RedisKey key = RedisKeys::attackers(target, list.c_str());
      if (key) redis->del(key.c_str());
    }
    if (counts) redis->del(counts.c_str());
  }
  for (const char *kind : kProfileKinds) {
    RedisKey key = RedisKeys::targetProfile(target, kind);
    if (key) redis->del(key.c_str());
  }

  std::string subnets;
  // Read before the field is deleted, because the subnets are still needed to withdraw each one
  // from the threads.
  bool listed = redis->hashGet(RedisKeys::kTargets, target, subnets) == 0;
  redis->hashDel(RedisKeys::kTargets, target);
  if (listed) {
    // Every subnet is withdrawn so that the reference counts can fall to 0. These requests take
    // the request lock themselves, so they have to be finished before it is taken below.
    for (const std::string &subnet : Utils::splitList(subnets.c_str(), ',')) {
      if (delVictim(target, subnet.c_str()) != 0)
        TRACE(Trace::kError, "Virtual Scrubber '%s' datapath update failure (del '%s')", target, subnet.c_str());
    }
  }

  // The reference counts were last written by the threads' executors, whose
  // acknowledgements (acquire) the senders above have seen.
  requestLock.lock();
  // The threads are treated one by one: a scrubber may be kept on one and removed on another.
  // Holding the lock keeps new requests from naming a scrubber while it is being taken apart.
  for (size_t t = 0; t < bridges.size(); t++) {
    VirtualScrubber *v = findVirtualScrubber(t, target);
    if (!v) {
      TRACE(Trace::kError, "Virtual Scrubber not found deleting a victim");
      continue;
    }
    // A request its thread has not answered may still name it, and may
    // still change its reference count.
    if (!bridges[t]->request.acknowledged()) {
      TRACE(Trace::kError, "Virtual Scrubber '%s' kept: its thread has a request pending", target);
      continue;
    }
    // A count above 0 means the thread still refers to the scrubber, so freeing it would leave a
    // dangling pointer; it is kept instead.
    if (v->refCount != 0) {
      TRACE(Trace::kError, "Virtual Scrubber reference counter is %d, expected 0 deleting a victim", v->refCount);
      continue;
    }
    // Taken out of the bridge's map first, so that no lookup can return it once the erase below
    // has freed it. The bridges hold plain pointers, while the scrubbers vector owns the objects.
    bridges[t]->unregisterScrubber(target);
    auto owned = std::find_if(scrubbers.begin(), scrubbers.end(), [v](const auto &p) { return p.get() == v; });
    if (owned != scrubbers.end()) scrubbers.erase(owned);
  }
  requestLock.unlock();
}

void Tarvex::deleteAllTargets() {
  std::vector<std::string> targets;
  // Works on a copy of the names, as each deletion removes a field from this hash. Only targets
  // stored in Redis are reached.
  redis->hashKeys(RedisKeys::kTargets, targets);
  for (const std::string &target : targets) deleteTarget(target.c_str());
}

// ---------------------------------------------------------------------------
// Plain writes: single words a thread may see one packet late (relaxed, no
// lock, no fence).

VirtualScrubber *Tarvex::findVirtualScrubber(size_t thread, const char *target) const {
  // Null for a thread number out of range as well as for an unknown target. The pointer is
  // borrowed and goes bad once deleteTarget frees the scrubber.
  return thread < bridges.size() ? bridges[thread]->scrubberByName(target) : nullptr;
}

void Tarvex::addVirtualScrubber(size_t thread, const char *target, std::unique_ptr<VirtualScrubber> scrubber) {
  if (thread >= bridges.size() || !scrubber) return;
  // registerScrubber receives only the object, so the name must be set beforehand.
  scrubber->setName(target);
  // The executor reads the map while it carries out a request.
  // An object it replaces stays owned until the engine ends: its thread may
  // still reference it through its target set.
  requestLock.lock();
  // The plain pointer has to be passed on before the move below, which leaves scrubber empty.
  bridges[thread]->registerScrubber(scrubber.get());
  scrubbers.push_back(std::move(scrubber));
  requestLock.unlock();
}

namespace {

// Runs write on the target's scrubber in each thread that has one. It returns 0 even if none does,
// so the setters built on it do not report an unknown target.
template <class Write>
int forTarget(const std::vector<std::unique_ptr<Bridge>> &bridges, const char *target, Write write) {
  for (auto &b : bridges)
    if (VirtualScrubber *v = b->scrubberByName(target)) write(*v);
  return 0;
}

}  // namespace

int Tarvex::setTargetVlanReforge(const char *target, uint16_t vlanId) {
  return forTarget(bridges, target, [&](VirtualScrubber &v) { v.vlanReforge.store(vlanId, std::memory_order_relaxed); });
}

int Tarvex::setLearning(const char *target, bool on) {
  return forTarget(bridges, target, [&](VirtualScrubber &v) { v.learning.store(on ? 1 : 0, std::memory_order_relaxed); });
}

int Tarvex::setAutoPurging(const char *target, bool on) {
  return forTarget(bridges, target,
                   [&](VirtualScrubber &v) { v.autoPurging.store(on ? 1 : 0, std::memory_order_relaxed); });
}

// Microseconds in 64 bits: a lifetime that does not fit is refused rather
// than wrapped into a shorter one.
int Tarvex::setDynamicExpiry(const char *target, int64_t seconds) {
  uint64_t micros;
  // Converted once, before any scrubber is touched, so a refused value leaves the old lifetime in
  // all threads. 60 s become 60000000 microseconds.
  if (!VirtualScrubber::dynamicExpiryMicros(seconds, &micros)) {
    TRACE(Trace::kError, "Target %s: dynamic list lifetime %" PRId64 " s refused", target, seconds);
    return -1;
  }
  return forTarget(bridges, target, [&](VirtualScrubber &v) { v.dynamicExpiry.store(micros, std::memory_order_relaxed); });
}

int Tarvex::setIgnoreGlobalAttackers(const char *target, bool on) {
  return forTarget(bridges, target,
                   [&](VirtualScrubber &v) { v.ignoreGlobalAttackers.store(on ? 1 : 0, std::memory_order_relaxed); });
}

int Tarvex::setTargetType(const char *target, int32_t type) {
  return forTarget(bridges, target, [&](VirtualScrubber &v) { v.type.store(type, std::memory_order_relaxed); });
}

int Tarvex::setPluginState(const char *target, const char *name, bool on) {
  int index = plugins ? plugins->pluginIndexByName(name) : -1;
  // Without loaded plugins the index is -1 and nothing changes. The upper limit matters because
  // the index becomes a bit position in a 32-bit mask.
  if (index < 0 || index >= static_cast<int>(DynPlugin::kMaxPlugins)) return -1;
  uint32_t bit = 1u << index;
  forTarget(bridges, target, [&](VirtualScrubber &v) {
    // Each thread's mask is changed from its own old value: with mask 5, turning on index 1 gives
    // 7 and turning off index 2 gives 1. Load and store are separate steps, so this relies on no
    // one else writing the mask in between.
    uint32_t mask = v.pluginMask.load(std::memory_order_relaxed);
    v.pluginMask.store(on ? mask | bit : mask & ~bit, std::memory_order_relaxed);
  });
  saveEnabledPlugins(target);
  return 0;
}

int Tarvex::setAllPluginsState(const char *target, bool on) {
  forTarget(bridges, target, [&](VirtualScrubber &v) {
    // Sets the special value for all plugins, not just the bits of those loaded, so that
    // saveEnabledPlugins can recognise it and store "ALL".
    v.pluginMask.store(on ? VirtualScrubber::kAllPlugins : 0, std::memory_order_relaxed);
  });
  saveEnabledPlugins(target);
  return 0;
}

void Tarvex::saveEnabledPlugins(const char *target) {
  VirtualScrubber *v = findVirtualScrubber(0, target);
  RedisKey key = RedisKeys::targetSettings(target);
  if (!v || !key) return;
  // The setters write to all threads, so the mask of thread 0 is taken as the state to store. This
  // is why they save only after their writes.
  uint32_t mask = v->pluginMask.load(std::memory_order_relaxed);
  std::string names;
  if (mask == VirtualScrubber::kAllPlugins) {
    names = "ALL";
  } else if (mask == 0) {
    names = "NONE";
  } else {
    // Turns a mixed mask into names: with plugins A, B and C, mask 5 is stored as "A,C". Names are
    // stored instead of bit numbers, so the text does not depend on the order in which plugins are
    // loaded.
    for (uint32_t i = 0; plugins && i < plugins->count(); i++) {
      const PluginDescriptor *d = plugins->descriptor(i);
      if (!(mask & (1u << i)) || !d || !d->name) continue;
      if (!names.empty()) names += ",";
      names += d->name;
    }
    if (names.size() > 1023) names.resize(1023);
  }
  redis->hashSet(key.c_str(), RedisKeys::kSettingEnabledPlugins, names.c_str());
}

void Tarvex::setVlanReforge(int32_t sourceVlan, uint16_t destinationVlan) {
  // VLAN ids have 12 bits and the source id is used as an index into each bridge's table, so a
  // value outside 0 to 4095 is ignored without a message.
  if (sourceVlan < 0 || sourceVlan > 4095) return;
  for (auto &b : bridges) b->vlanRewrite[sourceVlan].store(destinationVlan, std::memory_order_relaxed);
}
