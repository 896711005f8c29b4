/*
 * Checks passwords and keeps login sessions in Redis, and creates the default administrator's
 * records. The request methods build a key, take a connection from client() and treat a failed
 * Redis call as a refusal. openConnections() replaces the connection set without a lock, so it has
 * to finish before other threads call client().
 */
#include "UserStore.h"

#include <atomic>

#include "Redis.h"
#include "RedisKeys.h"
#include "Trace.h"
#include "Utils.h"

UserStore::UserStore(Redis *redis) : redis(redis) {}
UserStore::~UserStore() = default;

void UserStore::openConnections(const char *host, uint32_t port, uint32_t db, size_t count) {
  connections.clear();
  for (size_t i = 0; i < count; i++) connections.push_back(std::make_unique<Redis>(host, port, db));
}

// Falls back to the constructor's connection while the set is empty, so the result can be null and
// callers check it.
Redis *UserStore::client() {
  if (connections.empty()) return redis;
  // Each thread keeps the slot it first took, so the server's workers take
  // the connections in turn; the slot is per thread, reduced into each
  // store's set.
  static std::atomic<size_t> nextSlot{0};
  thread_local size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed);
  // With 4 connections, the thread holding slot 5 uses index 1.
  return connections[slot % connections.size()].get();
}

bool UserStore::checkUserPassword(const char *user, const char *password) {
  if (!user || user[0] == '\0') {
    TRACE(Trace::kDebug, "[HTTP] %s: user not provided", "checkUserPassword");
    return false;
  }
  RedisKey key = RedisKeys::userPassword(user);
  std::string stored;
  Redis *redis = client();
  if (!redis || !key || redis->get(key.c_str(), stored) != 0) {
    TRACE(Trace::kDebug, "[HTTP] %s: user not found", "checkUserPassword");
    return false;
  }

  bool legacy = false;
  bool ok = Utils::checkPassword(password ? password : "", stored.c_str(), &legacy);
  TRACE(Trace::kDebug, "[HTTP] %s(%s): %s", "checkUserPassword", user, ok ? "SUCCESS" : "FAIL");
  // A legacy hash can only be replaced here, while the matching plain password is at hand. A
  // failed upgrade is just logged: the old hash still matched, so the login succeeds.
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
  Redis *redis = client();
  if (!redis || !user || !key) return false;
  std::string tag = sessionTag(sessionId);
  // The session key holds the user name, which checkSession() compares later; the lifetime lets
  // abandoned sessions expire.
  if (redis->set(key.c_str(), RedisKeys::userName(user).c_str(), RedisKeys::kSessionLifetime) != 0) {
    TRACE(Trace::kWarning, "[HTTP] Unable to store session sessions.%s", tag.c_str());
    return false;
  }
  TRACE(Trace::kDebug, "[HTTP] Set session sessions.%s", tag.c_str());
  return true;
}

// Comparison and renewal are one Redis call, and any result but 1 refuses the session. Each
// successful check restarts the full lifetime.
bool UserStore::checkSession(const char *user, const char *sessionId) {
  std::string tag = sessionTag(sessionId);
  RedisKey key = RedisKeys::session(sessionId);
  Redis *redis = client();
  // The session is renewed only when it is this user's.
  if (!redis || !user || !sessionId || sessionId[0] == '\0' || !key ||
      redis->expireIfEquals(key.c_str(), RedisKeys::userName(user).c_str(), RedisKeys::kSessionLifetime) != 1) {
    TRACE(Trace::kDebug, "[HTTP] Session %s/%s is expired or empty user", tag.c_str(), user ? user : "");
    return false;
  }
  TRACE(Trace::kDebug, "[HTTP] Session %s is OK: extended for %u sec", tag.c_str(),
        RedisKeys::kSessionLifetime);
  return true;
}

// Returns 0 when the full name already exists or all three writes succeed, otherwise -1. An
// existing administrator is left untouched.
int UserStore::ensureDefaultAdministrator() {
  if (!redis) return -1;
  std::string fullName;
  if (redis->get(RedisKeys::kAdminFullName, fullName) == 0) return 0;
  int rc = 0;
  // A failed write does not stop the later ones; it only turns the result into -1.
  if (redis->set(RedisKeys::kAdminFullName, "Administrator") != 0) rc = -1;
  if (redis->set(RedisKeys::kAdminGroup, "administrator") != 0) rc = -1;
  if (redis->set(RedisKeys::kAdminAllowed, "*") != 0) rc = -1;
  return rc;
}
