#include "RestTestServer.h"

#include <json-c/json.h>
#include <stdexcept>

#include "ForkedChild.h"
#include "RedisServer.h"

namespace testsupport {

int TestEngine::handleRequest(RESTConnection *connection, const char *clientIp, const char *uri,
                              const char *query, const char *body, const char *user) {
  Call call;
  call.clientIp = clientIp ? clientIp : "";
  call.uri = uri ? uri : "";
  call.user = user ? user : "";
  // A missing and an empty query both end up as "", so only this flag tells them apart; hasBody
  // does the same for the body.
  call.hasQuery = query != nullptr;
  call.query = query ? query : "";
  call.hasBody = body != nullptr;
  call.body = body ? body : "";
  {
    std::lock_guard<std::mutex> guard(lock);
    recorded.push_back(call);
  }
  // Compares a prefix, so "/unknown/x" and "/unknownabc" match too. Such calls are already
  // recorded, but no reply is sent for them.
  if (call.uri.compare(0, 8, "/unknown") == 0) return -1;

  json_object *data = json_object_new_object();
  json_object_object_add(data, "function", json_object_new_string(call.uri.c_str()));
  json_object_object_add(data, "return", json_object_new_string("success"));
  json_object_object_add(data, "user", json_object_new_string(call.user.c_str()));
  json_object_object_add(data, "query", json_object_new_string(call.query.c_str()));
  json_object_object_add(data, "body_length", json_object_new_int64(static_cast<int64_t>(call.body.size())));
  RESTServer::sendJsonReply(connection, RESTServer::kStatusOk, data);
  return 0;
}

std::vector<TestEngine::Call> TestEngine::calls() const {
  std::lock_guard<std::mutex> guard(lock);
  return recorded;
}

RestTestServer::RestTestServer(const std::string &docsRoot, const std::string &certificate) {
  bool withHttps = !certificate.empty();
  // Probed ports can be taken again before the bind: retry with others.
  for (int attempt = 0; attempt < 10 && !rest; attempt++) {
    http = freeLoopbackPort();
    https = withHttps ? freeLoopbackPort() : 0;
    // Port 0 counts as a failed probe, and two separate probes may name the same port. Either case
    // uses up one of the ten attempts.
    if (http == 0 || (withHttps && (https == 0 || https == http))) continue;
    try {
      rest = std::make_unique<RESTServer>("127.0.0.1", http, withHttps ? https : 0, true, withHttps,
                                          docsRoot.c_str(), withHttps ? certificate.c_str() : nullptr);
    } catch (const char *) {
      rest.reset();
    }
  }
  if (!rest) throw std::runtime_error("cannot start the REST server on free ports");
}

std::string RestTestServer::httpUrl(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(http) + path;
}

std::string RestTestServer::httpsUrl(const std::string &path) const {
  return "https://127.0.0.1:" + std::to_string(https) + path;
}

std::string makeCertificate(const std::string &dir) {
  std::string key = dir + "/key.pem", cert = dir + "/cert.pem", pem = dir + "/ssl-cert.pem";
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=127.0.0.1 -keyout " + key + " -out " + cert +
                        " >/dev/null 2>&1 && cat " + key + " " + cert + " > " + pem;
  // The && runs cat only after openssl succeeds.
  return shell(command) ? pem : "";
}

}  // namespace testsupport
