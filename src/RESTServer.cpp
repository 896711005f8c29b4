#include "RESTServer.h"

#include <algorithm>
#include <limits>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <json-c/json.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "RedisKeys.h"
#include "Trace.h"
#include "Utils.h"

// One request being answered, as the handlers see it.
class RESTConnection {
 public:
  RESTConnection(const httplib::Request &request, httplib::Response &response, bool secure)
      : request(request), response(response), secure(secure) {}

  const httplib::Request &request;
  httplib::Response &response;
  const bool secure;  // came in over HTTPS
};

namespace {

constexpr const char *kLoginPage = "/login.html";
constexpr const char *kAuthorizePath = "/authorize";
constexpr const char *kDefaultPage = "/monitor.html";
constexpr const char *kStartingUp = "System is starting up";

// Served from the document root; all but ".html" without authentication.
constexpr const char *kStaticExtensions[] = {".html", ".css", ".scss", ".map", ".less",
                                             ".js",   ".json", ".svg", ".ttf", ".otf",
                                             ".eot",  ".woff", ".woff2", ".png"};

struct MimeType {
  const char *extension;
  const char *type;
};
// The web server's usual table with the daemon's extra types (.inc, .css, .js).
constexpr MimeType kMimeTypes[] = {
    {".html", "text/html"},     {".htm", "text/html"},
    {".inc", "text/html"},      {".css", "text/css"},
    {".js", "application/javascript"}, {".json", "application/json"},
    {".svg", "image/svg+xml"},  {".png", "image/png"},
    {".ttf", "font/ttf"},       {".otf", "font/otf"},
    {".woff", "font/woff"},     {".woff2", "font/woff2"},
    {".eot", "application/vnd.ms-fontobject"},
};

// Reply status table of sendJsonReply.
struct StatusRow {
  int status;
  const char *description;
};
constexpr StatusRow kStatusTable[] = {{200, "OK"}, {304, "Not Modified"}, {404, "Not found"},
                                      {400, "Bad request"}};

constexpr size_t kMaxUserName = RESTRequestInterface::kMaxUserName;
constexpr size_t kSessionIdLength = RESTRequestInterface::kSessionIdLength;
constexpr size_t kMaxErrorDescription = 8191;
constexpr size_t kMaxNotFoundUri = 2046;
constexpr size_t kMaxFormBody = 1024;
constexpr size_t kMaxPassword = 63;
constexpr size_t kMaxRedirect = 127;
constexpr size_t kBasicBufferSize = 1024;

std::mutex hostnameLock;
std::string envelopeHostname;

bool endsWith(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

// A user name as the key schema writes it: the same at every login and in
// every key and session.
std::string userName(const std::string &name) { return RedisKeys::userName(name.c_str()); }

// Text from a request never carries a line break into a status line or header.
std::string headerSafe(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Percent-decoding; with form, '+' stands for a blank. A '%' without two hex
// digits stays as it is.
std::string urlDecode(const char *text, size_t length, bool form) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    if (c == '%' && i + 2 < length && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      char hex[3] = {text[i + 1], text[i + 2], '\0'};
      out += static_cast<char>(strtol(hex, nullptr, 16));
      i += 2;
    } else if (c == '+' && form) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Escapes every byte that keep() refuses as the escape text and two hex digits.
template <typename Keep>
std::string escapeBytes(const std::string &text, const char *escape, Keep keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += escape;
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Cookie values are percent-encoded: only unreserved characters stay. The
// web server percent-decodes every request header once before we see it, so
// the '%' of each escape is itself written "%25": what comes back in the
// Cookie header then still holds one level of escapes, and a ';' or '=' of a
// value cannot split the header.
std::string cookieEncode(const std::string &text) {
  return escapeBytes(text, "%25", [](unsigned char c) {
    return isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
  });
}

// The value of one cookie, decoded; empty when absent or longer than maxLength.
std::string readCookie(const httplib::Request &request, const char *name, size_t maxLength) {
  const std::string header = request.get_header_value("Cookie");
  size_t nameLength = strlen(name);
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    size_t start = pos;
    while (start < end && header[start] == ' ') start++;
    if (end - start > nameLength && header.compare(start, nameLength, name) == 0 &&
        header[start + nameLength] == '=') {
      size_t valueStart = start + nameLength + 1;
      std::string value = urlDecode(header.data() + valueStart, end - valueStart, false);
      return value.size() <= maxLength ? value : std::string();
    }
    pos = end + 1;
  }
  return std::string();
}

// Only a path of this server: one leading '/', not "//" or "/\" (which a
// browser takes for another host), and no control characters.
bool isLocalPath(const std::string &target) {
  if (target.size() < 1 || target[0] != '/') return false;
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A local target as a Location value: blanks and bytes outside ASCII escaped.
std::string locationOf(const std::string &target) {
  return escapeBytes(target, "%", [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '"'; });
}

const char *mimeTypeOf(const std::string &path) {
  for (const MimeType &mime : kMimeTypes)
    if (endsWith(path, mime.extension)) return mime.type;
  return "text/plain";
}

bool newSessionId(char out[RESTRequestInterface::kSessionIdLength + 1]) {
  unsigned char bytes[RESTRequestInterface::kSessionIdLength / 2];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof(bytes); i++) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 15];
  }
  out[RESTRequestInterface::kSessionIdLength] = '\0';
  return true;
}

void writeJson(RESTConnection *connection, int status, json_object *object) {
  const char *text = json_object_to_json_string(object);
  TRACE(Trace::kInfo, "%s", text);
  httplib::Response &response = connection->response;
  response.status = status;
  response.set_content(text, "application/json");
  response.set_header("Connection", "close");
  json_object_put(object);
}

// The web server's request steps (request line, headers, routing, reply)
// run on a request that the listener has read whole.
class Dispatcher : public httplib::Server {
 public:
  // The web server takes a missing listening socket for its own shutdown
  // and stops writing file content: it is given a descriptor of ours.
  Dispatcher() : placeholder(open("/dev/null", O_RDONLY | O_CLOEXEC)) { svr_sock_ = placeholder; }
  ~Dispatcher() override {
    svr_sock_ = INVALID_SOCKET;
    if (placeholder >= 0) close(placeholder);
  }
  Dispatcher(const Dispatcher &) = delete;
  Dispatcher &operator=(const Dispatcher &) = delete;

  // True when the reply went out; closed tells that the request asked for
  // the connection to end.
  bool run(httplib::Stream &stream, bool closeAfter, bool &closed) {
    return process_request(stream, closeAfter, closed, nullptr);
  }

 private:
  int placeholder;
};

// One request of the listener as the web server reads and writes it.
class ExchangeStream : public httplib::Stream {
 public:
  explicit ExchangeStream(RESTListener::Exchange &exchange) : exchange(exchange) {}
  bool is_readable() const override { return exchange.readable(); }
  bool is_writable() const override { return true; }
  ssize_t read(char *ptr, size_t size) override { return exchange.read(ptr, size); }
  ssize_t write(const char *ptr, size_t size) override { return exchange.write(ptr, size); }
  void get_remote_ip_and_port(std::string &ip, int &port) const override { exchange.remote(ip, port); }
  void get_local_ip_and_port(std::string &ip, int &port) const override { exchange.local(ip, port); }
  socket_t socket() const override { return exchange.socket(); }

 private:
  RESTListener::Exchange &exchange;
};

// Set while a reply says "Connection: close", so that the connection ends
// after it; the worker that writes the reply reads it.
thread_local bool replyCloses = false;

}  // namespace

// The web-server side of RESTServer: listeners, workers and the request steps.
class RESTServer::Impl {
 public:
  explicit Impl(RESTServer &owner) : owner(owner) {}
  ~Impl() { stop(); }

  // What the routing step decided for the handler that runs once the body is read.
  struct Pending {
    enum Kind { kNone, kLogin, kApi } kind = kNone;
    std::string user;
  };

  void configure(httplib::Server &server, bool secure);
  void stop();
  bool answer(RESTListener::Exchange &exchange);

  httplib::Server::HandlerResponse route(const httplib::Request &request, httplib::Response &response,
                                 bool secure);
  void handle(const httplib::Request &request, httplib::Response &response, bool secure,
              const std::string &body);
  bool authenticate(RESTRequestInterface *engine, RESTConnection &connection, std::string &user);
  void authorize(RESTRequestInterface *engine, RESTConnection &connection, const std::string &body);
  void redirectToLogin(RESTConnection &connection, const std::string &target);
  void serveFile(RESTConnection &connection, const std::string &uri);
  void notFound(RESTConnection &connection, const std::string &uri);
  void setCookie(RESTConnection &connection, const char *name, const std::string &value,
                 const char *lifetime);

  RESTServer &owner;
  std::atomic<bool> stopping{false};
  bool stopped = false;
  Dispatcher plain, secure;  // the request steps of each listener
  SSL_CTX *tls = nullptr;
  std::unique_ptr<RESTListener> listener;

  static thread_local Pending pending;
};

thread_local RESTServer::Impl::Pending RESTServer::Impl::pending;

void RESTServer::Impl::configure(httplib::Server &server, bool secure) {
  // The listener bounds bodies before the web server sees them.
  server.set_payload_max_length(std::numeric_limits<size_t>::max());
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_pre_routing_handler([this, secure](const httplib::Request &request,
                                                httplib::Response &response) {
    return route(request, response, secure);
  });
  auto handler = [this, secure](const httplib::Request &request, httplib::Response &response) {
    handle(request, response, secure, std::string());
  };
  // Bodies are read here rather than by the web server, which would refuse
  // form bodies over its own small limit; the listener bounds them.
  auto withBody = [this, secure](const httplib::Request &request, httplib::Response &response,
                                 const httplib::ContentReader &reader) {
    std::string body;
    reader([&body](const char *data, size_t length) {
      body.append(data, length);
      return true;
    });
    handle(request, response, secure, body);
  };
  const char *all = R"([\s\S]*)";
  server.Get(all, handler);
  server.Options(all, handler);
  server.Post(all, handler);
  server.Post(all, withBody);
  server.Put(all, handler);
  server.Put(all, withBody);
  server.Patch(all, handler);
  server.Patch(all, withBody);
  server.Delete(all, handler);
  server.Delete(all, withBody);
  // A reply that ends the connection says so alone, without the keep-alive
  // terms the web server adds.
  server.set_post_routing_handler([](const httplib::Request &request, httplib::Response &response) {
    const std::string asked = request.get_header_value("Connection");
    bool requestCloses = strcasecmp(asked.c_str(), "close") == 0 ||
                         (request.version == "HTTP/1.0" && strcasecmp(asked.c_str(), "keep-alive") != 0);
    if (!requestCloses && response.get_header_value("Connection") != "close") return;
    replyCloses = true;
    if (response.get_header_value("Connection") != "close") response.set_header("Connection", "close");
    response.headers.erase("Keep-Alive");
  });
  // Errors of the web server itself (a body over the limit, a bad request
  // line) get the JSON envelope too.
  httplib::Server::HandlerWithResponse onError = [secure](const httplib::Request &request,
                                                          httplib::Response &response) {
    if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    RESTConnection connection(request, response, secure);
    int status = response.status;
    if (status == 413)
      RESTServer::sendJsonError(&connection, 413, "Payload Too Large",
                                "The request body is larger than the server accepts");
    else
      RESTServer::sendJsonError(&connection, status, status == 404 ? "Not Found" : "Bad Request",
                                "The request could not be handled");
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(onError);
  server.set_exception_handler(
      [secure](const httplib::Request &request, httplib::Response &response, std::exception_ptr) {
        RESTConnection connection(request, response, secure);
        RESTServer::sendJsonError(&connection, 500, "Internal Server Error",
                                  "The request could not be handled");
      });
}

// Ends the listeners and the workers, which finish the requests they answer.
void RESTServer::Impl::stop() {
  stopping.store(true, std::memory_order_relaxed);
  if (stopped) return;
  stopped = true;
  if (listener) listener->stop();
  listener.reset();
  if (tls) SSL_CTX_free(tls);
  tls = nullptr;
}

// One whole request through the web server's steps; true to keep the
// connection for the next.
bool RESTServer::Impl::answer(RESTListener::Exchange &exchange) {
  ExchangeStream stream(exchange);
  replyCloses = false;
  bool closed = false;
  Dispatcher &steps = exchange.secure() ? secure : plain;
  bool sent = steps.run(stream, stopping.load(std::memory_order_relaxed), closed);
  return sent && !closed && !replyCloses;
}

void RESTServer::Impl::setCookie(RESTConnection &connection, const char *name, const std::string &value,
                                 const char *lifetime) {
  std::string cookie = std::string(name) + "=" + cookieEncode(value) + "; path=/; " + lifetime +
                       "; HttpOnly; SameSite=Strict";
  if (connection.secure) cookie += "; Secure";
  connection.response.set_header("Set-Cookie", cookie);
}

// Every request starts here, before its body is read: stop check, the static
// and authentication rules, the URI checks, static files. Requests that need
// their body (the login form, API calls) go on to handle().
httplib::Server::HandlerResponse RESTServer::Impl::route(const httplib::Request &request,
                                                 httplib::Response &response, bool secure) {
  pending = Pending();
  RESTConnection connection(request, response, secure);
  const std::string &uri = request.path;
  const std::string agent = request.get_header_value("User-Agent");
  TRACE(Trace::kDebug, "[HTTP] %s", uri.c_str());

  if (stopping.load(std::memory_order_relaxed)) {
    sendJsonError(&connection, 403, uri.c_str(), "Not able to handle requests at the moment...");
    return httplib::Server::HandlerResponse::Handled;
  }

  bool browser = request.has_header("User-Agent") && agent.find("curl") == std::string::npos;
  bool isRoot = uri == "/";
  bool isLogin = uri == kLoginPage;
  bool isAuthorize = uri == kAuthorizePath;

  bool isStatic = false;
  bool needsAuth = true;
  for (const char *extension : kStaticExtensions) {
    if (!endsWith(uri, extension)) continue;
    isStatic = true;
    needsAuth = strcmp(extension, ".html") == 0 && !isLogin;
    break;
  }

  RESTServer::EngineUse use(owner);
  RESTRequestInterface *engine = use.get();
  if (needsAuth && !isLogin && !isAuthorize) {
    // Nothing protected is served before the engine can check a login.
    if (!engine) {
      sendJsonError(&connection, 500, "Unable to handle request", kStartingUp);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!authenticate(engine, connection, pending.user)) {
      redirectToLogin(connection, uri);
      return httplib::Server::HandlerResponse::Handled;
    }
  }

  // Bodies are taken whole as text; multipart forms are not read.
  if (request.is_multipart_form_data()) {
    sendJsonError(&connection, 415, uri.c_str(), "Multipart bodies are not accepted");
    return httplib::Server::HandlerResponse::Handled;
  }

  if (isAuthorize) {
    if (!engine) {
      sendJsonError(&connection, 500, "Unable to handle request", kStartingUp);
      return httplib::Server::HandlerResponse::Handled;
    }
    pending.kind = Pending::kLogin;
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // Checked on the path as it came in, before any decoding, and once more
  // on the decoded path, so that no escaped form slips through. "??" can
  // only stand in the query: it is looked for in the whole target.
  const std::string rawPath = request.target.substr(0, request.target.find('?'));
  if (isDangerousUri(rawPath) || isDangerousUri(uri) || uri.find('\0') != std::string::npos ||
      request.target.find("??") != std::string::npos) {
    TRACE(Trace::kDebug, "[HTTP] The URL %s is invalid/dangerous", rawPath.c_str());
    sendJsonError(&connection, 400, rawPath.c_str(),
                  "The URL specified contains invalid/dangerous characters");
    return httplib::Server::HandlerResponse::Handled;
  }

  if (isStatic || (isRoot && browser)) {
    serveFile(connection, uri);
    return httplib::Server::HandlerResponse::Handled;
  }

  if (!engine) {
    sendJsonError(&connection, 500, "Unable to handle request", kStartingUp);
    return httplib::Server::HandlerResponse::Handled;
  }
  pending.kind = Pending::kApi;
  return httplib::Server::HandlerResponse::Unhandled;
}

// Runs once the body has been read whole (bodies over the limit were refused
// with 413 before).
void RESTServer::Impl::handle(const httplib::Request &request, httplib::Response &response,
                              bool secure, const std::string &requestBody) {
  RESTConnection connection(request, response, secure);
  Pending current = pending;
  pending = Pending();
  RESTServer::EngineUse use(owner);
  RESTRequestInterface *engine = use.get();
  if (current.kind == Pending::kLogin && engine) {
    authorize(engine, connection, requestBody);
    return;
  }
  if (current.kind != Pending::kApi || !engine) {
    notFound(connection, request.path);
    return;
  }

  const std::string clientIp = request.remote_addr.substr(0, 63);
  size_t mark = request.target.find('?');
  std::string query = mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
  const char *body = requestBody.empty() ? nullptr : requestBody.c_str();
  int rc = engine->handleRequest(&connection, clientIp.c_str(), request.path.c_str(),
                                 mark == std::string::npos ? nullptr : query.c_str(), body,
                                 current.user.c_str());
  if (rc != 0) notFound(connection, request.path);
}

bool RESTServer::Impl::authenticate(RESTRequestInterface *engine, RESTConnection &connection, std::string &user) {
  const httplib::Request &request = connection.request;
  const std::string authorization = request.get_header_value("Authorization");

  size_t blank = authorization.find(' ');
  if (blank != std::string::npos && authorization.compare(0, blank, "Basic") == 0) {
    size_t start = authorization.find_first_not_of(' ', blank);
    std::string token = start == std::string::npos ? std::string() : authorization.substr(start);
    token = token.substr(0, token.find(' '));
    char decoded[kBasicBufferSize];
    if (base64Decode(token.c_str(), decoded, sizeof(decoded)) != 0) decoded[0] = '\0';
    // The name ends at the first ':'; the password is all that follows, ':'
    // included.
    const char *colon = strchr(decoded, ':');
    std::string name = userName(colon ? std::string(decoded, colon - decoded) : std::string(decoded));
    std::string password = colon ? std::string(colon + 1) : std::string();
    // A name over the limit is refused as it stands, never cut to another user's.
    if (name.size() > kMaxUserName) {
      TRACE(Trace::kDebug, "[HTTP] User name longer than %zu characters refused", kMaxUserName);
      return false;
    }
    user = name;
    return engine->checkUserPassword(name.c_str(), password.c_str());
  }

  // A cookie value over the limit reads as empty, and fails.
  user = userName(readCookie(request, "user", kMaxUserName));
  std::string session = readCookie(request, "session", kSessionIdLength);
  if (session.empty()) return false;
  TRACE(Trace::kDebug, "[HTTP] Received session %s/%s", RESTRequestInterface::sessionTag(session.c_str()).c_str(),
        user.c_str());
  return engine->checkSession(user.c_str(), session.c_str());
}

// The login form: a good password gets a new session and a redirect to a page
// of this server.
void RESTServer::Impl::authorize(RESTRequestInterface *engine, RESTConnection &connection,
                                 const std::string &body) {
  const httplib::Request &request = connection.request;
  std::string user, password, redirect;
  if (request.method == "POST") {
    std::string form = body.substr(0, kMaxFormBody);
    getQueryVar(form.c_str(), "user", user);
    getQueryVar(form.c_str(), "password", password);
    getQueryVar(form.c_str(), "redirect", redirect);
  } else {
    size_t mark = request.target.find('?');
    std::string query = mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
    getQueryVar(query.c_str(), "user", user);
    getQueryVar(query.c_str(), "password", password);
  }
  if (redirect.size() > kMaxRedirect || !isLocalPath(redirect)) redirect.clear();
  user = userName(user);

  TRACE(Trace::kDebug, "[HTTP] authorize(user=%s)", headerSafe(user.substr(0, kMaxUserName)).c_str());
  // Over-long names and passwords are refused whole, never cut.
  bool ok = user.size() <= kMaxUserName && password.size() <= kMaxPassword &&
            engine->checkUserPassword(user.c_str(), password.c_str());
  if (!ok) {
    redirectToLogin(connection, redirect);
    return;
  }

  char sessionId[kSessionIdLength + 1];
  if (!newSessionId(sessionId) || !engine->setSession(user.c_str(), sessionId)) {
    sendJsonError(&connection, 500, "Unable to handle request", "The session could not be stored");
    return;
  }

  std::string target = redirect;
  if (target.empty()) {
    target = readCookie(request, "redirect", kMaxRedirect);
    if (!isLocalPath(target)) target = kDefaultPage;
  }
  httplib::Response &response = connection.response;
  response.status = 302;
  setCookie(connection, "session", sessionId, "max-age=3600");
  setCookie(connection, "user", user, "max-age=3600");
  response.set_header("Location", locationOf(target));
}

void RESTServer::Impl::redirectToLogin(RESTConnection &connection, const std::string &target) {
  const httplib::Request &request = connection.request;
  const std::string agent = request.get_header_value("User-Agent");
  std::string session = readCookie(request, "session", kSessionIdLength);
  TRACE(Trace::kDebug, "[HTTP] %s(session-id=%s, user-agent=%s)", "redirect_to_login",
        RESTRequestInterface::sessionTag(session.c_str()).c_str(), agent.c_str());

  // Only curl gets the JSON refusal; any other client, one without a
  // User-Agent included, is sent to the login page.
  if (agent.find("curl") != std::string::npos) {
    sendJsonError(&connection, 401, request.path.c_str(), "Unauthorized");
    return;
  }
  httplib::Response &response = connection.response;
  response.status = 302;
  setCookie(connection, "session", "", "expires=Thu, 01-Jan-1970 00:00:01 GMT; max-age=0");
  setCookie(connection, "redirect", isLocalPath(target) ? target : std::string(), "max-age=3600");
  response.set_header("Location", kLoginPage);
}

// A file of the document root; a folder gives its index page, never a listing.
void RESTServer::Impl::serveFile(RESTConnection &connection, const std::string &uri) {
  const httplib::Request &request = connection.request;
  if (request.method != "GET" && request.method != "HEAD") {
    sendJsonError(&connection, 405, uri.c_str(), "Method Not Allowed");
    return;
  }
  std::string path = owner.docsRoot + uri;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    if (path.back() != '/') path += '/';
    path += "index.html";
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    notFound(connection, uri);
    return;
  }
  auto file = std::shared_ptr<int>(new int(fd), [](int *descriptor) {
    close(*descriptor);
    delete descriptor;
  });
  connection.response.status = 200;
  connection.response.set_content_provider(
      static_cast<size_t>(info.st_size), mimeTypeOf(path),
      [file](size_t offset, size_t length, httplib::DataSink &sink) {
        char buffer[65536];
        size_t chunk = std::min(length, sizeof(buffer));
        ssize_t n = pread(*file, buffer, chunk, static_cast<off_t>(offset));
        if (n <= 0) return false;
        return sink.write(buffer, static_cast<size_t>(n));
      });
}

void RESTServer::Impl::notFound(RESTConnection &connection, const std::string &uri) {
  std::string escaped;
  for (char c : uri) {
    if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  if (escaped.size() > kMaxNotFoundUri) escaped.resize(kMaxNotFoundUri);
  sendJsonError(&connection, 404, "Not Found", escaped.c_str());
}

RESTServer::RESTServer(const char *bindAddress, int32_t httpPort, int32_t httpsPort, bool httpOn,
                       bool httpsOn, const char *docsRoot, const char *certificatePath, const Limits &limits)
    : httpPort(httpPort), httpsPort(httpsPort), docsRoot(docsRoot ? docsRoot : ""),
      impl(std::make_unique<Impl>(*this)) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  srand(static_cast<unsigned>(now.tv_sec + now.tv_usec));
  // A peer that goes away mid-reply must not end the daemon.
  signal(SIGPIPE, SIG_IGN);

  const char *address = bindAddress ? bindAddress : "127.0.0.1";
  const char *certificate = certificatePath ? certificatePath : kCertificatePath;
  bool withHttp = httpOn && httpPort > 0;
  bool withHttps = httpsOn && httpsPort > 0;
  char ports[512];
  bool haveCertificate = withHttps && Utils::fileExists(certificate);
  if (withHttps && !haveCertificate) {
    TRACE(Trace::kWarning, "HTTPs Disabled: missing SSL certificate %s", certificate);
    TRACE(Trace::kWarning, "Please install a certificate with:");
    TRACE(Trace::kWarning, "# openssl req -new -x509 -sha1 -extensions v3_ca -nodes -days 365 -out cert.pem");
    TRACE(Trace::kWarning, "# cat privkey.pem cert.pem > %s", certificate);
  }
  if (!withHttp && !haveCertificate) {
    throw "Unable to start HTTP server: HTTP is disabled and the SSL certificate is missing";
  }
  if (withHttp && haveCertificate)
    snprintf(ports, sizeof(ports), "%s:%d,%s:%ds", address, httpPort, address, httpsPort);
  else if (withHttp)
    snprintf(ports, sizeof(ports), "%s:%d", address, httpPort);
  else
    snprintf(ports, sizeof(ports), "%s:%ds", address, httpsPort);
  if (haveCertificate) TRACE(Trace::kInfo, "Found SSL certificate %s", certificate);

  startListeners(address, ports, withHttp, haveCertificate, certificate, limits);
  httpsEnabled = haveCertificate;
  if (withHttp) TRACE(Trace::kInfo, "HTTP server listening on port %d", httpPort);
  if (httpsEnabled) TRACE(Trace::kInfo, "HTTPs server listening on port %d", httpsPort);
}

namespace {

// The one PEM file holds both the private key and the certificate.
SSL_CTX *newTlsContext(const char *certificatePath) {
  SSL_CTX *context = SSL_CTX_new(TLS_server_method());
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(context, certificatePath) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificatePath, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// The body of the listener's own refusals: the JSON envelope.
std::string refusalBody(int status, const char *title) {
  json_object *envelope = RESTServer::makeReplyEnvelope(status, title);
  json_object *data = json_object_new_object();
  json_object_object_add(data, "description", json_object_new_string("The request could not be handled"));
  json_object_object_add(envelope, "data", data);
  std::string text = json_object_to_json_string(envelope);
  json_object_put(envelope);
  return text;
}

}  // namespace

void RESTServer::startListeners(const char *address, const std::string &portList, bool withHttp,
                                bool withHttps, const char *certificatePath, const Limits &limits) {
  impl->configure(impl->plain, false);
  impl->configure(impl->secure, true);
  impl->listener = std::make_unique<RESTListener>(
      limits, [this](RESTListener::Exchange &exchange) { return impl->answer(exchange); }, refusalBody);
  bool ok = !withHttp || impl->listener->listen(address, httpPort, nullptr);
  if (ok && withHttps) {
    impl->tls = newTlsContext(certificatePath);
    ok = impl->tls && impl->listener->listen(address, httpsPort, impl->tls);
  }
  if (!ok) {
    TRACE(Trace::kDebug, "HTTP server binding = %s", portList.c_str());
    impl->listener.reset();
    throw "Unable to start HTTP server";
  }
  impl->listener->start();
}

size_t RESTServer::openConnections() const {
  return impl->listener ? impl->listener->openConnections() : 0;
}

RESTServer::~RESTServer() {
  impl->stop();
  TRACE(Trace::kInfo, "HTTP server terminated");
}

// Seq-cst on both sides: a request either sees the engine gone, or
// detachEngine sees the request's count and waits for it.
RESTServer::EngineUse::EngineUse(RESTServer &server) : server(server) {
  server.engineUsers.fetch_add(1, std::memory_order_seq_cst);
  engine = server.engine.load(std::memory_order_seq_cst);
}

RESTServer::EngineUse::~EngineUse() {
  // Release pairs with the acquire in detachEngine: the request's last use of
  // the engine comes before the engine may go.
  server.engineUsers.fetch_sub(1, std::memory_order_release);
}

void RESTServer::detachEngine() {
  engine.store(nullptr, std::memory_order_seq_cst);
  while (engineUsers.load(std::memory_order_acquire) != 0) usleep(1000);
}

void RESTServer::setHostname(const char *hostname) {
  std::lock_guard<std::mutex> guard(hostnameLock);
  envelopeHostname = hostname ? hostname : "";
}

std::string RESTServer::getHostname() {
  std::lock_guard<std::mutex> guard(hostnameLock);
  return envelopeHostname;
}

json_object *RESTServer::makeReplyEnvelope(int status, const char *description) {
  json_object *envelope = json_object_new_object();
  json_object_object_add(envelope, "envelope_ver", json_object_new_string("1.0"));
  json_object_object_add(envelope, "hostname", json_object_new_string(getHostname().c_str()));
  json_object_object_add(envelope, "epoch", json_object_new_int(static_cast<int32_t>(time(nullptr))));
  json_object_object_add(envelope, "status", json_object_new_int(status));
  json_object_object_add(envelope, "description", json_object_new_string(description ? description : ""));
  return envelope;
}

void RESTServer::sendJsonReply(RESTConnection *connection, int statusIndex, json_object *data) {
  if (statusIndex < 0 || statusIndex >= static_cast<int>(sizeof(kStatusTable) / sizeof(kStatusTable[0])))
    statusIndex = kStatusOk;
  const StatusRow &row = kStatusTable[statusIndex];
  json_object *envelope = makeReplyEnvelope(row.status, row.description);
  json_object_object_add(envelope, "data", data ? data : json_object_new_object());
  writeJson(connection, 200, envelope);
}

void RESTServer::sendFunctionResult(RESTConnection *connection, const char *function, const char *result,
                                    const char *description) {
  json_object *data = json_object_new_object();
  json_object_object_add(data, "function", json_object_new_string(function ? function : ""));
  json_object_object_add(data, "return", json_object_new_string(result ? result : ""));
  if (description) json_object_object_add(data, "description", json_object_new_string(description));
  sendJsonReply(connection, kStatusOk, data);
}

void RESTServer::sendError(RESTConnection *connection, const char *function, const char *description) {
  sendFunctionResult(connection, function, "error", description);
}

void RESTServer::sendJsonError(RESTConnection *connection, int status, const char *title,
                               const char *description) {
  std::string safeTitle = headerSafe(title ? title : "");
  std::string text = description ? description : "";
  if (text.size() > kMaxErrorDescription) text.resize(kMaxErrorDescription);
  json_object *envelope = makeReplyEnvelope(status, safeTitle.c_str());
  json_object *data = json_object_new_object();
  json_object_object_add(data, "description", json_object_new_string(text.c_str()));
  json_object_object_add(envelope, "data", data);
  writeJson(connection, status, envelope);
}

void RESTServer::sendJsonText(RESTConnection *connection, const char *jsonText) {
  TRACE(Trace::kInfo, "%s", jsonText ? jsonText : "");
  httplib::Response &response = connection->response;
  response.status = 200;
  response.set_content(jsonText ? jsonText : "", "application/json");
  response.set_header("Connection", "close");
}

bool RESTServer::getQueryVar(const char *query, const char *name, std::string &value) {
  if (!query || !name) return false;
  size_t nameLength = strlen(name);
  const char *p = query;
  while (*p) {
    const char *end = strchr(p, '&');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length > nameLength && p[nameLength] == '=' && strncasecmp(p, name, nameLength) == 0) {
      value = urlDecode(p + nameLength + 1, length - nameLength - 1, true);
      return true;
    }
    if (!end) break;
    p = end + 1;
  }
  return false;
}

char *RESTServer::getQueryVar(const char *query, const char *name, char *out, size_t outSize) {
  if (!out || outSize == 0) return out;
  std::string value;
  getQueryVar(query, name, value);
  size_t n = std::min(value.size(), outSize - 1);
  memcpy(out, value.data(), n);
  out[n] = '\0';
  return out;
}

std::string RESTServer::getQueryText(const char *query, const char *name, size_t size) {
  std::string value;
  getQueryVar(query, name, value);
  value.resize(std::min(strlen(value.c_str()), size > 0 ? size - 1 : 0));
  return value;
}

bool RESTServer::isDangerousUri(const std::string &uri) {
  return uri.find("//") != std::string::npos || uri.find("&&") != std::string::npos ||
         uri.find("??") != std::string::npos || uri.find("..") != std::string::npos;
}

namespace {

// The 6-bit value of a character of the standard alphabet, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int base64Decode(const char *text, char *out, size_t outSize, size_t *outLength) {
  if (outLength) *outLength = 0;
  if (out && outSize > 0) out[0] = '\0';
  if (!text || !out || outSize == 0) return -1;
  size_t length = strcspn(text, "=");
  if (length == 0) return -1;

  // Every character must be of the alphabet before anything is written.
  for (size_t i = 0; i < length; i++)
    if (base64Value(text[i]) < 0) return -1;
  size_t bytes = length * 6 / 8;
  if (bytes + 1 > outSize) return -1;

  uint32_t bits = 0;
  int count = 0;
  size_t n = 0;
  for (size_t i = 0; i < length; i++) {
    bits = (bits << 6) | static_cast<uint32_t>(base64Value(text[i]));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out[n++] = static_cast<char>((bits >> count) & 0xff);
    }
  }
  out[n] = '\0';
  if (outLength) *outLength = n;
  return 0;
}
