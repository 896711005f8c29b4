// The REST paths of the protected targets: the target list and its subnets,
// per-target settings, the live counters of every target, and the target
// sums that the statistics and the RRD files share.
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Bridge.h"
#include "DynPlugin.h"
#include "IPSet.h"
#include "RESTServer.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Tarvex.h"
#include "TimeSource.h"
#include "Trace.h"
#include "Utils.h"
#include "VirtualScrubber.h"

using VS = VirtualScrubber;

namespace {

constexpr size_t kVar = 64;          // 63 characters
constexpr size_t kAction = 32;       // 31 characters
constexpr size_t kValue = 1024;      // 1023 characters
// Both subnet paths answer with this text for a missing id and for a subnet they cannot normalise,
// so a client cannot tell the two cases apart by the message.
constexpr const char *kBadIdOrSubnet = "invalid id or subnet format";
constexpr const char *kBadTargetId = "invalid target id";
constexpr const char *kBadPluginRequest = "Invalid request or target";

// A sanitised target id of at most 63 characters.
std::string targetId(const char *query) {
  char text[kVar];
  RESTServer::getQueryVar(query, "target_id", text, sizeof text);
  return Utils::sanitizeName(text);
}

// The target's id and settings key; an empty or too long id is answered with
// "invalid target id" and gives a key that is not valid.
RedisKey settingsOf(RESTConnection *connection, const char *path, const char *query, std::string &target) {
  target = targetId(query);
  RedisKey key = RedisKeys::targetSettings(target.c_str());
  // On the failing path the error reply has already gone out, so a caller that gets an invalid key
  // returns 0 at once and must not send a second reply.
  if (!target.empty() && key) return key;
  RESTServer::sendError(connection, path, kBadTargetId);
  return RedisKey::none();
}

// Running at second now: its end second is not before it.
bool alarmRuns(const AlarmSlot &slot, uint32_t now) { return slot.end.load(std::memory_order_relaxed) >= now; }

// The SYN-check level while it is fresh (reported less than 3 s ago), else 0.
int32_t recentSynLevel(const VS &v, uint32_t now) {
  // The sum is made in 64 bits and compared with now, rather than subtracting the two times, so a
  // report stamped slightly later than now still counts as fresh. With a report at second 100 the
  // level holds at 102 (103 > 102) and reads as 0 from 103 on.
  uint64_t reported = v.synRfcLevelTime.load(std::memory_order_relaxed);
  return reported + 3 > now ? v.synRfcLevel.load(std::memory_order_relaxed) : 0;
}

// json_object_object_add takes over the new value, so the caller releases or hands on only the
// outer object, never the number by itself.
void addCounter(json_object *object, const char *name, uint64_t value) {
  json_object_object_add(object, name, json_object_new_uint64(value));
}

// An object of summed counters, members in the order given.
struct CounterMember {
  // counter is used unchecked as an index into the summed counters, so it must lie below the
  // counter count that sumTarget asserts.
  const char *name;
  int counter;
};
json_object *counterObject(const uint64_t *sums, std::initializer_list<CounterMember> members) {
  json_object *object = json_object_new_object();
  for (const CounterMember &m : members) addCounter(object, m.name, sums[m.counter]);
  return object;
}

// Member names of the discard reasons, in reply order, with their counters.
constexpr CounterMember kDiscardReasons[] = {
    {"all_deny", VS::kAllDropDiscards},
    {"rating", VS::kRateLimitDiscards},
    {"blacklisted", VS::kBlackAllDropDiscards},
    {"icmp_type_deny", VS::kIcmpDiscards},
    {"ip_ttl_deny", VS::kTtlDiscards},
    {"ip_bad_checksum", VS::kIpChecksumDiscards},
    {"tcp_port_deny", VS::kTcpPortDiscards},
    {"tcp_syn_rating", VS::kSynRateDiscards},
    {"tcp_synack_rating", VS::kSynAckRateDiscards},
    {"tcp_invalid_flags", VS::kTcpFlagsDiscards},
    {"tcp_payload_len", VS::kTcpShortHeaderDiscards},
    {"tcp_bad_checksum", VS::kTcpChecksumDiscards},
    {"tcp_check_rfc_first_syn", VS::kSynRfcFirst + 4},
    {"tcp_check_rfc_bad_retr_syn", VS::kSynRfcFirst + 5},
    {"tcp_check_rfc_more_syn", VS::kSynRfcFirst + 6},
    {"tcp_check_rfc_bad_ack", VS::kSynRfcFirst + 7},
    {"tcp_check_rfc_unexpected", VS::kSynRfcFirst + 8},
    {"tcp_bad_flow", VS::kBlockedFlowDiscards},
    {"tcp_algo", VS::kSynCheckDiscards},
    {"tcp_syn_nooption", VS::kSynNoOptionsDiscards},
    {"tcp_syn_payload", VS::kSynPayloadDiscards},
    {"tcp_default_verdict", VS::kSynDisabledDiscards},
    {"tcp_mss", VS::kTcpMssDiscards},
    {"udp_port_deny", VS::kUdpPortDiscards},
    {"udp_rating", VS::kUdpRateDiscards},
    {"udp_payload_len", VS::kUdpLengthDiscards},
    {"udp_fragment_deny_or_len", VS::kUdpFragmentDiscards},
    {"udp_bad_checksum", VS::kUdpChecksumDiscards},
    {"udp_checksum0", VS::kUdpChecksumZeroDiscards},
    {"udp_syn_noseqnum", VS::kSynSeqZeroDiscards},
    {"dns_req_deny", VS::kDnsTypeDiscards},
    {"dns_req_rating", VS::kDnsRateDiscards},
    {"dns_req_subdomain_len", VS::kDnsSubdomainDiscards},
    {"dns_algo", VS::kDnsCheckDiscards},
    {"gre_all_deny", VS::kGreDropDiscards},
    {"ipsec_all_deny", VS::kIpsecDropDiscards},
    {"http_field_match", VS::kHttpRuleDiscards},
    {"pattern_match", VS::kPatternDiscards},
};

// "FSRP.UEW" letters of the set bits of a TCP flags byte, low bit first.
std::string flagName(unsigned flags) {
  // The position of a letter is its bit number, so the string must keep eight letters in this
  // order. Flags 0x12 have bits 1 and 4 set and give "S."; flags 0 give an empty name.
  static const char kLetters[] = "FSRP.UEW";
  std::string name;
  for (unsigned bit = 0; bit < 8; bit++)
    if (flags & (1u << bit)) name += kLetters[bit];
  return name;
}

// Per-thread arrays of the counters reply.
json_object *threadItem(size_t thread) {
  // Carries the thread number as its first member, so a reader of the reply can match the items of
  // the different arrays. The caller owns the item until it adds it to an array.
  json_object *item = json_object_new_object();
  json_object_object_add(item, "thread", json_object_new_int64(static_cast<int64_t>(thread)));
  return item;
}

}  // namespace

// ---------------------------------------------------------------------------
// Target sums

void Tarvex::sumTarget(const char *target, uint32_t now, TargetSums &sums) {
  // The loops below take their limits from TargetSums but index the counters and alarm slots of
  // the scrubber. If the two sizes drift apart, the build has to stop here, before a loop leaves
  // values out or reads past the end.
  static_assert(TargetSums::kCounters == VS::kCounterCount, "one sum per counter");
  static_assert(TargetSums::kAlarms == VS::kAlarmCount, "one count per alarm slot");
  // Clears whatever the caller passed in. When no thread has the target, the result is all zeros
  // and threadsFound stays 0, which is how a caller can tell a missing target from an idle one.
  sums = TargetSums{};
  for (size_t t = 0; t < bridges.size(); t++) {
    const VS *v = findVirtualScrubber(t, target);
    if (!v) {
      TRACE(Trace::kError, "Virtual Scrubber not found reading stats");
      continue;
    }
    sums.threadsFound++;
    // No lock is taken here and the counters are read one after another, so the sums are not a
    // picture of a single instant; two related counters can be a few packets apart.
    for (size_t i = 0; i < TargetSums::kCounters; i++) sums.counters[i] += v->counter(static_cast<int>(i));
    // The 256 possible flag bytes are packed into four 64-bit words: the upper two bits choose the
    // word, the lower six the bit. Byte 0x12 (18) is bit 18 of word 0 and byte 0xC2 (194) is bit 2
    // of word 3. The 1 must be 64 bits wide, or shifts of 32 and more would be undefined.
    // targetStatsJson unpacks it the same way.
    for (unsigned flags = 0; flags < 256; flags++)
      if (v->tcpFlagSeen(static_cast<uint8_t>(flags))) sums.flagsSeen[flags >> 6] |= uint64_t(1) << (flags & 63);
    // Each thread's scrubber has a source list of its own and the sizes are added up, so a source
    // that is listed on three threads counts three times.
    sums.white += v->sourceList->whiteCount;
    sums.black += v->sourceList->blackCount;
    // Counts the threads on which the alarm runs, so the value goes from 0 to the number of
    // bridges and is not a plain yes or no.
    for (size_t k = 0; k < TargetSums::kAlarms; k++)
      if (alarmRuns(v->alarms[k], now)) sums.alarmsRunning[k]++;
    // The level of a target is the highest that any thread reports, not a sum: fresh levels 0, 2
    // and 1 on three threads give 2. A thread whose report has gone stale contributes 0.
    int32_t level = recentSynLevel(*v, now);
    if (level > sums.synLevel) sums.synLevel = level;
  }
}

// ---------------------------------------------------------------------------
// "/targets"

int Tarvex::targetsPath(RESTConnection *connection, const char *path, const char *query) {
  // Adding and deleting subnets have their own methods; the rest is handled here. An action that
  // is not known returns -1 with no reply sent, while the handled errors send their reply and
  // return 0.
  std::string action = RESTServer::getQueryText(query, "action", kVar);
  if (action == "add") return targetAdd(connection, path, query);
  if (action == "del") return targetSubnetDelete(connection, path, query);
  if (action == "target_del") {
    std::string target = targetId(query);
    // An empty id is refused before anything is deleted. Only the exact id "*" stands for all
    // targets; it is not matched as a pattern here.
    if (target.empty()) {
      RESTServer::sendError(connection, path, "invalid id");
      return 0;
    }
    if (target == "*")
      deleteAllTargets();
    else
      deleteTarget(target.c_str());
    // deleteTarget reports its troubles to the trace and returns nothing, so this reply means the
    // deletion was carried through, not that something was stored under the id.
    RESTServer::sendFunctionResult(connection, path, "success");
    return 0;
  }
  if (action != "list") return -1;

  std::vector<std::string> targets;
  redis->hashKeys(RedisKeys::kTargets, targets);
  json_object *list = json_object_new_array();
  for (const std::string &target : targets) {
    // Declared inside the loop, so the subnets of one target cannot show up under the next one
    // when a read brings nothing. Such a target is still listed, with an empty subnet array.
    std::string subnets;
    redis->hashGet(RedisKeys::kTargets, target.c_str(), subnets);
    json_object *item = json_object_new_object();
    json_object *texts = json_object_new_array();
    for (const std::string &subnet : Utils::splitList(subnets.c_str()))
      json_object_array_add(texts, json_object_new_string(subnet.c_str()));
    json_object_object_add(item, "id", json_object_new_string(target.c_str()));
    json_object_object_add(item, "subnet", texts);
    json_object_array_add(list, item);
  }
  return replyMember(connection, path, "targets", list);
}

// Checks come first, then the Redis entry, then the live scrubbers. A refused request therefore
// leaves both the stored list and the datapath as they were.
int Tarvex::targetAdd(RESTConnection *connection, const char *path, const char *query) {
  std::string target = targetId(query);
  std::string subnet = RESTServer::getQueryText(query, "subnet", kVar);
  IpPrefix prefix{};
  if (parsePrefix(subnet.c_str(), &prefix) != 0) subnet.clear();  // goes on without a subnet
  if (target.empty()) {
    RESTServer::sendError(connection, path, kBadIdOrSubnet);
    return 0;
  }
  std::string stored;
  // Existence is decided by the field being there, not by its text, because a target without
  // subnets is stored with an empty value.
  bool exists = redis->hashGet(RedisKeys::kTargets, target.c_str(), stored) == 0;
  // "global" owns the global attacker lists: no new target may take its keys.
  if (!exists && target == RedisKeys::kGlobalOwner) {
    RESTServer::sendError(connection, path, kBadIdOrSubnet);
    return 0;
  }

  // Subnets are compared as text further down and in targetSubnetDelete, so the new one is brought
  // to its normalised form before it is compared and stored. Without this, two spellings of one
  // subnet would pass as different.
  if (!subnet.empty()) {
    char canonical[kVar];
    if (!normalisePrefix(subnet.c_str(), canonical, sizeof canonical)) {
      RESTServer::sendError(connection, path, kBadIdOrSubnet);
      return 0;
    }
    subnet = canonical;
    std::vector<std::string> targets;
    redis->hashKeys(RedisKeys::kTargets, targets);
    // Goes through the target being added to as well, so a subnet it already owns is refused too
    // and cannot enter its list twice. Only equal texts clash; a subnet that lies inside another
    // one is accepted.
    for (const std::string &other : targets) {
      std::string subnets;
      // A target can vanish between the reading of the names and this read; it then owns nothing
      // and is passed over.
      if (redis->hashGet(RedisKeys::kTargets, other.c_str(), subnets) != 0) continue;
      for (const std::string &owned : Utils::splitList(subnets.c_str())) {
        if (owned != subnet) continue;
        RESTServer::sendError(connection, path, "subnet already defined");
        return 0;
      }
    }
  }

  // A new target always needs its scrubbers built. One that is already stored gets them only if
  // thread 0 has none, so adding a subnet to a live target does not replace its scrubbers.
  bool create = true;
  if (!exists) {
    // Written even when the subnet is empty: the field itself is what makes the target exist for
    // the list, the duplicate check and a later add.
    redis->hashSet(RedisKeys::kTargets, target.c_str(), subnet.c_str());
  } else {
    // Appends with a comma only if there is something before it: stored "A" and new "B" give
    // "A,B", while an empty stored text gives just "B". With no subnet given, the stored list
    // stays untouched.
    if (!subnet.empty())
      redis->hashSet(RedisKeys::kTargets, target.c_str(), (stored.empty() ? subnet : stored + "," + subnet).c_str());
    create = !findVirtualScrubber(0, target.c_str());
  }
  // Has to come before addVictim, because the victim request carries only the target's name and
  // not an object; the scrubbers must be there for the name to mean something.
  if (create) createTarget(target.c_str(), true);
  // A datapath failure is traced but not undone: the subnet stays in Redis and the reply still
  // says success.
  if (!subnet.empty() && addVictim(target.c_str(), subnet.c_str()) != 0)
    TRACE(Trace::kError, "Virtual Scrubber '%s' datapath update failure (add '%s')", target.c_str(), subnet.c_str());
  RESTServer::sendFunctionResult(connection, path, "success");
  return 0;
}

int Tarvex::targetSubnetDelete(RESTConnection *connection, const char *path, const char *query) {
  std::string target = targetId(query);
  std::string subnet = RESTServer::getQueryText(query, "subnet", kVar);
  char canonical[kVar];
  // Unlike in targetAdd, a subnet that cannot be read ends the request here, since a deletion
  // without a subnet has nothing to work on.
  if (target.empty() || !normalisePrefix(subnet.c_str(), canonical, sizeof canonical)) {
    RESTServer::sendError(connection, path, kBadIdOrSubnet);
    return 0;
  }
  std::string subnets, kept;
  bool removed = false;
  if (redis->hashGet(RedisKeys::kTargets, target.c_str(), subnets) == 0) {
    // Rebuilds the list without the given subnet: deleting "B" from "A,B,C" leaves "A,C". Every
    // equal entry is dropped, and the comma is added only once kept has text.
    for (const std::string &owned : Utils::splitList(subnets.c_str())) {
      if (owned == canonical) {
        removed = true;
        continue;
      }
      kept += (kept.empty() ? "" : ",") + owned;
    }
  }
  // Covers both a target that is not stored and a subnet that is not on its list. Nothing has been
  // written at this point.
  if (!removed) {
    RESTServer::sendError(connection, path, "target subnet not found");
    return 0;
  }
  // Removing the last subnet stores an empty text instead of deleting the field, so the target
  // itself and its settings live on until "target_del".
  redis->hashSet(RedisKeys::kTargets, target.c_str(), kept.c_str());
  if (delVictim(target.c_str(), canonical) != 0)
    TRACE(Trace::kError, "Virtual Scrubber '%s' datapath update failure (del '%s')", target.c_str(), canonical);
  RESTServer::sendFunctionResult(connection, path, "success");
  return 0;
}

// ---------------------------------------------------------------------------
// Per-target settings

int Tarvex::targetDescPath(RESTConnection *connection, const char *path, const char *query) {
  // An invalid id gets no error here, unlike on the VLAN and type paths: a read answers with an
  // empty description, and an update echoes the value without storing it.
  std::string target = targetId(query);
  RedisKey key = RedisKeys::targetSettings(target.c_str());
  std::string text;
  if (RESTServer::getQueryText(query, "action", kVar) == "update") {
    text = RESTServer::getQueryText(query, "value", kValue);
    if (key) redis->hashSet(key.c_str(), RedisKeys::kSettingDescription, text.c_str());
  } else if (!key || redis->hashGet(key.c_str(), RedisKeys::kSettingDescription, text) != 0) {
    text.clear();
  }
  return replyText(connection, path, "desc", text.c_str());
}

int Tarvex::targetVlanPath(RESTConnection *connection, const char *path, const char *query) {
  std::string target;
  RedisKey key = settingsOf(connection, path, query, target);
  if (!key) return 0;
  // The answer when nothing is stored. It matches the update branch, which deletes the field for
  // VLAN 0 instead of storing a zero.
  std::string text = "0";
  char number[16];
  if (RESTServer::getQueryText(query, "action", kVar) == "update") {
    // The VLAN id as strtol reads it, cut to 16 bits.
    auto id = static_cast<uint16_t>(strtol(RESTServer::getQueryText(query, "value", kVar).c_str(), nullptr, 10));
    // strtol stops at the first character that is not a digit, so "12abc" becomes 12 and a text
    // without a leading number becomes 0, which takes the setting away.
    snprintf(number, sizeof number, "%d", id);
    if (id != 0)
      redis->hashSet(key.c_str(), RedisKeys::kSettingVlanReforge, number);
    else
      redis->hashDel(key.c_str(), RedisKeys::kSettingVlanReforge);
    // The Redis field keeps the setting, and this call puts the same id into the live scrubber of
    // every thread that has the target.
    setTargetVlanReforge(target.c_str(), id);
    text = number;
  } else {
    std::string stored;
    // The stored text is read as a number and printed again, so the reply holds a plain decimal
    // number even if the field has trailing characters.
    if (redis->hashGet(key.c_str(), RedisKeys::kSettingVlanReforge, stored) == 0) {
      snprintf(number, sizeof number, "%d", static_cast<int>(strtol(stored.c_str(), nullptr, 10)));
      text = number;
    }
  }
  return replyText(connection, path, "dst_vlan_id", text.c_str());
}

int Tarvex::targetTypePath(RESTConnection *connection, const char *path, const char *query) {
  std::string target;
  RedisKey key = settingsOf(connection, path, query, target);
  if (!key) return 0;
  std::string action = RESTServer::getQueryText(query, "action", kVar);
  if (action == "update") {
    // The name stored is the one that belongs to the parsed type, not the client's own text, so
    // Redis and the live scrubbers get the same type.
    int32_t type = Utils::parseTargetType(RESTServer::getQueryText(query, "value", kVar).c_str());
    redis->hashSet(key.c_str(), RedisKeys::kSettingType, Utils::targetTypeName(type));
    setTargetType(target.c_str(), type);
  } else if (!action.empty()) {
    return -1;
  }
  std::string stored;
  // Read back after a possible update, so one reply serves both reading and writing and shows what
  // Redis now holds. A target without the field counts as a web target.
  if (redis->hashGet(key.c_str(), RedisKeys::kSettingType, stored) != 0) stored = Utils::targetTypeName(kTargetWeb);
  return replyText(connection, path, "value", stored.c_str());
}

int Tarvex::targetPluginsPath(RESTConnection *connection, const char *path, const char *query) {
  std::string target = targetId(query);
  // Thread 0 stands for all threads in this check and for the mask shown below.
  if (target.empty() || !findVirtualScrubber(0, target.c_str())) {
    RESTServer::sendError(connection, path, kBadPluginRequest);
    return 0;
  }
  std::string action = RESTServer::getQueryText(query, "action", kAction);
  std::string plugin = RESTServer::getQueryText(query, "plugin", kVar);
  // Any other action, or a missing plugin name, changes nothing and falls through to the listing,
  // so the same path serves as the read request.
  if ((action == "enable" || action == "disable") && !plugin.empty()) {
    bool on = action == "enable";
    int rc = plugin == "*" ? setAllPluginsState(target.c_str(), on)
                           : setPluginState(target.c_str(), plugin.c_str(), on);
    // Only a plugin name without a usable index gets here with a negative result; switching all
    // plugins at once returns 0.
    if (rc < 0) {
      RESTServer::sendError(connection, path, kBadPluginRequest);
      return 0;
    }
  }
  // Loaded after the change, so the reply shows the new state. Bit i belongs to the plugin with
  // index i: mask 5 means plugins 0 and 2 are on.
  uint32_t mask = findVirtualScrubber(0, target.c_str())->pluginMask.load(std::memory_order_relaxed);
  json_object *list = json_object_new_array();
  for (uint32_t i = 0; plugins && i < plugins->count() && i < DynPlugin::kMaxPlugins; i++) {
    const PluginDescriptor *d = plugins->descriptor(i);
    // Skipping a missing descriptor must not shift the others, so the bit is tested with the
    // plugin's own index and not with its place in the reply.
    if (!d) continue;
    json_object *item = json_object_new_object();
    json_object_object_add(item, "name", json_object_new_string(d->name ? d->name : ""));
    // Descriptors carry no description.
    json_object_object_add(item, "description", json_object_new_string(""));
    json_object_object_add(item, "enabled", json_object_new_boolean((mask >> i) & 1));
    json_object_array_add(list, item);
  }
  return replyMember(connection, path, "plugins", list);
}

// ---------------------------------------------------------------------------
// "/targets/stats"

int Tarvex::targetStatsPath(RESTConnection *connection, const char *path, const char *query) {
  std::string pattern = targetId(query);
  // Taken once for the whole reply, so the alarms and SYN levels of all targets are judged against
  // the same second.
  uint32_t now = timeSource->seconds();
  std::vector<std::string> names;
  if (!bridges.empty()) names = bridges[0]->scrubberNames();
  json_object *list = json_object_new_array();
  for (const std::string &target : names) {
    // "*" is tested first and never reaches the regular expression matcher, since a star with
    // nothing before it is not a sound pattern.
    if (pattern != "*" && !Utils::matchRegex(target.c_str(), pattern.c_str())) continue;
    json_object_array_add(list, targetStatsJson(target.c_str(), now));
  }
  // No match is answered as an invalid id, not as an empty list. The array is not handed to
  // replyMember on this path, so it has to be released here.
  if (json_object_array_length(list) == 0) {
    json_object_put(list);
    RESTServer::sendError(connection, path, "invalid id");
    return 0;
  }
  return replyMember(connection, path, "targets", list);
}

// Combines the totals from sumTarget with arrays that keep one item per thread. The objects are
// nested as they are built, so the caller receives one item that owns everything below it.
json_object *Tarvex::targetStatsJson(const char *target, uint32_t now) {
  TargetSums sums;
  sumTarget(target, now, sums);
  const uint64_t *S = sums.counters;
  json_object *c = json_object_new_object();
  addCounter(c, "received_pkts", S[VS::kReceivedPackets]);
  addCounter(c, "received_bytes", S[VS::kReceivedBytes]);
  addCounter(c, "forwarded_pkts", S[VS::kForwardedPackets]);
  addCounter(c, "forwarded_bytes", S[VS::kForwardedBytes]);
  // Worked out as received less forwarded, not by adding up the discard reasons further down, so
  // the two need not agree to the packet. With 1000 received and 940 forwarded it is 60.
  addCounter(c, "discarded_pkts", sums.minus(VS::kReceivedPackets, VS::kForwardedPackets));
  addCounter(c, "discarded_bytes", sums.minus(VS::kReceivedBytes, VS::kForwardedBytes));

  json_object *severity = json_object_new_array(), *lists = json_object_new_array();
  json_object *flows = json_object_new_array(), *chains = json_object_new_array();
  // A thread without the target still gets an item, filled with zeros, so the arrays stay equally
  // long and position i is thread i.
  for (size_t t = 0; t < bridges.size(); t++) {
    const VS *v = findVirtualScrubber(t, target);
    json_object *item = threadItem(t);
    json_object_object_add(item, "any", json_object_new_int(v && alarmRuns(v->alarms[VS::kAlarmBandwidth], now)));
    json_object_object_add(item, "tcp", json_object_new_int(v && alarmRuns(v->alarms[VS::kAlarmTcp], now)));
    json_object_object_add(item, "syn", json_object_new_int(v ? recentSynLevel(*v, now) : 0));
    json_object_array_add(severity, item);
    item = threadItem(t);
    json_object_object_add(item, "white", json_object_new_uint64(v ? v->sourceList->whiteCount : 0));
    json_object_object_add(item, "black", json_object_new_uint64(v ? v->sourceList->blackCount : 0));
    json_object_array_add(lists, item);
    item = threadItem(t);
    // The flow table belongs to the bridge, not to the target, so flow count and longest chain
    // describe the whole thread and repeat for every target in the reply.
    json_object_object_add(item, "count", json_object_new_uint64(bridges[t]->flowTable().size()));
    json_object_array_add(flows, item);
    item = threadItem(t);
    json_object_object_add(item, "size", json_object_new_uint64(bridges[t]->flowTable().longestChain()));
    json_object_array_add(chains, item);
  }
  json_object_object_add(c, "severity", severity);
  json_object_object_add(c, "lists", lists);
  json_object_object_add(c, "flows", flows);
  json_object_object_add(c, "max_collision_lists", chains);

  json_object_object_add(c, "ip", counterObject(S, {{"fragments", VS::kIpv4Fragments}}));
  json_object *tcp = counterObject(S, {{"syn", VS::kTcpSyn},
                                       {"syn-ack", VS::kTcpSynAck},
                                       {"ack", VS::kTcpAck},
                                       {"ack-psh", VS::kTcpAckPsh},
                                       {"rst", VS::kTcpRst},
                                       {"fragments", VS::kTcpFragments},
                                       {"total", VS::kTcpPackets},
                                       {"total_bytes", VS::kTcpBytes}});
  json_object *flags = json_object_new_array();
  // Only flag bytes that some thread has seen are listed; a full list would add 256 mostly empty
  // entries per target. The test undoes the packing made in sumTarget.
  for (unsigned b = 0; b < 256; b++) {
    if (!((sums.flagsSeen[b >> 6] >> (b & 63)) & 1)) continue;
    json_object *item = json_object_new_object();
    addCounter(item, flagName(b).c_str(), S[VS::kTcpFlagBytesFirst + b]);
    json_object_array_add(flags, item);
  }
  json_object_object_add(tcp, "flags", flags);
  json_object_object_add(c, "tcp", tcp);
  json_object_object_add(c, "udp", counterObject(S, {{"fragments", VS::kUdpFragments},
                                                     {"total", VS::kUdpPackets},
                                                     {"total_bytes", VS::kUdpBytes}}));
  json_object_object_add(c, "icmp", counterObject(S, {{"total", VS::kIcmpPackets}, {"total_bytes", VS::kIcmpBytes}}));
  json_object_object_add(c, "ipsec", counterObject(S, {{"total", VS::kIpsecPackets}}));
  json_object_object_add(c, "gre", counterObject(S, {{"total", VS::kGrePackets}}));

  // The counters from kSynRfcFirst on are one run: offsets 0 to 3 are reported here and 4 to 8
  // appear among the discard reasons. Inserting one in the middle shifts the meaning of both
  // places.
  json_object *synRfc = counterObject(S, {{"total_syn", VS::kSynRfcFirst},
                                          {"new_sessions", VS::kSynRfcFirst + 1},
                                          {"good_syn", VS::kSynRfcFirst + 2},
                                          {"good_asymm_synack", VS::kSynRfcFirst + 3}});
  const VS *first = findVirtualScrubber(0, target);
  // The delay buckets are reported only while learning is on. Thread 0 can speak for all because
  // setLearning writes the same value to every thread.
  if (first && first->learning.load(std::memory_order_relaxed)) {
    json_object *delays = json_object_new_array();
    for (int i = 0; i < VS::kSynDelayBuckets; i++) {
      char name[16];
      // Each bucket is named by ten times its index, so the members are called "0", "10", "20" and
      // so on.
      snprintf(name, sizeof name, "%d", 10 * i);
      json_object *item = json_object_new_object();
      addCounter(item, name, S[VS::kSynDelayFirst + i]);
      json_object_array_add(delays, item);
    }
    json_object_object_add(synRfc, "data", delays);
  }
  json_object *pluginCounters = json_object_new_object();
  json_object_object_add(pluginCounters, "syn_rfc", synRfc);
  json_object_object_add(pluginCounters, "syn_proxy", counterObject(S, {{"total_syn", VS::kSynProxyFirst},
                                                                        {"good_ack", VS::kSynProxyFirst + 1},
                                                                        {"injected_syn", VS::kSynProxyFirst + 2},
                                                                        {"good_synack", VS::kSynProxyFirst + 3},
                                                                        {"lan_processed", VS::kSynProxyFirst + 4},
                                                                        {"wan_processed", VS::kSynProxyFirst + 5}}));
  json_object_object_add(pluginCounters, "dns", counterObject(S, {{"total_dns_req", VS::kDnsRequests},
                                                                  {"injected_resp", VS::kDnsCheckReplies}}));
  json_object_object_add(pluginCounters, "user", counterObject(S, {{"pre_discarded", VS::kPacketHookDiscards},
                                                                   {"pre_forwarded", VS::kPacketHookAccepts},
                                                                   {"post_discarded", VS::kAcceptHookDiscards}}));
  json_object_object_add(c, "plugins", pluginCounters);

  // Reasons with a zero count are left out, so a target that has lost nothing gets an empty object
  // and not a long row of zeros.
  json_object *reasons = json_object_new_object();
  for (const CounterMember &r : kDiscardReasons)
    if (S[r.counter] != 0) addCounter(reasons, r.name, S[r.counter]);
  json_object_object_add(c, "discard_reason", reasons);

  json_object *item = json_object_new_object();
  json_object_object_add(item, "id", json_object_new_string(target));
  json_object_object_add(item, "counters", c);
  return item;
}
