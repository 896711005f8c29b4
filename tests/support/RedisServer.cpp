/*
 * Runs redis-server as a child process and talks to it with hiredis. The constructor tries ports
 * until launch has a server that answers PING; only then are serverPort and serverPid set, on
 * which the other methods rely. Each command opens, authenticates and frees a connection of its
 * own, so a selected database does not carry over to the next. stop ends the child and reaps it.
 */
#include "RedisServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <hiredis/hiredis.h>

namespace testsupport {

namespace {

std::string replyText(const redisReply *reply) {
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_ERROR:
      return "(error) " + std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    // Nested arrays are flattened: [1, [2, 3]] becomes three lines.
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (size_t i = 0; i < reply->elements; i++) {
        if (i > 0) text += '\n';
        text += replyText(reply->element[i]);
      }
      return text;
    }
    default:
      return "(nil)";
  }
}

// True just once per child: the call that sees the end also reaps it. After that the id may belong
// to another process and must get no signal.
bool exited(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

RedisServer::RedisServer(std::string password)
    : password(std::move(password)), dir(std::make_unique<TempDir>("tarvex-redis")) {
  // A port probed free can be taken again before the server binds it: retry.
  for (int attempt = 0; attempt < 10; attempt++) {
    // A port of 0 uses up an attempt as well. launch must leave no child behind when it fails,
    // since a constructor that throws never gets to the destructor.
    uint16_t port = freeLoopbackPort();
    if (port != 0 && launch(port)) return;
  }
  throw std::runtime_error("cannot start redis-server (is it installed?)");
}

RedisServer::~RedisServer() { stop(); }

bool RedisServer::launch(uint16_t port) {
  std::string portText = std::to_string(port);
  std::string logFile = dir->file("redis.log");
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Never outlive the test program, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal stays set across exec. It is tied to the thread that forked, so the object
    // must be made on a thread that lives as long as the server is needed.
    execlp("redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1",
           "--save", "", "--appendonly", "no", "--dir", dir->path().c_str(), "--logfile",
           logFile.c_str(), "--daemonize", "no", "--requirepass", password.c_str(),
           static_cast<char *>(nullptr));
    _exit(127);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited(pid)) return false;
    struct timeval timeout = {0, 200000};
    redisContext *context = redisConnectWithTimeout("127.0.0.1", port, timeout);
    if (context && !context->err && authenticate(context)) {
      redisReply *reply = static_cast<redisReply *>(redisCommand(context, "PING"));
      // An error reply or none means not ready yet, and the loop tries again until the deadline.
      bool ready = reply && reply->type == REDIS_REPLY_STATUS;
      if (reply) freeReplyObject(reply);
      redisFree(context);
      if (ready) {
        serverPort = port;
        serverPid = pid;
        return true;
      }
    } else if (context) {
      redisFree(context);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

void RedisServer::stop() {
  if (serverPid <= 0) return;
  kill(serverPid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    gone = exited(serverPid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!gone) {
    kill(serverPid, SIGKILL);
    waitpid(serverPid, nullptr, 0);
  }
  // With -1 here a second stop returns at once, and no signal can go to a reused id.
  serverPid = -1;
}

std::string RedisServer::command(const std::vector<std::string> &args, int db) const {
  struct timeval timeout = {2, 0};
  redisContext *context = redisConnectWithTimeout("127.0.0.1", serverPort, timeout);
  if (!context || context->err) {
    if (context) redisFree(context);
    return "(error) no connection";
  }
  if (!authenticate(context)) {
    redisFree(context);
    return "(error) authentication";
  }
  if (db != 0) {
    redisReply *selected = static_cast<redisReply *>(redisCommand(context, "SELECT %d", db));
    if (selected) freeReplyObject(selected);
  }
  // Arguments go by pointer and length, so they may hold blanks or NUL bytes. The pointers stay
  // good because args outlives the call.
  std::vector<const char *> argv;
  std::vector<size_t> lengths;
  for (const std::string &arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  redisReply *reply = static_cast<redisReply *>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  std::string text = reply ? replyText(reply) : "(error) no reply";
  if (reply) freeReplyObject(reply);
  redisFree(context);
  return text;
}

bool RedisServer::authenticate(redisContext *context) const {
  if (password.empty()) return true;
  // The %s makes one argument of the password, even with blanks in it.
  redisReply *reply = static_cast<redisReply *>(redisCommand(context, "AUTH %s", password.c_str()));
  bool ok = reply && reply->type == REDIS_REPLY_STATUS;
  if (reply) freeReplyObject(reply);
  return ok;
}

// Redis answers -1 for a key without expiry and -2 for a missing key. An "(error) ..." text does
// not start with a number and reads as 0.
long long RedisServer::ttl(const std::string &key) const {
  return strtoll(command({"TTL", key}).c_str(), nullptr, 10);
}

}  // namespace testsupport
