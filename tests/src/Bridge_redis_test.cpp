// The global attacker lists load from Redis into the bridge and take part in
// the decision: a globally BLACK source meets the target's BLACK profile.
#include <gtest/gtest.h>

#include <memory>

#include "DecisionFixture.h"
#include "IPSet.h"
#include "Profile.h"
#include "Redis.h"
#include "RedisServer.h"

using namespace testsupport;

TEST(BridgeRedis, GlobalAttackerListsDecide) {
  RedisServer server;
  server.command({"HSET", "tarvex.global.attackers.g1", "198.18.0.0/24", "BLACK"});
  server.command({"HINCRBY", "tarvex.global.attackerslists", "g1", "1"});
  Redis redis(server.host(), server.port(), 0);

  DecisionFixture fx;
  fx.apply(kProfileBlack, "ALL.DROP");
  EXPECT_EQ(fx.bridge->loadGlobalAttackers(redis), 1);
  Bytes frame = udpFrame(1, 2, filler(8));
  EXPECT_EQ(fx.send(frame, Bridge::kWan), 1);
  EXPECT_EQ(fx.target->counter(VirtualScrubber::kBlackAllDropDiscards), 1u);

  fx.target->ignoreGlobalAttackers.store(1);
  EXPECT_EQ(fx.send(frame, Bridge::kWan), 0);
}
