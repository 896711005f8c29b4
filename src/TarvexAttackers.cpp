// The REST paths of the attacker lists and of the profiles: stored lists in
// Redis (a target's and the global ones), the dynamic entries that live in
// the datapath only, and the "/profile" settings.
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IPSet.h"
#include "Profile.h"
#include "ProfileRequest.h"
#include "RESTServer.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Tarvex.h"
#include "Trace.h"
#include "Utils.h"

namespace {

constexpr size_t kVar = 64;    // 63 characters
constexpr size_t kShort = 16;  // 15 characters
constexpr const char *kBadAdd = "invalid list id or subnet format or profile";
constexpr const char *kBadDel = "invalid list name or subnet";
constexpr const char *kBadListing = "invalid list or profile name";
constexpr const char *kBadSearch = "invalid list or profile name or subnet format";

// Both forms of a name are kept because they serve different tests: the raw text is compared with
// words such as "*", while the cleaned text goes into Redis keys and comparisons with stored
// values. A cleaned name can be empty although the raw one is not, so callers test both.
struct Vars {
  std::string list, profile, subnet;  // list sanitised, profile normalised, subnet canonical or ""
  std::string rawList, rawProfile;
  int64_t lifetime = 0;
  int kind = 0;
};

// A sanitised name of at most 63 characters.
std::string nameVar(const char *query, const char *name) {
  char text[kVar];
  RESTServer::getQueryVar(query, name, text, sizeof text);
  return Utils::sanitizeName(text);
}

// Gives the text without sanitising it. Callers use it for actions, numbers and wildcard tests;
// names that go into a key come through nameVar() instead.
std::string var(const char *query, const char *name, size_t size = kVar) {
  return RESTServer::getQueryText(query, name, size);
}

// Parses the parameters shared by the list actions and reports no errors itself: a bad value ends
// up empty or zero, and each action decides which of these it refuses.
Vars readVars(const char *query) {
  Vars v;
  v.rawList = var(query, "list");
  v.list = nameVar(query, "list");
  v.rawProfile = var(query, "profile");
  std::string kind = v.rawProfile;
  // The name is rewritten in place, so it works on a copy and rawProfile keeps the text as sent.
  normaliseProfileKindName(&kind[0]);
  // Assigning through c_str() measures the text again up to its first NUL. Copying the string
  // object would keep the old length if the name became shorter, and the comparison with stored
  // kinds would then fail.
  v.profile = kind.c_str();
  v.kind = static_cast<int>(profileKindFromName(v.profile.c_str()));
  char canonical[kPrefixTextSize];
  std::string subnet = var(query, "subnet");
  // A missing subnet and a malformed one both leave v.subnet empty, so one empty() test in the
  // callers covers both.
  if (normalisePrefix(subnet.c_str(), canonical, sizeof canonical)) v.subnet = canonical;
  // strtol gives 0 for text without leading digits, so an absent lifetime reads as 0.
  // attackersPath() relies on this to refuse a dynamic entry without a lifetime.
  v.lifetime = strtol(var(query, "lifetime").c_str(), nullptr, 10);
  return v;
}

// "success", saying how many bulk entries were refused when any were.
void replySuccess(RESTConnection *connection, const char *path, size_t refused) {
  if (refused == 0) {
    RESTServer::sendFunctionResult(connection, path, "success");
    return;
  }
  // One refused entry gives "1 entry refused", three give "3 entries refused". The result is still
  // "success", with the count as its extra text.
  std::string text = std::to_string(refused) + (refused == 1 ? " entry refused" : " entries refused");
  RESTServer::sendFunctionResult(connection, path, "success", text.c_str());
}

// The caller owns the returned object until it adds it to an array, which then takes it over.
// json-c copies the strings, so they may sit in local buffers. A null profile leaves that member
// out; subnet and list must not be null.
json_object *entry(const char *subnet, const char *profile, const char *list) {
  json_object *object = json_object_new_object();
  json_object_object_add(object, "subnet", json_object_new_string(subnet));
  if (profile) json_object_object_add(object, "profile", json_object_new_string(profile));
  json_object_object_add(object, "list", json_object_new_string(list));
  return object;
}

// The names are the fields of one index hash per owner, so a list missing from that hash is not
// reached by any "*" action. The result is empty when no key can be built for the owner.
std::vector<std::string> listsOf(Redis &redis, const char *owner) {
  std::vector<std::string> lists;
  RedisKey counts = RedisKeys::attackerLists(owner);
  if (counts) redis.hashKeys(counts.c_str(), lists);
  return lists;
}

// Stored entries numbered offset to offset + limit - 1 in the walk order.
json_object *listStored(Redis &redis, const char *owner, const Vars &v, long offset, long limit) {
  std::vector<std::string> lists = v.rawList == "*" ? listsOf(redis, owner) : std::vector<std::string>{v.list};
  bool filter = v.rawProfile != "*";
  json_object *array = json_object_new_array();
  // n counts the entries passed so far across all the lists, not per list. With offset 100 and
  // limit 50, end is 150: the entries numbered 0 to 99 are counted and skipped, 100 to 149 are
  // returned, and both loops then stop.
  long n = 0, end = offset + limit;
  for (const std::string &list : lists) {
    if (n >= end) break;
    RedisKey key = RedisKeys::attackers(owner, list.c_str());
    std::vector<std::string> subnets;
    if (key) redis.hashKeys(key.c_str(), subnets);
    for (const std::string &subnet : subnets) {
      if (n >= end) break;
      std::string kind;
      bool known = false;
      // With a profile filter the kind must be read before the entry is counted, so that offset
      // and limit number the matching entries alone. An entry whose kind cannot be read is passed
      // over uncounted.
      if (filter) {
        if (redis.hashGet(key.c_str(), subnet.c_str(), kind) != 0 || kind != v.profile) continue;
        known = true;
      }
      // The increment must happen for skipped entries too, otherwise n would never reach offset.
      if (n++ < offset) continue;
      // Without a filter the kind is fetched just for entries on the requested page, which saves a
      // Redis read for each one skipped. If the read fails, for instance because the subnet was
      // removed after hashKeys(), the entry is listed without a profile.
      if (!known) known = redis.hashGet(key.c_str(), subnet.c_str(), kind) == 0;
      json_object_array_add(array, entry(subnet.c_str(), known ? kind.c_str() : nullptr, list.c_str()));
    }
  }
  return array;
}

// The size is the length of the list's own hash, not the value kept beside its name in the index
// hash. A list whose key cannot be built shows size 0.
json_object *listSizes(Redis &redis, const char *owner) {
  json_object *array = json_object_new_array();
  for (const std::string &list : listsOf(redis, owner)) {
    RedisKey key = RedisKeys::attackers(owner, list.c_str());
    json_object *object = json_object_new_object();
    json_object_object_add(object, "list", json_object_new_string(list.c_str()));
    json_object_object_add(object, "size", json_object_new_int(key ? redis.hashLen(key.c_str()) : 0));
    json_object_array_add(array, object);
  }
  return array;
}

void dropStored(Redis &redis, const char *owner) {
  for (const std::string &list : listsOf(redis, owner)) {
    RedisKey key = RedisKeys::attackers(owner, list.c_str());
    if (key) redis.del(key.c_str());
  }
  // The index hash goes last because it is the way to find the lists. If the purge is cut short,
  // the remaining names are still there and a second purge can reach them.
  RedisKey counts = RedisKeys::attackerLists(owner);
  if (counts) redis.del(counts.c_str());
}

// Removes the named lists ("*": all); false for an empty name.
bool dropLists(Redis &redis, const char *owner, const Vars &v, size_t *dropped) {
  // The wildcard is tested on the raw text first, so "*" is accepted whatever sanitising makes of
  // it.
  if (v.rawList != "*" && v.list.empty()) return false;
  std::vector<std::string> lists = v.rawList == "*" ? listsOf(redis, owner) : std::vector<std::string>{v.list};
  RedisKey counts = RedisKeys::attackerLists(owner);
  for (const std::string &list : lists) {
    RedisKey key = RedisKeys::attackers(owner, list.c_str());
    if (counts) redis.hashDel(counts.c_str(), list.c_str());
    if (key) redis.del(key.c_str());
  }
  *dropped = lists.size();
  return true;
}

// The longest stored prefix of one list holding the address, with the
// list's profile (the kind stored with its first subnet).
void searchList(Redis &redis, const char *owner, const std::string &list, const Vars &v, const IpPrefix &address,
                json_object *out) {
  RedisKey key = RedisKeys::attackers(owner, list.c_str());
  std::vector<std::string> subnets;
  // A failed read and an empty list both end here without adding anything; subnets[0] below
  // depends on this check.
  if (!key || redis.hashKeys(key.c_str(), subnets) <= 0 || subnets.empty()) return;
  std::string kindName;
  if (redis.hashGet(key.c_str(), subnets[0].c_str(), kindName) != 0) return;
  // The profile filter accepts or rejects the list as a whole, since the first subnet's kind
  // stands for all of them.
  if (v.rawProfile != "*" && kindName != v.profile) return;
  int kind = IPSet::kindFromName(kindName.c_str());
  // A temporary set is built from the stored subnets for each search, so the answer reflects Redis
  // and not the datapath's copy. The cost grows with the size of the list.
  IPSet set(nullptr, nullptr, nullptr);
  for (const std::string &subnet : subnets) {
    IpPrefix prefix;
    // Stored text that does not parse as a prefix is left out of the set and does not stop the
    // search.
    if (parsePrefix(subnet.c_str(), &prefix) == 0) set.addProfilePrefix(prefix, kind, 0, 0);
  }
  // The lookup fills this with the stored prefix that matched, and the reply shows that prefix and
  // not the address asked for.
  IpPrefix found{};
  void *data = address.version == 4
                   ? set.lookupIPv4Details(address.address, address.prefixLength, &found, nullptr, nullptr)
                   : set.lookupIPv6Details(address.address, address.prefixLength, &found, nullptr, nullptr);
  if (!data) return;
  char text[kPrefixTextSize];
  json_object_array_add(out, entry(formatPrefix(found, text), profileKindName(static_cast<uint32_t>(kind)),
                                   list.c_str()));
}

// The rows of every thread's dynamic entries, which are freed here.
json_object *dynamicRows(std::vector<Tarvex::ListedRows> &perThread) {
  json_object *array = json_object_new_array();
  for (Tarvex::ListedRows &rows : perThread) {
    for (int32_t i = 0; i < rows.count; i++) {
      const AttackerRow &row = rows.rows[i];
      char text[kPrefixTextSize];
      json_object *object = json_object_new_object();
      json_object_object_add(object, "subnet", json_object_new_string(formatPrefix(row.prefix, text)));
      json_object_object_add(object, "profile", json_object_new_string(profileKindName(static_cast<uint32_t>(row.kind))));
      json_object_object_add(object, "last", json_object_new_int64(row.added));
      json_object_object_add(object, "lifetime", json_object_new_int64(row.lifetime));
      json_object_object_add(object, "hits", json_object_new_uint64(row.hits));
      json_object_array_add(array, object);
    }
    // json-c has copied the texts by now, so the rows can go. They are released with free(), so
    // whoever fills them must allocate with malloc or its relatives.
    free(rows.rows);
    rows.rows = nullptr;
  }
  return array;
}

bool isDynamicList(const std::string &list) { return list == RedisKeys::kDynamicList; }

}  // namespace

// Both early returns send nothing here, which leaves the reply to handleProfileRequest(). Only a
// request that wrote a profile goes on to refresh the datapath and answer "success".
int Tarvex::profilePath(RESTConnection *connection, const char *path, const char *query) {
  ProfileWrite write;
  if (handleProfileRequest(*redis, connection, path, query, &write) != 0) return 0;
  if (!write.written) return 0;
  // The profile as the loader reads it now, for every thread of the target.
  auto profile = std::make_shared<Profile>(static_cast<uint32_t>(numThreads));
  profile->loadFromRedis(redis.get(), write.target.c_str(), write.kind);
  // The new profile is handed over by move and must not be used afterwards. A datapath failure is
  // traced, not reported to the client.
  if (updateProfile(write.target.c_str(), std::move(profile), static_cast<int32_t>(write.kind)) < 0)
    TRACE(Trace::kError, "Profile update of Virtual Scrubber '%s' datapath failure", write.target.c_str());
  RESTServer::sendFunctionResult(connection, path, "success");
  return 0;
}

// "list" (stored lists), "list_ls", "purge" and "list_del", alike for a
// target and for the global lists; false when the action is none of them.
bool Tarvex::storedListAction(RESTConnection *connection, const char *path, const char *query, const char *owner,
                              const char *action) {
  // Chooses between the global and the per-target datapath calls and messages. The Redis work
  // below depends on owner alone.
  bool global = strcmp(owner, RedisKeys::kGlobalOwner) == 0 && strcmp(path, "/attackers/global") == 0;
  Vars v = readVars(query);
  if (strcmp(action, "list") == 0) {
    // An empty name is refused and not taken as "everything": listing all lists or all profiles
    // needs an explicit "*".
    if ((v.rawList != "*" && v.list.empty()) || (v.rawProfile != "*" && v.profile.empty())) {
      RESTServer::sendError(connection, path, kBadListing);
      return true;
    }
    long offset = strtol(var(query, "offset", kShort).c_str(), nullptr, 10);
    std::string limitText = var(query, "limit", kShort);
    // The default of 100 applies when the limit is absent. A limit of "0", or text without leading
    // digits, becomes 0 and gives an empty page.
    long limit = limitText.empty() ? 100 : strtol(limitText.c_str(), nullptr, 10);
    replyMember(connection, path, "attackers", listStored(*redis, owner, v, offset, limit));
    return true;
  }
  if (strcmp(action, "list_ls") == 0) {
    replyMember(connection, path, "lists", listSizes(*redis, owner));
    return true;
  }
  if (strcmp(action, "purge") == 0) {
    // Redis is cleared before the datapath. When the datapath call then fails, the client gets an
    // error although the stored lists have already been deleted.
    dropStored(*redis, owner);
    if ((global ? purgeGlobalAttackers() : purgeAttackers(owner)) < 0) {
      if (global)
        TRACE(Trace::kError, "Global attackers purging datapath update failure");
      else
        TRACE(Trace::kError, "Attackers purging on Virtual Scrubber '%s' datapath update failure", owner);
      RESTServer::sendError(connection, path,
                 global ? "some error occurred purging global attackers" : "some error occurred purging attackers");
      return true;
    }
    RESTServer::sendFunctionResult(connection, path, "success");
    return true;
  }
  if (strcmp(action, "list_del") == 0) {
    size_t dropped = 0;
    if (!dropLists(*redis, owner, v, &dropped)) {
      RESTServer::sendError(connection, path, "invalid list name");
      return true;
    }
    // dropped counts names, not entries, and is 1 for a named list even if Redis held nothing
    // under it. The swap is therefore skipped in one case: "*" for an owner that has no lists.
    if (dropped > 0 || v.rawList != "*") global ? swapGlobalAttackers() : swapAttackers(owner);
    RESTServer::sendFunctionResult(connection, path, "success");
    return true;
  }
  return false;
}

// Returns 0 once a reply has been sent and -1 for an action it does not know, leaving that answer
// to the caller. The actions shared with the global lists are tried through storedListAction()
// before "add", "del" and "search".
int Tarvex::attackersPath(RESTConnection *connection, const char *path, const char *query, const char *body) {
  std::string target = nameVar(query, "target_id");
  if (target.empty()) {
    RESTServer::sendError(connection, path, "invalid target id");
    return 0;
  }
  // Points into target, which must stay unchanged for the rest of the method.
  const char *owner = target.c_str();
  std::string action = var(query, "action");
  Vars v = readVars(query);

  // This must come before storedListAction(), which also handles "list" but would look in Redis,
  // where the dynamic entries are not kept.
  if (action == "list" && isDynamicList(v.list)) {
    std::vector<ListedRows> perThread;
    listAttackers(owner, static_cast<int32_t>(profileKindFromName(v.profile.c_str())), perThread);
    return replyMember(connection, path, "attackers", dynamicRows(perThread));
  }
  if (storedListAction(connection, path, query, owner, action.c_str())) return 0;
  if (action == "add" || action == "add-fast") {
    // An add needs a list name, a kind of at least kKindWhite and either a body or a valid subnet.
    // The dynamic list also needs a non-zero lifetime.
    if (v.list.empty() || (isDynamicList(v.list) && v.lifetime == 0) || v.kind < IPSet::kKindWhite ||
        (!body && v.subnet.empty())) {
      RESTServer::sendError(connection, path, kBadAdd);
      return 0;
    }
    // The name is derived back from the number, so the register calls receive one spelling per
    // kind however the request wrote it.
    const char *kindName = profileKindName(static_cast<uint32_t>(v.kind));
    int32_t rc = 0;
    size_t refused = 0;
    // A request may carry both a query subnet and a body; the subnet is registered first. refused
    // is filled by the bulk calls alone and stays 0 for a single subnet.
    if (!v.subnet.empty()) rc = registerAttacker(owner, v.list.c_str(), kindName, v.subnet.c_str(), v.lifetime);
    if (body)
      rc = action == "add-fast"
               ? registerAttackersFast(owner, v.list.c_str(), kindName, body, v.lifetime, &refused)
               : registerAttackers(owner, v.list.c_str(), kindName, body, v.lifetime, &refused);
    if (rc < 0) {
      RESTServer::sendError(connection, path, "some error occurred adding attacker(s)");
      return 0;
    }
    replySuccess(connection, path, refused);
    return 0;
  }
  if (action == "del") {
    // Unlike an add, a deletion needs no profile: the list and the subnet identify the entry.
    if (v.list.empty() || (!body && v.subnet.empty())) {
      RESTServer::sendError(connection, path, kBadDel);
      return 0;
    }
    if (!v.subnet.empty()) unregisterAttacker(owner, v.list.c_str(), v.subnet.c_str());
    if (body) unregisterAttackers(owner, v.list.c_str(), body);
    RESTServer::sendFunctionResult(connection, path, "success");
    return 0;
  }
  if (action == "search") {
    IpPrefix address;
    if (v.subnet.empty() || parsePrefix(v.subnet.c_str(), &address) != 0 ||
        (v.rawList != "*" && v.list.empty()) || (v.rawProfile != "*" && v.profile.empty())) {
      RESTServer::sendError(connection, path, kBadSearch);
      return 0;
    }
    json_object *array = json_object_new_array();
    // "*" searches the stored lists and the dynamic entries, "static" just the stored lists, and
    // any other name that one list. Each matching stored list adds its own entry, so one address
    // can appear several times.
    bool all = v.rawList == "*" || v.rawList == "static";
    if (all) {
      for (const std::string &list : listsOf(*redis, owner)) searchList(*redis, owner, list, v, address, array);
    } else if (!isDynamicList(v.list)) {
      searchList(*redis, owner, v.list, v, address, array);
    }
    if (v.rawList == "*" || isDynamicList(v.list)) {
      // Zeroed so that a thread the search does not fill in counts as having no match. The loop
      // below needs numThreads to be at most kMaxThreads.
      int32_t perThread[kMaxThreads] = {};
      int32_t r = searchDynamicAttacker(owner, v.subnet.c_str(), perThread);
      // Results are kinds shifted up by one, so that kind 0 differs from "not found": 1 means kind
      // 0 and 3 means kind 2. The values in perThread use the same shift.
      if (r >= 1) {
        json_object *found = entry(v.subnet.c_str(), profileKindName(static_cast<uint32_t>(r - 1)), "dynamic");
        json_object *threads = json_object_new_array();
        for (int32_t i = 0; i < numThreads; i++) {
          if (perThread[i] < 1) continue;
          json_object *t = json_object_new_object();
          json_object_object_add(t, "thread", json_object_new_int(i));
          json_object_object_add(t, "profile",
                                 json_object_new_string(profileKindName(static_cast<uint32_t>(perThread[i] - 1))));
          json_object_array_add(threads, t);
        }
        json_object_object_add(found, "threads", threads);
        json_object_array_add(array, found);
      }
    }
    return replyMember(connection, path, "attackers", array);
  }
  return -1;
}

// Always returns 0, because an unknown action is answered here with "invalid action". There is no
// branch for the dynamic list and no "search".
int Tarvex::globalAttackersPath(RESTConnection *connection, const char *path, const char *query, const char *body) {
  const char *owner = RedisKeys::kGlobalOwner;
  std::string action = var(query, "action");
  Vars v = readVars(query);
  if (storedListAction(connection, path, query, owner, action.c_str())) return 0;
  if (action == "add" || action == "add-fast") {
    if (v.list.empty() || v.kind < IPSet::kKindWhite || (!body && v.subnet.empty())) {
      RESTServer::sendError(connection, path, kBadAdd);
      return 0;
    }
    const char *kindName = profileKindName(static_cast<uint32_t>(v.kind));
    int32_t rc;
    size_t refused = 0;
    // A body takes precedence over a query subnet. The check above has refused requests with
    // neither, so body is not null in the else branch.
    if (!v.subnet.empty() && !body)
      rc = registerGlobalAttacker(v.list.c_str(), kindName, v.subnet.c_str(), v.lifetime);
    else
      rc = registerGlobalAttackersBulk(v.list.c_str(), kindName, body, v.lifetime, &refused);
    if (rc < 0) {
      RESTServer::sendError(connection, path, "some error occurred adding global attacker(s)");
      return 0;
    }
    replySuccess(connection, path, refused);
    return 0;
  }
  if (action == "del") {
    if (v.list.empty() || (!body && v.subnet.empty())) {
      RESTServer::sendError(connection, path, kBadDel);
      return 0;
    }
    if (!v.subnet.empty()) unregisterGlobalAttacker(v.list.c_str(), v.subnet.c_str());
    if (body) unregisterGlobalAttackers(v.list.c_str(), body);
    RESTServer::sendFunctionResult(connection, path, "success");
    return 0;
  }
  RESTServer::sendError(connection, path, "invalid action");
  return 0;
}

// "/attackers/global/ignore", "/attackers/dynamic/autopurging" and
// "/attackers/dynamic/expiration": per-target settings of the lists.
int Tarvex::attackerSettingPath(RESTConnection *connection, const char *path, const char *query) {
  std::string target = nameVar(query, "target_id");
  RedisKey key = RedisKeys::targetSettings(target.c_str());
  if (target.empty() || !key) {
    RESTServer::sendError(connection, path, "invalid target id");
    return 0;
  }
  std::string action = var(query, "action");
  if (strcmp(path, "/attackers/dynamic/expiration") == 0) {
    std::string value = var(query, "value");
    // An "update" whose value is not an integer changes nothing and falls through to the reply,
    // which then shows the value in force in Redis.
    if (action == "update" && Utils::isInteger(value.c_str())) {
      redis->hashSet(key.c_str(), RedisKeys::kSettingDynExpiration, value.c_str());
      setDynamicExpiry(target.c_str(), strtoll(value.c_str(), nullptr, 10));
    }
    std::string stored;
    // Read back after a possible update, so a stored "600" is reported as 600. With nothing stored
    // the reply is 3600.
    long seconds = redis->hashGet(key.c_str(), RedisKeys::kSettingDynExpiration, stored) == 0
                       ? strtol(stored.c_str(), nullptr, 10)
                       : 3600;
    return replyMember(connection, path, "value", json_object_new_int64(seconds));
  }
  bool ignore = strcmp(path, "/attackers/global/ignore") == 0;
  const char *setting = ignore ? RedisKeys::kSettingIgnoreGlobalAttackers : RedisKeys::kSettingAutoPurging;
  if (action == "enable" || action == "disable") {
    bool on = action == "enable";
    // "Off" is stored as the absence of the field, so a target that was never configured reads as
    // disabled.
    if (on)
      redis->hashSet(key.c_str(), setting, RedisKeys::kTrue);
    else
      redis->hashDel(key.c_str(), setting);
    if (ignore)
      setIgnoreGlobalAttackers(target.c_str(), on);
    else
      setAutoPurging(target.c_str(), on);
  } else if (!action.empty()) {
    return -1;
  }
  std::string stored;
  // The status is read back from Redis and not taken from the action, so an empty action serves as
  // a plain query and a write that did not take effect shows in the reply.
  bool on = redis->hashGet(key.c_str(), setting, stored) == 0 && stored == RedisKeys::kTrue;
  return replyText(connection, path, "status", on ? "enabled" : "disabled");
}

int Tarvex::dynamicAttackersPath(RESTConnection *connection, const char *path, const char *query) {
  std::string target = nameVar(query, "target_id");
  if (target.empty()) {
    RESTServer::sendError(connection, path, "invalid target id");
    return 0;
  }
  if (var(query, "action") != "purge") return -1;
  // A negative result means failure; otherwise it is the number removed. Zero is still a success
  // and reads "0 attackers removed".
  int32_t removed = purgeDynamicAttackers(target.c_str());
  if (removed < 0) {
    RESTServer::sendError(connection, path, "some error occurred purging attackers");
    return 0;
  }
  std::string text = std::to_string(removed) + " attackers removed";
  RESTServer::sendFunctionResult(connection, path, "success", text.c_str());
  return 0;
}
