// Every allocation of a parse fails in turn: the parse is refused each time,
// nothing leaks (LeakSanitizer in the sanitizer run), and the next parse is
// as before.
#include <gtest/gtest.h>

#include <string>

#include "FilterText.h"

using filtertest::outcome;

namespace {

// Filters that reach every kind of allocation: the tree record, the text
// copy, the scanner's own blocks, token texts, MAC bytes, nodes, custom
// texts, and the parser stack grown beyond its first 200 entries.
const char *const kFilters[] = {
    "",
    "tcp",
    "ether src 00:11:22:33:44:55 and host (1.2.3.4 or not 10.1) and net 2001:db8::/32",
    "field \"value\" or field 42 or portrange 80-90 or vlan 10",
    "ip[0] & 15 = 5 and src and dst local and l7proto 7",
    "host 1.2.3.4 and port 65616",  // refused whatever happens
};

std::string deeplyNested() {
  return std::string(300, '(') + "tcp" + std::string(300, ')');
}

TEST(FilterAlloc, EachAllocationFailsInTurn) {
  std::vector<std::string> filters(std::begin(kFilters), std::end(kFilters));
  filters.push_back(deeplyNested());
  bool scanner_fatal_seen = false;
  for (const std::string &filter : filters) {
    TeskarParseOptions count = {nullptr, nullptr, -1, 0};
    const std::string expected = outcome(filter, &count);
    ASSERT_GT(count.allocations, 2) << filter;
    for (long i = 0; i < count.allocations; i++) {
      TeskarParseOptions failing = {nullptr, nullptr, i, 0};
      std::string result = outcome(filter, &failing);
      ASSERT_EQ(result.rfind("refused\n", 0), 0u) << filter << ": allocation " << i << " failed: " << result;
      if (result.find("out of dynamic memory in ") != std::string::npos)
        scanner_fatal_seen = true;
      // Allocation 0 is the tree record itself: nothing is counted then.
      if (i > 0) {
        EXPECT_NE(result, "refused\n") << filter << ": allocation " << i << " failed without a counted error";
      }
      ASSERT_EQ(outcome(filter), expected) << filter << ": the parse after failing allocation " << i;
    }
  }
  // The scanner's own fatal path ran, and the process went on.
  EXPECT_TRUE(scanner_fatal_seen);
}

}  // namespace
