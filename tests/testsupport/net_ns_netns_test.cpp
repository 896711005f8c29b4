// The namespace helper that network tests share: what it builds is there
// while it lives and gone afterwards.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "NetNs.h"
#include "TestSupport.h"

using testsupport::NetNs;
using testsupport::VethPair;

namespace {

bool nsExists(const std::string& name) {
  struct stat st;
  return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

TEST(NetNsHelper, BuildsAndRemovesNamespacesAndVeths) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
  std::string nameA, nameB;
  {
    NetNs a("help"), b("help");
    nameA = a.name();
    nameB = b.name();
    EXPECT_NE(nameA, nameB);
    ASSERT_TRUE(nsExists(nameA));
    VethPair link(a, b, 4);
    EXPECT_GT(link.ifindexA, 0);
    EXPECT_GT(link.ifindexB, 0);
    EXPECT_EQ(link.addrA.rfind("198.1", 0), 0u);
    EXPECT_EQ(a.run("ping -c 1 -W 2 " + link.addrB), 0);
    EXPECT_NE(a.output("ethtool -k " + link.nameA).find("tx-checksumming: off"), std::string::npos);
    EXPECT_NE(b.output("ethtool -l " + link.nameB).find("RX:\t\t4"), std::string::npos);
    EXPECT_EQ(b.output("cat /proc/sys/net/ipv6/conf/all/disable_ipv6"), "1\n");

    // Inside the namespace from another thread and from this one.
    unsigned seen = 0;
    b.runIn([&] { seen = if_nametoindex(link.nameB.c_str()); });
    EXPECT_EQ(static_cast<int>(seen), link.ifindexB);
    {
      NetNs::Enter in(a);
      EXPECT_EQ(static_cast<int>(if_nametoindex(link.nameA.c_str())), link.ifindexA);
    }
    EXPECT_EQ(if_nametoindex(link.nameA.c_str()), 0u);

    // Both ends in one namespace.
    VethPair inner(a, a);
    EXPECT_EQ(a.run("ip link show " + inner.nameB), 0);
  }
  EXPECT_FALSE(nsExists(nameA));
  EXPECT_FALSE(nsExists(nameB));
}

}  // namespace
