// Every Redis key of the daemon, in one place. Keys with a variable part are
// built into a fixed buffer; a key that does not fit is refused (the builder's
// result is not valid), never cut short into the name of another key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class RedisKey {
 public:
  static constexpr size_t kSize = 160;  // bytes, terminator included

  bool valid() const { return ok; }
  explicit operator bool() const { return ok; }
  // The key text; empty when the key is not valid.
  const char *c_str() const { return text; }

  // printf-style composition; not valid when the text would not fit.
  static RedisKey format(const char *format, ...) __attribute__((format(printf, 1, 2)));
  // A key that is not valid, for a missing name.
  static RedisKey none() { return RedisKey(); }

 private:
  RedisKey() = default;
  char text[kSize] = {};
  bool ok = false;
};

namespace RedisKeys {

// String keys with a fixed name.
constexpr const char *kHostname = "tarvex.hostname";
constexpr const char *kDescription = "tarvex.desc";
constexpr const char *kBypass = "tarvex.bypass";
constexpr const char *kAdminFullName = "tarvex.user.admin.full_name";
constexpr const char *kAdminGroup = "tarvex.user.admin.group";
constexpr const char *kAdminAllowed = "tarvex.user.admin.allowed";

// Hash keys with a fixed name.
constexpr const char *kTargets = "tarvex.targets";
constexpr const char *kPeers = "tarvex.peers";
constexpr const char *kRoutingTable = "tarvex.routingtable";
constexpr const char *kGlobalAttackerLists = "tarvex.global.attackerslists";

// Patterns for KEYS and for reading the number back out of a key.
constexpr const char *kVlanReforgePattern = "tarvex.vlan_id.id.*.reforge";
constexpr const char *kVlanReforgeRegex = "tarvex.vlan_id.id.[0-9]*.reforge";
constexpr const char *kVlanReforgeScan = "tarvex.vlan_id.id.%hd.reforge";
constexpr const char *kMirrorPrefix = "tarvex.auxout.";
constexpr const char *kMirrorTrafficTypePattern = "tarvex.auxout.*.traffic_type";
constexpr const char *kMirrorSamplingRatePattern = "tarvex.auxout.*.sampling_rate";
constexpr const char *kMirrorDirectionPattern = "tarvex.auxout.*.direction";
constexpr const char *kUserPrefix = "tarvex.user.";
constexpr const char *kUserPasswordPattern = "tarvex.user.*.password";

// Values and names with a meaning of their own.
constexpr const char *kTrue = "TRUE";          // an on/off setting while on
constexpr const char *kGlobalOwner = "global"; // owner of the global attacker lists
constexpr const char *kDynamicList = "dynamic"; // reserved: lives in the datapath only
constexpr uint32_t kSessionLifetime = 3600;    // seconds

// Fields of a target's settings hash.
constexpr const char *kSettingDescription = "DESCRIPTION";
constexpr const char *kSettingVlanReforge = "VLAN_ID.REFORGE";
constexpr const char *kSettingType = "TYPE";
constexpr const char *kSettingEnabledPlugins = "ENABLED_PLUGINS";
constexpr const char *kSettingAutoPurging = "AUTOPURGING";
constexpr const char *kSettingIgnoreGlobalAttackers = "IGNOREGLOBALATTACKERS";
constexpr const char *kSettingDynExpiration = "DYNEXPIRATION";

// A user name as every user key and session holds it: white space at both
// ends cut, and ' ', '"', '\'' and '.' turned into '_'. The user key builders
// below apply it themselves.
std::string userName(const char *name);

// String keys.
RedisKey interfaceAddress(const char *side);  // side "wan" or "lan"
RedisKey vlanReforge(int vlanId);
RedisKey mirrorTrafficType(unsigned mirror);
RedisKey mirrorSamplingRate(unsigned mirror);
RedisKey mirrorDirection(unsigned mirror);
RedisKey userPassword(const char *user);
RedisKey userFullName(const char *user);
RedisKey userGroup(const char *user);
RedisKey userAllowed(const char *user);
RedisKey session(const char *sessionId);

// Hash keys. An owner is a target id or kGlobalOwner; kind is a profile kind
// name ("DEFAULT", "WHITE", "BLACK", "GRAY").
RedisKey targetSettings(const char *target);
RedisKey targetProfile(const char *target, const char *kind);
RedisKey attackerLists(const char *owner);
RedisKey attackers(const char *owner, const char *list);

}  // namespace RedisKeys
