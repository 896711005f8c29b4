/*
 * Checks how a VirtualScrubber takes its configuration from Redis, using a private server that the
 * fixture starts anew for every test. Values are written straight into the server as hash fields,
 * then load builds a new object for target "t1" from them, so nothing that an earlier load left in
 * an object affects the next one. The tests go from single settings and refused values through
 * plug-in masks to whole profiles and address lists, ending with the profile chosen for a packet.
 */
#include "VirtualScrubber.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DynPlugin.h"
#include "FakeClock.h"
#include "FrameLayers.h"
#include "IPSet.h"
#include "LogCapture.h"
#include "PacketInfo.h"
#include "Profile.h"
#include "Redis.h"
#include "RedisServer.h"
#include "TimeSource.h"

using namespace testsupport;

namespace {

class VirtualScrubberRedisTest : public ::testing::Test {
 protected:
  VirtualScrubberRedisTest() : time(&clock) {}

  void SetUp() override {
    server = std::make_unique<RedisServer>();
    redis = std::make_unique<Redis>(server->host(), server->port(), 0);
  }

  void setting(const char *field, const char *value) {
    server->command({"HSET", "tarvex.t1.settings", field, value});
  }

  // Loads a fresh object for target "t1".
  std::unique_ptr<VirtualScrubber> load(const DynPlugin *plugins = nullptr) {
    auto vs = std::make_unique<VirtualScrubber>(time);
    vs->loadConfiguration(*redis, "t1", plugins);
    return vs;
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to, and time goes before the clock it points at.
  FakeClock clock;
  TimeSource time;
  std::unique_ptr<RedisServer> server;
  std::unique_ptr<Redis> redis;
};

TEST_F(VirtualScrubberRedisTest, AbsentSettingsKeepTheDefaults) {
  auto vs = load();
  EXPECT_STREQ(vs->getName(), "t1");
  EXPECT_EQ(vs->vlanReforge.load(), 0);
  EXPECT_EQ(vs->autoPurging.load(), 0);
  EXPECT_EQ(vs->ignoreGlobalAttackers.load(), 0);
  EXPECT_EQ(vs->dynamicExpiry.load(), 3600000000ull);
  EXPECT_EQ(vs->type.load(), kTargetWeb);
  EXPECT_EQ(vs->pluginMask.load(), 0xFFFFFFFFu);
}

TEST_F(VirtualScrubberRedisTest, SettingsHashFields) {
  setting("VLAN_ID.REFORGE", "100");
  setting("AUTOPURGING", "TRUE");
  setting("IGNOREGLOBALATTACKERS", "true");  // only "TRUE" is on
  setting("DYNEXPIRATION", "60");
  setting("TYPE", "game");
  setting("ENABLED_PLUGINS", "NONE");
  auto vs = load();
  EXPECT_EQ(vs->vlanReforge.load(), 100);
  EXPECT_EQ(vs->autoPurging.load(), 1);
  EXPECT_EQ(vs->ignoreGlobalAttackers.load(), 0);
  EXPECT_EQ(vs->dynamicExpiry.load(), 60000000ull);
  EXPECT_EQ(vs->type.load(), kTargetGame);
  EXPECT_EQ(vs->pluginMask.load(), 0u);

  // Turning settings off deletes their fields: a reload goes back to the defaults.
  server->command({"HDEL", "tarvex.t1.settings", "AUTOPURGING", "TYPE", "ENABLED_PLUGINS"});
  setting("IGNOREGLOBALATTACKERS", "TRUE");
  // The same object is loaded again here: a field that is gone must bring back the default and not
  // leave the earlier value in place.
  vs->loadSettings(*redis);
  EXPECT_EQ(vs->autoPurging.load(), 0);
  EXPECT_EQ(vs->ignoreGlobalAttackers.load(), 1);
  EXPECT_EQ(vs->type.load(), kTargetWeb);
  EXPECT_EQ(vs->pluginMask.load(), 0xFFFFFFFFu);
}

TEST_F(VirtualScrubberRedisTest, TypesAndLifetimes) {
  struct TypeCase {
    const char *text;
    int32_t type;
  } types[] = {{"WEB", kTargetWeb}, {"dns", kTargetDns}, {"Game", kTargetGame},
               {"ISP", kTargetIsp}, {"hsp", kTargetHsp}, {"FTP", kTargetWeb}};
  for (const TypeCase &c : types) {
    setting("TYPE", c.text);
    EXPECT_EQ(load()->type.load(), c.type) << c.text;
  }

  // Lifetimes are 64-bit: more than 4294 seconds stays whole.
  struct ExpiryCase {
    const char *text;
    uint64_t micros;
  } expiries[] = {
      {"60", 60000000ull},
      {"4294", 4294000000ull},
      {"4295", 4295000000ull},
      {"86400", 86400000000ull},
      {"0", 0},
      {"abc", 3600000000ull},  // not a number: the default stays
      {"-5", 3600000000ull},
      {"12x", 3600000000ull},
      {"18446744073709", 18446744073709000000ull},  // the last that fits 64 bits
      {"18446744073710", 3600000000ull},            // beyond it: refused, not cut
  };
  LogCapture log(Trace::kWarning);
  // Seconds are stored as microseconds: 4295 seconds make 4295000000, just above the 32-bit limit
  // of 4294967296. Each row loads a fresh object, so a refused text shows up as the default of one
  // hour, while "0" is a valid number and is kept.
  for (const ExpiryCase &c : expiries) {
    setting("DYNEXPIRATION", c.text);
    EXPECT_EQ(load()->dynamicExpiry.load(), c.micros) << c.text;
  }
  EXPECT_TRUE(log.contains("ignoring DYNEXPIRATION 'abc'"));
  EXPECT_TRUE(log.contains("ignoring DYNEXPIRATION '18446744073710'"));

  setting("VLAN_ID.REFORGE", "5000");
  // A VLAN id has 12 bits, so 5000 is out of range: it is refused with a warning and the field
  // keeps 0.
  EXPECT_EQ(load()->vlanReforge.load(), 0);
  EXPECT_TRUE(log.contains("ignoring VLAN id '5000'"));
}

PluginDescriptor descriptor(const char *name) {
  PluginDescriptor d{};
  d.version = PLUGIN_VERSION;
  d.name = name;
  return d;
}

TEST_F(VirtualScrubberRedisTest, EnabledPluginsMapNamesToBits) {
  // A table of three plug-ins as the loader leaves it.
  DynPlugin plugins("/nonexistent", "/nonexistent");
  PluginDescriptor table[] = {descriptor("AlphaPlugin"), descriptor("BetaPlugin"),
                              descriptor("GammaPlugin")};
  // The index in this table is the plug-in's bit number: GammaPlugin at 2 gives 1 << 2 = 0x4, and
  // together with AlphaPlugin at 0 it is 0x5. The entries point into a local array that is
  // destroyed before plugins, so the count has to be back at 0 by then.
  for (int i = 0; i < 3; i++) plugins.descriptors[i] = &table[i];
  plugins.pluginCount = 3;

  struct Case {
    const char *text;
    uint32_t mask;
  } cases[] = {
      {"GammaPlugin,NoSuchPlugin", 0x4}, {"AlphaPlugin,GammaPlugin", 0x5},
      {"ALL", 0xFFFFFFFF},               {"", 0xFFFFFFFF},
      {"NONE", 0},                       {"NoSuchPlugin", 0},
      {"BetaPlugin", 0x2},
  };
  for (const Case &c : cases) {
    setting("ENABLED_PLUGINS", c.text);
    // Unknown names add no bit and do not fall back to all plug-ins: a list with nothing else in
    // it gives 0, the same as NONE, whereas an empty text enables all.
    EXPECT_EQ(load(&plugins)->pluginMask.load(), c.mask) << c.text;
  }
  // Without a plug-in table only the words count.
  EXPECT_EQ(VirtualScrubber::pluginMaskFor("BetaPlugin", nullptr), 0u);
  plugins.pluginCount = 0;  // nothing to unload
}

TEST_F(VirtualScrubberRedisTest, ProfilesAndListsAreLoaded) {
  server->command({"HSET", "tarvex.t1.profiles.WHITE", "ALL.ACCEPT", "1"});
  server->command({"HSET", "tarvex.t1.profiles.BLACK", "ALL.DROP", "1"});
  server->command({"HSET", "tarvex.t1.profiles.DEFAULT", "DEFAULT", "DROP"});
  // This hash holds the names of the lists. The name "mine" then leads to a hash of its own, with
  // addresses as fields and profiles as values.
  server->command({"HSET", "tarvex.t1.attackerslists", "mine", "1"});
  server->command({"HSET", "tarvex.t1.attackers.mine", "198.18.5.0/24", "BLACK"});
  server->command({"HSET", "tarvex.t1.attackers.mine", "198.18.6.7", "WHITE"});
  LogCapture log(Trace::kDebug);
  auto vs = load();
  EXPECT_TRUE(log.contains("Loading t1 configuration"));
  EXPECT_TRUE(log.contains("Loading t1 lists"));
  EXPECT_TRUE(log.contains("t1 configuration loaded!"));

  EXPECT_EQ(vs->profileWhite->allAccept, 1);
  EXPECT_EQ(vs->profileBlack->allDrop, 1);
  EXPECT_EQ(vs->profileDefault->defaultVerdict, 1u);
  for (uint32_t kind = 1; kind <= 4; kind++) EXPECT_EQ(vs->profileOf(kind)->kind, kind);
  EXPECT_EQ(vs->sourceList->size(), 2);
  EXPECT_EQ(vs->sourceList->whiteCount, 1u);
  EXPECT_EQ(vs->sourceList->blackCount, 1u);

  auto frameFrom = [](uint32_t src) {
    Ipv4Options o;
    o.src = src;
    return ethernet(0x0800, ipv4(6, tcp(1234, 80, 0x02, {}), o));
  };
  struct Case {
    uint32_t src;
    Profile *expected;
  } cases[] = {{0xC6120509, vs->profileBlack},
               {0xC6120607, vs->profileWhite},
               {0xC6120608, vs->profileDefault}};
  for (const Case &c : cases) {
    Bytes f = frameFrom(c.src);
    PacketInfo p;
    memset(&p, 0, sizeof p);
    // The parsed view points into f, so f has to live until getProfile is done.
    p.frame = f.data();
    p.length = uint16_t(f.size());
    p.parse(false);
    EXPECT_EQ(vs->getProfile(p, 0), c.expected) << std::hex << c.src;
  }
}

}  // namespace
