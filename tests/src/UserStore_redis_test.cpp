/*
 * Runs the user store against a Redis server held by the fixture, covering password checks,
 * sessions and the default administrator. Calls go through the store, while server.command() and
 * server.get() reach the same keys directly, to prepare data, inspect what was written or change
 * it behind the store's back. The early tests use one client handed in by pointer; the last one
 * lets the store open connections of its own and calls it from several threads.
 */
#include "UserStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Redis.h"
#include "RedisServer.h"
#include "Utils.h"

using testsupport::RedisServer;

// The order of the members matters: they are destroyed in reverse, so the store goes first, then
// the client it was given as a plain pointer, then the server.
class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis = std::make_unique<Redis>(server.host(), server.port(), 0);
    users.setRedis(redis.get());
    char hash[Utils::kPasswordHashSize];
    // What Redis holds is the hash; the store has to compare the plain "pw" against it.
    ASSERT_TRUE(Utils::hashPassword("pw", hash, sizeof(hash)));
    server.command({"SET", "tarvex.user.ops.password", hash});
  }

  RedisServer server;
  std::unique_ptr<Redis> redis;
  UserStore users;
};

TEST_F(UserStoreTest, PasswordCheck) {
  EXPECT_TRUE(users.checkUserPassword("ops", "pw"));
  EXPECT_FALSE(users.checkUserPassword("ops", "PW"));
  EXPECT_FALSE(users.checkUserPassword("ops", ""));
  EXPECT_FALSE(users.checkUserPassword("ops", nullptr));
  EXPECT_FALSE(users.checkUserPassword("nobody", "pw"));
  EXPECT_FALSE(users.checkUserPassword("", "pw"));
  EXPECT_FALSE(users.checkUserPassword(nullptr, "pw"));
  // A store that was never given a client has to refuse, even for a correct password.
  UserStore detached;
  EXPECT_FALSE(detached.checkUserPassword("ops", "pw"));
}

TEST_F(UserStoreTest, Sessions) {
  const char *id = "00112233445566778899aabbccddeeff";
  EXPECT_FALSE(users.checkSession("ops", id));
  ASSERT_TRUE(users.setSession("ops", id));
  EXPECT_EQ(server.get(std::string("sessions.") + id), "ops");
  // A lower bound, because the time to live is already counting down when it is read.
  EXPECT_GT(server.ttl(std::string("sessions.") + id), 3590);

  // Shortening the life to 10 seconds makes a renewal visible: it stays at 10 or less after the
  // refused check and jumps above 3590 after the accepted one.
  server.command({"EXPIRE", std::string("sessions.") + id, "10"});
  EXPECT_FALSE(users.checkSession("admin", id));  // another user's session: not renewed
  EXPECT_LE(server.ttl(std::string("sessions.") + id), 10);
  EXPECT_TRUE(users.checkSession("ops", id));
  EXPECT_GT(server.ttl(std::string("sessions.") + id), 3590);
  EXPECT_FALSE(users.checkSession("ops", ""));
  EXPECT_FALSE(users.checkSession(nullptr, id));

  // A session that could not be stored is reported, so no cookie goes out for it.
  server.command({"REPLICAOF", "127.0.0.1", std::to_string(testsupport::freeLoopbackPort())});
  EXPECT_FALSE(users.setSession("ops", "ffeeddccbbaa99887766554433221100"));
  // Makes the server a writable master again.
  server.command({"REPLICAOF", "NO", "ONE"});
}

TEST_F(UserStoreTest, DefaultAdministrator) {
  EXPECT_EQ(users.ensureDefaultAdministrator(), 0);
  EXPECT_EQ(server.get("tarvex.user.admin.full_name"), "Administrator");
  EXPECT_EQ(server.get("tarvex.user.admin.group"), "administrator");
  EXPECT_EQ(server.get("tarvex.user.admin.allowed"), "*");
  // No password is set up; "(nil)" is how the helper shows an absent key.
  EXPECT_EQ(server.get("tarvex.user.admin.password"), "(nil)");
  // Redis answers -1 for a key that exists and has no expiry.
  EXPECT_EQ(server.ttl("tarvex.user.admin.full_name"), -1);

  // An administrator who is already there is left alone: the changed name stays and the deleted
  // group is not filled in again. The call still returns 0.
  server.command({"SET", "tarvex.user.admin.full_name", "Chief"});
  server.command({"DEL", "tarvex.user.admin.group"});
  EXPECT_EQ(users.ensureDefaultAdministrator(), 0);
  EXPECT_EQ(server.get("tarvex.user.admin.full_name"), "Chief");
  EXPECT_EQ(server.get("tarvex.user.admin.group"), "(nil)");
}

// With connections of its own, threads check at once, each through its own
// connection, and what Redis holds counts at every check: nothing is cached.
TEST_F(UserStoreTest, OwnConnectionsServeThreadsAlike) {
  users.openConnections(server.host(), server.port(), 0, 4);
  const char *id = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(users.setSession("ops", id));
  // The threads count failures here and the main thread asserts once after joining them, so one
  // fault does not print up to 1200 messages.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++)
        if (!users.checkUserPassword("ops", "pw") || users.checkUserPassword("ops", "nope") ||
            !users.checkSession("ops", id) || users.checkSession("admin", id))
          wrong++;
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The 18 is the length of "connected_clients:", so the number starts right there; stoi stops at
  // the line end.
  EXPECT_GE(std::stoi(server.command({"INFO", "clients"}).substr(
                server.command({"INFO", "clients"}).find("connected_clients:") + 18)),
            5);  // the shared client and the store's own four
  server.command({"DEL", "tarvex.user.ops.password"});
  EXPECT_FALSE(users.checkUserPassword("ops", "pw"));
  server.command({"DEL", std::string("sessions.") + id});
  EXPECT_FALSE(users.checkSession("ops", id));
}
