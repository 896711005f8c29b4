/*
 * Runs the Redis client class against a real server started for the test. Results are checked
 * through the server's own helpers as well as through the client, so a write and a read that are
 * wrong in the same way do not hide each other. Most calls return -1 on failure, but the counting
 * ones return 0, and the tests fix which is which. Losing the server for good ends the whole
 * process, so those cases run in a forked child and are judged by exit status and log.
 */
#include "Redis.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <unistd.h>
#include <thread>
#include <vector>

#include "ForkedChild.h"
#include "RedisServer.h"
#include "TempDir.h"
#include "Trace.h"

using testsupport::RedisServer;
using testsupport::TempDir;

namespace {

// The client is created in SetUp, when the server member is already running, and is declared after
// it so that it is destroyed first.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override { redis = std::make_unique<Redis>(server.host(), server.port(), 0); }

  RedisServer server;
  std::unique_ptr<Redis> redis;
};

// Runs the body in a child whose log goes to a file; gives back the child's
// outcome ("" or " [child exit status N]") and the log text.
std::pair<std::string, std::string> forkedWithLog(const std::function<void()> &body) {
  TempDir dir;
  std::string logPath = dir.file("tarvex.log");
  std::string outcome = testsupport::runForked([&]() -> std::string {
    // The trace lives on the child's stack, so the global pointer is cleared before it goes out of
    // scope.
    Trace trace(logPath.c_str(), nullptr);
    trace.setTraceLevel(4);
    Trace::setGlobal(&trace);
    body();
    Trace::setGlobal(nullptr);
    return "";
  });
  // Read by the parent once the child has finished, and before dir is destroyed with the file in
  // it.
  return {outcome, testsupport::readFile(logPath)};
}

}  // namespace

TEST_F(RedisTest, StringsAndExpiry) {
  std::string value = "untouched";
  // A missing key returns -1 and leaves the output alone. An empty value stored further down
  // returns 0, so callers must go by the result and not by the text.
  EXPECT_EQ(redis->get("missing", value), -1);
  EXPECT_EQ(value, "untouched");

  EXPECT_EQ(redis->set("plain", "a value with  blanks"), 0);
  EXPECT_EQ(redis->get("plain", value), 0);
  EXPECT_EQ(value, "a value with  blanks");
  // Redis answers -1 for a key without expiry: set without a third argument stores it for good.
  EXPECT_EQ(server.ttl("plain"), -1);

  EXPECT_EQ(redis->set("empty", ""), 0);
  EXPECT_EQ(redis->get("empty", value), 0);
  EXPECT_EQ(value, "");

  EXPECT_EQ(redis->set("session key", "admin", 3600), 0);
  // The lower bound leaves some seconds for a slow machine, as the time to live is already
  // running.
  EXPECT_GT(server.ttl("session key"), 3590);
  EXPECT_EQ(redis->expire("plain", 50), 0);
  EXPECT_GT(server.ttl("plain"), 40);
  EXPECT_LE(server.ttl("plain"), 50);

  EXPECT_EQ(redis->del("plain"), 0);
  EXPECT_EQ(server.get("plain"), "(nil)");
  // Deleting an absent key is a success, so callers need not check first.
  EXPECT_EQ(redis->del("never there"), 0);
}

TEST_F(RedisTest, HashesAndKeys) {
  std::vector<std::string> fields = {"stale"};
  // An absent hash is an empty one, not an error, and the stale entry is cleared.
  EXPECT_EQ(redis->hashKeys("no such hash", fields), 0);
  EXPECT_TRUE(fields.empty());

  EXPECT_EQ(redis->hashSet("tarvex.peers", "00:11:22:33:44:55", "DROP"), 0);
  EXPECT_EQ(redis->hashSet("tarvex.peers", "field with blank", "PASS"), 0);
  EXPECT_EQ(redis->hashLen("tarvex.peers"), 2);
  EXPECT_EQ(redis->hashKeys("tarvex.peers", fields), 2);
  EXPECT_EQ(fields.size(), 2u);

  std::string value;
  EXPECT_EQ(redis->hashGet("tarvex.peers", "field with blank", value), 0);
  EXPECT_EQ(value, "PASS");
  EXPECT_EQ(redis->hashGet("tarvex.peers", "absent", value), -1);

  // The value after the change is returned: 5, then 5 - 2 = 3.
  EXPECT_EQ(redis->hashIncrBy("tarvex.t1.attackerslists", "l1", 5), 5);
  EXPECT_EQ(redis->hashIncrBy("tarvex.t1.attackerslists", "l1", -2), 3);
  // The result is the number of fields removed, so the second call gives 0.
  EXPECT_EQ(redis->hashDel("tarvex.peers", "field with blank"), 1);
  EXPECT_EQ(redis->hashDel("tarvex.peers", "field with blank"), 0);
  EXPECT_EQ(redis->hashLen("no such hash"), 0);

  std::vector<std::string> names;
  // Matches tarvex.peers and tarvex.t1.attackerslists; a hash counts as one key however many
  // fields it has.
  EXPECT_EQ(redis->keys("tarvex.*", names), 2);
}

// Batches larger than one pipelined round: every field set and read back,
// new fields counted, absent ones marked.
TEST_F(RedisTest, PipelinedHashForms) {
  std::vector<std::string> fields;
  for (int i = 0; i < 3000; i++) fields.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  fields.push_back(fields[0]);  // a repeat is no new field
  // 3001 entries go in but the last repeats the first, so 3000 are new.
  EXPECT_EQ(redis->hashSetMany("bulk", fields, "BLACK"), 3000);
  // fields[1] exists and is only overwritten, so one new field is counted and the hash grows to
  // 3001.
  EXPECT_EQ(redis->hashSetMany("bulk", {fields[1], "field with blank"}, "GRAY"), 1);
  EXPECT_EQ(redis->hashLen("bulk"), 3001);

  std::vector<std::string> values;
  std::vector<bool> found;
  // Replaces the repeat, so that one of the 3001 requested fields is missing.
  fields.back() = "absent";
  EXPECT_EQ(redis->hashGetMany("bulk", fields, values, found), 3000);
  // Results are matched to fields by position, so an absent field keeps its place and is marked in
  // found.
  ASSERT_EQ(values.size(), fields.size());
  EXPECT_EQ(values[0], "BLACK");
  EXPECT_EQ(values[1], "GRAY");
  EXPECT_EQ(values[2999], "BLACK");
  EXPECT_FALSE(found.back());
  // An empty request returns 0 and clears what the previous call left in values.
  EXPECT_EQ(redis->hashGetMany("bulk", {}, values, found), 0);
  EXPECT_TRUE(values.empty());
}

// Error replies give the documented results and deliver no value.
TEST_F(RedisTest, ErrorReplies) {
  ASSERT_EQ(redis->hashSet("a hash", "f", "v"), 0);
  std::string value = "untouched";
  EXPECT_EQ(redis->get("a hash", value), -1);  // WRONGTYPE
  EXPECT_EQ(value, "untouched");
  ASSERT_EQ(redis->set("a string", "x"), 0);
  EXPECT_EQ(redis->hashGet("a string", "f", value), -1);
  EXPECT_EQ(redis->hashSet("a string", "f", "v"), -1);
  // Here 0 stands for an error, which the caller cannot tell from a counter that really reached 0.
  EXPECT_EQ(redis->hashIncrBy("a string", "f", 1), 0);
  EXPECT_EQ(redis->hashDel("a string", "f"), 0);
  EXPECT_EQ(redis->hashLen("a string"), 0);
  std::vector<std::string> fields = {"stale"};
  EXPECT_EQ(redis->hashKeys("a string", fields), 0);
  // On an error the output stays as it was, unlike for an absent hash, where it is cleared.
  EXPECT_EQ(fields, std::vector<std::string>{"stale"});
}

// A refused write is a failure, never a success: a read-only replica refuses
// SET, EXPIRE and DEL alike.
TEST_F(RedisTest, RefusedWritesFail) {
  ASSERT_EQ(redis->set("kept", "old"), 0);
  // The master's port has nobody listening, so no data is ever copied over and "kept" survives,
  // while the replica role alone makes the server refuse writes.
  ASSERT_EQ(server.command({"REPLICAOF", "127.0.0.1", std::to_string(testsupport::freeLoopbackPort())}),
            "OK");
  EXPECT_EQ(redis->set("kept", "new"), -1);
  EXPECT_EQ(redis->set("new key", "v", 3600), -1);
  EXPECT_EQ(redis->expire("kept", 10), -1);
  EXPECT_EQ(redis->del("kept"), -1);
  EXPECT_EQ(redis->hashSet("h", "f", "v"), -1);
  // Makes the server a master again; the same client then writes without reconnecting, as a
  // refusal is a reply and not a lost connection.
  ASSERT_EQ(server.command({"REPLICAOF", "NO", "ONE"}), "OK");
  EXPECT_EQ(server.get("kept"), "old");
  EXPECT_EQ(redis->set("kept", "new"), 0);
}

// Out of memory with no eviction refuses SET the same way.
TEST_F(RedisTest, OutOfMemorySetFails) {
  ASSERT_EQ(server.command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  // One byte is less than the server already uses, so the next SET is over the limit. 0 removes
  // the limit again.
  ASSERT_EQ(server.command({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  EXPECT_EQ(redis->set("k", "v"), -1);
  ASSERT_EQ(server.command({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  EXPECT_EQ(redis->set("k", "v"), 0);
}

// A dropped connection fails the one command, and the next one runs on a new
// connection that selected the same database again.
TEST_F(RedisTest, ReconnectsAndReselectsDatabase) {
  Redis db3(server.host(), server.port(), 3);
  ASSERT_EQ(db3.set("k", "three"), 0);
  // The fixture's database 0 must not see the key; otherwise the checks after the reconnect would
  // prove nothing about the database chosen.
  EXPECT_EQ(server.get("k"), "(nil)");
  EXPECT_EQ(server.command({"GET", "k"}, 3), "three");

  // The reply is the number of connections closed. If it were 0, the client would not have been
  // cut off and the test would be empty.
  EXPECT_NE(server.command({"CLIENT", "KILL", "TYPE", "normal"}), "0");
  std::string value;
  EXPECT_EQ(db3.get("k", value), -1);  // the lost command is not repeated
  EXPECT_EQ(db3.get("k", value), 0);
  EXPECT_EQ(value, "three");
  EXPECT_EQ(db3.set("k2", "again"), 0);
  // A new connection starts in database 0, so finding the key in 3 shows that the selection was
  // repeated.
  EXPECT_EQ(server.command({"GET", "k2"}, 3), "again");
}

// Commands from many threads are serialised: every increment lands.
TEST_F(RedisTest, ConcurrentCommands) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; t++)
    threads.emplace_back([this] {
      std::string value;
      for (int i = 0; i < 200; i++) {
        redis->hashIncrBy("counter", "n", 1);
        // Mixes a second kind of reply into the traffic, so that replies handed to the wrong
        // thread have a chance to do harm.
        redis->get("nothing", value);
      }
    });
  for (std::thread &thread : threads) thread.join();
  // 5 threads times 200 increments; read after the joins, when no command is under way.
  EXPECT_EQ(server.command({"HGET", "counter", "n"}), "1000");
}

TEST(RedisLoss, UnreachableAtStartEndsWith255) {
  uint16_t port = testsupport::freeLoopbackPort();
  // The constructor itself ends the process, so no command is needed.
  auto [outcome, log] = forkedWithLog([port] { Redis redis("127.0.0.1", port, 0); });
  EXPECT_EQ(outcome, " [child exit status 255]");
  EXPECT_NE(log.find("tarvex requires redis server to be up and running"), std::string::npos) << log;
  EXPECT_NE(log.find("Please start it and try again or specify a different redis server"),
            std::string::npos);
  // A first connection that fails is not reported as a reconnect.
  EXPECT_EQ(log.find("reconnecting"), std::string::npos);
}

TEST(RedisLoss, ServerGoneEndsWith255AtNextCommand) {
  RedisServer server;
  auto [outcome, log] = forkedWithLog([&server] {
    Redis redis(server.host(), server.port(), 0);
    redis.set("k", "v");
    // SIGKILL gives the server no chance to shut down in order; the client finds out from its next
    // commands.
    kill(server.pid(), SIGKILL);
    std::string value;
    // Allows about 2 s for the loss to be noticed. If the process were still alive after that, the
    // child would end normally and the outcome check would fail.
    for (int i = 0; i < 200; i++) {
      redis.get("k", value);
      usleep(10000);
    }
  });
  EXPECT_EQ(outcome, " [child exit status 255]");
  size_t connected = log.find("Successfully connected to Redis 127.0.0.1:");
  size_t lost = log.find("Redis has disconnected: reconnecting...");
  size_t first = log.find("tarvex requires redis server to be up and running");
  size_t second = log.find("Please start it and try again or specify a different redis server");
  ASSERT_NE(connected, std::string::npos) << log;
  ASSERT_NE(lost, std::string::npos) << log;
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  // The log must tell the story in order: connected, lost, then the two lines written on giving
  // up.
  EXPECT_LT(connected, lost);
  EXPECT_LT(lost, first);
  EXPECT_LT(first, second);
}
