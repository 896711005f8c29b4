/*
 * Wraps a single hiredis connection that threads share by holding commandLock for a whole
 * operation. Single commands go through run, and a converter such as statusOf or integerOf turns
 * the reply into a return value and frees it; bulk hash calls go through pipeline instead. When
 * the connection drops, connect replaces it, but the command that failed is reported as lost and
 * not sent again. If no connection can be made, the process ends.
 */
#include "Redis.h"

#include <cstdarg>
#include <new>
#include <sys/time.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include "Trace.h"

namespace {

// Holds the lock for one whole operation, reconnection included.
class Locked {
 public:
  explicit Locked(Mutex &mutex) : mutex(mutex) { mutex.lock(); }
  ~Locked() { mutex.unlock(); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  Mutex &mutex;
};

const char *errorText(const redisReply *reply) {
  return reply && reply->str && reply->len > 0 ? reply->str : "???";
}

}  // namespace

Redis::Redis(const char *host, uint32_t port, uint32_t db)
    : host(host ? host : ""), port(static_cast<uint16_t>(port)), db(static_cast<uint8_t>(db)) {
  connect();
}

Redis::~Redis() {
  if (context) redisFree(context);
}

// Apart from the constructor, callers hold commandLock, because this frees and replaces the
// context that every command uses.
void Redis::connect() {
  if (context) {
    TRACE(Trace::kNormal, "Redis has disconnected: reconnecting...");
    redisFree(context);
    context = nullptr;
  }

  // One second plus 500000 microseconds: connecting may take up to 1.5 seconds.
  struct timeval timeout = {1, 500000};
  context = redisConnectWithTimeout(host.c_str(), port, timeout);
  // The context is null if it could not be allocated, and has err set if connecting failed. giveUp
  // does not return, so the code below can rely on a working context.
  if (!context || context->err) giveUp();

  redisReply *reply = static_cast<redisReply *>(redisCommand(context, "PING"));
  if (!reply) giveUp();
  // An error reply still proves that the server answers, so it is only logged; SELECT decides
  // whether the connection is usable.
  if (reply->type == REDIS_REPLY_ERROR) TRACE(Trace::kError, "%s", errorText(reply));
  freeReplyObject(reply);

  reply = static_cast<redisReply *>(redisCommand(context, "SELECT %u", static_cast<unsigned>(db)));
  if (!reply) giveUp();
  // A new connection starts in database 0, so going on after a failed SELECT would read and write
  // the wrong data.
  if (reply->type == REDIS_REPLY_ERROR) {
    TRACE(Trace::kError, "%s", errorText(reply));
    freeReplyObject(reply);
    giveUp();
  }
  freeReplyObject(reply);

  TRACE(Trace::kInfo, "Successfully connected to Redis %s:%u@%u", host.c_str(),
        static_cast<unsigned>(port), static_cast<unsigned>(db));
}

// The daemon cannot work without its configuration store: end at once, without
// exit handlers or destructors, which could block on the other threads.
void Redis::giveUp() {
  TRACE(Trace::kError, "tarvex requires redis server to be up and running");
  TRACE(Trace::kError, "Please start it and try again or specify a different redis server");
  _exit(255);
}

// Needs commandLock held. A reply is passed on only with kReply, and the converter that receives
// the Result must free it. line is the caller's, so that the log points at the command that
// failed.
Redis::Result Redis::run(int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  redisReply *reply = static_cast<redisReply *>(redisvCommand(context, format, args));
  va_end(args);

  if (!reply) {
    // The connection works again after this, but the server may or may not have carried out the
    // command, so the caller gets kLost and decides.
    connect();
    return {Outcome::kLost, nullptr};
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    Trace::global().log(Trace::kError, __FILE__, line, "%s", errorText(reply));
    freeReplyObject(reply);
    return {Outcome::kError, nullptr};
  }
  return {Outcome::kReply, reply};
}

// Any reply other than an error counts as success, so EXPIRE on a missing key also gives 0.
int Redis::statusOf(Result result) {
  if (result.reply) freeReplyObject(result.reply);
  return result.outcome == Outcome::kReply ? 0 : -1;
}

// A missing key or field arrives as a nil reply and gives -1, just like a failure; value is then
// unchanged. Assigning by length keeps embedded zero bytes.
int Redis::stringOf(Result result, std::string &value) {
  if (!result.reply) return -1;
  int rc = -1;
  if (result.reply->type == REDIS_REPLY_STRING || result.reply->type == REDIS_REPLY_STATUS) {
    value.assign(result.reply->str, result.reply->len);
    rc = 0;
  }
  freeReplyObject(result.reply);
  return rc;
}

// Returns 0 for an empty array and for every failure alike, and leaves out untouched unless an
// array was read completely.
int Redis::arrayOf(Result result, std::vector<std::string> &out) {
  if (!result.reply) return 0;
  int count = 0;
  if (result.reply->type == REDIS_REPLY_ARRAY) {
    try {
      // Filled separately and swapped in at the end, so running out of memory halfway leaves out
      // as it was and the reply is still freed.
      std::vector<std::string> names;
      names.reserve(result.reply->elements);
      for (size_t i = 0; i < result.reply->elements; i++) {
        const redisReply *element = result.reply->element[i];
        if (element && element->str)
          names.emplace_back(element->str, element->len);
        else
          names.emplace_back();
      }
      out.swap(names);
      count = static_cast<int>(out.size());
    } catch (const std::bad_alloc &) {
      TRACE(Trace::kError, "Memory allocation error");
    }
  }
  freeReplyObject(result.reply);
  return count;
}

// A lost connection always gives -1, while an error reply or a non-integer gives onError, so a
// caller can tell them apart by choosing another value.
int64_t Redis::integerOf(Result result, int64_t onError) {
  if (result.outcome == Outcome::kLost) return -1;
  if (!result.reply) return onError;
  int64_t value = result.reply->type == REDIS_REPLY_INTEGER ? result.reply->integer : onError;
  freeReplyObject(result.reply);
  return value;
}

int Redis::set(const char *key, const char *value, uint32_t ttlSeconds) {
  Locked locked(commandLock);
  if (statusOf(run(__LINE__, "SET %s %s", key, value)) != 0) return -1;
  // SET removes an earlier expiry, so with ttlSeconds 0 the key stays until it is deleted or given
  // a new one.
  if (ttlSeconds == 0) return 0;
  return statusOf(run(__LINE__, "EXPIRE %s %u", key, ttlSeconds));
}

int Redis::expire(const char *key, uint32_t seconds) {
  Locked locked(commandLock);
  return statusOf(run(__LINE__, "EXPIRE %s %u", key, seconds));
}

// Returns 1 if the expiry was renewed, 0 if the key is missing or holds another value, and -1 if
// the connection was lost. The script compares and renews in one step on the server, so no other
// client can change the key in between.
int Redis::expireIfEquals(const char *key, const char *value, uint32_t seconds) {
  static const char *const kScript =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('EXPIRE', KEYS[1], ARGV[2]) end return 0";
  Locked locked(commandLock);
  int64_t renewed = integerOf(run(__LINE__, "EVAL %s 1 %s %s %u", kScript, key, value, seconds), -2);
  // -2 can only come from onError, for instance when the server rejects EVAL; then GET and EXPIRE
  // do the work separately.
  if (renewed != -2) return renewed > 0 ? 1 : int(renewed);
  std::string held;
  Result got = run(__LINE__, "GET %s", key);
  // Tested before stringOf, whose -1 would make a lost connection look like a value that differs.
  if (got.outcome == Outcome::kLost) return -1;
  if (stringOf(got, held) != 0 || held != value) return 0;
  return statusOf(run(__LINE__, "EXPIRE %s %u", key, seconds)) == 0 ? 1 : -1;
}

int Redis::del(const char *key) {
  Locked locked(commandLock);
  return statusOf(run(__LINE__, "DEL %s", key));
}

int Redis::get(const char *key, std::string &value) {
  Locked locked(commandLock);
  return stringOf(run(__LINE__, "GET %s", key), value);
}

int Redis::hashGet(const char *key, const char *field, std::string &value) {
  Locked locked(commandLock);
  return stringOf(run(__LINE__, "HGET %s %s", key, field), value);
}

int Redis::keys(const char *pattern, std::vector<std::string> &names) {
  Locked locked(commandLock);
  return arrayOf(run(__LINE__, "KEYS %s", pattern), names);
}

int Redis::hashKeys(const char *key, std::vector<std::string> &fields) {
  Locked locked(commandLock);
  return arrayOf(run(__LINE__, "HKEYS %s", key), fields);
}

int Redis::hashSet(const char *key, const char *field, const char *value) {
  Locked locked(commandLock);
  return statusOf(run(__LINE__, "HSET %s %s %s", key, field, value));
}

// Returns the field's new value. 0 also stands for an error reply and -1 for a lost connection, so
// neither alone proves the count.
int32_t Redis::hashIncrBy(const char *key, const char *field, int32_t increment) {
  Locked locked(commandLock);
  return static_cast<int32_t>(
      integerOf(run(__LINE__, "HINCRBY %s %s %d", key, field, static_cast<int>(increment)), 0));
}

// Gives 1 if the field was removed, 0 if it was absent or the server reported an error, and -1 if
// the connection was lost.
int Redis::hashDel(const char *key, const char *field) {
  Locked locked(commandLock);
  return static_cast<int>(integerOf(run(__LINE__, "HDEL %s %s", key, field), 0));
}

// Sends count commands in batches and passes each reply to take with its command's index. After
// -1, batches already completed remain in effect.
template <class Command, class Take>
int Redis::pipeline(size_t count, Command command, Take take) {
  constexpr size_t kBatch = 1024;  // bounds the buffered commands and replies
  for (size_t first = 0; first < count; first += kBatch) {
    // A count of 2500 gives the ranges 0 to 1023, 1024 to 2047 and 2048 to 2499.
    size_t end = first + kBatch < count ? first + kBatch : count;
    for (size_t i = first; i < end; i++)
      if (command(i) != REDIS_OK) {
        connect();
        return -1;
      }
    // Replies arrive in the order the commands were appended, and each must be read, or the next
    // command would receive a leftover one. On failure, connect drops the old context together
    // with whatever was pending.
    for (size_t i = first; i < end; i++) {
      void *reply = nullptr;
      if (redisGetReply(context, &reply) != REDIS_OK || !reply) {
        connect();
        return -1;
      }
      redisReply *r = static_cast<redisReply *>(reply);
      if (r->type == REDIS_REPLY_ERROR) TRACE(Trace::kError, "%s", errorText(r));
      // Error replies are passed on too, so take must check the type, and it must copy what it
      // needs before the reply is freed.
      take(i, r);
      freeReplyObject(r);
    }
  }
  return 0;
}

// HSET answers 1 for a new field and 0 for an overwritten one, so setting three fields of which
// one exists returns 2.
int Redis::hashSetMany(const char *key, const std::vector<std::string> &fields, const char *value) {
  Locked locked(commandLock);
  int added = 0;
  int rc = pipeline(
      fields.size(),
      [&](size_t i) { return redisAppendCommand(context, "HSET %s %s %s", key, fields[i].c_str(), value); },
      [&](size_t, const redisReply *r) { added += r->type == REDIS_REPLY_INTEGER && r->integer > 0; });
  return rc < 0 ? -1 : added;
}

int Redis::hashGetMany(const char *key, const std::vector<std::string> &fields, std::vector<std::string> &values,
                       std::vector<bool> &found) {
  Locked locked(commandLock);
  // Sized up front so that index i matches fields[i]. found separates a missing field from one
  // that stores an empty string.
  values.assign(fields.size(), std::string());
  found.assign(fields.size(), false);
  int count = 0;
  int rc = pipeline(
      fields.size(), [&](size_t i) { return redisAppendCommand(context, "HGET %s %s", key, fields[i].c_str()); },
      [&](size_t i, const redisReply *r) {
        if (r->type != REDIS_REPLY_STRING) return;
        values[i].assign(r->str, r->len);
        found[i] = true;
        count++;
      });
  return rc < 0 ? -1 : count;
}

// A missing key has length 0, which is also the result for an error reply; -1 means the connection
// was lost.
int Redis::hashLen(const char *key) {
  Locked locked(commandLock);
  return static_cast<int>(integerOf(run(__LINE__, "HLEN %s", key), 0));
}
