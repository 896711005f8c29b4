/*
 * Loads profiles from a running Redis server and checks the members, meters and log lines that
 * come out. A test writes hash fields through store(), which sends commands to the server
 * directly, and loadFromRedis then reads them back through the separate Redis client. The target
 * id and the profile kind pick the hash, so the key spelled in store() has to match the one the
 * loader builds. The last test loads into a second profile and applies it with copyFrom, the way
 * to take new settings without losing running counts.
 */
#include "Profile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>

#include "Redis.h"
#include "RedisServer.h"
#include "TraceCapture.h"

using testsupport::RedisServer;
using testsupport::TraceCapture;

namespace {

class ProfileRedisTest : public ::testing::Test {
 protected:
  void SetUp() override { redis = std::make_unique<Redis>(server.host(), server.port(), 0); }

  // HSET answers with the number of fields it created, so "1" also proves that the field was new:
  // a name listed twice, or already stored, fails here. A failed ASSERT leaves only this helper,
  // and the calling test runs on with the remaining fields unset.
  void store(const std::string &target, const char *kind,
             const std::vector<std::pair<std::string, std::string>> &fields) {
    for (const auto &field : fields)
      ASSERT_EQ(server.command({"HSET", "tarvex." + target + ".profiles." + kind, field.first, field.second}),
                "1");
  }

  // Declared before the client so that it is destroyed after it.
  RedisServer server;
  std::unique_ptr<Redis> redis;
};

}  // namespace

TEST_F(ProfileRedisTest, LoadsTheStoredVocabulary) {
  store("web1", "DEFAULT",
        {{"BYPASS", "TRUE"},
         {"ALL.DROP", "0"},  // a flag by presence
         {"DEFAULT", "DROP"},
         {"THRESHOLD", "3000"},
         {"RATE.SRC", "250"},
         {"UDP.DST.53.DROP", "TRUE"},
         {"IP.TTL.64.ACCEPT", "TRUE"},
         {"IP.TTL.300.DROP", "TRUE"},  // no TTL
         {"TCP.SYN.CHECK", "ENABLED"},
         {"TCP.SYN.CHECK_METHOD", "PROXY"},
         {"TCP.MSS.MAX", "1460"},
         {"DNS.REQUEST.CHECK_METHOD", "FORCETCP"},
         {"PATTERN.1.DROP", "hex,payload+any,47 45 54"},
         {"PATTERN.01.DROP", "string,0,never"},  // not the plain form of 1
         {"PATTERN.2.DROP", "string,12,"},        // no bytes
         {"HTTP.REQUEST.FIELD.1.DROP", "User-Agent: ,curl"},
         {"HTTP.REQUEST.HOST.1.PASS", "shop.test"},
         {"RATE.DST", "many"},  // no number
         {"SOMETHING.ELSE", "x"}});
  // Has to exist before the load, because the log checks at the end look for lines written during
  // it.
  TraceCapture log(Trace::kMaxLevel);
  Profile profile(4);
  profile.loadFromRedis(redis.get(), "web1", kProfileDefault);

  EXPECT_EQ(profile.kind, kProfileDefault);
  EXPECT_EQ(profile.bypass, 1);
  EXPECT_EQ(profile.allDrop, 1);
  EXPECT_EQ(profile.defaultVerdict, 1u);
  EXPECT_EQ(profile.thresholdMbps, 3000);
  // The profile has 4 threads: 3000 / 4 = 750 Mbit/s each, and 1 Mbit is 125000 bytes.
  EXPECT_EQ(profile.thresholdMeter->limit, 750 * 125000ull);
  EXPECT_EQ(profile.rateSrc, 250);
  EXPECT_EQ(profile.rateDst, -1);
  // Port bits are indexed in network byte order, so on a little-endian host this is bit 13568, not
  // bit 53.
  EXPECT_TRUE(profile.udpDstPortDrop.test(htons(53)));
  EXPECT_TRUE(profile.ttlAccept.test(64));
  // An empty set also rules out that 300 was cut to 8 bits and stored as TTL 44.
  EXPECT_TRUE(profile.ttlDrop.none());
  EXPECT_EQ(profile.synCheckMode, kSynCheckEnabled);
  EXPECT_EQ(profile.synCheckMethod, kSynCheckMethodProxy);
  // No field names these two methods. The load still ends with RFC, although reset() alone leaves
  // the SYN-ACK method at kCheckMethodNone.
  EXPECT_EQ(profile.httpsSynCheckMethod, kSynCheckMethodRfc);
  EXPECT_EQ(profile.synAckCheckMethod, kSynCheckMethodRfc);
  EXPECT_EQ(profile.tcpMssMax, 1460u);
  EXPECT_EQ(profile.dnsCheckMethod, kDnsCheckMethodForceTcp);
  ASSERT_EQ(profile.patterns->size(), 1u);
  EXPECT_EQ(profile.patterns->at(0).mode, PatternMatch::kAnyFromPayload);
  EXPECT_EQ(profile.patterns->at(0).length, 3);
  EXPECT_EQ(memcmp(profile.patterns->at(0).data, "GET", 3), 0);
  ASSERT_EQ(profile.httpFields->size(), 1u);
  EXPECT_STREQ(profile.httpFields->at(0).value, "curl");
  ASSERT_EQ(profile.httpHosts->size(), 1u);

  EXPECT_TRUE(log.contains("Loading web1 DEFAULT profile"));
  EXPECT_TRUE(log.contains("Loading Profile Setting web1.DEFAULT ALL.DROP = 0"));
  EXPECT_TRUE(log.contains("Global Threshold set to 3000 Mbit/s"));
  EXPECT_TRUE(log.contains("Per-Source Rate Limit set to 250 pkts/s"));
  // The number is part of the setting's name, so a TTL out of range is reported as an unknown
  // name. RATE.DST is a known name, so there the value is reported instead.
  EXPECT_TRUE(log.contains("Unrecognised profile setting IP.TTL.300.DROP"));
  EXPECT_TRUE(log.contains("Unrecognised profile setting PATTERN.01.DROP"));
  EXPECT_TRUE(log.contains("Unrecognised profile setting SOMETHING.ELSE"));
  EXPECT_TRUE(log.contains("Invalid pattern #2 (len = 0)"));
  EXPECT_TRUE(log.contains("Invalid value 'many' for profile setting RATE.DST"));
  EXPECT_TRUE(log.contains("web1 DEFAULT profile loaded!"));
}

TEST_F(ProfileRedisTest, EachKindHasItsOwnHashAndALoadStartsFromDefaults) {
  store("web1", "BLACK", {{"ALL.DROP", "TRUE"}});
  store("web1", "WHITE", {{"ALL.ACCEPT", "TRUE"}, {"RATE.SRC", "10"}});
  Profile profile;
  profile.loadFromRedis(redis.get(), "web1", kProfileWhite);
  EXPECT_EQ(profile.kind, kProfileWhite);
  EXPECT_EQ(profile.allAccept, 1);
  EXPECT_EQ(profile.allDrop, 0);
  EXPECT_EQ(profile.rateSrc, 10);

  profile.loadFromRedis(redis.get(), "web1", kProfileBlack);
  EXPECT_EQ(profile.kind, kProfileBlack);
  EXPECT_EQ(profile.allDrop, 1);
  EXPECT_EQ(profile.allAccept, 0);  // reset before the load
  EXPECT_EQ(profile.rateSrc, -1);
  // The rate and its meters must go together: clearing only the number would leave the meters of
  // the earlier 10 pkts/s in force.
  EXPECT_TRUE(profile.srcMeters.empty());

  profile.loadFromRedis(redis.get(), "web2", kProfileGray);  // nothing stored
  EXPECT_EQ(profile.kind, kProfileGray);
  EXPECT_EQ(profile.allDrop, 0);
}

TEST_F(ProfileRedisTest, LongTargetIdKeepsItsSettings) {
  // 63 characters, the longest id the REST layer takes: the key is longer than 64 bytes.
  std::string target(63, 't');
  // The key has 7 + 63 + 10 + 4 = 84 characters.
  store(target, "GRAY", {{"UDP.DROP", "TRUE"}, {"TCP.SYN.RATE.SRC", "40"}});
  Profile profile;
  profile.loadFromRedis(redis.get(), target.c_str(), kProfileGray);
  EXPECT_EQ(profile.udpDrop, 1);
  EXPECT_EQ(profile.synRateSrc, 40);

  // An id that the key buffer cannot hold is refused, not cut into another key.
  std::string huge(200, 'h');
  // The hash does exist on the server, and udpDrop is still 1 from the load before, so the 0 below
  // shows both that the old value was cleared and that the stored TRUE was not applied.
  store(huge, "GRAY", {{"UDP.DROP", "TRUE"}});
  TraceCapture log(Trace::kWarning);
  profile.loadFromRedis(redis.get(), huge.c_str(), kProfileGray);
  EXPECT_EQ(profile.udpDrop, 0);
  EXPECT_EQ(profile.kind, kProfileGray);
  EXPECT_TRUE(log.contains("Profile key of target '" + huge + "' is too long"));
}

TEST_F(ProfileRedisTest, StagedLoadAppliedByCopyKeepsUnchangedMeters) {
  store("dns1", "DEFAULT", {{"DNS.REQUEST.RATE.SRC", "100"}, {"UDP.RATE.SRC", "50"}});
  Profile live(2);
  live.loadFromRedis(redis.get(), "dns1", kProfileDefault);
  RateLimiter *dns = live.dnsSrcMeters.at(20);
  ASSERT_TRUE(dns->admit(1000000, 30));

  // HSET answers "0" when it overwrites a field, which is why store(), which insists on "1", does
  // not serve here.
  ASSERT_EQ(server.command({"HSET", "tarvex.dns1.profiles.DEFAULT", "UDP.RATE.SRC", "80"}), "0");
  // A load starts from defaults, so it is done on a second profile; copyFrom then compares rates
  // and leaves the unchanged meters of the live one in place.
  Profile staged(2);
  staged.loadFromRedis(redis.get(), "dns1", kProfileDefault);
  live.copyFrom(staged);
  EXPECT_EQ(live.dnsSrcMeters.at(20), dns);
  EXPECT_EQ(dns->sum, 30u);
  EXPECT_EQ(live.udpRateSrc, 80);
  // Looked up again after the copy, since the change from 50 to 80 replaces these meters and a
  // pointer taken earlier could dangle.
  EXPECT_EQ(live.udpSrcMeters.at(20)->limit, 80u);
}
