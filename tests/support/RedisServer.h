// A real redis-server of the test's own, on a free loopback port, without
// persistence, in a temporary folder of its own. Stopped by the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Ports.h"
#include "TempDir.h"

struct redisContext;

namespace testsupport {

class RedisServer {
 public:
  // Starts the server and waits until it answers PING; throws
  // std::runtime_error when it cannot.
  RedisServer() : RedisServer(std::string()) {}
  // With a password the server asks every client for it; command() gives it.
  explicit RedisServer(std::string password);
  ~RedisServer();
  RedisServer(const RedisServer &) = delete;
  RedisServer &operator=(const RedisServer &) = delete;

  const char *host() const { return "127.0.0.1"; }
  uint16_t port() const { return serverPort; }
  pid_t pid() const { return serverPid; }
  bool running() const { return serverPid > 0; }

  // Ends the server (SIGTERM, then SIGKILL) and waits for it.
  void stop();

  // Runs one command on a connection of its own and gives the reply as text:
  // a string or status as it is, an integer in decimal, "(nil)" for nil,
  // "(error) ..." for an error, and the elements of an array joined by '\n'.
  std::string command(const std::vector<std::string> &args, int db = 0) const;
  // Convenience forms.
  std::string get(const std::string &key) const { return command({"GET", key}); }
  long long ttl(const std::string &key) const;
  void flushAll() const { command({"FLUSHALL"}); }

 private:
  bool launch(uint16_t port);

  // AUTH on a fresh connection when the server has a password.
  bool authenticate(::redisContext *context) const;

  std::string password;
  std::unique_ptr<TempDir> dir;
  uint16_t serverPort = 0;
  pid_t serverPid = -1;
};

}  // namespace testsupport
