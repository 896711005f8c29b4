// The engine's stored attacker lists and target deletion against a real
// Redis server: the list counts follow every store and removal, a unique
// store moves a subnet between lists, and deleting a target removes its
// lists and profiles but keeps its settings (and never the global lists).
// The engine is not started: nothing here needs a processing thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "Options.h"
#include "RedisServer.h"
#include "Tarvex.h"
#include "TempDir.h"

using namespace testsupport;

namespace {

class EngineLists : public ::testing::Test {
 protected:
  EngineLists() {
    options.wanInterface = "tvx-none-wan";
    options.lanInterface = "tvx-none-lan";
    options.redisHost = server.host();
    options.redisPort = server.port();
    options.rrdRoot = dir.file("rrd");
    options.eventScriptDir = dir.file("events");
    engine = std::make_unique<Tarvex>(options);
  }

  std::string hget(const std::string &key, const std::string &field) const {
    return server.command({"HGET", key, field});
  }

  RedisServer server;
  TempDir dir{"tarvex-engine"};
  Options options;
  std::unique_ptr<Tarvex> engine;
};

TEST_F(EngineLists, CountsFollowStoresAndRemovals) {
  LogCapture log(Trace::kWarning);
  // Two lists of one target, then the same subnet stored uniquely elsewhere.
  engine->storeAttacker("web1", "bad", "BLACK", "198.18.0.0/24", false);
  engine->storeAttacker("web1", "bad", "BLACK", "198.18.1.0/24", false);
  engine->storeAttacker("web1", "bad", "GRAY", "198.18.1.0/24", false);  // replaced, counted once
  engine->storeAttacker("web1", "good", "WHITE", "198.18.2.0/24", false);
  EXPECT_EQ(hget("tarvex.web1.attackerslists", "bad"), "2");
  EXPECT_EQ(hget("tarvex.web1.attackers.bad", "198.18.1.0/24"), "GRAY");
  EXPECT_EQ(hget("tarvex.web1.attackerslists", "good"), "1");

  engine->storeAttacker("web1", "good", "WHITE", "198.18.0.0/24", true);
  EXPECT_TRUE(log.contains("Attacker with the same subnet '198.18.0.0/24' already present, old one deleted"));
  EXPECT_EQ(hget("tarvex.web1.attackerslists", "bad"), "1");
  EXPECT_EQ(hget("tarvex.web1.attackerslists", "good"), "2");
  EXPECT_EQ(hget("tarvex.web1.attackers.bad", "198.18.0.0/24"), "(nil)");

  // The last removal from a list drops the list's count.
  EXPECT_EQ(engine->removeStoredAttacker("web1", "bad", "198.18.1.0/24"), 1);
  EXPECT_EQ(engine->removeStoredAttacker("web1", "bad", "198.18.1.0/24"), 0);
  EXPECT_EQ(hget("tarvex.web1.attackerslists", "bad"), "(nil)");
  // "dynamic" lives in the datapath only.
  EXPECT_EQ(engine->removeStoredAttacker("web1", "dynamic", "198.18.2.0/24"), 0);

  // The global forms keep the global keys, with their own message.
  engine->storeGlobalAttacker("g1", "BLACK", "198.19.0.0/16", false);
  engine->storeGlobalAttacker("g2", "BLACK", "198.19.0.0/16", true);
  EXPECT_TRUE(log.contains("Global attacker with the same subnet '198.19.0.0/16' already present, old one deleted"));
  EXPECT_EQ(hget("tarvex.global.attackerslists", "g1"), "(nil)");
  EXPECT_EQ(hget("tarvex.global.attackers.g2", "198.19.0.0/16"), "BLACK");
  engine->removeFromAllGlobalLists("198.19.0.0/16");
  EXPECT_EQ(server.command({"HLEN", "tarvex.global.attackerslists"}), "0");
}

// Without running threads every datapath step fails; Redis holds the change
// all the same, as the callers expect. Bodies that are not arrays do nothing.
TEST_F(EngineLists, BulkFormsStoreWhatTheyAreGiven) {
  EXPECT_EQ(engine->registerAttackersFast("web1", "bad", "BLACK", "[\"198.18.0.0/24\", \"198.18.1.0/24\"]", 0), 0);
  EXPECT_EQ(hget("tarvex.web1.attackerslists", "bad"), "2");
  EXPECT_EQ(engine->registerAttackersFast("web1", "bad", "BLACK", "{\"198.18.3.0/24\": 1}", 0), 0);
  EXPECT_EQ(engine->registerAttackersFast("web1", "bad", "BLACK", "not json", 0), 0);
  EXPECT_EQ(hget("tarvex.web1.attackerslists", "bad"), "2");
  // A lifetime keeps the entries out of Redis.
  EXPECT_EQ(engine->registerGlobalAttackersBulk("g1", "BLACK", "[\"198.19.0.0/16\"]", 60), 0);
  EXPECT_EQ(server.command({"EXISTS", "tarvex.global.attackers.g1"}), "0");

  // The single form stores, then stops at the first datapath failure.
  EXPECT_EQ(engine->registerAttackers("web1", "other", "GRAY", "[\"198.18.5.0/24\", \"198.18.6.0/24\"]", 0), -1);
  EXPECT_EQ(hget("tarvex.web1.attackers.other", "198.18.5.0/24"), "GRAY");
  EXPECT_EQ(hget("tarvex.web1.attackers.other", "198.18.6.0/24"), "(nil)");
  EXPECT_EQ(engine->unregisterAttackers("web1", "bad", "[\"198.18.0.0/24\"]"), 0);
  EXPECT_EQ(hget("tarvex.web1.attackerslists", "bad"), "1");
}

// Lifetimes that a request or a 64-bit microsecond count cannot carry are
// refused with an error instead of being wrapped into shorter ones.
TEST_F(EngineLists, UnrepresentableLifetimesAreRefused) {
  LogCapture log(Trace::kError);
  EXPECT_EQ(engine->setDynamicExpiry("web1", 5000), 0);
  EXPECT_EQ(engine->setDynamicExpiry("web1", -1), -1);
  EXPECT_EQ(engine->setDynamicExpiry("web1", INT64_MAX), -1);
  EXPECT_TRUE(log.contains("Target web1: dynamic list lifetime -1 s refused"));
  EXPECT_EQ(engine->addAttacker("web1", "198.18.0.0/24", 3, int64_t(1) << 32), -1);
  EXPECT_TRUE(log.contains("Attacker '198.18.0.0/24': lifetime 4294967296 s refused"));
  EXPECT_EQ(engine->registerGlobalAttacker("g1", "BLACK", "198.19.0.0/16", -5), -1);
  EXPECT_TRUE(log.contains("lifetime -5 s refused"));
}

TEST_F(EngineLists, DeletingTargetsKeepsSettingsAndGlobalLists) {
  for (const char *target : {"web1", "global"}) {
    std::string prefix = std::string("tarvex.") + target;
    server.command({"HSET", "tarvex.targets", target, "198.18.0.0/24,198.18.1.0/24"});
    server.command({"HSET", prefix + ".settings", "DESCRIPTION", "kept"});
    for (const char *kind : {"DEFAULT", "GRAY", "WHITE", "BLACK"})
      server.command({"HSET", prefix + ".profiles." + kind, "ALL.DROP", "1"});
  }
  engine->storeAttacker("web1", "bad", "BLACK", "198.18.9.0/24", false);
  engine->storeGlobalAttacker("g1", "BLACK", "198.19.0.0/16", false);

  engine->deleteTarget("web1");
  EXPECT_EQ(server.command({"HEXISTS", "tarvex.targets", "web1"}), "0");
  EXPECT_EQ(server.command({"EXISTS", "tarvex.web1.attackers.bad", "tarvex.web1.attackerslists"}), "0");
  EXPECT_EQ(server.command({"EXISTS", "tarvex.web1.profiles.DEFAULT", "tarvex.web1.profiles.GRAY",
                            "tarvex.web1.profiles.WHITE", "tarvex.web1.profiles.BLACK"}),
            "0");
  EXPECT_EQ(hget("tarvex.web1.settings", "DESCRIPTION"), "kept");

  // A target stored as "global" goes, the global lists stay.
  engine->deleteAllTargets();
  EXPECT_EQ(server.command({"HLEN", "tarvex.targets"}), "0");
  EXPECT_EQ(server.command({"EXISTS", "tarvex.global.profiles.BLACK"}), "0");
  EXPECT_EQ(hget("tarvex.global.attackers.g1", "198.19.0.0/16"), "BLACK");
  EXPECT_EQ(hget("tarvex.global.attackerslists", "g1"), "1");
}

}  // namespace
