// The engine's users and web sessions, kept in Redis: the password check (which
// replaces a legacy MD5 digest by the salted form at the first good login), the
// session store and the session check that renews the session's lifetime.
// The engine derives from it, or forwards to it, for those three operations of
// RESTRequestInterface.
#pragma once

#include "RESTRequestInterface.h"

class Redis;

class UserStore : public RESTRequestInterface {
 public:
  explicit UserStore(Redis *redis = nullptr) : redis(redis) {}
  // For an owner that creates its Redis client after this base.
  void setRedis(Redis *client) { redis = client; }

  bool checkUserPassword(const char *user, const char *password) override;
  bool checkSession(const char *user, const char *sessionId) override;
  bool setSession(const char *user, const char *sessionId) override;

  // Stores the default administrator (full name, group, allowed; no password)
  // when its full name is missing. 0, or -1 when a write failed.
  int ensureDefaultAdministrator();

 private:
  Redis *redis;
};
