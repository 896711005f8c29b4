#include "RESTListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kWriteBatch = 65536;  // reply bytes collected before a send
constexpr int kLingerMs = 1000;        // reading what a refused client still sends
constexpr int kSweepIntervalMs = 100;
constexpr const char *kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char *statusTitle(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void addressText(const struct sockaddr_storage &address, std::string &ip, int &port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const struct sockaddr_in *>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const struct sockaddr_in6 *>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  } else {
    port = 0;
  }
  ip = text;
}

bool equalsNoCase(const char *a, size_t length, const char *b) {
  return strlen(b) == length && strncasecmp(a, b, length) == 0;
}

}  // namespace

// What the epoll set holds: a listener, a connection, or the stop signal.
struct RESTListener::Pollable {
  enum Kind { kSocket, kConnection, kWake } kind;
  explicit Pollable(Kind kind) : kind(kind) {}
};

struct RESTListener::Socket : Pollable {
  Socket(int fd, SSL_CTX *tls) : Pollable(kSocket), fd(fd), tls(tls) {}
  int fd;
  SSL_CTX *tls;
  std::atomic<size_t> open{0};  // connections of this listener; only a count
};

struct RESTListener::Connection : Pollable {
  enum Phase { kHandshake, kIdle, kRequestLine, kHeaders, kBody, kDraining };

  Connection(int fd, Socket &listener) : Pollable(kConnection), fd(fd), listener(listener) {}

  const int fd;
  Socket &listener;
  SSL *ssl = nullptr;
  bool registered = false;  // in the epoll set
  Phase phase = kRequestLine;
  std::string in;         // bytes read and not yet answered
  size_t scanned = 0;     // bytes of the head already looked at
  size_t headLength = 0;  // once the headers are complete
  size_t bodyLength = 0;
  size_t bodyReserved = 0;  // of the listener's body budget
  bool expectContinue = false, continueSent = false;
  int64_t started = 0;  // ms: the accept, or the first byte of a kept-alive request
  int64_t due = 0;      // ms: when the present phase runs out
  unsigned served = 0;
  std::string remoteIp, localIp;
  int remotePort = 0, localPort = 0;
  // The sweeper's copy of due while the connection waits in the epoll set; 0
  // while a worker holds it. Relaxed both ways: a stale value at worst wakes
  // a connection whose time has just run out anyway.
  std::atomic<int64_t> sweepAt{0};
};

// ---------------------------------------------------------------- Exchange

RESTListener::Exchange::Exchange(RESTListener &owner, Connection &connection, size_t length)
    : owner(owner), connection(connection), length(length) {}

RESTListener::Exchange::~Exchange() { flush(); }

ssize_t RESTListener::Exchange::read(char *out, size_t size) {
  size_t n = std::min(size, length - offset);
  memcpy(out, connection.in.data() + offset, n);
  offset += n;
  return static_cast<ssize_t>(n);
}

ssize_t RESTListener::Exchange::write(const char *data, size_t size) {
  if (failed) return -1;
  // The listener has already told the client to go on with its body.
  if (connection.continueSent && size == strlen(kContinue) && memcmp(data, kContinue, size) == 0) return size;
  pending.append(data, size);
  if (pending.size() >= kWriteBatch && !flush()) return -1;
  return static_cast<ssize_t>(size);
}

bool RESTListener::Exchange::flush() {
  if (failed) return false;
  if (pending.empty()) return true;
  failed = !owner.writeAll(connection, pending.data(), pending.size());
  pending.clear();
  return !failed;
}

bool RESTListener::Exchange::secure() const { return connection.ssl != nullptr; }
bool RESTListener::Exchange::continueSent() const { return connection.continueSent; }
int RESTListener::Exchange::socket() const { return connection.fd; }

void RESTListener::Exchange::remote(std::string &ip, int &port) const {
  ip = connection.remoteIp;
  port = connection.remotePort;
}

void RESTListener::Exchange::local(std::string &ip, int &port) const {
  ip = connection.localIp;
  port = connection.localPort;
}

// ---------------------------------------------------------------- set-up

RESTListener::RESTListener(const Limits &limits, Handler handler, ErrorBody errorBody)
    : limit(limits), handler(std::move(handler)), errorBody(std::move(errorBody)) {
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

RESTListener::~RESTListener() {
  stop();
  for (Socket *socket : sockets) {
    close(socket->fd);
    delete socket;
  }
  if (spareFd >= 0) close(spareFd);
  if (wakeFd >= 0) close(wakeFd);
  if (epollFd >= 0) close(epollFd);
}

bool RESTListener::listen(const char *address, int port, SSL_CTX *tls) {
  if (epollFd < 0 || wakeFd < 0) return false;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(address, service.c_str(), &hints, &found) != 0) return false;
  int fd = -1;
  for (struct addrinfo *entry = found; entry && fd < 0; entry = entry->ai_next) {
    fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) continue;
    // Not SO_REUSEPORT: a port that is taken must make the start fail.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (bind(fd, entry->ai_addr, entry->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return false;
  sockets.push_back(new Socket(fd, tls));
  return true;
}

void RESTListener::start() {
  if (started) return;
  started = true;
  struct epoll_event event = {};
  // Level-triggered: once stop signals it, every worker sees it.
  static Pollable wake(Pollable::kWake);
  event.events = EPOLLIN;
  event.data.ptr = &wake;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
  for (Socket *socket : sockets) {
    // One-shot: one worker takes the waiting connections, then re-arms.
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = socket;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, socket->fd, &event);
  }
  for (unsigned i = 0; i < std::max(1u, limit.workers); i++) workers.emplace_back([this] { workerLoop(); });
  sweeper = std::thread([this] { sweeperLoop(); });
}

void RESTListener::stop() {
  if (!started) return;
  started = false;
  // Relaxed: the eventfd wakes the workers; the flag only turns answers
  // into closes.
  stopping.store(true, std::memory_order_relaxed);
  uint64_t one = 1;
  if (::write(wakeFd, &one, sizeof(one)) < 0) {
    // The counter is never near its limit; nothing else to do.
  }
  for (std::thread &worker : workers) worker.join();
  workers.clear();
  sweeper.join();
  std::vector<Connection *> left;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    left.assign(table.begin(), table.end());
  }
  for (Connection *connection : left) finish(connection);
  for (Socket *socket : sockets) epoll_ctl(epollFd, EPOLL_CTL_DEL, socket->fd, nullptr);
}

size_t RESTListener::openConnections() const {
  std::lock_guard<std::mutex> guard(tableLock);
  return table.size();
}

// ---------------------------------------------------------------- threads

void RESTListener::workerLoop() {
  struct epoll_event event;
  for (;;) {
    int n = epoll_wait(epollFd, &event, 1, -1);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    Pollable *ready = static_cast<Pollable *>(event.data.ptr);
    if (ready->kind == Pollable::kWake) return;
    if (ready->kind == Pollable::kSocket)
      acceptOne(*static_cast<Socket *>(ready));
    else
      serve(static_cast<Connection *>(ready));
  }
}

// Wakes the connections whose time is up: shutting their read side makes
// the epoll set report them, and the worker that takes them answers 408 or
// closes them. Nothing here closes a descriptor.
void RESTListener::sweeperLoop() {
  struct pollfd wake = {wakeFd, POLLIN, 0};
  while (poll(&wake, 1, kSweepIntervalMs) == 0 || (wake.revents & POLLIN) == 0) {
    int64_t now = nowMs();
    std::lock_guard<std::mutex> guard(tableLock);
    for (Connection *connection : table) {
      int64_t at = connection->sweepAt.load(std::memory_order_relaxed);
      if (at == 0 || now < at) continue;
      connection->sweepAt.store(0, std::memory_order_relaxed);
      shutdown(connection->fd, SHUT_RD);
    }
  }
}

// Takes one waiting connection and re-arms the listener at once, so that
// another worker takes the next while this one reads the first.
void RESTListener::acceptOne(Socket &socket) {
  struct sockaddr_storage address;
  socklen_t addressLength = sizeof(address);
  int fd = accept4(socket.fd, reinterpret_cast<struct sockaddr *>(&address), &addressLength,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  int acceptError = errno;
  if (fd < 0 && (acceptError == EMFILE || acceptError == ENFILE)) shedOneConnection(socket.fd);
  struct epoll_event event = {};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &socket;
  epoll_ctl(epollFd, EPOLL_CTL_MOD, socket.fd, &event);
  if (fd < 0) return;

  // Relaxed: a count, read and changed only to bound the connections.
  if (socket.open.load(std::memory_order_relaxed) >= limit.maxConnections ||
      stopping.load(std::memory_order_relaxed)) {
    refuseAtAccept(fd, socket);
    return;
  }
  socket.open.fetch_add(1, std::memory_order_relaxed);
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  Connection *connection = new Connection(fd, socket);
  addressText(address, connection->remoteIp, connection->remotePort);
  struct sockaddr_storage local;
  socklen_t localLength = sizeof(local);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &localLength) == 0)
    addressText(local, connection->localIp, connection->localPort);
  connection->started = nowMs();
  connection->due = connection->started + limit.requestLineMs;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    table.insert(connection);
  }
  if (socket.tls) {
    connection->ssl = SSL_new(socket.tls);
    if (!connection->ssl || SSL_set_fd(connection->ssl, fd) != 1) {
      finish(connection);
      return;
    }
    connection->phase = Connection::kHandshake;
    connection->due = connection->started + limit.handshakeMs;
  }
  // The request is often there already: read it now rather than after a
  // round through the epoll set.
  serve(connection);
}

// Over the bound: a plain client is told so, a TLS one only closed; either
// way at once, never queued.
void RESTListener::refuseAtAccept(int fd, Socket &socket) {
  if (!socket.tls) {
    std::string body = errorBody(503, statusTitle(503));
    char head[160];
    int n = snprintf(head, sizeof(head),
                     "HTTP/1.1 503 %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                     "Connection: close\r\n\r\n",
                     statusTitle(503), body.size());
    std::string reply = std::string(head, static_cast<size_t>(n)) + body;
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      // The client is gone already.
    }
    shutdown(fd, SHUT_WR);
  }
  close(fd);
}

// Out of descriptors: take the waiting connection with the spare one and
// close it, so that it does not wake every worker again and again.
void RESTListener::shedOneConnection(int listenFd) {
  std::lock_guard<std::mutex> guard(spareLock);
  if (spareFd < 0) return;
  close(spareFd);
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// ---------------------------------------------------------------- one connection

void RESTListener::serve(Connection *connection) {
  Connection &c = *connection;
  c.sweepAt.store(0, std::memory_order_relaxed);
  for (;;) {
    if (c.phase == Connection::kHandshake) {
      ERR_clear_error();
      int rc = SSL_accept(c.ssl);
      if (rc != 1) {
        int error = SSL_get_error(c.ssl, rc);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && nowMs() < c.due) {
          wait(connection, error == SSL_ERROR_WANT_WRITE ? EPOLLOUT : EPOLLIN);
          return;
        }
        finish(connection);
        return;
      }
      c.phase = Connection::kRequestLine;
      c.started = nowMs();
      c.due = c.started + limit.requestLineMs;
    }
    if (c.phase == Connection::kDraining) {
      drain(connection);
      return;
    }

    bool open = fill(c);
    int status;
    while ((status = parse(c)) == 1) {
      if (!answer(c)) {
        endAfterReply(connection);
        return;
      }
    }
    if (status > 1) {
      refuse(connection, status);
      return;
    }
    if (nowMs() >= c.due) {
      // Nothing of a request yet: just close. Part of one: say why.
      if (c.in.empty())
        finish(connection);
      else
        refuse(connection, 408);
      return;
    }
    if (!open) {
      finish(connection);
      return;
    }
    // Bytes the TLS layer has decrypted already never wake the epoll set.
    if (c.ssl && SSL_pending(c.ssl) > 0) continue;
    wait(connection, EPOLLIN);
    return;
  }
}

// Reads what has arrived, up to what the present phase may still need.
// false once the client has closed or failed.
bool RESTListener::fill(Connection &c) {
  char buffer[kReadChunk];
  for (;;) {
    size_t wanted = c.phase == Connection::kBody ? c.headLength + c.bodyLength : 0;
    if (c.in.size() >= wanted + limit.maxHead) return true;
    ssize_t n;
    if (c.ssl) {
      ERR_clear_error();
      int rc = SSL_read(c.ssl, buffer, sizeof(buffer));
      if (rc <= 0) {
        int error = SSL_get_error(c.ssl, rc);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
      }
      n = rc;
    } else {
      n = recv(c.fd, buffer, sizeof(buffer), 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    c.in.append(buffer, static_cast<size_t>(n));
    if (c.phase == Connection::kIdle) {
      c.phase = Connection::kRequestLine;
      c.started = nowMs();
      c.due = c.started + limit.requestLineMs;
    }
  }
}

// 0 while the request is incomplete, 1 once it is whole, else the status
// of the refusal.
int RESTListener::parse(Connection &c) {
  if (c.phase == Connection::kIdle) {
    if (c.in.empty()) return 0;
    // A kept-alive client's next request, already read with the last one.
    c.phase = Connection::kRequestLine;
    c.started = nowMs();
    c.due = c.started + limit.requestLineMs;
  }
  if (c.phase == Connection::kRequestLine || c.phase == Connection::kHeaders) {
    int status = parseHead(c);
    if (status != 1) return status;
  }
  if (c.phase != Connection::kBody) return 0;
  if (c.in.size() >= c.headLength + c.bodyLength) return 1;
  if (c.expectContinue && !c.continueSent) {
    c.continueSent = true;
    if (!writeAll(c, kContinue, strlen(kContinue))) return 400;
  }
  return 0;
}

// The request line and headers: their limits, and the framing of the body.
// 1 once the head is complete and sound.
int RESTListener::parseHead(Connection &c) {
  // Empty lines before a request are allowed and skipped.
  size_t skip = 0;
  while (skip < c.in.size() && (c.in[skip] == '\r' || c.in[skip] == '\n')) skip++;
  if (skip > 0) {
    c.in.erase(0, skip);
    c.scanned = 0;
  }
  if (c.in.empty()) return 0;

  const char *text = c.in.data();
  size_t size = c.in.size();
  size_t lineStart = 0;
  size_t end = 0;  // past the empty line that ends the head
  size_t pos = 0;
  bool firstLine = true;
  // The head is scanned from its start each time: it is small, and bounded.
  while (pos < size) {
    const char *nl = static_cast<const char *>(memchr(text + pos, '\n', size - pos));
    size_t lineEnd = nl ? static_cast<size_t>(nl - text) : size;
    size_t lineLength = lineEnd - lineStart;
    if (lineLength > 0 && text[lineEnd - 1] == '\r' && nl) lineLength--;
    if (memchr(text + lineStart, '\0', lineEnd - lineStart)) return 400;
    if (firstLine && lineLength > limit.maxRequestLine) return 414;
    if (!firstLine && lineLength > limit.maxHeaderLine) return 431;
    if (!nl) break;
    if (!firstLine && lineLength == 0) {
      end = lineEnd + 1;
      break;
    }
    firstLine = false;
    lineStart = pos = lineEnd + 1;
  }
  if (end == 0) {
    if (size >= limit.maxHead) return 431;
    if (firstLine) {
      c.phase = Connection::kRequestLine;
      c.due = c.started + limit.requestLineMs;
    } else {
      c.phase = Connection::kHeaders;
      c.due = c.started + limit.headersMs;
    }
    return 0;
  }
  if (end > limit.maxHead) return 431;

  // The headers that frame the body.
  bool haveLength = false;
  uint64_t length = 0;
  c.expectContinue = false;
  size_t line = static_cast<size_t>(static_cast<const char *>(memchr(text, '\n', end)) - text) + 1;
  while (line < end) {
    size_t lineEnd = static_cast<size_t>(static_cast<const char *>(memchr(text + line, '\n', end - line)) - text);
    const char *colon = static_cast<const char *>(memchr(text + line, ':', lineEnd - line));
    if (colon) {
      size_t nameLength = static_cast<size_t>(colon - (text + line));
      const char *value = colon + 1;
      const char *valueEnd = text + lineEnd;
      while (value < valueEnd && (*value == ' ' || *value == '\t')) value++;
      while (valueEnd > value && (valueEnd[-1] == '\r' || valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) valueEnd--;
      size_t valueLength = static_cast<size_t>(valueEnd - value);
      if (equalsNoCase(text + line, nameLength, "Content-Length")) {
        if (valueLength == 0) return 400;
        uint64_t parsed = 0;
        for (size_t i = 0; i < valueLength; i++) {
          if (value[i] < '0' || value[i] > '9') return 400;
          // Held just above the limit, so that no length overflows.
          parsed = std::min<uint64_t>(parsed * 10 + static_cast<uint64_t>(value[i] - '0'), limit.maxBody + 1ull);
        }
        // Two lengths that disagree leave the body's end unknown.
        if (haveLength && parsed != length) return 400;
        haveLength = true;
        length = parsed;
      } else if (equalsNoCase(text + line, nameLength, "Transfer-Encoding")) {
        // Bodies come with a length here; chunked ones are not taken.
        return 411;
      } else if (equalsNoCase(text + line, nameLength, "Expect")) {
        c.expectContinue = equalsNoCase(value, valueLength, "100-continue");
      }
    }
    line = lineEnd + 1;
  }
  if (length > limit.maxBody) return 413;
  if (!reserveBody(c, static_cast<size_t>(length))) return 503;
  c.headLength = end;
  c.bodyLength = static_cast<size_t>(length);
  c.phase = Connection::kBody;
  c.due = nowMs() + limit.bodyMs;
  return 1;
}

// Hands a whole request to the handler; true to keep the connection.
bool RESTListener::answer(Connection &c) {
  size_t length = c.headLength + c.bodyLength;
  c.served++;
  bool keep;
  {
    Exchange exchange(*this, c, length);
    keep = handler(exchange);
    keep = exchange.flush() && keep;
  }
  c.in.erase(0, length);
  releaseBody(c);
  c.headLength = c.bodyLength = 0;
  c.expectContinue = c.continueSent = false;
  c.phase = Connection::kIdle;
  c.due = nowMs() + limit.idleMs;
  return keep && c.served < limit.maxRequestsPerConnection && !stopping.load(std::memory_order_relaxed);
}

// The listener's own refusal, then the connection ends: what the client
// still sends is read and dropped for a moment, so that closing does not
// reset the connection before the client has read the reply.
void RESTListener::refuse(Connection *connection, int status) {
  writeError(*connection, status);
  endAfterReply(connection);
}

void RESTListener::endAfterReply(Connection *connection) {
  Connection &c = *connection;
  if (c.ssl) {
    ERR_clear_error();
    SSL_shutdown(c.ssl);
  }
  int unread = 0;
  if (c.in.empty() && ioctl(c.fd, FIONREAD, &unread) == 0 && unread == 0) {
    finish(connection);
    return;
  }
  shutdown(c.fd, SHUT_WR);
  c.in.clear();
  c.phase = Connection::kDraining;
  c.due = nowMs() + kLingerMs;
  drain(connection);
}

void RESTListener::drain(Connection *connection) {
  Connection &c = *connection;
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && nowMs() < c.due) {
      wait(connection, EPOLLIN);
      return;
    }
    finish(connection);
    return;
  }
}

void RESTListener::writeError(Connection &c, int status) {
  const char *title = statusTitle(status);
  std::string body = errorBody(status, title);
  char head[192];
  int n = snprintf(head, sizeof(head),
                   "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                   "Connection: close\r\n\r\n",
                   status, title, body.size());
  std::string reply = std::string(head, static_cast<size_t>(n)) + body;
  writeAll(c, reply.data(), reply.size());
}

// Back into the epoll set until the connection is ready or its time is up.
void RESTListener::wait(Connection *connection, uint32_t events) {
  Connection &c = *connection;
  struct epoll_event event = {};
  event.events = events | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = connection;
  c.sweepAt.store(c.due, std::memory_order_relaxed);
  // Once armed, another worker may take the connection and end it at once:
  // nothing of it is touched after the epoll_ctl that arms it.
  bool added = !c.registered;
  c.registered = true;
  if (epoll_ctl(epollFd, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &event) != 0) {
    c.registered = !added;
    finish(connection);
  }
}

// Relaxed: the counter orders nothing else; it only bounds the sum.
bool RESTListener::reserveBody(Connection &c, size_t length) {
  if (length == 0) return true;
  size_t present = bodiesInFlight.load(std::memory_order_relaxed);
  do {
    if (present + length > limit.maxBodiesInFlight) return false;
  } while (!bodiesInFlight.compare_exchange_weak(present, present + length, std::memory_order_relaxed));
  c.bodyReserved = length;
  return true;
}

void RESTListener::releaseBody(Connection &c) {
  if (c.bodyReserved == 0) return;
  bodiesInFlight.fetch_sub(c.bodyReserved, std::memory_order_relaxed);
  c.bodyReserved = 0;
}

void RESTListener::finish(Connection *connection) {
  releaseBody(*connection);
  {
    std::lock_guard<std::mutex> guard(tableLock);
    table.erase(connection);
  }
  if (connection->registered) epoll_ctl(epollFd, EPOLL_CTL_DEL, connection->fd, nullptr);
  if (connection->ssl) SSL_free(connection->ssl);
  close(connection->fd);
  connection->listener.open.fetch_sub(1, std::memory_order_relaxed);
  delete connection;
}

// Sends every byte, waiting for the socket while it is full; false when the
// client is gone or takes nothing for the write limit.
bool RESTListener::writeAll(Connection &c, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n;
    short waitFor = POLLOUT;
    if (c.ssl) {
      ERR_clear_error();
      int rc = SSL_write(c.ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (rc > 0) {
        n = rc;
      } else {
        int error = SSL_get_error(c.ssl, rc);
        if (error == SSL_ERROR_WANT_READ)
          waitFor = POLLIN;
        else if (error != SSL_ERROR_WANT_WRITE)
          return false;
        n = -1;
      }
    } else {
      n = send(c.fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    struct pollfd ready = {c.fd, waitFor, 0};
    if (poll(&ready, 1, limit.writeMs) <= 0) return false;
  }
  return true;
}
