/*
 * Exercises IPSet through its public calls: longest-prefix lookup, exact search, replacement,
 * removal, walking, expiry and loading from text. Small helpers turn a text into a prefix and pick
 * the IPv4 or IPv6 call by its version. Entry data are plain numbers dressed as pointers, so a
 * test can tell which entry was found or handed to the free callback. The expiry tests run on a
 * fake clock that moves only when a test sets it, which makes due times exact.
 */
#include "IPSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "TempDir.h"
#include "TimeSource.h"

using testsupport::FakeClock;

namespace {

// The value is an identity only and points at no object, so nothing may dereference it.
void *tag(uintptr_t v) { return reinterpret_cast<void *>(v); }

// A bad text is recorded as a failure but does not end the test: the fatal ASSERT macros need a
// function returning void.
IpPrefix prefixOf(const char *text) {
  IpPrefix p;
  EXPECT_EQ(parsePrefix(text, &p), 0) << text;
  return p;
}

int addText(IPSet &set, const char *text, void *data, uint64_t timestamp = 0, uint64_t timeout = 0) {
  IpPrefix p = prefixOf(text);
  return p.version == 4 ? set.addIPv4(p.address, p.prefixLength, data, timestamp, timeout)
                        : set.addIPv6(p.address, p.prefixLength, data, timestamp, timeout);
}

int removeText(IPSet &set, const char *text) {
  IpPrefix p = prefixOf(text);
  return p.version == 4 ? set.removeIPv4(p.address, p.prefixLength) : set.removeIPv6(p.address, p.prefixLength);
}

void *best(IPSet &set, const char *text) {
  IpPrefix p = prefixOf(text);
  return p.version == 4 ? set.bestMatchIPv4(p.address, p.prefixLength) : set.bestMatchIPv6(p.address, p.prefixLength);
}

// Records what the free callback was handed.
struct FreeLog {
  // Kept in call order, which the tests use to check in what order entries leave.
  std::vector<uintptr_t> freed;
  // Static because the set takes a plain function pointer; the log arrives as the owner given to
  // the set's constructor.
  static void callback(void *data, void *owner) {
    static_cast<FreeLog *>(owner)->freed.push_back(reinterpret_cast<uintptr_t>(data));
  }
};

std::vector<std::string> walkTexts(const IPSet &set, void *filter = nullptr, uint64_t since = 0) {
  std::vector<std::string> out;
  // A lambda without captures converts to a function pointer, so the output vector has to travel
  // through the context argument. Returning 0 lets the walk go on.
  set.walk(filter, since,
           [](const IpPrefix &prefix, void *, uint64_t, uint64_t, uint64_t, void *context) {
             char text[kPrefixTextSize];
             static_cast<std::vector<std::string> *>(context)->push_back(formatPrefix(prefix, text));
             return 0;
           },
           &out);
  return out;
}

TEST(IPSetLookup, LongestPrefixTable) {
  IPSet set(nullptr, nullptr, nullptr);
  struct Entry {
    const char *prefix;
    uintptr_t data;
  } entries[] = {
      {"0.0.0.0/0", 1},       {"10.0.0.0/8", 2},      {"10.1.0.0/16", 3},  {"10.1.2.0/24", 4},
      {"10.1.2.3/32", 5},     {"10.1.2.128/25", 6},   {"192.168.0.0/23", 7}, {"255.255.255.255/32", 8},
      {"::/0", 11},           {"2001:db8::/32", 12},  {"2001:db8:1::/48", 13}, {"2001:db8:1::1/128", 14},
      {"::ffff:0:0/96", 15},  {"::1/128", 16},        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", 17},
      {"2001:db8:0:0:8000::/65", 18},
  };
  // Nested prefixes are stored out of length order (the /25 follows the /32), so the match must
  // depend on the prefix tree and not on insertion order.
  for (const Entry &e : entries) ASSERT_EQ(addText(set, e.prefix, tag(e.data)), 0) << e.prefix;

  struct Case {
    const char *key;
    uintptr_t expected;  // 0: nothing covers it
  } cases[] = {
      {"10.1.2.3", 5},           // host entry beats every covering prefix
      {"10.1.2.4", 4},           // /24
      {"10.1.2.200", 6},         // /25 inside the /24
      {"10.1.3.1", 3},           // /16
      {"10.200.0.1", 2},         // /8
      {"11.0.0.1", 1},           // only the default covers it
      {"192.168.1.255", 7},      // /23 spans two /24s
      {"192.168.2.0", 1},
      {"255.255.255.255", 8},
      {"10.1.2.0/24", 4},        // a prefix key matches an equal entry
      {"10.1.2.0/23", 3},        // ... and only entries no longer than itself
      {"10.1.2.128/26", 6},
      {"0.0.0.0/0", 1},
      {"2001:db8:1::1", 14},
      {"2001:db8:1::2", 13},
      {"2001:db8:2::1", 12},
      {"2001:db9::1", 11},
      {"::1", 16},
      {"::2", 11},
      {"::ffff:10.1.2.3", 15},   // IPv4-mapped stays IPv6: the IPv4 entries do not apply
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 17},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 11},
      {"2001:db8::8000:0:0:1", 18},  // bit 64 set: the /65
      {"2001:db8::7fff:0:0:1", 12},
      {"2001:db8::/31", 11},
  };
  // Compared as integers, so a mismatch prints the two entry numbers along with the key.
  for (const Case &c : cases) EXPECT_EQ(reinterpret_cast<uintptr_t>(best(set, c.key)), c.expected) << c.key;

  // Without the defaults nothing covers the outside addresses.
  EXPECT_EQ(removeText(set, "0.0.0.0/0"), 0);
  EXPECT_EQ(removeText(set, "::/0"), 0);
  EXPECT_EQ(best(set, "11.0.0.1"), nullptr);
  EXPECT_EQ(best(set, "2001:db9::1"), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(best(set, "10.200.0.1")), 2u);

  // Out-of-range bits find nothing.
  uint8_t a[16] = {10, 1, 2, 3};
  EXPECT_EQ(set.bestMatchIPv4(a, 33), nullptr);
  EXPECT_EQ(set.bestMatchIPv4(a, -1), nullptr);
  EXPECT_EQ(set.bestMatchIPv6(a, 129), nullptr);
  // The kind lookup answers a bad length with 0, the same value it gives when nothing covers the
  // address.
  EXPECT_EQ(set.lookupProfileKindIPv4(a, 33), 0);
}

TEST(IPSetLookup, HitsAndDetails) {
  IPSet set(nullptr, nullptr, nullptr);
  // The data is the kind plus 1, yet the kind lookup below returns the bare kind.
  ASSERT_EQ(addText(set, "10.0.0.0/8", tag(IPSet::kKindBlack + 1), 1234, 0), 0);
  uint8_t a[4] = {10, 9, 8, 7};
  IpPrefix found;
  // Starting at 99 proves that the lookup really writes the 0 expected below.
  uint64_t ts = 0, hits = 99;
  EXPECT_EQ(set.lookupIPv4Details(a, 32, &found, &ts, &hits), tag(IPSet::kKindBlack + 1));
  EXPECT_EQ(hits, 0u);
  EXPECT_EQ(ts, 1234u);
  EXPECT_EQ(found.version, 4);
  EXPECT_EQ(found.prefixLength, 8);
  EXPECT_EQ(found.address[0], 10);

  // This call and the bestMatchIPv4 after it each count one hit, which makes the 2 checked below.
  EXPECT_EQ(set.lookupProfileKindIPv4(a), IPSet::kKindBlack);
  EXPECT_NE(set.bestMatchIPv4(a), nullptr);
  set.lookupIPv4Details(a, 32, nullptr, nullptr, &hits);
  EXPECT_EQ(hits, 2u);  // the details lookup itself did not count

  // Re-adding the prefix resets the count.
  ASSERT_EQ(addText(set, "10.0.0.0/8", tag(IPSet::kKindWhite + 1)), 0);
  set.lookupIPv4Details(a, 32, nullptr, nullptr, &hits);
  EXPECT_EQ(hits, 0u);
  EXPECT_EQ(set.lookupProfileKindIPv4(a), IPSet::kKindWhite);

  uint8_t other[4] = {11, 0, 0, 1};
  EXPECT_EQ(set.lookupProfileKindIPv4(other), 0);
  // Each of the output pointers may be null when the caller does not need that detail.
  EXPECT_EQ(set.lookupIPv4Details(other, 32, nullptr, nullptr, nullptr), nullptr);

  // Exact search wants exactly the stored prefix.
  EXPECT_EQ(set.findExactIPv4(a, 8), tag(IPSet::kKindWhite + 1));
  // A longest-prefix search with 16 bits would find the /8; the exact search must not, and neither
  // must the shorter /7.
  EXPECT_EQ(set.findExactIPv4(a, 16), nullptr);
  EXPECT_EQ(set.findExactIPv4(a, 7), nullptr);
}

// Follows the data through its life: 2 is freed when 4 replaces it, 4 when 5 replaces it, 1 on
// removal, and 3 and 5 when the set is destroyed.
TEST(IPSetEntries, CountsAndFreeCallbackAfterInsertsReinsertsAndDeletes) {
  FreeLog log;
  {
    // The inner scope destroys the set while the log is still alive, so the destructor's callbacks
    // can be checked afterwards.
    IPSet set(FreeLog::callback, &log, nullptr);
    EXPECT_EQ(addText(set, "10.0.0.0/8", tag(1)), 0);
    EXPECT_EQ(addText(set, "10.1.0.0/16", tag(2)), 0);
    EXPECT_EQ(addText(set, "2001:db8::/32", tag(3)), 0);
    EXPECT_EQ(set.size(), 3);

    // Same prefix again: count unchanged, old data freed.
    EXPECT_EQ(addText(set, "10.1.0.0/16", tag(4)), 0);
    EXPECT_EQ(set.size(), 3);
    EXPECT_EQ(log.freed, std::vector<uintptr_t>({2}));

    // Host bits do not make a different prefix.
    EXPECT_EQ(addText(set, "10.1.2.3/16", tag(5)), 0);
    EXPECT_EQ(set.size(), 3);

    // Removing what was never added: -2 and no stray node.
    int nodes = set.tree4.num_active_node;
    EXPECT_EQ(removeText(set, "10.2.0.0/16"), -2);
    EXPECT_EQ(removeText(set, "10.0.0.0/9"), -2);
    EXPECT_EQ(set.tree4.num_active_node, nodes);
    EXPECT_EQ(set.size(), 3);

    EXPECT_EQ(removeText(set, "10.0.0.0/8"), 0);
    EXPECT_EQ(removeText(set, "10.0.0.0/8"), -2);
    EXPECT_EQ(set.size(), 2);
    uint8_t a[16] = {10, 1, 0, 0};
    // A length out of range gives -1, which a caller can tell from -2 for a valid prefix that is
    // absent.
    EXPECT_EQ(set.removeIPv4(a, 33), -1);
    EXPECT_EQ(set.addIPv4(a, 33, tag(9), 0, 0), -1);
    EXPECT_EQ(set.addIPv6(a, 129, tag(9), 0, 0), -1);
    EXPECT_EQ(set.size(), 2);

    // Data 9 is missing from the list: a refused add does not hand its data to the callback, so it
    // stays with the caller.
    EXPECT_EQ(log.freed, std::vector<uintptr_t>({2, 4, 1}));
    log.freed.clear();
  }
  // Destruction hands every remaining entry's data to the callback.
  std::sort(log.freed.begin(), log.freed.end());
  EXPECT_EQ(log.freed, std::vector<uintptr_t>({3, 5}));
}

TEST(IPSetEntries, EntriesWithDataZeroStayConsistent) {
  // The temporary sets store no data; membership must not depend on it.
  IPSet set(nullptr, nullptr, nullptr);
  EXPECT_EQ(addText(set, "10.0.0.0/8", nullptr), 0);
  EXPECT_EQ(addText(set, "10.0.0.0/8", nullptr), 0);
  EXPECT_EQ(set.size(), 1);
  EXPECT_EQ(walkTexts(set), std::vector<std::string>({"10.0.0.0/8"}));
  EXPECT_EQ(removeText(set, "10.0.0.0/8"), 0);
  EXPECT_EQ(set.size(), 0);
  EXPECT_TRUE(walkTexts(set).empty());
  // Removing the last entry must also take its node out of the tree, not just unlink the entry.
  EXPECT_EQ(set.tree4.num_active_node, 0);
}

TEST(IPSetEntries, ProfileCountsFollowAddsReplacementsAndRemovals) {
  IPSet set(IPSet::profileCountCallback, nullptr, nullptr);
  EXPECT_EQ(set.addProfilePrefix(prefixOf("10.0.0.1"), IPSet::kKindWhite, 0, 0), 0);
  EXPECT_EQ(set.addProfilePrefix(prefixOf("10.0.0.2"), IPSet::kKindBlack, 0, 0), 0);
  EXPECT_EQ(set.addProfilePrefix(prefixOf("2001:db8::2"), IPSet::kKindBlack, 0, 0), 0);
  EXPECT_EQ(set.addProfilePrefix(prefixOf("10.0.0.3"), IPSet::kKindGray, 0, 0), 0);
  EXPECT_EQ(set.whiteCount, 1u);
  EXPECT_EQ(set.blackCount, 2u);

  // A replacement moves the entry from one count to the other.
  EXPECT_EQ(set.addProfilePrefix(prefixOf("10.0.0.1"), IPSet::kKindBlack, 0, 0), 0);
  EXPECT_EQ(set.whiteCount, 0u);
  EXPECT_EQ(set.blackCount, 3u);
  EXPECT_EQ(set.size(), 4);

  EXPECT_EQ(removeText(set, "10.0.0.2"), 0);
  EXPECT_EQ(set.blackCount, 2u);

  IpPrefix bad = prefixOf("10.0.0.9");
  // 40 bits is too long for IPv4. The add must fail without having raised the black count.
  bad.prefixLength = 40;
  EXPECT_EQ(set.addProfilePrefix(bad, IPSet::kKindBlack, 0, 0), -1);
  EXPECT_EQ(set.blackCount, 2u);

  // Removes by data value and returns how many entries went, here the single gray one. The two
  // black entries left are what clear() then reports.
  EXPECT_EQ(set.removeEntries(IPSet::profileData(IPSet::kKindGray)), 1);
  EXPECT_EQ(set.size(), 2);
  EXPECT_EQ(set.clear(), 2);
  EXPECT_EQ(set.size(), 0);
  EXPECT_EQ(set.whiteCount, 0u);
  EXPECT_EQ(set.blackCount, 0u);
}

TEST(IPSetEntries, WalkOrderFilterAndSince) {
  IPSet set(nullptr, nullptr, nullptr);
  addText(set, "10.3.0.0/16", tag(1), 300);
  addText(set, "2001:db8::/32", tag(2), 100);
  addText(set, "10.1.0.0/16", tag(1), 200);
  addText(set, "10.2.0.0/16", tag(2), 400);
  // Insertion order, whatever the address order.
  EXPECT_EQ(walkTexts(set), std::vector<std::string>({"10.3.0.0/16", "2001:db8::/32", "10.1.0.0/16", "10.2.0.0/16"}));
  // A re-added entry moves to the end.
  addText(set, "10.3.0.0/16", tag(1), 500);
  EXPECT_EQ(walkTexts(set), std::vector<std::string>({"2001:db8::/32", "10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}));
  // The filter is compared with the entry's data; null stands for no filter, so entries of either
  // data are visited.
  EXPECT_EQ(walkTexts(set, tag(2)), std::vector<std::string>({"2001:db8::/32", "10.2.0.0/16"}));
  EXPECT_EQ(walkTexts(set, nullptr, 300), std::vector<std::string>({"10.2.0.0/16", "10.3.0.0/16"}));

  // A negative result stops the walk and is returned.
  int calls = 0;
  int rc = set.walk(nullptr, 0,
                    [](const IpPrefix &, void *, uint64_t, uint64_t, uint64_t, void *context) {
                      return ++*static_cast<int *>(context) == 2 ? -7 : 0;
                    },
                    &calls);
  EXPECT_EQ(rc, -7);
  EXPECT_EQ(calls, 2);
  // A walk that is not stopped returns how many entries it handed to the callback; two carry this
  // data.
  EXPECT_EQ(set.walk(tag(1), 0, [](const IpPrefix &, void *, uint64_t, uint64_t, uint64_t, void *) { return 0; },
                     nullptr),
            2);
}

class IPSetExpiry : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1700000000;
  // Takes an offset from the start time, not a step forward, so a test may also go back with
  // at(0). The clock must be set before the tick, which makes the time source take the new
  // reading.
  void at(int64_t seconds) {
    clock.set(kStart + seconds, 0);
    time.tick();
  }
  uint64_t now() const { return time.micros(); }
  // Declared before the time source, which holds its address; members are built in this order and
  // destroyed in reverse.
  FakeClock clock{kStart};
  TimeSource time{&clock};
};

TEST_F(IPSetExpiry, MixedLifetimesExpireOnTheirOwnTime) {
  IPSet set(nullptr, nullptr, &time, 0);
  const uint64_t hour = 3600ull * 1000000;
  const uint64_t day = 86400ull * 1000000;
  addText(set, "10.0.0.1", tag(1), now(), hour);
  // Added second but due first, so expire() must not stop at the oldest entry that is not yet due.
  addText(set, "10.0.0.2", tag(1), now(), 3 * 1000000);  // after the hour-long one
  // Two days are 172,800,000,000 microseconds, while 32 bits end at 4,294,967,295, about 71
  // minutes. A truncated lifetime would make this entry leave far too early.
  addText(set, "10.0.0.3", tag(1), now(), 2 * day);      // does not fit 32 bits of microseconds
  addText(set, "10.0.0.4", tag(1), now(), 0);            // never expires
  EXPECT_EQ(set.timedEntries(), 3u);

  at(2);
  EXPECT_EQ(set.expire(nullptr), 0);
  at(4);
  EXPECT_EQ(set.expire(nullptr), 1);
  EXPECT_EQ(best(set, "10.0.0.2"), nullptr);
  EXPECT_NE(best(set, "10.0.0.1"), nullptr);

  at(3601);
  EXPECT_EQ(set.expire(nullptr), 1);
  EXPECT_EQ(best(set, "10.0.0.1"), nullptr);

  at(86400);  // a day: the two-day entry is still there
  EXPECT_EQ(set.expire(nullptr), 0);
  EXPECT_NE(best(set, "10.0.0.3"), nullptr);
  at(2 * 86400 + 1);
  EXPECT_EQ(set.expire(nullptr), 1);
  EXPECT_EQ(set.size(), 1);
  EXPECT_EQ(set.timedEntries(), 0u);
  EXPECT_NE(best(set, "10.0.0.4"), nullptr);

  // removeTimed leaves untimed entries.
  addText(set, "10.0.0.5", tag(1), now(), hour);
  EXPECT_EQ(set.removeTimed(nullptr), 1);
  EXPECT_EQ(set.size(), 1);
}

TEST_F(IPSetExpiry, BudgetAndFilter) {
  FreeLog log;
  // The last argument limits how many entries a single expire() call removes, here 3.
  IPSet set(FreeLog::callback, &log, &time, 3);
  char text[32];
  // Ten entries of data 1 and five of data 2, with lifetimes that fall
  // in no particular order, all due by 20 s.
  for (int i = 0; i < 15; i++) {
    snprintf(text, sizeof(text), "10.0.0.%d", i);
    // 7 and 15 share no factor, so the lifetimes are 1 to 15 seconds, each used once: i = 0, 1, 2,
    // 3 give 1, 8, 15, 7.
    uint64_t lifetime = static_cast<uint64_t>((i * 7) % 15 + 1) * 1000000;
    addText(set, text, tag(i < 10 ? 1 : 2), now(), lifetime);
  }
  addText(set, "10.0.1.0/24", tag(1), now(), 3600ull * 1000000);
  at(20);

  // With a filter, due entries of other data are stepped over and not counted.
  EXPECT_EQ(set.expire(tag(2)), 3);
  // Five entries carry data 2, so the budget of 3 takes them in two calls. Entries of data 1 that
  // are due earlier must not use up that budget.
  EXPECT_EQ(set.expire(tag(2)), 2);
  EXPECT_EQ(set.expire(tag(2)), 0);
  for (uintptr_t freed : log.freed) EXPECT_EQ(freed, 2u);

  // The ten due entries of data 1 are still there and leave as 3, 3, 3 and 1.
  EXPECT_EQ(set.expire(nullptr), 3);
  EXPECT_EQ(set.expire(nullptr), 3);
  EXPECT_EQ(set.expire(nullptr), 3);
  EXPECT_EQ(set.expire(nullptr), 1);
  EXPECT_EQ(set.expire(nullptr), 0);
  EXPECT_EQ(set.size(), 1);  // the hour-long entry

  // Entries leave soonest-due first.
  set.clear();
  // clear() has just freed the hour-long entry, so the log is emptied to hold only what the next
  // expiry removes.
  log.freed.clear();
  at(0);
  for (int i = 0; i < 6; i++) {
    snprintf(text, sizeof(text), "10.0.2.%d", i);
    // Lifetimes run against insertion order: i = 5 is due after 1 second and i = 0 after 6. The
    // budget of 3 therefore takes data 105, 104 and 103.
    addText(set, text, tag(100 + i), now(), static_cast<uint64_t>(6 - i) * 1000000);
  }
  at(10);
  EXPECT_EQ(set.expire(nullptr), 3);
  EXPECT_EQ(log.freed, std::vector<uintptr_t>({105, 104, 103}));
}

TEST_F(IPSetExpiry, ReplacingATimedEntryRestartsItsLifetime) {
  IPSet set(nullptr, nullptr, &time, 0);
  addText(set, "10.0.0.1", tag(1), now(), 5 * 1000000);
  at(4);
  addText(set, "10.0.0.1", tag(1), now(), 5 * 1000000);
  at(6);
  // The first lifetime would have ended at second 5. The replacement made at second 4 runs until
  // 9, so nothing is due at 6.
  EXPECT_EQ(set.expire(nullptr), 0);
  // A timeout of 0 must also take the prefix out of the timed entries, or the old due time would
  // still remove it.
  addText(set, "10.0.0.1", tag(1), now(), 0);  // now without a lifetime
  EXPECT_EQ(set.timedEntries(), 0u);
  at(100);
  EXPECT_EQ(set.expire(nullptr), 0);
  EXPECT_EQ(set.size(), 1);
}

// Many timed entries (the expiry heap spans several blocks, grows and gives
// blocks back): they leave in due order, budget by budget, and replaced or
// removed entries leave the heap with them.
TEST_F(IPSetExpiry, ManyTimedEntriesLeaveInDueOrder) {
  FreeLog log;
  IPSet set(FreeLog::callback, &log, &time, 1000);
  // A fixed seed gives the same lifetimes on each run, so a failure can be repeated.
  std::mt19937 rng(9);
  const int n = 20000;
  std::vector<uint64_t> due(n);
  for (int i = 0; i < n; i++) {
    // The index is spread over the last three bytes to make addresses distinct: i = 19999 becomes
    // 10.0.78.31.
    uint8_t a[4] = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    due[i] = 1 + rng() % 100;
    ASSERT_EQ(set.addIPv4(a, 32, tag(static_cast<uintptr_t>(i + 1)), now(), due[i] * 1000000), 0);
  }
  // Every third entry is removed, every fifth given a lifetime of 1000 s.
  size_t remaining = 0;
  for (int i = 0; i < n; i++) {
    uint8_t a[4] = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    // Tested before the fifth, so an index divisible by both, such as 15, is removed and not added
    // again.
    if (i % 3 == 0) {
      ASSERT_EQ(set.removeIPv4(a, 32), 0);
    } else if (i % 5 == 0) {
      due[i] = 1000;
      ASSERT_EQ(set.addIPv4(a, 32, tag(static_cast<uintptr_t>(i + 1)), now(), due[i] * 1000000), 0);
    } else {
      remaining++;
    }
  }
  // Each entry left has a lifetime, so the two counts must agree; a heap slot left behind by a
  // removal or replacement would make them differ.
  EXPECT_EQ(set.timedEntries(), static_cast<uint32_t>(set.size()));
  log.freed.clear();  // the removed and replaced data
  for (int second = 1; second <= 101; second++) {
    at(second);
    int removed;
    while ((removed = set.expire(nullptr)) > 0) EXPECT_LE(removed, 1000);
    // Data is the index plus 1, hence the subtraction. This catches entries leaving too early; an
    // entry due at second 5 may go at 6 but not at 5.
    for (uintptr_t freed : log.freed) ASSERT_LT(due[freed - 1], static_cast<uint64_t>(second)) << freed;
    remaining -= log.freed.size();
    log.freed.clear();
  }
  // Catches entries that leave late: lifetimes of at most 100 seconds must all have run out by
  // second 101.
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(set.timedEntries(), static_cast<uint32_t>(set.size()));
  at(1001);
  // The 2666 entries with 1000 seconds are left, more than one budget, so a single call would not
  // empty the set.
  while (set.expire(nullptr) > 0) {
  }
  EXPECT_EQ(set.size(), 0);
  EXPECT_EQ(set.timedEntries(), 0u);
}

// The last argument of applyText chooses between adding and removing. Text that does not parse
// gives -3, and removing an absent prefix gives -2.
TEST(IPSetText, ApplyTextAndLoadFile) {
  IPSet set(nullptr, nullptr, nullptr);
  EXPECT_EQ(set.applyText("10.0.0.0/8", tag(1), true), 0);
  EXPECT_EQ(set.applyText("10.0.0.0/33", tag(1), true), -3);
  EXPECT_EQ(set.applyText("nonsense", tag(1), true), -3);
  EXPECT_EQ(set.applyText("10.9.0.0/16", tag(1), false), -2);
  EXPECT_EQ(set.applyText("10.0.0.0/8", tag(1), false), 0);

  testsupport::TempDir dir;
  std::string path = dir.path() + "/list.txt";
  {
    std::ofstream f(path);
    f << "# attackers\n\n10.0.0.0/8\n2001:db8::/32\r\n300.1.1.1\n" << std::string(300, '1') << "\n192.0.2.1\n";
  }
  EXPECT_EQ(set.loadFile(path.c_str(), tag(7)), 3);
  // The set was empty before the load, since the /8 was removed above, so the walk shows just the
  // file's entries in file order.
  EXPECT_EQ(walkTexts(set), std::vector<std::string>({"10.0.0.0/8", "2001:db8::/32", "192.0.2.1/32"}));
  EXPECT_EQ(set.loadFile((dir.path() + "/missing").c_str(), tag(7)), -1);
  EXPECT_EQ(set.loadFile(nullptr, tag(7)), -1);
}

}  // namespace
