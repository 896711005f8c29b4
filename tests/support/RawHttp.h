// HTTP over a plain socket, byte by byte as a hostile or careless client
// sends it: connect, send text as it stands, read a reply or wait for the
// close. Everything goes to loopback in the caller's network namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

namespace testsupport {

// A connected TCP socket to address:port; -1 on failure.
int connectTo(uint16_t port, const char *address = "127.0.0.1");
// false when the peer took not everything.
bool sendAll(int fd, const std::string &text);

struct RawReply {
  std::string text;    // everything read
  int status = 0;      // of the reply's status line; 0 when none came
  bool closed = false; // the server closed the connection
  double seconds = 0;  // from the call until the reply (or the close)
};

// Reads until the server closes or timeoutMs passes.
RawReply readUntilClosed(int fd, int timeoutMs);
// Reads one reply: its head and a body of its Content-Length.
RawReply readOneReply(int fd, int timeoutMs);

// Clients on as many connections that send a text one byte at a time, one
// byte to each every interval, from the first byte on again once it is all
// sent; with reconnect, a connection the server ends is made again.
class Drippers {
 public:
  Drippers(uint16_t port, size_t count, const std::string &text, int intervalMs = 1000, bool reconnect = false);
  ~Drippers();
  Drippers(const Drippers &) = delete;
  Drippers &operator=(const Drippers &) = delete;
  // False when a connection could not be made at the start.
  bool connected() const { return allConnected; }
  // Stops sending and closes every connection.
  void stop();

 private:
  std::vector<int> fds;
  std::atomic<bool> on{true};
  bool allConnected = true;
  std::thread thread;
};

// Requests a hostile client makes to "/status", each with the status the
// REST server answers it with: lengths over maxBody, not numbers, or two of
// them; chunked bodies; a 10 MB form body (accepted); NUL bytes; overlong
// cookies, headers and heads; bad base64; a request line of 100 KiB.
// authorization is a whole "Authorization: ..." header line of a user.
struct BadRequest {
  const char *name;
  std::string request;
  int status;
};
std::vector<BadRequest> badRequests(const std::string &authorization, size_t maxBody);

// Entries of a folder such as /proc/self/fd or /proc/<pid>/task.
size_t countEntries(const std::string &dir);

}  // namespace testsupport
