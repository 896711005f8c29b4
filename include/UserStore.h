// The engine's users and web sessions, kept in Redis: the password check (which
// replaces a legacy MD5 digest by the salted form at the first good login), the
// session store and the session check that renews the session's lifetime.
// The engine derives from it, or forwards to it, for those three operations of
// RESTRequestInterface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "RESTRequestInterface.h"

class Redis;

class UserStore : public RESTRequestInterface {
 public:
  explicit UserStore(Redis *redis = nullptr);
  ~UserStore() override;
  // For an owner that creates its Redis client after this base.
  void setRedis(Redis *client) { redis = client; }
  // Connections of the store's own to the same server, one per REST worker
  // (count of them): logins and session checks of different workers then
  // wait on the server in parallel, not one behind the other on the shared
  // client. Without them everything goes through the shared client.
  void openConnections(const char *host, uint32_t port, uint32_t db, size_t count);

  bool checkUserPassword(const char *user, const char *password) override;
  bool checkSession(const char *user, const char *sessionId) override;
  bool setSession(const char *user, const char *sessionId) override;

  // Stores the default administrator (full name, group, allowed; no password)
  // when its full name is missing. 0, or -1 when a write failed.
  int ensureDefaultAdministrator();

 private:
  // The calling thread's connection: its own one when they are open.
  Redis *client();

  Redis *redis;
  std::vector<std::unique_ptr<Redis>> connections;
};
