/*
 * Checks the functions that build Redis key names, comparing each result with the literal text
 * that other users of the database rely on. A builder returns a RedisKey with a fixed buffer, and
 * callers must ask valid() before using it. Names that are missing or too long give an invalid
 * key, and user names are sanitised before they are put in.
 */
#include "RedisKeys.h"

#include <gtest/gtest.h>

#include <string>

using namespace RedisKeys;

TEST(RedisKeys, EveryBuilder) {
  struct Case {
    RedisKey key;
    const char *expected;
  } cases[] = {
      {interfaceAddress("wan"), "tarvex.ip.wan"},
      {interfaceAddress("lan"), "tarvex.ip.lan"},
      {vlanReforge(100), "tarvex.vlan_id.id.100.reforge"},
      {mirrorTrafficType(2), "tarvex.auxout.2.traffic_type"},
      {mirrorSamplingRate(0), "tarvex.auxout.0.sampling_rate"},
      {mirrorDirection(29), "tarvex.auxout.29.direction"},
      {userPassword("admin"), "tarvex.user.admin.password"},
      {userFullName("admin"), kAdminFullName},
      {userGroup("admin"), kAdminGroup},
      {userAllowed("admin"), kAdminAllowed},
      {session("0123456789abcdef0123456789abcdef"), "sessions.0123456789abcdef0123456789abcdef"},
      {targetSettings("web1"), "tarvex.web1.settings"},
      {targetProfile("web1", "GRAY"), "tarvex.web1.profiles.GRAY"},
      {attackerLists("web1"), "tarvex.web1.attackerslists"},
      {attackerLists(kGlobalOwner), kGlobalAttackerLists},
      {attackers("web1", "bad guys"), "tarvex.web1.attackers.bad guys"},
      {attackers(kGlobalOwner, "l"), "tarvex.global.attackers.l"},
  };
  // Some expected values are the named constants, which ties those to the builders:
  // userFullName("admin") must equal kAdminFullName, and kGlobalOwner in place of a target must
  // lead to kGlobalAttackerLists.
  for (const Case &c : cases) {
    EXPECT_TRUE(c.key.valid()) << c.expected;
    EXPECT_STREQ(c.key.c_str(), c.expected);
  }
}

// The buffer holds 159 characters: one more is refused, not cut into a
// shorter key that could name something else.
TEST(RedisKeys, TooLongIsRefusedNotCut) {
  const std::string fixed = "tarvex.user..password";
  // One byte of kSize is for the terminator and 21 are fixed text, which leaves 159 - 21 = 138 for
  // the name.
  std::string fits(RedisKey::kSize - 1 - fixed.size(), 'u');
  RedisKey key = userPassword(fits.c_str());
  ASSERT_TRUE(key.valid());
  EXPECT_EQ(std::string(key.c_str()).size(), RedisKey::kSize - 1);

  std::string tooLong = fits + "u";
  RedisKey refused = userPassword(tooLong.c_str());
  EXPECT_FALSE(refused.valid());
  // The key's own conversion to bool must agree with valid().
  EXPECT_FALSE(refused);
  EXPECT_STREQ(refused.c_str(), "");

  // A list name that would push ".attackers.<list>" past the end.
  std::string target(140, 't');
  // 7 + 140 + 9 = 156 characters still fit with ".settings", but the list key needs 7 + 140 + 11 +
  // 18 = 176.
  EXPECT_TRUE(targetSettings(target.c_str()).valid());
  EXPECT_FALSE(attackers(target.c_str(), "a-longer-list-name").valid());
}

// A null is refused in either position, so it cannot reach the formatting of the key.
TEST(RedisKeys, MissingNameGivesNoKey) {
  EXPECT_FALSE(userPassword(nullptr).valid());
  EXPECT_FALSE(session(nullptr).valid());
  EXPECT_FALSE(attackers("t", nullptr).valid());
  EXPECT_FALSE(targetProfile(nullptr, "WHITE").valid());
}

// User names are written into keys as the schema sanitises them, so every
// spelling of one name finds the same keys.
TEST(RedisKeys, UserNamesSanitised) {
  struct Case {
    const char *given, *name;
  } cases[] = {
      {"ops.team", "ops_team"}, {"  admin \t", "admin"}, {"a b\"c'd", "a_b_c_d"}, {"ops;x=y", "ops;x=y"}, {"", ""},
  };
  // Blanks and tabs at the ends are trimmed; dots, quotes and blanks inside become underscores,
  // while ";" and "=" stay. A dot left in place would add a level to the key: "ops.team" must give
  // tarvex.user.ops_team.password.
  for (const Case &c : cases) {
    EXPECT_EQ(userName(c.given), c.name) << c.given;
    EXPECT_EQ(std::string(userPassword(c.given).c_str()), std::string("tarvex.user.") + c.name + ".password");
    EXPECT_EQ(std::string(userFullName(c.given).c_str()), std::string("tarvex.user.") + c.name + ".full_name");
    EXPECT_EQ(std::string(userGroup(c.given).c_str()), std::string("tarvex.user.") + c.name + ".group");
    EXPECT_EQ(std::string(userAllowed(c.given).c_str()), std::string("tarvex.user.") + c.name + ".allowed");
  }
}
