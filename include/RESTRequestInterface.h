// What the REST server asks of the engine: password and session checks, the
// session store, and the handling of every API request.
#pragma once

#include <string>

// One request being answered; the reply functions of RESTServer write to it.
class RESTConnection;

class RESTRequestInterface {
 public:
  static constexpr size_t kMaxUserName = 32;    // characters
  static constexpr size_t kSessionIdLength = 32;  // lower-case hexadecimal digits

  virtual ~RESTRequestInterface() = default;

  virtual bool checkUserPassword(const char * /*user*/, const char * /*password*/) { return false; }
  virtual bool checkSession(const char * /*user*/, const char * /*sessionId*/) { return false; }
  // True once the session is stored; a login is only answered with its cookie then.
  virtual bool setSession(const char * /*user*/, const char * /*sessionId*/) { return false; }
  // 0 when the request was answered; anything else when the path is unknown.
  // query is the raw query string or null, body the whole body or null.
  virtual int handleRequest(RESTConnection * /*connection*/, const char * /*clientIp*/,
                            const char * /*uri*/, const char * /*query*/, const char * /*body*/,
                            const char * /*user*/) {
    return -1;
  }

  // What the log may show of a session id: its first characters only.
  static std::string sessionTag(const char *sessionId) {
    std::string id = sessionId ? sessionId : "";
    return id.size() > 6 ? id.substr(0, 6) + "..." : id;
  }
};
