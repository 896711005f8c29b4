// The REST server's sockets: listeners with a bound on their connections,
// TLS, time limits for each part of a request, and one pool of workers that
// serve whichever connection has a whole request ready. A slow, silent or
// kept-alive client holds a descriptor and a buffer, never a worker: the
// workers wait on one epoll set, read what has arrived without blocking, and
// hand a request to the handler only once its head and body are complete.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

class RESTListener {
 public:
  struct Limits {
    unsigned workers = 8;          // shared by every listener
    size_t maxConnections = 512;   // per listener; the excess is refused at once
    int handshakeMs = 5000;        // TLS handshake, from the accept
    int requestLineMs = 5000;      // from the accept (or a kept-alive request's first byte)
    int headersMs = 10000;         // from the same start to the end of the headers
    int bodyMs = 30000;            // from the end of the headers to the end of the body
    int idleMs = 5000;             // a kept-alive connection waiting for its next request
    int writeMs = 10000;           // a reply that makes no progress this long is dropped
    size_t maxRequestLine = 8192;  // bytes, line end excluded (longer: 414)
    size_t maxHeaderLine = 8192;   // bytes of one header line (longer: 431)
    size_t maxHead = 32768;        // request line and headers together (more: 431)
    size_t maxBody = 16 * 1024 * 1024;  // Content-Length above this: 413 before the body
    size_t maxBodiesInFlight = 64 * 1024 * 1024;  // all bodies being received: more gets 503
    unsigned maxRequestsPerConnection = 10000;
  };

  struct Connection;

  // One request, head and body complete, and the way back to its client.
  class Exchange {
   public:
    Exchange(RESTListener &owner, Connection &connection, size_t length);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // The request's bytes in order; 0 once they are all read.
    ssize_t read(char *out, size_t size);
    bool readable() const { return offset < length; }
    // Reply bytes; collected and sent in large writes. -1 once the client is
    // gone or has taken nothing for the write limit.
    ssize_t write(const char *data, size_t size);
    // Sends what is collected; false when the client could not take it.
    bool flush();

    bool secure() const;
    // A "100 Continue" was sent already while the body arrived.
    bool continueSent() const;
    int socket() const;
    void remote(std::string &ip, int &port) const;
    void local(std::string &ip, int &port) const;

   private:
    RESTListener &owner;
    Connection &connection;
    const size_t length;
    size_t offset = 0;
    std::string pending;
    bool failed = false;
  };

  // Answers one request; true to keep the connection for the next one.
  using Handler = std::function<bool(Exchange &)>;
  // The JSON body of the listener's own refusals (400, 408, 411, 413, 414,
  // 431, 503).
  using ErrorBody = std::function<std::string(int status, const char *title)>;

  RESTListener(const Limits &limits, Handler handler, ErrorBody errorBody);
  ~RESTListener();
  RESTListener(const RESTListener &) = delete;
  RESTListener &operator=(const RESTListener &) = delete;

  // Binds a listening socket (before start); tls null for plain HTTP. false
  // when the address cannot be bound.
  bool listen(const char *address, int port, SSL_CTX *tls);
  void start();
  // Ends the workers (each finishes the request it is answering) and closes
  // every connection and listener.
  void stop();

  // Connections open now on every listener.
  size_t openConnections() const;
  const Limits &limits() const { return limit; }

 private:
  struct Pollable;
  struct Socket;

  void workerLoop();
  void sweeperLoop();
  void acceptOne(Socket &socket);
  void refuseAtAccept(int fd, Socket &socket);
  void serve(Connection *connection);
  bool fill(Connection &connection);
  int parse(Connection &connection);
  int parseHead(Connection &connection);
  bool answer(Connection &connection);
  void refuse(Connection *connection, int status);
  void drain(Connection *connection);
  void endAfterReply(Connection *connection);
  void wait(Connection *connection, uint32_t events);
  void finish(Connection *connection);
  bool writeAll(Connection &connection, const char *data, size_t size);
  bool reserveBody(Connection &connection, size_t length);
  void releaseBody(Connection &connection);
  void writeError(Connection &connection, int status);
  void shedOneConnection(int listenFd);

  const Limits limit;
  Handler handler;
  ErrorBody errorBody;
  int epollFd = -1;
  int wakeFd = -1;
  int spareFd = -1;  // given up to accept one connection when descriptors run out
  std::mutex spareLock;
  std::vector<Socket *> sockets;
  std::vector<std::thread> workers;
  std::thread sweeper;
  std::atomic<bool> stopping{false};
  bool started = false;
  // Body bytes announced by the connections now receiving or holding one,
  // so that many large bodies at once cannot exhaust memory.
  std::atomic<size_t> bodiesInFlight{0};

  // Every open connection, for the sweeper; a connection leaves it before
  // its descriptor is closed.
  mutable std::mutex tableLock;
  std::unordered_set<Connection *> table;
};
