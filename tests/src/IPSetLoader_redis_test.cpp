/*
 * Stores attacker lists in a Redis server, loads them into an IPSet and looks addresses up in the
 * result. Each list is a hash from subnet text to kind, and one more hash per owner names the
 * lists. The tests check the number of entries added, the black and white counters and the kind
 * found for single addresses, including texts the loader has to skip.
 */
#include "IPSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Redis.h"
#include "RedisServer.h"
#include "TempDir.h"
#include "Trace.h"

using testsupport::RedisServer;

namespace {

class AttackerListLoader : public ::testing::Test {
 protected:
  void SetUp() override { redis = std::make_unique<Redis>(server.host(), server.port(), 0); }

  // Writes both places a list lives in: the entry itself and the owner's lists hash, where HINCRBY
  // starts the list at 1 and adds 1 per call. Storing a subnet again replaces its kind but still
  // raises that number.
  void store(const std::string &owner, const std::string &list, const std::string &subnet, const std::string &kind) {
    server.command({"HSET", "tarvex." + owner + ".attackers." + list, subnet, kind});
    server.command({"HINCRBY", "tarvex." + owner + ".attackerslists", list, "1"});
  }

  // The address family picks the lookup. A result of 0 is ambiguous: it comes back for an address
  // no entry covers and for an entry of unknown kind.
  int kindOf(IPSet &set, const char *address) {
    IpPrefix p;
    EXPECT_EQ(parsePrefix(address, &p), 0);
    return p.version == 4 ? set.lookupProfileKindIPv4(p.address) : set.lookupProfileKindIPv6(p.address);
  }

  // Declared before the client, so the server is up when SetUp connects and is destroyed after it.
  RedisServer server;
  std::unique_ptr<Redis> redis;
};

TEST_F(AttackerListLoader, LoadsEveryListOfTheOwner) {
  store("t1", "l1", "10.1.0.0/16", "BLACK");
  store("t1", "l1", "10.1.2.0/24", "WHITE");
  store("t1", "l2", "2001:db8::/32", "GRAY");
  store("t1", "l2", "192.0.2.7/32", "DEFAULT");
  store("t1", "l2", "192.0.2.8/32", "PURPLE");  // unknown kind: data 1, kind 0
  store("t2", "l1", "10.9.0.0/16", "BLACK");    // another target's list
  store("global", "g", "198.51.100.0/24", "BLACK");

  IPSet set(IPSet::profileCountCallback, nullptr, nullptr);
  // The five entries of t1, the unknown kind included; t2 and global stay out.
  EXPECT_EQ(set.loadAttackersLists(*redis, "t1"), 5);
  EXPECT_EQ(set.size(), 5);
  EXPECT_EQ(set.blackCount, 1u);
  EXPECT_EQ(set.whiteCount, 1u);
  EXPECT_EQ(kindOf(set, "10.1.9.9"), IPSet::kKindBlack);
  // Both the /16 and the /24 cover this address; the longer prefix decides.
  EXPECT_EQ(kindOf(set, "10.1.2.9"), IPSet::kKindWhite);
  EXPECT_EQ(kindOf(set, "2001:db8::5"), IPSet::kKindGray);
  EXPECT_EQ(kindOf(set, "192.0.2.7"), IPSet::kKindDefault);
  EXPECT_EQ(kindOf(set, "192.0.2.8"), 0);
  uint8_t a[4] = {192, 0, 2, 8};
  // Kind 0 alone would also fit a missing entry, so the exact lookup shows that the /32 is there.
  EXPECT_EQ(set.findExactIPv4(a, 32), IPSet::profileData(0));
  EXPECT_EQ(kindOf(set, "10.9.0.1"), 0);
  EXPECT_EQ(kindOf(set, "198.51.100.1"), 0);

  IPSet global(IPSet::profileCountCallback, nullptr, nullptr);
  EXPECT_EQ(global.loadAttackersLists(*redis, "global"), 1);
  EXPECT_EQ(kindOf(global, "198.51.100.1"), IPSet::kKindBlack);

  // Nothing stored: nothing added, nothing reported.
  IPSet empty(nullptr, nullptr, nullptr);
  EXPECT_EQ(empty.loadAttackersLists(*redis, "nobody"), 0);
  EXPECT_EQ(empty.size(), 0);
}

TEST_F(AttackerListLoader, ToleratesStoredTextsAndLogsWhatItSkips) {
  store("t", "bulk", "10.1.2.0/24 ", "BLACK");     // bulk texts are stored as they came
  // 300 - 256 = 44, and without a prefix length the text stands for a single host.
  store("t", "bulk", "300.1.1.1", "BLACK");        // read as before: 44.1.1.1/32
  store("t", "bulk", "not-a-subnet", "BLACK");
  // An IPv4 prefix length ends at 32, so 40 is refused.
  store("t", "bulk", "10.0.0.0/40", "BLACK");
  store("t", "bulk", "2001:db8::/32", "WHITE");
  // A list named in the lists hash whose hash is gone adds nothing.
  server.command({"HSET", "tarvex.t.attackerslists", "vanished", "3"});

  testsupport::TempDir dir;
  std::string logPath = dir.file("tarvex.log");
  Trace trace(logPath.c_str(), nullptr);
  // Has to be in place before the load, whose messages are read back from the file below.
  Trace::setGlobal(&trace);
  IPSet set(IPSet::profileCountCallback, nullptr, nullptr);
  int added = set.loadAttackersLists(*redis, "t");
  // The trace is a local object, so the global pointer is cleared before it goes out of scope.
  Trace::setGlobal(nullptr);

  EXPECT_EQ(added, 3);
  EXPECT_EQ(kindOf(set, "10.1.2.3"), IPSet::kKindBlack);
  EXPECT_EQ(kindOf(set, "44.1.1.1"), IPSet::kKindBlack);
  EXPECT_EQ(kindOf(set, "2001:db8::1"), IPSet::kKindWhite);
  std::string log = testsupport::readFile(logPath);
  EXPECT_NE(log.find("Skipping attacker t.bulk.not-a-subnet: unparsable subnet"), std::string::npos) << log;
  EXPECT_NE(log.find("Skipping attacker t.bulk.10.0.0.0/40: unparsable subnet"), std::string::npos) << log;
  EXPECT_NE(log.find("Attacker t.bulk.300.1.1.1 read as 44.1.1.1/32"), std::string::npos) << log;
}

TEST_F(AttackerListLoader, LoadsALargeListWithMixedFamilies) {
  // One list of 2000 hosts, the way a bulk upload leaves it.
  std::vector<std::string> args = {"HSET", "tarvex.big.attackers.hosts"};
  // Each round adds one IPv4 host and one IPv6 /48, which makes 1000 of each kind.
  for (int i = 0; i < 1000; i++) {
    char text[64];
    snprintf(text, sizeof(text), "10.%d.%d.1/32", i / 256, i % 256);
    args.push_back(text);
    args.push_back("BLACK");
    snprintf(text, sizeof(text), "2001:db8:%x::/48", i);
    args.push_back(text);
    args.push_back("WHITE");
  }
  server.command(args);
  server.command({"HSET", "tarvex.big.attackerslists", "hosts", "2000"});

  IPSet set(IPSet::profileCountCallback, nullptr, nullptr);
  EXPECT_EQ(set.loadAttackersLists(*redis, "big"), 2000);
  EXPECT_EQ(set.blackCount, 1000u);
  EXPECT_EQ(set.whiteCount, 1000u);
  // The last round, i = 999: 3 * 256 + 231 in the IPv4 text, 3e7 in hex for IPv6.
  EXPECT_EQ(kindOf(set, "10.3.231.1"), IPSet::kKindBlack);
  EXPECT_EQ(kindOf(set, "10.3.231.2"), 0);
  EXPECT_EQ(kindOf(set, "2001:db8:3e7::1"), IPSet::kKindWhite);
  // Clearing returns the number of entries removed and takes both counters back to zero.
  EXPECT_EQ(set.clear(), 2000);
  EXPECT_EQ(set.blackCount + set.whiteCount, 0u);
}

}  // namespace
