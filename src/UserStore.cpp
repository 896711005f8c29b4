#include "UserStore.h"

#include "Redis.h"
#include "RedisKeys.h"
#include "Trace.h"
#include "Utils.h"

bool UserStore::checkUserPassword(const char *user, const char *password) {
  if (!user || user[0] == '\0') {
    TRACE(Trace::kDebug, "[HTTP] %s: user not provided", "checkUserPassword");
    return false;
  }
  RedisKey key = RedisKeys::userPassword(user);
  std::string stored;
  if (!redis || !key || redis->get(key.c_str(), stored) != 0) {
    TRACE(Trace::kDebug, "[HTTP] %s: user not found", "checkUserPassword");
    return false;
  }

  bool legacy = false;
  bool ok = Utils::checkPassword(password ? password : "", stored.c_str(), &legacy);
  TRACE(Trace::kDebug, "[HTTP] %s(%s): %s", "checkUserPassword", user, ok ? "SUCCESS" : "FAIL");
  if (ok && legacy) {
    char upgraded[Utils::kPasswordHashSize];
    if (Utils::hashPassword(password ? password : "", upgraded, sizeof(upgraded)) &&
        redis->set(key.c_str(), upgraded) == 0)
      TRACE(Trace::kInfo, "[HTTP] Password hash for '%s' upgraded to salted SHA-256", user);
    else
      TRACE(Trace::kWarning, "[HTTP] Password hash for '%s' could not be upgraded", user);
  }
  return ok;
}

bool UserStore::setSession(const char *user, const char *sessionId) {
  RedisKey key = RedisKeys::session(sessionId);
  if (!redis || !user || !key) return false;
  std::string tag = sessionTag(sessionId);
  if (redis->set(key.c_str(), RedisKeys::userName(user).c_str(), RedisKeys::kSessionLifetime) != 0) {
    TRACE(Trace::kWarning, "[HTTP] Unable to store session sessions.%s", tag.c_str());
    return false;
  }
  TRACE(Trace::kDebug, "[HTTP] Set session sessions.%s", tag.c_str());
  return true;
}

bool UserStore::checkSession(const char *user, const char *sessionId) {
  std::string tag = sessionTag(sessionId);
  RedisKey key = RedisKeys::session(sessionId);
  std::string owner;
  if (!redis || !user || !sessionId || sessionId[0] == '\0' || !key ||
      redis->get(key.c_str(), owner) != 0 || owner != RedisKeys::userName(user)) {
    TRACE(Trace::kDebug, "[HTTP] Session %s/%s is expired or empty user", tag.c_str(), user ? user : "");
    return false;
  }
  redis->expire(key.c_str(), RedisKeys::kSessionLifetime);
  TRACE(Trace::kDebug, "[HTTP] Session %s is OK: extended for %u sec", tag.c_str(),
        RedisKeys::kSessionLifetime);
  return true;
}

int UserStore::ensureDefaultAdministrator() {
  if (!redis) return -1;
  std::string fullName;
  if (redis->get(RedisKeys::kAdminFullName, fullName) == 0) return 0;
  int rc = 0;
  if (redis->set(RedisKeys::kAdminFullName, "Administrator") != 0) rc = -1;
  if (redis->set(RedisKeys::kAdminGroup, "administrator") != 0) rc = -1;
  if (redis->set(RedisKeys::kAdminAllowed, "*") != 0) rc = -1;
  return rc;
}
