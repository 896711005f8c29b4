/*
 * Checks the text side of the prefix code: strict and tolerant parsing, normalising into a sized
 * buffer, single addresses and the logged dump. The table tests format what was parsed and compare
 * it with the expected text, so a row exercises parser and formatter together. Where log lines
 * matter, a Trace on a file in a temporary directory becomes the global one for the call, is
 * cleared again, and the file is then read back.
 */
#include "IPSet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TempDir.h"
#include "Trace.h"

namespace {

std::string textOf(const IpPrefix &p) {
  char buffer[kPrefixTextSize];
  return formatPrefix(p, buffer);
}

// Runs the parser with the log in a file; gives the result and the log text.
struct Logged {
  int rc;
  std::string text;
  std::string log;
};
Logged parseLogged(int (*parser)(const char *, IpPrefix *), const char *input) {
  testsupport::TempDir dir;
  std::string path = dir.file("tarvex.log");
  Trace trace(path.c_str(), nullptr);
  // The global pointer refers to a local Trace, so it has to be cleared before this function
  // returns and the object is destroyed.
  Trace::setGlobal(&trace);
  IpPrefix p;
  memset(&p, 0, sizeof(p));
  int rc = parser(input, &p);
  Trace::setGlobal(nullptr);
  // The result is built while the temporary directory still exists. The prefix is formatted only
  // on success; after a refusal the text is empty.
  return {rc, rc == 0 ? textOf(p) : "", testsupport::readFile(path)};
}

TEST(PrefixText, StrictParser) {
  struct Case {
    const char *text;
    const char *expected;  // nullptr: refused
    // Compared in both directions: a row with false also fails if the warning does appear. 10/16
    // warns because one part fills 8 bits and the mask covers 16, while 10/8 matches exactly.
    bool warns;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3/32", false},
      {"10.1.2.0/24", "10.1.2.0/24", false},
      {"10/8", "10.0.0.0/8", false},
      {"10/16", "10.0.0.0/16", true},  // fewer parts than the mask covers: accepted, with a warning
      {"0.0.0.0/0", "0.0.0.0/0", false},
      {"255.255.255.255/32", "255.255.255.255/32", false},
      {"10.1.2.3/8", "10.1.2.3/8", false},  // host bits stay
      {"2001:db8::/32", "2001:db8::/32", false},
      {"::/0", "::/0", false},
      {"::1", "::1/128", false},
      {"::ffff:10.1.2.3/128", "::ffff:10.1.2.3/128", false},
      {"300.1.1.1", nullptr, false},
      {"10.256.0.0/16", nullptr, false},
      {"10.0.0.1/33", nullptr, false},
      {"::1/129", nullptr, false},
      {"10.0.0.0/8x", nullptr, false},
      {"10.0.0.0x/8", nullptr, false},
      {"10.0.0.0/", nullptr, false},
      {"10.0.0.0/-1", nullptr, false},
      {"10.0.0.0/ 8", nullptr, false},
      {"10.0.0.0 ", nullptr, false},
      {"10..0.1", nullptr, false},
      {"10.0.0.", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"0x0a.0.0.1", nullptr, false},
      {"2001:db8::g/32", nullptr, false},
      {"2001:db8::/32/1", nullptr, false},
      {"/8", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case &c : cases) {
    Logged r = parseLogged(parsePrefix, c.text);
    if (!c.expected) {
      EXPECT_EQ(r.rc, -1) << c.text;
      continue;
    }
    EXPECT_EQ(r.rc, 0) << c.text;
    EXPECT_EQ(r.text, c.expected) << c.text;
    EXPECT_EQ(r.log.find("Found ip smaller than netmask") != std::string::npos, c.warns) << c.text;
  }
  IpPrefix p;
  EXPECT_EQ(parsePrefix(nullptr, &p), -1);
}

// Leading blanks, line ends and trailing words are ignored here and an octet is cut to 8 bits (300
// - 256 = 44), but a mask out of range is still refused.
TEST(PrefixText, TolerantParserReadsStoredForms) {
  struct Case {
    const char *text;
    const char *expected;
  } cases[] = {
      {"10.1.2.0/24", "10.1.2.0/24"},
      {"300.1.1.1", "44.1.1.1/32"},  // low 8 bits, as stored data was read before
      {" 10.1.2.0/24\r\n", "10.1.2.0/24"},
      {"10.1.2.0/24 trailing", "10.1.2.0/24"},
      {"10/8", "10.0.0.0/8"},
      {"2001:db8::/48", "2001:db8::/48"},
      {"10.0.0.1/33", nullptr},
      {"::1/129", nullptr},
      {"bogus", nullptr},
  };
  for (const Case &c : cases) {
    IpPrefix p;
    int rc = parsePrefixTolerant(c.text, &p);
    if (!c.expected) {
      EXPECT_EQ(rc, -1) << c.text;
      continue;
    }
    // A fatal check, because p was never initialised and must not be formatted after a failed
    // parse.
    ASSERT_EQ(rc, 0) << c.text;
    EXPECT_EQ(textOf(p), c.expected) << c.text;
  }
}

TEST(PrefixText, NormaliseIntoABufferOfGivenSize) {
  char out[64];
  EXPECT_EQ(normalisePrefix("10.1.2.3/8", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "10.1.2.3/8");
  EXPECT_EQ(normalisePrefix("10/8", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "10.0.0.0/8");
  EXPECT_EQ(normalisePrefix("2001:0db8:0000::1", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "2001:db8::1/128");
  EXPECT_EQ(normalisePrefix("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");

  // The input is never grown: a short text normalised in place must fit the
  // size given, else nothing is written.
  char small[5] = "10/8";
  EXPECT_EQ(normalisePrefix(small, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "10/8");
  char exact[11] = "10/8";
  EXPECT_EQ(normalisePrefix(exact, exact, sizeof(exact)), 1);
  EXPECT_STREQ(exact, "10.0.0.0/8");

  // A known text in the buffer shows that a refused input leaves the output untouched.
  strcpy(out, "unchanged");
  EXPECT_EQ(normalisePrefix("10.0.0.1/33", out, sizeof(out)), 0);
  EXPECT_EQ(normalisePrefix("junk", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "unchanged");
  EXPECT_EQ(normalisePrefix("10.0.0.1", out, 0), 0);
}

TEST(PrefixText, DumpLogsEveryEntry) {
  testsupport::TempDir dir;
  std::string path = dir.file("tarvex.log");
  Trace trace(path.c_str(), nullptr);
  // Set to info level before the dump, so that its lines reach the file.
  trace.setTraceLevel(Trace::kInfo);
  Trace::setGlobal(&trace);
  IPSet set(nullptr, nullptr, nullptr);
  EXPECT_EQ(set.applyText("10.0.0.0/8", nullptr, true), 0);
  EXPECT_EQ(set.applyText("2001:db8::/32", nullptr, true), 0);
  set.dump();
  Trace::setGlobal(nullptr);
  // The Trace is still open at this point, so the lines must already have been written to the
  // file.
  std::string log = testsupport::readFile(path);
  EXPECT_NE(log.find("[IPSET] 10.0.0.0/8"), std::string::npos) << log;
  EXPECT_NE(log.find("[IPSET] 2001:db8::/32"), std::string::npos) << log;
}

TEST(PrefixText, Addresses) {
  IpAddress a;
  ASSERT_EQ(parseAddress("192.0.2.1", &a), 0);
  EXPECT_EQ(a.version, 4);
  EXPECT_EQ(a.address[3], 1);
  ASSERT_EQ(parseAddress("10.1", &a), 0);  // inet_aton's short form: 10.0.0.1
  EXPECT_EQ(a.address[0], 10);
  EXPECT_EQ(a.address[3], 1);
  ASSERT_EQ(parseAddress("2001:db8::1", &a), 0);
  EXPECT_EQ(a.version, 6);
  EXPECT_EQ(a.address[15], 1);
  EXPECT_EQ(parseAddress("2001:db8::1::2", &a), -1);
  EXPECT_EQ(parseAddress("nonsense", &a), -1);
  EXPECT_EQ(parseAddress(nullptr, &a), -1);

  prefix_t key;
  uint8_t bytes[16] = {};
  // Mask lengths outside 0 to 32 or 0 to 128 give -1. A key built in the caller's own storage
  // starts with a reference count of 0.
  EXPECT_EQ(initIPv4Key(&key, bytes, 33), -1);
  EXPECT_EQ(initIPv6Key(&key, bytes, -1), -1);
  EXPECT_EQ(initIPv6Key(&key, bytes, 128), 0);
  EXPECT_EQ(key.ref_count, 0);
}

}  // namespace
