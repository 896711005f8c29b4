// The daemon's HTTP and HTTPS front door: static files from the document root,
// HTTP Basic and cookie sessions, the "/authorize" login, the URI checks, and
// every API request handed to the engine. Also the JSON reply envelope and the
// reply functions every REST handler uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "RESTListener.h"
#include "RESTRequestInterface.h"

struct json_object;

class RESTServer {
 public:
  static constexpr const char *kCertificatePath = "/usr/share/tarvex/ssl/ssl-cert.pem";
  // Connections, time limits and sizes of the listeners.
  using Limits = RESTListener::Limits;
  static constexpr size_t kMaxBodySize = Limits().maxBody;  // larger bodies get 413
  static constexpr int kKeepAliveSeconds = Limits().idleMs / 1000;
  static constexpr unsigned kKeepAliveRequests = Limits().maxRequestsPerConnection;
  static constexpr uint32_t kSessionLifetime = 3600;         // seconds

  // Reply status table rows for sendJsonReply.
  static constexpr int kStatusOk = 0;
  static constexpr int kStatusNotModified = 1;
  static constexpr int kStatusNotFound = 2;
  static constexpr int kStatusBadRequest = 3;

  // Starts the listeners; throws a message text (const char *) on failure.
  // HTTP is on with httpOn and a port above 0, HTTPS likewise; certificatePath
  // is a PEM file holding the private key and the certificate.
  RESTServer(const char *bindAddress, int32_t httpPort, int32_t httpsPort, bool httpOn, bool httpsOn,
             const char *docsRoot, const char *certificatePath = kCertificatePath,
             const Limits &limits = Limits());
  ~RESTServer();
  RESTServer(const RESTServer &) = delete;
  RESTServer &operator=(const RESTServer &) = delete;

  // Written once by the engine at the end of its start; API requests answer
  // "System is starting up" until then.
  void setEngine(RESTRequestInterface *engine) { this->engine.store(engine, std::memory_order_seq_cst); }
  RESTRequestInterface *getEngine() const { return engine.load(std::memory_order_acquire); }
  // Leaves the engine: requests that start from now on do not reach it, and
  // the call returns once the requests that use it have ended.
  void detachEngine();

  // A request's hold on the engine: while one lives the engine is not left.
  // Null when no engine is registered.
  class EngineUse {
   public:
    explicit EngineUse(RESTServer &server);
    ~EngineUse();
    EngineUse(const EngineUse &) = delete;
    EngineUse &operator=(const EngineUse &) = delete;
    RESTRequestInterface *get() const { return engine; }

   private:
    RESTServer &server;
    RESTRequestInterface *engine;
  };
  bool isHttpsEnabled() const { return httpsEnabled; }
  // Client connections open now, over both listeners.
  size_t openConnections() const;

  // The host name every envelope carries (empty until the engine sets it).
  static void setHostname(const char *hostname);
  static std::string getHostname();

  // Reply functions.
  static json_object *makeReplyEnvelope(int status, const char *description);
  // Takes ownership of data.
  static void sendJsonReply(RESTConnection *connection, int statusIndex, json_object *data);
  static void sendFunctionResult(RESTConnection *connection, const char *function, const char *result,
                                 const char *description = nullptr);
  static void sendJsonError(RESTConnection *connection, int status, const char *title,
                            const char *description);
  static void sendJsonText(RESTConnection *connection, const char *jsonText);
  // The result "error" with its description.
  static void sendError(RESTConnection *connection, const char *function, const char *description);

  // The URL-decoded value of a variable of a query string or form body, cut to
  // outSize - 1 characters; empty when absent or when query is null.
  static char *getQueryVar(const char *query, const char *name, char *out, size_t outSize);
  // The same, whole; false when the variable is absent.
  static bool getQueryVar(const char *query, const char *name, std::string &value);
  // The value as the fixed buffer of that size would hold it: cut to size - 1
  // characters and at a decoded NUL.
  static std::string getQueryText(const char *query, const char *name, size_t size);

  // True for a URI that contains "//", "&&", "??" or "..".
  static bool isDangerousUri(const std::string &uri);

 private:
  class Impl;

  void startListeners(const char *bindAddress, const std::string &portList, bool withHttp,
                      bool withHttps, const char *certificatePath, const Limits &limits);

  int32_t httpPort;
  int32_t httpsPort;
  bool httpsEnabled = false;
  std::string docsRoot;
  std::atomic<RESTRequestInterface *> engine{nullptr};
  std::atomic<uint32_t> engineUsers{0};  // requests holding an EngineUse
  std::unique_ptr<Impl> impl;
};

// Decodes standard base64 (RFC 4648 alphabet) up to the first '=', writing the
// bytes and a terminating NUL into out. -1 for empty text, a character outside
// the alphabet, or a result that would not fit in outSize bytes (terminator
// included); out then holds an empty text. outLength, when given, receives the
// number of bytes decoded.
int base64Decode(const char *text, char *out, size_t outSize, size_t *outLength = nullptr);
