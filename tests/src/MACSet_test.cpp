/*
 * Exercises MACSet, a table from MAC address to policy, and the MAC text functions. Tests fill a
 * set, then check it through lookup, size, walk or dump. The walk tests hand a recording callback
 * to the set and turn each key back into text, so they rely on the formatter that the last part
 * checks by itself.
 */
#include "MACSet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "LogCapture.h"
#include "LogLines.h"

namespace {

using testsupport::countLines;

const uint8_t kMacA[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
const uint8_t kMacB[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const uint8_t kMacC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};

TEST(MACSet, SetTwiceKeepsOneEntryWithTheLastPolicy) {
  MACSet set;
  EXPECT_EQ(set.lookup(kMacA), -1);
  EXPECT_EQ(set.set(kMacA, MACSet::kDrop), 0);
  // Setting a present address replaces its policy and still returns 0, so a caller cannot tell it
  // from an insert.
  EXPECT_EQ(set.set(kMacA, MACSet::kPass), 0);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.lookup(kMacA), MACSet::kPass);
  EXPECT_EQ(set.set(kMacB, MACSet::kDrop), 0);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.lookup(kMacB), MACSet::kDrop);
  EXPECT_EQ(set.lookup(kMacC), -1);
}

TEST(MACSet, RemoveAbsentFailsAndRemovePresentForgets) {
  MACSet set;
  EXPECT_EQ(set.remove(kMacA), -1);
  ASSERT_EQ(set.set(kMacA, MACSet::kDrop), 0);
  ASSERT_EQ(set.set(kMacB, MACSet::kPass), 0);
  EXPECT_EQ(set.remove(kMacA), 0);
  EXPECT_EQ(set.remove(kMacA), -1);
  EXPECT_EQ(set.lookup(kMacA), -1);
  EXPECT_EQ(set.lookup(kMacB), MACSet::kPass);
  EXPECT_EQ(set.size(), 1u);
}

TEST(MACSet, ManyEntriesSurviveTableGrowth) {
  MACSet set;
  for (int i = 0; i < 5000; i++) {
    // The index fills the last three bytes, so the 5000 addresses are distinct: 4999 becomes
    // 02:00:00:00:13:87. The policy is the index's lowest bit.
    uint8_t mac[6] = {0x02, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    ASSERT_EQ(set.set(mac, int16_t(i & 1)), 0);
  }
  EXPECT_EQ(set.size(), 5000u);
  // Looks everything up only after the last insert, so an entry lost or changed while the table
  // grew is found.
  for (int i = 0; i < 5000; i++) {
    uint8_t mac[6] = {0x02, 0, 0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    ASSERT_EQ(set.lookup(mac), i & 1);
  }
}

struct WalkLog {
  std::set<std::string> seen;
  // A value of 0 or less never stops the walk.
  int stopAfter = -1;
};

int recordEntry(const MacEntry *entry, void *context) {
  auto *log = static_cast<WalkLog *>(context);
  char text[kMacTextSize];
  log->seen.insert(formatMac(entry->key, text));
  // Counts distinct addresses, so an entry visited twice would not bring the stop closer.
  if (log->stopAfter > 0 && static_cast<int>(log->seen.size()) == log->stopAfter) return -7;
  return 0;
}

TEST(MACSet, WalkVisitsEveryEntryUntilACallbackStops) {
  MACSet set;
  WalkLog empty;
  // An unstopped walk returns the number of entries, hence 0 here and 3 below; a negative callback
  // result is returned as it is.
  EXPECT_EQ(set.walk(recordEntry, &empty), 0);
  set.set(kMacA, 0);
  set.set(kMacB, 1);
  set.set(kMacC, 0);
  WalkLog all;
  EXPECT_EQ(set.walk(recordEntry, &all), 3);
  EXPECT_EQ(all.seen, (std::set<std::string>{"00:1B:21:AA:BB:CC", "02:00:00:00:00:02",
                                              "02:00:00:00:00:03"}));
  WalkLog stopping;
  stopping.stopAfter = 2;
  EXPECT_EQ(set.walk(recordEntry, &stopping), -7);
  EXPECT_EQ(stopping.seen.size(), 2u);
}

TEST(MacText, ParseAndFormat) {
  struct Case {
    const char *text;
    int ok;
    uint8_t mac[6];
  } cases[] = {
      {"00:11:22:33:44:55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"0:1:2:3:4:5", 1, {0, 1, 2, 3, 4, 5}},
      {"00:1b:21:aa:bb:cc", 1, {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}},
      {"FF:ff:Ab:cD:00:01", 1, {0xff, 0xff, 0xab, 0xcd, 0x00, 0x01}},
      {"00:11:22:33:44", 0, {0}},
      {"", 0, {0}},
      {"zz:11:22:33:44:55", 0, {0}},
  };
  for (const Case &c : cases) {
    // Filled with 9 so that untouched bytes show. Refused texts must leave six zeros, even when
    // the bad part comes after valid ones.
    uint8_t out[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(parseMac(c.text, out), c.ok) << c.text;
    EXPECT_EQ(memcmp(out, c.mac, 6), 0) << c.text;
  }
  uint8_t out[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(parseMac(nullptr, out), 0);

  uint8_t mac[6];
  ASSERT_EQ(parseMac("00:1b:21:aa:bb:cc", mac), 1);
  char text[kMacTextSize];
  EXPECT_STREQ(formatMac(mac, text), "00:1B:21:AA:BB:CC");
}

}  // namespace

namespace {

using testsupport::countLines;

TEST(MACSet, DumpLogsEveryMacAtInfoLevel) {
  MACSet set;
  set.set(kMacA, 0);
  set.set(kMacB, 1);
  {
    // One level below info, where the dump must stay silent. The inner scope ends this capture
    // before the next one starts.
    testsupport::LogCapture quiet(Trace::kInfo - 1);
    set.dump();
    EXPECT_EQ(countLines(quiet.log(), "[MACSET]"), 0);
  }
  testsupport::LogCapture log(Trace::kInfo);
  set.dump();
  EXPECT_EQ(countLines(log.log(), "[MACSET] 00:1B:21:AA:BB:CC"), 1);
  EXPECT_EQ(countLines(log.log(), "[MACSET] 02:00:00:00:00:02"), 1);
}

}  // namespace
