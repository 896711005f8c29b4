// The management port of a bypass pair, found from the real hardware
// addresses of interfaces in a namespace of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetNs.h"
#include "SilicomHwBypass.h"
#include "TestSupport.h"

using namespace testsupport;

TEST(SilicomHwBypassNetns, ManagementPortFollowsConsecutiveAddresses) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  struct Interface {
    const char *name, *mac;
  };
  struct Case {
    const char *label;
    std::vector<Interface> interfaces;  // made in this order, as veth pairs of two
    const char *first, *second, *expected;
  };
  const std::vector<Case> cases = {
      {"run_from_the_larger",
       {{"p0", "02:00:00:00:01:10"}, {"p1", "02:00:00:00:01:05"}, {"m0", "02:00:00:00:01:11"},
        {"m1", "02:00:00:00:01:12"}},
       "p1", "p0", "m1"},
      // Listed after the address they follow: found by scanning again.
      {"run_listed_backwards",
       {{"p0", "02:00:00:00:02:10"}, {"p1", "02:00:00:00:02:01"}, {"m0", "02:00:00:00:02:13"},
        {"m1", "02:00:00:00:02:12"}, {"m2", "02:00:00:00:02:11"}, {"m3", "02:00:00:00:02:20"}},
       "p0", "p1", "m0"},
      {"low_part_wraps_into_the_high_part",
       {{"p0", "02:00:ff:ff:ff:ff"}, {"p1", "02:00:00:00:00:01"}, {"m0", "02:01:00:00:00:00"},
        {"m1", "02:00:ff:ff:ff:fe"}},
       "p0", "p1", "m0"},
      {"high_part_decides", {{"p0", "04:00:00:00:00:00"}, {"p1", "02:ff:ff:ff:ff:ff"}}, "p1", "p0", "p0"},
      // Unreadable addresses count as 0: the loopback's address.
      {"no_such_interfaces", {{"p0", "02:00:00:00:03:10"}, {"p1", "02:00:00:00:03:11"}}, "x0", "x1", "lo"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    NetNs ns("mgmt");
    for (size_t i = 0; i + 1 < c.interfaces.size(); i += 2) {
      const Interface &a = c.interfaces[i], &b = c.interfaces[i + 1];
      ASSERT_EQ(ns.run(std::string("ip link add ") + a.name + " address " + a.mac + " type veth peer name " +
                       b.name + " address " + b.mac),
                0);
    }
    std::string found;
    ns.runIn([&] { found = getManagmentInterface(c.first, c.second); });
    EXPECT_EQ(found, c.expected);
  }
}
