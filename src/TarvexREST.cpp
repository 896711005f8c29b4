// The REST API of the engine: the entry steps of every request, the dispatch
// by path, and the system paths.
#include <json-c/json.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Bridge.h"
#include "Options.h"
#include "RESTServer.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Stats.h"
#include "Tarvex.h"
#include "TimeSource.h"
#include "Trace.h"
#include "Utils.h"

namespace {

constexpr const char *kNotRunning = "The system is not running, initializing or shutting down. Please retry.";
constexpr size_t kVar = 64;        // 63 characters
constexpr size_t kLongVar = 256;   // 255 characters

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The query as the log shows it: the value of "password" is replaced.
std::string loggableQuery(const char *query) {
  // A std::string must not be built from a null pointer, so a request without a query returns here
  // with an empty text.
  if (!query) return "";
  std::string text = query;
  // Names are matched in any case, as the query reader matches them.
  std::string lower = text;
  // Lowering keeps the length, so an offset found in lower is valid in text as well. The cast is
  // needed because tolower is undefined for negative values, which a plain char can hold for bytes
  // above 127.
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = 0;
  // With "a=1&password=xy&b=2" the name is found at 4, the value starts at 13 and the next '&' is
  // at 15, so two characters are replaced and the result is "a=1&password=***&b=2".
  while ((at = lower.find("password=", at)) != std::string::npos) {
    // A hit counts at the start of the query or right after a '&'. In "oldpassword=1" it is the
    // tail of another name, and the search goes on behind it.
    bool whole = at == 0 || text[at - 1] == '&';
    size_t start = at + strlen("password=");
    if (!whole) {
      at = start;
      continue;
    }
    size_t end = text.find('&', start);
    // The last parameter has no '&' behind it; npos as the length makes replace run to the end of
    // the text.
    size_t length = end == std::string::npos ? std::string::npos : end - start;
    text.replace(start, length, "***");
    // The same replacement goes into both strings. Without it the offsets found in lower would no
    // longer fit text once a value of another length than three was replaced.
    lower.replace(start, length, "***");
    at = start;
  }
  return text;
}

char *queryVar(const char *query, const char *name, char *out, size_t size) {
  return RESTServer::getQueryVar(query, name, out, size);
}

}  // namespace

// Starts the reply object with the request path under "function". The new object belongs to the
// caller, who adds members to it and hands it to sendJsonReply.
json_object *Tarvex::functionData(const char *path) {
  json_object *data = json_object_new_object();
  json_object_object_add(data, "function", json_object_new_string(path));
  return data;
}

// Takes over value: json_object_object_add moves the caller's reference into the reply, so the
// caller must not release it afterwards. The result is 0, so a path method can return this call
// directly as its own "answered" result.
int Tarvex::replyMember(RESTConnection *connection, const char *path, const char *member, json_object *value) {
  json_object *data = functionData(path);
  json_object_object_add(data, member, value);
  RESTServer::sendJsonReply(connection, RESTServer::kStatusOk, data);
  return 0;
}

// json-c copies the text into the new string object, so the c_str() of a local string is good
// enough as an argument.
int Tarvex::replyText(RESTConnection *connection, const char *path, const char *member, const char *text) {
  return replyMember(connection, path, member, json_object_new_string(text));
}

// Names the paths that run without configLock; any other path, unknown ones included, takes it.
// statusPath is reached both ways, through "/" without the lock and through "/status" with it, so
// it cannot count on holding it.
bool Tarvex::needsConfigLock(const char *path) {
  return !(strcmp(path, "/") == 0 || startsWith(path, "/rrd/") || strcmp(path, "/hangtest") == 0 ||
           strcmp(path, "/stats") == 0 || strcmp(path, "/debug") == 0);
}

// The result is 0 when a reply has been sent and otherwise what dispatch gives, -1 for a path or
// action it does not know. The log lines come before the check for a stopped engine, so refused
// requests appear in the log too.
int Tarvex::handleRequest(RESTConnection *connection, const char *clientIp, const char *path, const char *query,
                          const char *body, const char *user) {
  bool locking = needsConfigLock(path);
  TRACE(Trace::kNormal, "REST From: %s User: %s Request: %s Args: %s\n", clientIp, user, path,
        loggableQuery(query).c_str());
  // The JSON body of "/users" can hold a password, which loggableQuery would not catch as it works
  // on the query, so that body is left out of the log.
  if (body && strcmp(path, "/users") != 0) TRACE(Trace::kNormal, "POST Data: \"%s\"\n", body);

  // Tested before the lock is taken, so a request to a stopped engine is answered without waiting
  // for configLock.
  if (isStopped()) {
    RESTServer::sendFunctionResult(connection, path, "not-running", kNotRunning);
    return 0;
  }
  // The lock is taken and given back around the one dispatch call, with the decision made once
  // above. The path methods can therefore return early from anywhere without having to unlock it.
  if (locking) configLock.lock();
  int rc = dispatch(connection, path, query, body);
  if (locking) configLock.unlock();
  return rc;
}

// The first path test that matches decides; the prefixes and exact names of
// the system settings overlap no other path. Unknown paths: -1 (404).
int Tarvex::dispatch(RESTConnection *connection, const char *path, const char *query, const char *body) {
  if (strcmp(path, "/") == 0 || strcmp(path, "/status") == 0) return statusPath(connection, path);
  if (strcmp(path, "/hangtest") == 0) {
    hangTest();
    RESTServer::sendFunctionResult(connection, path, "success");
    return 0;
  }
  if (strcmp(path, "/stats") == 0) return statsPath(connection, path);
  if (strcmp(path, "/debug") == 0) return debugPath(connection, path, query);
  if (strcmp(path, "/hostname") == 0) return hostnamePath(connection, path, query);
  if (strcmp(path, "/desc") == 0) return descPath(connection, path, query);
  if (strcmp(path, "/bypass") == 0) return bypassPath(connection, path, query);
  // Three characters are compared, so whatever begins with "/ip" comes here, "/ip/lan" as well as
  // "/ip" itself.
  if (strncmp(path, "/ip", 3) == 0) return ipPath(connection, path, query);
  // Without routing mode this path and the next one match nothing further down and end as unknown
  // paths with -1.
  if (options.routing && strcmp(path, "/route") == 0) return routePath(connection, path, query);
  if (options.routing && strcmp(path, "/neigh") == 0) return neighPath(connection, path, query);
  if (startsWith(path, "/vlan/id")) return vlanPath(connection, path, query);
  if (startsWith(path, "/mirror")) return mirrorPath(connection, path, query);
  if (strcmp(path, "/peers") == 0) return peersPath(connection, path, query);
  if (strcmp(path, "/users") == 0) return usersPath(connection, path, query, body);
  if (strcmp(path, "/learn") == 0) return learnPath(connection, path, query);
  if (strcmp(path, "/targets") == 0) return targetsPath(connection, path, query);
  if (strcmp(path, "/targets/desc") == 0) return targetDescPath(connection, path, query);
  if (strcmp(path, "/targets/vlan/reforge") == 0) return targetVlanPath(connection, path, query);
  if (strcmp(path, "/targets/type") == 0) return targetTypePath(connection, path, query);
  if (strcmp(path, "/targets/plugins") == 0) return targetPluginsPath(connection, path, query);
  if (strcmp(path, "/targets/stats") == 0) return targetStatsPath(connection, path, query);
  // The slash at the end of the prefix is part of the test: lastTargetsPath takes what follows it
  // as the file name without checking the prefix again. The "/rrd/" path works alike.
  if (startsWith(path, "/last/targets/")) return lastTargetsPath(connection, path, query);
  if (startsWith(path, "/rrd/")) return rrdPath(connection, path, query);
  if (startsWith(path, "/profile")) return profilePath(connection, path, query);
  if (strcmp(path, "/attackers") == 0) return attackersPath(connection, path, query, body);
  if (strcmp(path, "/attackers/global") == 0) return globalAttackersPath(connection, path, query, body);
  if (strcmp(path, "/attackers/global/ignore") == 0 || strcmp(path, "/attackers/dynamic/autopurging") == 0 ||
      strcmp(path, "/attackers/dynamic/expiration") == 0)
    return attackerSettingPath(connection, path, query);
  if (strcmp(path, "/attackers/dynamic") == 0) return dynamicAttackersPath(connection, path, query);
  return -1;
}

int Tarvex::statusPath(RESTConnection *connection, const char *path) {
  // The same check decides in driveBypassWatchdog whether the card's watchdog is kicked, so the
  // "hang" reported below is the state in which the kicks are skipped.
  int32_t health = checkDatapath();
  json_object *data = functionData(path);
  json_object_object_add(data, "version", json_object_new_string(Options::kVersion));
  json_object_object_add(data, "revision", json_object_new_string(Options::kRevision));
  json_object_object_add(data, "hostname", json_object_new_string(getHostname().c_str()));
  uint32_t now = timeSource->seconds();
  json_object_object_add(data, "epoch", json_object_new_int64(now));
  // The difference is taken in signed 64 bits: a clock set back from 105 at the start to 100 now
  // gives -5, where unsigned arithmetic would give a huge uptime.
  json_object_object_add(data, "uptime", json_object_new_int64(int64_t(now) - int64_t(timeSource->startTime())));
  json_object_object_add(data, "topology", json_object_new_int64(options.mode));
  json_object_object_add(data, "capture_mode",
                         json_object_new_string(options.swDistribution ? "SW-Distribution" : "RSS"));
  json_object_object_add(data, "watchdog", json_object_new_string(health == 0 ? "processing" : "hang"));
  json_object_object_add(data, "sw-bypass", json_object_new_string(softwareBypass() ? "enabled" : "disabled"));
  json_object_object_add(data, "hw-bypass", json_object_new_string(hardwareBypassText()));
  bool hasLan = options.lanInterface.has_value();
  for (uint32_t side : {kSideWan, kSideLan}) {
    // Without a LAN interface the reply has no "lan" member at all, rather than an empty list.
    if (side == kSideLan && !hasLan) continue;
    json_object *list = json_object_new_array();
    for (int32_t p = 0; p < numPorts; p++) {
      json_object *entry = json_object_new_object();
      const std::string &device = ports[p].side[side].device;
      json_object_object_add(entry, "interface", json_object_new_string(device.c_str()));
      uint8_t mac[6];
      // Six pairs of hex digits, five colons and the closing zero make 12 + 5 + 1 = 18 characters.
      char text[18];
      if (options.connectHost && Utils::getDeviceMAC(device.c_str(), mac)) {
        snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
        json_object_object_add(entry, "mac", json_object_new_string(text));
      }
      json_object_array_add(list, entry);
    }
    json_object_object_add(data, side == kSideWan ? "wan" : "lan", list);
  }
  json_object_object_add(data, "targets", json_object_new_int(redis->hashLen(RedisKeys::kTargets)));
  json_object_object_add(data, "threads", json_object_new_int(numThreads));
  RESTServer::sendJsonReply(connection, RESTServer::kStatusOk, data);
  return 0;
}

int Tarvex::statsPath(RESTConnection *connection, const char *path) {
  json_object *data = functionData(path);
  // statsLock covers the building of the figures and is released before the reply goes out, so a
  // slow client does not hold up other users of the lock.
  statsLock.lock();
  json_object *figures = stats->toJson();
  statsLock.unlock();
  json_object_object_add(data, "data", figures);
  RESTServer::sendJsonReply(connection, RESTServer::kStatusOk, data);
  return 0;
}

int Tarvex::debugPath(RESTConnection *connection, const char *path, const char *query) {
  char action[kVar], value[kVar];
  // The buffers are not initialised, so this method and its neighbours need the query reader to
  // leave a terminated string even for an absent parameter; strcmp reads it right away.
  queryVar(query, "action", action, sizeof action);
  if (strcmp(action, "update") == 0) {
    queryVar(query, "value", value, sizeof value);
    // strtol gives 0 for text that does not start with a number, so such a value sets level 0. The
    // reply below reads the level back from the atomic, with or without an update.
    options.eventDebugLevel.store(static_cast<uint32_t>(strtol(value, nullptr, 10)), std::memory_order_relaxed);
  }
  json_object *data = functionData(path);
  json_object_object_add(data, "level",
                         json_object_new_int64(options.eventDebugLevel.load(std::memory_order_relaxed)));
  RESTServer::sendJsonReply(connection, RESTServer::kStatusOk, data);
  return 0;
}

int Tarvex::hostnamePath(RESTConnection *connection, const char *path, const char *query) {
  char action[kVar], value[kLongVar];
  queryVar(query, "action", action, sizeof action);
  std::string name;
  if (strcmp(action, "update") == 0) {
    queryVar(query, "value", value, sizeof value);
    redis->set(RedisKeys::kHostname, value);
    // The path "/" reads the name without configLock, so that lock alone could not guard this
    // string. The member keeps at most 63 characters, while Redis, the REST server and this reply
    // get the value as read.
    hostnameLock.lock();
    hostname = std::string(value).substr(0, 63);
    hostnameLock.unlock();
    RESTServer::setHostname(value);
    name = value;
  } else {
    name = getHostname();
  }
  return replyText(connection, path, "hostname", name.c_str());
}

int Tarvex::descPath(RESTConnection *connection, const char *path, const char *query) {
  char action[kVar], value[kLongVar];
  queryVar(query, "action", action, sizeof action);
  std::string text;
  if (strcmp(action, "update") == 0) {
    queryVar(query, "value", value, sizeof value);
    redis->set(RedisKeys::kDescription, value);
    // get answers 0 on success. A description that is not stored or cannot be read is reported as
    // an empty text, and not as an error.
    text = value;
  } else if (redis->get(RedisKeys::kDescription, text) != 0) {
    text.clear();
  }
  return replyText(connection, path, "desc", text.c_str());
}

int Tarvex::bypassPath(RESTConnection *connection, const char *path, const char *query) {
  char action[kVar];
  queryVar(query, "action", action, sizeof action);
  if (strcmp(action, "enable") == 0) {
    // The presence of the key is the stored form of "enabled"; disabling deletes it instead of
    // writing a false value. Redis is changed first, then the running engine.
    redis->set(RedisKeys::kBypass, RedisKeys::kTrue);
    enableBypass();
  } else if (strcmp(action, "disable") == 0) {
    redis->del(RedisKeys::kBypass);
    disableBypass();
  } else if (action[0] != '\0') {
    return -1;
  }
  // This reports the software switch, which enableBypass and disableBypass set before they turn to
  // the card. The answer is thus the same with and without a bypass card.
  return replyText(connection, path, "status", softwareBypass() ? "enabled" : "disabled");
}

int Tarvex::learnPath(RESTConnection *connection, const char *path, const char *query) {
  char text[kVar], action[kVar];
  queryVar(query, "target_id", text, sizeof text);
  const char *target = Utils::sanitizeName(text);
  if (target[0] == '\0') {
    RESTServer::sendFunctionResult(connection, path, "error", "invalid target id");
    return 0;
  }
  queryVar(query, "action", action, sizeof action);
  // The exact text "enable" turns learning on; anything else, an absent action included, turns it
  // off.
  bool on = strcmp(action, "enable") == 0;
  setLearning(target, on);
  return replyText(connection, path, "status", on ? "enabled" : "disabled");
}
