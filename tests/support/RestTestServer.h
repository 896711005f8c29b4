// A RESTServer on free loopback ports for the tests, an engine that stands in
// for the daemon's request handler, and a certificate made with openssl.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RESTServer.h"
#include "UserStore.h"

namespace testsupport {

// Users and sessions as the daemon keeps them (UserStore over Redis), and a
// request handler that records each call and answers every path but those
// beginning with "/unknown" with {"function", "return": "success", "user",
// "query", "body_length"}.
class TestEngine : public UserStore {
 public:
  struct Call {
    std::string clientIp, uri, user;
    bool hasQuery = false, hasBody = false;
    std::string query, body;
  };

  using UserStore::UserStore;
  int handleRequest(RESTConnection *connection, const char *clientIp, const char *uri, const char *query,
                    const char *body, const char *user) override;
  std::vector<Call> calls() const;

 private:
  mutable std::mutex lock;
  std::vector<Call> recorded;
};

class RestTestServer {
 public:
  // HTTP always; HTTPS too when a certificate path is given. Throws
  // std::runtime_error when no free ports can be bound.
  explicit RestTestServer(const std::string &docsRoot, const std::string &certificate = "");

  RESTServer &server() { return *rest; }
  uint16_t httpPort() const { return http; }
  uint16_t httpsPort() const { return https; }
  std::string httpUrl(const std::string &path) const;
  std::string httpsUrl(const std::string &path) const;
  // Ends the server (as its owner's exit does).
  void stop() { rest.reset(); }

 private:
  std::unique_ptr<RESTServer> rest;
  uint16_t http = 0, https = 0;
};

// A PEM file with a new private key and a self-signed certificate for
// 127.0.0.1 in dir; "" when openssl fails.
std::string makeCertificate(const std::string &dir);

}  // namespace testsupport
