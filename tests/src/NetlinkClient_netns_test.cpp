// The request that puts an IPv4 address on an interface, against the kernel
// of a network namespace of its own: texts that are no address are refused
// before anything is sent, and the kernel's answer is what the call returns.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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
      const char *added;  // "" adds nothing and is refused
    } cases[] = {{"198.18.7.1", "198.18.7.1/32"}, {"0xC6.18.010.2", "198.18.8.2/32"}, {"198.18", "198.18.0.0/32"},
                 {"2001:db8::1", ""}, {"198.18.7.256", ""}, {"198.18.7.1.1", ""}, {"", ""}};
    for (const Case &c : cases) {
      shell("ip addr flush dev tvxn0");
      int expected = *c.added ? 0 : kNetlinkBadAddress;
      if (setInterfaceAddress("tvxn0", c.text) != expected) why += std::string(c.text) + ": wrong result; ";
      if (isInterfaceAddress(c.text) != (*c.added != 0)) why += std::string(c.text) + ": wrong check; ";
      std::string now = addresses();
      bool found = *c.added ? now.find(std::string("inet ") + c.added) != std::string::npos : now.empty();
      if (!found) why += std::string(c.text) + ": [" + now + "]; ";
    }
    // Adding it again is refused by the kernel, and that is what comes back.
    LogCapture again(Trace::kError);
    if (setInterfaceAddress("tvxn0", "198.18.0.0") != 0) why += "a new address is refused; ";
    if (setInterfaceAddress("tvxn0", "198.18.0.0") != EEXIST) why += "an address already there is not reported; ";
    if (!again.contains("Unable to set address 198.18.0.0 on tvxn0: File exists")) why += "no message for it; ";
    LogCapture log(Trace::kError);
    if (setInterfaceAddress("tvxnosuch", "198.18.7.1") != -1) why += "unknown device accepted; ";
    if (!log.contains("Invalid device tvxnosuch")) why += "no message for the unknown device; ";
    // Without the right to change addresses the kernel says no.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
    if (syscall(SYS_capset, &header, data) != 0) return why + "cannot drop CAP_NET_ADMIN";
    if (setInterfaceAddress("tvxn0", "198.18.9.1") != EPERM) why += "the kernel's refusal is lost; ";
    if (!log.contains("Unable to set address 198.18.9.1 on tvxn0: Operation not permitted"))
      why += "no message for the refusal; ";
    return why;
  });
  EXPECT_EQ(result, "");
}
