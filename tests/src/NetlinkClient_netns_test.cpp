// The request that puts an IPv4 address on an interface, against the kernel
// of a network namespace of its own.
#include <gtest/gtest.h>

#include <string>

#include "CommandOutput.h"
#include "ForkedChild.h"
#include "LogCapture.h"
#include "NetlinkClient.h"
#include "TestSupport.h"

using namespace testsupport;

TEST(NetlinkClient, AddsTheAddressTheTextNames) {
  if (!isRoot()) GTEST_SKIP() << "needs root for namespaces";
  std::string result = runInNewNetns([]() -> std::string {
    if (!shell("ip link add tvxn0 type veth peer name tvxn1")) return "cannot create the veth pair";
    std::string why;
    auto addresses = [] { return commandOutput({"ip", "-4", "-o", "addr", "show", "dev", "tvxn0"}); };
    // Parts in other bases, and missing ones, as strtoul reads them.
    struct Case {
      const char *text;
      const char *added;  // "" adds nothing
    } cases[] = {{"198.18.7.1", "198.18.7.1/32"}, {"0xC6.18.010.2", "198.18.8.2/32"}, {"198.18", "198.18.0.0/32"},
                 {"2001:db8::1", ""}, {"198.18.7.256", ""}, {"198.18.7.1.1", ""}};
    for (const Case &c : cases) {
      shell("ip addr flush dev tvxn0");
      if (setInterfaceAddress("tvxn0", c.text) != 0) why += std::string(c.text) + ": not sent; ";
      std::string now = addresses();
      bool found = *c.added ? now.find(std::string("inet ") + c.added) != std::string::npos : now.empty();
      if (!found) why += std::string(c.text) + ": [" + now + "]; ";
    }
    LogCapture log(Trace::kError);
    if (setInterfaceAddress("tvxnosuch", "198.18.7.1") != -1) why += "unknown device accepted; ";
    if (!log.contains("Invalid device tvxnosuch")) why += "no message for the unknown device; ";
    return why;
  });
  EXPECT_EQ(result, "");
}
