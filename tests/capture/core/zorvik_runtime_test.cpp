// The runtime manager's settings text (ZORVIK_REDIS_SETTINGS).
#include <gtest/gtest.h>

#include "ZorvikNetnsUtil.h"
#include "core/zorvik_runtime_internal.h"

namespace {

TEST(RuntimeManagerSettings, HostPortPasswordAndDatabase) {
  struct Case {
    const char* text;
    // Rows with -1 have a port that is not a number, a port above 65535 or a password of 64
    // characters; 63 still pass.
    int rc;
    const char* host;
    unsigned port;
    // May hold ':' and '@' itself: "h::p@ss:word" has an empty port, which gives 6379, and the
    // rest stays whole.
    const char* password;
    // A numeric suffix leaves the host even when its number is not kept, so "@300" gives 0, while
    // "@db" stays in the host.
    unsigned db;
  } cases[] = {
      {nullptr, 0, "127.0.0.1", 6379, "", 0},
      {"redis.local", 0, "redis.local", 6379, "", 0},
      {"10.1.2.3:6380:pw@3", 0, "10.1.2.3", 6380, "pw", 3},
      {"10.1.2.3@300", 0, "10.1.2.3", 6379, "", 0},
      {"10.1.2.3@db", 0, "10.1.2.3@db", 6379, "", 0},
      {"h::p@ss:word", 0, "h", 6379, "p@ss:word", 0},
      {"/run/redis.sock", 0, "/run/redis.sock", 6379, "", 0},
      {"h:port", -1, "h", 6379, "", 0},
      {"h:70000", -1, "h", 6379, "", 0},
      {"h:1:0123456789012345678901234567890123456789012345678901234567890123", -1, "h", 1, "", 0},
      {"h:1:012345678901234567890123456789012345678901234567890123456789012", 0, "h", 1,
       "012345678901234567890123456789012345678901234567890123456789012", 0},
  };
  for (const Case& c : cases) {
    ZorvikRmSettings s;
    zorviktest::StderrCapture quiet;
    EXPECT_EQ(zorvik_rm_parse_settings(c.text, &s), c.rc) << (c.text ? c.text : "(none)");
    // After a refusal the fields are not compared, so the other columns of -1 rows go unchecked.
    if (c.rc != 0) continue;
    EXPECT_STREQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_STREQ(s.password, c.password) << c.text;
    EXPECT_EQ(s.db, c.db) << c.text;
  }
}

}  // namespace
