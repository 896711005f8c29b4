/*
 * Builds the Redis key strings. Each builder ends in RedisKey::format, which prints into a
 * fixed-size buffer and records in ok whether the whole key fitted. Keys made from strings go
 * through named first, where a null part gives RedisKey::none(), and user names are sanitized by
 * userName before that.
 */
#include "RedisKeys.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Utils.h"

RedisKey RedisKey::format(const char *format, ...) {
  RedisKey key;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(key.text, sizeof(key.text), format, args);
  va_end(args);
  // vsnprintf returns the length the full text needs, so n equal to the buffer size already means
  // a lost character; a negative n is a formatting error. A cut key is emptied, since its
  // shortened text could name another entry.
  key.ok = n >= 0 && static_cast<size_t>(n) < sizeof(key.text);
  if (!key.ok) key.text[0] = '\0';
  return key;
}

namespace RedisKeys {

namespace {

// A missing name gives no key at all.
RedisKey named(const char *format, const char *name) {
  return name ? RedisKey::format(format, name) : RedisKey::none();
}

RedisKey named(const char *format, const char *first, const char *second) {
  return first && second ? RedisKey::format(format, first, second) : RedisKey::none();
}

}  // namespace

RedisKey interfaceAddress(const char *side) { return named("tarvex.ip.%s", side); }

RedisKey vlanReforge(int vlanId) { return RedisKey::format("tarvex.vlan_id.id.%d.reforge", vlanId); }

RedisKey mirrorTrafficType(unsigned mirror) {
  return RedisKey::format("tarvex.auxout.%u.traffic_type", mirror);
}

RedisKey mirrorSamplingRate(unsigned mirror) {
  return RedisKey::format("tarvex.auxout.%u.sampling_rate", mirror);
}

RedisKey mirrorDirection(unsigned mirror) {
  return RedisKey::format("tarvex.auxout.%u.direction", mirror);
}

std::string userName(const char *name) {
  if (!name) return std::string();
  // The copy, including its terminating zero, gives sanitizeName a writable buffer and leaves the
  // caller's name unchanged.
  std::vector<char> text(name, name + strlen(name) + 1);
  return Utils::sanitizeName(text.data());
}

namespace {

RedisKey userKey(const char *format, const char *user) {
  // Null must be caught here: userName turns it into an empty string, which named would accept as
  // a name.
  return user ? named(format, userName(user).c_str()) : RedisKey::none();
}

}  // namespace

RedisKey userPassword(const char *user) { return userKey("tarvex.user.%s.password", user); }
RedisKey userFullName(const char *user) { return userKey("tarvex.user.%s.full_name", user); }
RedisKey userGroup(const char *user) { return userKey("tarvex.user.%s.group", user); }
RedisKey userAllowed(const char *user) { return userKey("tarvex.user.%s.allowed", user); }
RedisKey session(const char *sessionId) { return named("sessions.%s", sessionId); }

RedisKey targetSettings(const char *target) { return named("tarvex.%s.settings", target); }

RedisKey targetProfile(const char *target, const char *kind) {
  return named("tarvex.%s.profiles.%s", target, kind);
}

RedisKey attackerLists(const char *owner) { return named("tarvex.%s.attackerslists", owner); }

RedisKey attackers(const char *owner, const char *list) {
  return named("tarvex.%s.attackers.%s", owner, list);
}

}  // namespace RedisKeys
