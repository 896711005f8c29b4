// The daemon's one connection to its Redis server: one command at a time under
// a lock, reconnecting once when a command finds the connection lost. When the
// server cannot be reached the process ends with status 255.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Mutex.h"

struct redisContext;
struct redisReply;

class Redis {
 public:
  // Connects and selects the database; ends the process when it cannot.
  Redis(const char *host, uint32_t port, uint32_t db);
  virtual ~Redis();
  Redis(const Redis &) = delete;
  Redis &operator=(const Redis &) = delete;

  // Writes: 0, or -1 when the connection was lost or the server refused.
  // With ttlSeconds not 0 an EXPIRE follows under the same lock.
  virtual int set(const char *key, const char *value, uint32_t ttlSeconds = 0);
  virtual int expire(const char *key, uint32_t seconds);
  // Renews key for seconds when it holds value, in one round trip (a server
  // script; GET then EXPIRE where scripts are refused): 1 renewed, 0 absent
  // or holding another value, -1 when the connection was lost.
  virtual int expireIfEquals(const char *key, const char *value, uint32_t seconds);
  virtual int del(const char *key);

  // 0 and the value; -1 when absent, on an error reply or a lost connection,
  // and value is then left as it was.
  virtual int get(const char *key, std::string &value);
  virtual int hashGet(const char *key, const char *field, std::string &value);

  // The number of names; names is replaced only by an array reply.
  virtual int keys(const char *pattern, std::vector<std::string> &names);
  virtual int hashKeys(const char *key, std::vector<std::string> &fields);

  // 0; -1 on an error reply or a lost connection.
  virtual int hashSet(const char *key, const char *field, const char *value);
  // The new value; 0 on an error reply, -1 when the connection was lost.
  virtual int32_t hashIncrBy(const char *key, const char *field, int32_t increment);
  // Fields removed / fields held; 0 on an error reply, -1 when the connection was lost.
  virtual int hashDel(const char *key, const char *field);
  virtual int hashLen(const char *key);

  // Pipelined forms for bulk work: a batch of commands is sent before its
  // replies are read. hashSetMany sets every field to the value and gives
  // the number of fields that were new; hashGetMany fills values[i] and
  // found[i] for fields[i] and gives the number found. -1 when the connection
  // was lost (the rest of the batch is not sent).
  virtual int hashSetMany(const char *key, const std::vector<std::string> &fields, const char *value);
  virtual int hashGetMany(const char *key, const std::vector<std::string> &fields, std::vector<std::string> &values,
                          std::vector<bool> &found);

  const std::string &getHost() const { return host; }
  uint16_t getPort() const { return port; }
  uint8_t getDb() const { return db; }

 protected:
  // For test doubles: no connection.
  Redis() = default;

 private:
  enum class Outcome { kLost, kError, kReply };
  struct Result {
    Outcome outcome;
    redisReply *reply;  // null unless kReply; freed by the readers below
  };

  void connect();
  [[noreturn]] void giveUp();
  // Sends one command; the caller holds commandLock. An error reply is logged
  // with the caller's source line; a lost connection is re-established.
  Result run(int line, const char *format, ...);
  // Readers of a result; each frees the reply.
  static int statusOf(Result result);
  static int stringOf(Result result, std::string &value);
  static int arrayOf(Result result, std::vector<std::string> &out);
  static int64_t integerOf(Result result, int64_t onError);
  // Sends command(i) for i in [0, count) in batches and hands each reply to
  // take(i, reply), which frees nothing; -1 when the connection was lost.
  template <class Command, class Take>
  int pipeline(size_t count, Command command, Take take);

  redisContext *context = nullptr;
  Mutex commandLock;
  std::string host;
  uint16_t port = 0;
  uint8_t db = 0;
};
