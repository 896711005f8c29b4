// The REST paths of the system-wide settings that belong to no target: peer
// policies by MAC address, the API's users, routes, interface addresses, the
// global VLAN rewrite table and the mirrors. Each change is stored in Redis
// and pushed into every processing thread before the reply.
#include <json-c/json.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ArpEntry.h"
#include "Bridge.h"
#include "IPSet.h"
#include "IpAddress.h"
#include "IpPrefix.h"
#include "MACSet.h"
#include "NetlinkClient.h"
#include "Options.h"
#include "RESTServer.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Tarvex.h"
#include "Trace.h"
#include "Utils.h"
#include "ZorvikBridge.h"

namespace {

constexpr size_t kVar = 64;        // 63 characters
constexpr size_t kNameLimit = 256;  // enough to tell an over-long name from a fitting one
constexpr size_t kMaxPassword = 63;
// A VLAN id has 12 bits, so source ids run from 0 to 4095.
constexpr int kVlanIds = 4096;
constexpr const char *kBadUser = "invalid username format";
constexpr const char *kBadPassword = "invalid password";

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The number N of a path "<prefix>N<suffix>": decimal digits only (no sign,
// no blank), below limit, and the rest of the path exactly the suffix (an
// empty suffix: the end or a '/'). false for anything else.
bool pathNumber(const char *path, const char *prefix, const char *suffix, unsigned limit, unsigned &n) {
  // For "/mirror/12/type" with prefix "/mirror/" and suffix "/type" the digits give 12 and the
  // rest equals the suffix. On false n is left unset, so callers must return or skip without using
  // it.
  if (!startsWith(path, prefix)) return false;
  const char *p = path + strlen(prefix);
  unsigned long value = 0;
  const char *digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 6) value = value * 10 + static_cast<unsigned long>(*p++ - '0');
  // At most six digits are read, which keeps value below a million and far from overflow. A
  // seventh digit is refused here, even in "0000001", and so is a path with no digit at all.
  if (p == digits || (*p >= '0' && *p <= '9') || value >= limit) return false;
  if (*suffix == '\0' ? (*p != '\0' && *p != '/') : strcmp(p, suffix) != 0) return false;
  n = static_cast<unsigned>(value);
  return true;
}

// A route for the datapath: the destination and the gateway (none: a zero
// gateway of the destination's version).
RouteEntry makeRoute(const IpPrefix &destination, const IpAddress *gateway) {
  // The braces zero the entry, which is what gives a route without a gateway its zero gateway. The
  // copies take the size of the route's own fields, so the address arrays must be at least that
  // long.
  RouteEntry route{};
  route.gatewayVersion = gateway ? gateway->version : destination.version;
  if (gateway) memcpy(route.gateway, gateway->address, sizeof route.gateway);
  route.prefixLength = destination.prefixLength;
  route.prefixVersion = destination.version;
  memcpy(route.prefix, destination.address, sizeof route.prefix);
  return route;
}

}  // namespace

// The member form of makeRoute for a route that has a gateway; makeRoute itself is local to this
// file.
RouteEntry Tarvex::routeEntry(const IpPrefix &destination, const IpAddress &gateway) {
  return makeRoute(destination, &gateway);
}

// ---------------------------------------------------------------------------
// Peers

int Tarvex::peersPath(RESTConnection *connection, const char *path, const char *query) {
  std::string action = RESTServer::getQueryText(query, "action", kVar);
  if (action.empty() || action == "list") {
    std::vector<std::string> fields;
    redis->hashKeys(RedisKeys::kPeers, fields);
    json_object *list = json_object_new_array();
    for (const std::string &field : fields) {
      std::string policy;
      // The names and the values are read in separate calls, so a field that is gone or unreadable
      // by now is skipped instead of failing the list.
      if (redis->hashGet(RedisKeys::kPeers, field.c_str(), policy) != 0) continue;
      json_object *entry = json_object_new_object();
      json_object_object_add(entry, "address", json_object_new_string(field.c_str()));
      json_object_object_add(entry, "policy", json_object_new_string(policy.c_str()));
      json_object_array_add(list, entry);
    }
    return replyMember(connection, path, "peers", list);
  }
  uint8_t mac[6];
  // Parsed once for add and del, but judged inside those branches, so that an unknown action ends
  // in -1 and not in an address error. parseMac reports success as 1, unlike parseAddress, which
  // reports it as 0.
  bool macOk = parseMac(RESTServer::getQueryText(query, "address", 24).c_str(), mac) == 1;
  if (action == "add") {
    std::string policy = RESTServer::getQueryText(query, "policy", 16);
    // Just these two words pass, so the choice below can take whatever is not "drop" as "pass".
    if (!macOk || (policy != "drop" && policy != "pass")) {
      RESTServer::sendError(connection, path, "invalid address or policy");
      return 0;
    }
    setPeerPolicy(mac, policy == "drop" ? MACSet::kDrop : MACSet::kPass);
  } else if (action == "del") {
    if (!macOk) {
      RESTServer::sendError(connection, path, "invalid address");
      return 0;
    }
    delPeerPolicy(mac);
  } else {
    return -1;
  }
  RESTServer::sendFunctionResult(connection, path, "success");
  return 0;
}

// ---------------------------------------------------------------------------
// Users

int Tarvex::usersPath(RESTConnection *connection, const char *path, const char *query, const char *body) {
  std::string action = RESTServer::getQueryText(query, "action", kVar);
  if (action == "list") {
    std::vector<std::string> keys;
    redis->keys(RedisKeys::kUserPasswordPattern, keys);
    const size_t prefix = strlen(RedisKeys::kUserPrefix), suffix = strlen(".password");
    json_object *names = json_object_new_array();
    for (const std::string &key : keys) {
      // A key is prefix, name and ".password". The search starts behind the prefix, so for the
      // name "bob" it stops three characters further on, and those three are cut out as the name.
      size_t at = key.find(".password", prefix);
      if (key.size() < prefix + suffix || at == std::string::npos) continue;
      json_object_array_add(names, json_object_new_string(key.substr(prefix, at - prefix).c_str()));
    }
    return replyMember(connection, path, "users", names);
  }
  // Unknown actions are turned away before the name is looked at, so they end in -1 whatever the
  // username is.
  if (action != "add" && action != "update" && action != "del") return -1;

  // A name is refused whole rather than cut: a shorter one would be another
  // user, and the login takes no longer names.
  std::string name = RedisKeys::userName(RESTServer::getQueryText(query, "username", kNameLimit).c_str());
  RedisKey passwordKey = RedisKeys::userPassword(name.c_str());
  // The order counts: the writes at the end address these as keys[0] for the full name, keys[1]
  // for the group and keys[2] for the allowed entry.
  RedisKey keys[] = {RedisKeys::userFullName(name.c_str()), RedisKeys::userGroup(name.c_str()),
                     RedisKeys::userAllowed(name.c_str())};
  if (name.empty() || name.size() > RESTRequestInterface::kMaxUserName || !passwordKey || !keys[0] || !keys[1] ||
      !keys[2]) {
    RESTServer::sendError(connection, path, kBadUser);
    return 0;
  }
  std::string stored;
  // The password key is what makes a user exist, here as in the list above; the other three keys
  // are not consulted.
  bool known = redis->get(passwordKey.c_str(), stored) == 0;

  if (action == "del") {
    if (!known) {
      RESTServer::sendError(connection, path, "username not found");
      return 0;
    }
    // The password key goes first, so the user is already unknown to the list and to later
    // requests while the remaining keys are being deleted.
    redis->del(passwordKey.c_str());
    for (const RedisKey &key : keys) redis->del(key.c_str());
    RESTServer::sendFunctionResult(connection, path, "success");
    return 0;
  }

  // The password of a body {"password": ...} wins over the query's.
  std::string password;
  // given tells an absent password from an empty one. An update with "password=" is refused as an
  // invalid password, while an update without the parameter keeps the hash.
  bool given = RESTServer::getQueryVar(query, "password", password);
  // The parser returns null for a body that is not JSON, and the query's password then stands.
  json_object *document = body ? json_tokener_parse(body) : nullptr;
  json_object *member = nullptr;
  if (document && json_object_is_type(document, json_type_object) &&
      json_object_object_get_ex(document, "password", &member)) {
    // The text belongs to document, so it is copied into password before the document is released.
    // A JSON null gives a null pointer here and counts as a given, empty password, which is
    // refused below.
    const char *text = json_object_get_string(member);
    password = text ? text : "";
    given = true;
  }
  if (document) json_object_put(document);
  // An update without a password keeps the stored hash; an add needs one.
  bool keepHash = action == "update" && !given;
  // The ?: binds more weakly than ||, so the length checks together form the second case: a kept
  // hash needs a known user, a new one needs 1 to 63 characters. An update that brings a password
  // does not ask whether the user exists.
  if (keepHash ? !known : password.empty() || password.size() > kMaxPassword) {
    RESTServer::sendError(connection, path, keepHash ? "username not found" : kBadPassword);
    return 0;
  }
  char hash[Utils::kPasswordHashSize];
  // Hashing comes before the first write, so a failure leaves the stored user as it was.
  if (!keepHash && !Utils::hashPassword(password.c_str(), hash, sizeof hash)) {
    RESTServer::sendError(connection, path, kBadPassword);
    return 0;
  }
  // Full name and group are written on an update as well, so a request that leaves them out stores
  // what the query reader returns for an absent parameter.
  redis->set(keys[0].c_str(), RESTServer::getQueryText(query, "fullname", kVar).c_str());
  redis->set(keys[1].c_str(), RESTServer::getQueryText(query, "group", kVar).c_str());
  redis->set(keys[2].c_str(), "*");
  // Written last, so a new user does not count as existing until its other keys are in place.
  if (!keepHash) redis->set(passwordKey.c_str(), hash);
  RESTServer::sendFunctionResult(connection, path, "success");
  return 0;
}

// ---------------------------------------------------------------------------
// Routes (routing mode)

int Tarvex::routePath(RESTConnection *connection, const char *path, const char *query) {
  std::string action = RESTServer::getQueryText(query, "action", kVar);
  if (action.empty() || action == "list") {
    std::vector<std::string> destinations;
    redis->hashKeys(RedisKeys::kRoutingTable, destinations);
    json_object *list = json_object_new_array();
    for (const std::string &destination : destinations) {
      json_object *entry = json_object_new_object();
      std::string gateway;
      if (redis->hashGet(RedisKeys::kRoutingTable, destination.c_str(), gateway) == 0) {
        json_object_object_add(entry, "destination", json_object_new_string(destination.c_str()));
        json_object_object_add(entry, "gw", json_object_new_string(gateway.c_str()));
        // The gateway's neighbour entry, looked up exactly.
        IpAddress address{};
        uint8_t mac[6] = {};
        char text[kMacTextSize];
        // The gateway is parsed first, and netlink is tested before it is used. If any step fails
        // the MAC is cleared, so a gateway with no known neighbour is listed with an all-zero
        // address.
        if (parseAddress(gateway.c_str(), &address) != 0 || !netlink || !netlink->neighbourMac(address, mac))
          memset(mac, 0, sizeof mac);
        json_object_object_add(entry, "gw_mac", json_object_new_string(formatMac(mac, text)));
      }
      json_object_array_add(list, entry);
    }
    return replyMember(connection, path, "routingtable", list);
  }
  if (action != "add" && action != "del") return -1;
  std::string destination = RESTServer::getQueryText(query, "destination", kVar);
  // "default" stands for the IPv4 default route; the IPv6 one has to be written as a prefix.
  if (destination == "default") destination = "0.0.0.0/0";
  char normal[kVar];
  IpPrefix prefix{};
  // The normalised text is the field name in Redis for both add and del, so a route is removed
  // under the form in which it was stored. The two calls differ in their success values, 1 and 0.
  bool prefixOk = normalisePrefix(destination.c_str(), normal, sizeof normal) == 1 &&
                  parsePrefix(normal, &prefix) == 0;
  if (action == "del") {
    if (!prefixOk) {
      RESTServer::sendError(connection, path, "invalid CIDR format");
      return 0;
    }
    redis->hashDel(RedisKeys::kRoutingTable, normal);
    // A del request need not name a gateway, so the entry carries a zero one and the removal has
    // to go by the prefix.
    delRoute(makeRoute(prefix, nullptr));
  } else {
    IpAddress gateway{};
    std::string gw = RESTServer::getQueryText(query, "gw", kVar);
    // The version is compared only after the gateway has parsed. An IPv4 destination with an IPv6
    // gateway is refused, as is the reverse.
    if (!prefixOk || parseAddress(gw.c_str(), &gateway) != 0 || gateway.version != prefix.version) {
      RESTServer::sendError(connection, path, "invalid CIDR or IP format");
      return 0;
    }
    redis->hashSet(RedisKeys::kRoutingTable, normal, gw.c_str());
    addRoute(routeEntry(prefix, gateway));
  }
  RESTServer::sendFunctionResult(connection, path, "success");
  return 0;
}

// ---------------------------------------------------------------------------
// Neighbours (routing mode)

int Tarvex::neighPath(RESTConnection *connection, const char *path, const char *query) {
  std::string action = RESTServer::getQueryText(query, "action", kVar);
  if (!action.empty() && action != "list") return -1;
  json_object *list = json_object_new_array();
  // Without a netlink client the reply is an empty table, not an error.
  if (netlink) netlink->listNeighbours(list);
  return replyMember(connection, path, "neightable", list);
}

// ---------------------------------------------------------------------------
// Interface addresses

int Tarvex::ipPath(RESTConnection *connection, const char *path, const char *query) {
  if (RESTServer::getQueryText(query, "action", kVar) == "update") {
    std::string interface = RESTServer::getQueryText(query, "interface", 8);
    std::string value = RESTServer::getQueryText(query, "value", kVar);
    // Three characters are compared in any case, so "LAN" and "wan0" are both accepted. The side
    // comes from this parameter and not from the path.
    bool lan = strncasecmp(interface.c_str(), "lan", 3) == 0, wan = strncasecmp(interface.c_str(), "wan", 3) == 0;
    if (value.empty() || (!lan && !wan)) return -1;
    // Only an address the netlink request can carry is stored.
    if (!isInterfaceAddress(value.c_str())) {
      RESTServer::sendError(connection, path, "invalid address");
      return 0;
    }
    uint32_t side = lan ? kSideLan : kSideWan;
    RedisKey key = RedisKeys::interfaceAddress(lan ? "lan" : "wan");
    // The setting is kept even if the device then refuses it; the addresses in the reply below are
    // read from Redis, not from the interface.
    redis->set(key.c_str(), value.c_str());
    const std::string &device = ports[0].side[side].device;
    if (numPorts < 1 || device.empty()) return -1;
    int rc = setInterfaceAddress(device.c_str(), value.c_str());
    // An address the interface holds already is what was asked for.
    if (rc != 0 && rc != EEXIST) {
      // A positive result is an errno value and has a system text. Of the negative ones
      // kNetlinkIoError has its own wording, and the others are reported as an invalid device.
      std::string why = rc > 0 ? strerror(rc) : rc == kNetlinkIoError ? "no answer from the kernel" : "invalid device";
      RESTServer::sendError(connection, path, ("unable to set the address: " + why).c_str());
      return 0;
    }
  }
  json_object *data = functionData(path);
  for (const char *side : {"wan", "lan"}) {
    std::string value;
    if (redis->get(RedisKeys::interfaceAddress(side).c_str(), value) != 0) value = "0.0.0.0";
    json_object_object_add(data, side[0] == 'w' ? "wan_ip" : "lan_ip", json_object_new_string(value.c_str()));
  }
  RESTServer::sendJsonReply(connection, RESTServer::kStatusOk, data);
  return 0;
}

// ---------------------------------------------------------------------------
// Global VLAN rewriting

int Tarvex::vlanPath(RESTConnection *connection, const char *path, const char *query) {
  // A path that is not of this form gets the whole table. The pattern also allows no digits, so
  // "/vlan/id//reforge" passes it and is then refused by pathNumber below.
  if (!Utils::matchRegex(path, "/vlan/id/[0-9]*/reforge")) {
    std::vector<std::string> keys;
    redis->keys(RedisKeys::kVlanReforgePattern, keys);
    json_object *list = json_object_new_array();
    for (const std::string &key : keys) {
      unsigned source;
      std::string value;
      // The source id is recovered from the key itself: "tarvex.vlan_id.id.100.reforge" gives 100.
      // A key with no id below 4096, or one whose value is gone, is skipped.
      if (!pathNumber(key.c_str(), "tarvex.vlan_id.id.", ".reforge", kVlanIds, source) ||
          redis->get(key.c_str(), value) != 0)
        continue;
      json_object *entry = json_object_new_object();
      // The ids are JSON numbers in this list, but strings in the reply for a single id below.
      json_object_object_add(entry, "src_vlan_id", json_object_new_int(static_cast<int>(source)));
      json_object_object_add(entry, "dst_vlan_id", json_object_new_int64(strtol(value.c_str(), nullptr, 10)));
      json_object_array_add(list, entry);
    }
    return replyMember(connection, path, "list", list);
  }
  // A source id outside the table is refused before anything is stored.
  unsigned source;
  if (!pathNumber(path, "/vlan/id/", "/reforge", kVlanIds, source)) return -1;
  RedisKey key = RedisKeys::vlanReforge(static_cast<int>(source));
  // "0" means no rewriting. It stays in the reply when nothing is stored or when the update
  // removes the entry.
  char text[16] = "0";
  if (RESTServer::getQueryText(query, "action", kVar) == "update") {
    auto v = static_cast<int16_t>(strtol(RESTServer::getQueryText(query, "value", kVar).c_str(), nullptr, 10));
    auto destination = static_cast<uint16_t>(v);
    // Zero and the id itself both mean no rewriting. For source 10, the value "20" stores and
    // replies "20"; "10", "0" or text that is no number deletes the key, sends 0 to the threads
    // and replies "0".
    if (v == 0 || destination == source) {
      redis->del(key.c_str());
      destination = 0;
    } else {
      snprintf(text, sizeof text, "%d", destination);
      redis->set(key.c_str(), text);
    }
    setVlanReforge(static_cast<int32_t>(source), destination);
  } else {
    std::string stored;
    if (redis->get(key.c_str(), stored) == 0)
      snprintf(text, sizeof text, "%d", static_cast<int>(strtol(stored.c_str(), nullptr, 10)));
  }
  json_object *data = functionData(path);
  json_object_object_add(data, "src_vlan_id", json_object_new_string(std::to_string(source).c_str()));
  json_object_object_add(data, "dst_vlan_id", json_object_new_string(text));
  RESTServer::sendJsonReply(connection, RESTServer::kStatusOk, data);
  return 0;
}

// ---------------------------------------------------------------------------
// Mirrors

void Tarvex::setMirror(MirrorSetting setting, unsigned mirror, uint32_t value) {
  // The meaning of value depends on setting: a type number, a direction number or a sampling rate.
  // The index is passed on unchecked, so the caller has to keep it below
  // ZorvikBridge::kMaxMirrors.
  for (auto &b : bridges) {
    int m = static_cast<int>(mirror);
    if (setting == MirrorSetting::kType) b->setMirrorType(m, value);
    if (setting == MirrorSetting::kDirection) b->setMirrorDirection(m, value);
    if (setting == MirrorSetting::kSampling) b->setMirrorSampling(m, value);
  }
}

int Tarvex::mirrorPath(RESTConnection *connection, const char *path, const char *query) {
  // Indexes beyond the bridges' mirror tables are refused before anything
  // is stored; indexes the threads lack are stored and ignored by them.
  const unsigned limit = ZorvikBridge::kMaxMirrors;
  std::string action = RESTServer::getQueryText(query, "action", kVar);
  std::string value = RESTServer::getQueryText(query, "value", kVar);
  unsigned n;
  bool typePath = Utils::matchRegex(path, "/mirror/[0-9]*/type");
  // Type and direction differ just in their key, parser and names, so one branch serves both, with
  // typePath choosing at each step.
  if (typePath || Utils::matchRegex(path, "/mirror/[0-9]*/direction")) {
    if (!pathNumber(path, "/mirror/", typePath ? "/type" : "/direction", limit, n)) return -1;
    RedisKey key = typePath ? RedisKeys::mirrorTrafficType(n) : RedisKeys::mirrorDirection(n);
    auto parse = typePath ? Utils::parseMirrorType : Utils::parseDirection;
    int setting;
    if (action == "update") {
      setting = parse(value.c_str());
      // What is stored is the name of the parsed number and not the client's text, so Redis holds
      // one spelling per setting whatever form the request used.
      redis->set(key.c_str(), typePath ? Utils::mirrorTypeNameUpper(setting) : Utils::directionNameUpper(setting));
      setMirror(typePath ? MirrorSetting::kType : MirrorSetting::kDirection, n, static_cast<uint32_t>(setting));
    } else if (action.empty()) {
      std::string stored;
      // A setting that is not stored counts as 0, and the reply gives the name that belongs to 0.
      setting = redis->get(key.c_str(), stored) == 0 ? parse(stored.c_str()) : 0;
    } else {
      return -1;
    }
    return typePath ? replyText(connection, path, "type", Utils::mirrorTypeName(setting))
                    : replyText(connection, path, "direction", Utils::directionName(setting));
  }
  if (Utils::matchRegex(path, "/mirror/[0-9]*/sampling")) {
    if (!pathNumber(path, "/mirror/", "/sampling", limit, n)) return -1;
    RedisKey key = RedisKeys::mirrorSamplingRate(n);
    long rate;
    if (action == "update") {
      // Checked before anything is stored, because strtol would quietly turn other text into 0.
      // Type and direction have no such check and rely on what their parser returns.
      if (!Utils::isInteger(value.c_str())) return -1;
      rate = strtol(value.c_str(), nullptr, 10);
      redis->set(key.c_str(), value.c_str());
      setMirror(MirrorSetting::kSampling, n, static_cast<uint32_t>(rate));
    } else if (action.empty()) {
      std::string stored;
      rate = redis->get(key.c_str(), stored) == 0 ? strtol(stored.c_str(), nullptr, 10) : 0;
    } else {
      return -1;
    }
    return replyMember(connection, path, "sampling", json_object_new_int64(rate));
  }
  // Reached when none of the three setting patterns matched. The empty suffix accepts "/mirror/3"
  // and also "/mirror/3/" with anything behind it. This branch ignores the action, changes nothing
  // and reports the type and the sampling rate but not the direction.
  if (!pathNumber(path, "/mirror/", "", limit, n)) return -1;
  std::string type, sampling;
  int t = redis->get(RedisKeys::mirrorTrafficType(n).c_str(), type) == 0 ? Utils::parseMirrorType(type.c_str()) : 0;
  long rate = redis->get(RedisKeys::mirrorSamplingRate(n).c_str(), sampling) == 0
                  ? strtol(sampling.c_str(), nullptr, 10)
                  : 0;
  json_object *data = functionData(path);
  json_object_object_add(data, "type", json_object_new_string(Utils::mirrorTypeName(t)));
  json_object_object_add(data, "sampling", json_object_new_int64(rate));
  RESTServer::sendJsonReply(connection, RESTServer::kStatusOk, data);
  return 0;
}
