// The "/profile" requests: one setting of a target's profile read or written
// in its Redis hash, or a group of settings read as JSON.
#pragma once

#include <string>

class Redis;
struct RESTConnection;

// What a write changed: the target and profile kind to reload.
struct ProfileWrite {
  bool written = false;
  std::string target;  // sanitised, as the key was built from it
  unsigned kind = 0;
};

// path is the whole request path ("/profile/tcp/syn/check"). A read is
// answered here; a write stores the value (or deletes the field for an "off"
// value), answers nothing and fills write. Errors are answered with one of
// the four error texts. 0 or -1.
int handleProfileRequest(Redis &redis, RESTConnection *connection, const char *path, const char *query,
                         ProfileWrite *write);
