/*
 * Plays an HTTP client on raw TCP sockets. connectTo gives a descriptor the caller must close,
 * sendAll writes to it, and the two read functions gather bytes through readSome until one overall
 * deadline, so a server that trickles its answer cannot stretch the timeout. Drippers owns its
 * sockets instead: once its thread runs, nothing else touches them until stop has joined it.
 * badRequests supplies request texts with the status expected for each.
 */
#include "RawHttp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "HTTP/1.1 413 Too Large" has its first blank at 8, so atoi starts at 9 and stops after 413.
int statusOf(const std::string &text) {
  if (text.compare(0, 5, "HTTP/") != 0) return 0;
  size_t blank = text.find(' ');
  return blank == std::string::npos ? 0 : atoi(text.c_str() + blank + 1);
}

// Reads what comes within the time left; false on close or error.
bool readSome(int fd, std::string &text, std::chrono::steady_clock::time_point deadline, bool &closed) {
  int left = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  // Less than a whole millisecond counts as none left. A negative value must not reach poll, which
  // would take it as no time limit.
  if (left <= 0) return false;
  struct pollfd ready = {fd, POLLIN, 0};
  // A timeout leaves closed as it was, which is how callers tell a silent server from one that
  // hung up.
  if (poll(&ready, 1, left) <= 0) return false;
  char buffer[65536];
  ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  if (n <= 0) {
    closed = true;
    return false;
  }
  text.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

int connectTo(uint16_t port, const char *address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  inet_pton(AF_INET, address, &peer.sin_addr);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string &text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return instead of a SIGPIPE, which would end the test
    // program.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

RawReply readUntilClosed(int fd, int timeoutMs) {
  RawReply reply;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::milliseconds(timeoutMs);
  while (readSome(fd, reply.text, deadline, reply.closed)) {
  }
  reply.status = statusOf(reply.text);
  reply.seconds = secondsSince(start);
  return reply;
}

RawReply readOneReply(int fd, int timeoutMs) {
  RawReply reply;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end = reply.text.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      size_t at = reply.text.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = strtoul(reply.text.c_str() + at + 16, nullptr, 10);
      // With the blank line found at 60 and a length of 10, the reply is complete at 60 + 4 + 10 =
      // 74 bytes. Without a Content-Length the length stays 0 and the head alone is enough. A
      // reply cut short keeps status 0.
      if (reply.text.size() >= end + 4 + length) {
        reply.status = statusOf(reply.text);
        break;
      }
    }
    if (!readSome(fd, reply.text, deadline, reply.closed)) break;
  }
  reply.seconds = secondsSince(start);
  return reply;
}

// text must not be empty, as the sending index is taken modulo its size. allConnected is settled
// before the thread starts and not changed after.
Drippers::Drippers(uint16_t port, size_t count, const std::string &text, int intervalMs, bool reconnect) {
  for (size_t i = 0; i < count; i++) {
    fds.push_back(connectTo(port));
    if (fds.back() < 0) allConnected = false;
  }
  thread = std::thread([this, port, text, intervalMs, reconnect] {
    for (size_t at = 0; on.load(); at++) {
      for (int &fd : fds) {
        if (fd >= 0 && send(fd, &text[at % text.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
        if (!reconnect) continue;
        if (fd >= 0) close(fd);
        fd = connectTo(port);
      }
      // Sleeps in steps of 50 ms so that stop need not wait out a long interval; 120 ms becomes
      // three steps, 150 ms.
      for (int waited = 0; waited < intervalMs && on.load(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

Drippers::~Drippers() { stop(); }

void Drippers::stop() {
  on = false;
  // The join comes first because the thread may replace descriptors in fds until it ends. A second
  // call, as from the destructor, finds nothing to join or close.
  if (thread.joinable()) thread.join();
  for (int &fd : fds)
    if (fd >= 0) close(fd);
  fds.clear();
}

std::vector<BadRequest> badRequests(const std::string &authorization, size_t maxBody) {
  const std::string head = "POST /status HTTP/1.1\r\nHost: x\r\nUser-Agent: curl\r\n" + authorization + "\r\n";
  const std::string form(10 * 1000 * 1000, 'a');
  return {
      {"length over the limit, no body sent", head + "Content-Length: 99999999999\r\n\r\n", 413},
      {"length just over the limit", head + "Content-Length: " + std::to_string(maxBody + 1) + "\r\n\r\n", 413},
      {"length not a number", head + "Content-Length: 12abc\r\n\r\n", 400},
      {"negative length", head + "Content-Length: -1\r\n\r\n", 400},
      {"two lengths", head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"chunked body", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"10 MB form body",
       head + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
           "\r\n\r\n" + form,
       200},
      {"NUL in the request line", std::string("GET /sta\0tus HTTP/1.1\r\nHost: x\r\n\r\n", 34), 400},
      {"NUL in a header", std::string("GET /status HTTP/1.1\r\nHost: x\0y\r\n\r\n", 36), 400},
      {"overlong cookie", "GET /status HTTP/1.1\r\nHost: x\r\nCookie: session=" + std::string(20000, 'c') + "\r\n\r\n", 431},
      {"overlong header", "GET /status HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\n", 431},
      {"too many headers", "GET /status HTTP/1.1\r\n" + [] {
         std::string many;
         for (int i = 0; i < 5000; i++) many += "X-" + std::to_string(i) + ": v\r\n";
         return many;
       }() + "\r\n", 431},
      {"bad base64", "GET /status HTTP/1.1\r\nHost: x\r\nUser-Agent: curl\r\nAuthorization: Basic !!!!\r\n\r\n", 401},
      {"request line of 100 KiB", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"no HTTP version", "GET /status\r\n\r\n", 400},
  };
}

// A folder that cannot be opened counts as 0. For /proc/self/fd the descriptor opendir itself
// holds is in the count.
size_t countEntries(const std::string &dir) {
  DIR *folder = opendir(dir.c_str());
  if (!folder) return 0;
  size_t count = 0;
  while (struct dirent *entry = readdir(folder))
    if (entry->d_name[0] != '.') count++;
  closedir(folder);
  return count;
}

}  // namespace testsupport
