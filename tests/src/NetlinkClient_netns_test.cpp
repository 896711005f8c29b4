// The request that puts an IPv4 address on an interface, against the kernel
// of a network namespace of its own: texts that are no address are refused
// before anything is sent, and the kernel's answer is what the call returns.
#include <gtest/gtest.h>

#include <json-c/json.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

#include "CommandOutput.h"
#include "ForkedChild.h"
#include "LogCapture.h"
#include "NetlinkClient.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "TimeSource.h"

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

// The client against a namespace's kernel: a port with a VLAN sub-interface
// listed in the VLAN configuration (this machine has no VLAN driver: a veth
// end named as one stands in for the sub-interface), the first dumps, and
// the neighbour and address events that follow.
TEST(NetlinkClient, LearnsNeighboursOfAPortAndItsVlan) {
  if (!isRoot()) GTEST_SKIP() << "needs root for namespaces";
  std::string result = runInNewNetns([]() -> std::string {
    if (!shell("ip link add tvxv0 type veth peer name tvxv1 && ip link add tvxv0.100 type veth peer name tvxv2 && "
               "ip link set tvxv0 up && ip link set tvxv1 up && ip link set tvxv0.100 up && ip link set tvxv2 up"))
      return "cannot create the veth pairs";
    // Known before the client starts: comes with the dump.
    shell("ip neigh add 198.18.6.4 lladdr 02:00:00:00:06:04 dev tvxv0 nud permanent");
    TempDir dir("tarvex-vlan");
    writeFile(dir.file("config"),
              "VLAN Dev name    | VLAN ID\n"
              "Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"
              "tvxv0.100      | 100  | tvxv0\n"
              "tvxv1.7        | 7  | tvxv1\n");
    std::string why;
    TimeSource clock;
    struct Seen {
      std::vector<ArpEntry> entries;
      static int take(void *context, const ArpEntry &e) {
        static_cast<Seen *>(context)->entries.push_back(e);
        return 0;
      }
    } seen;
    LogCapture log(Trace::kInfo);
    NetlinkClient client(&clock, Seen::take, &seen);
    client.setVlanConfigPath(dir.file("config"));
    client.addInterface("tvxv0", NetlinkClient::kSideLan, 0);
    int32_t vlanIndex = static_cast<int32_t>(if_nametoindex("tvxv0.100"));
    if (client.vlanInterfaces().size() != 1) return "VLAN entries: " + std::to_string(client.vlanInterfaces().size());
    const NetlinkClient::Interface &vlan = client.vlanInterfaces()[0];
    if (vlan.ifindex != vlanIndex || vlan.vlanId != 100 || vlan.side != NetlinkClient::kSideLan)
      why += "wrong VLAN entry; ";
    if (!log.contains("[NL] Detected VLAN on tvxv0.100 (ifindex = " + std::to_string(vlanIndex) + ") ID=100"))
      why += "no VLAN line; ";
    client.start();
    if (seen.entries.size() != 1 || seen.entries[0].interfaceIndex != static_cast<int32_t>(if_nametoindex("tvxv0")))
      why += "the dump's neighbour is missing; ";

    shell("ip neigh add 198.18.6.2 lladdr 02:00:00:00:06:02 dev tvxv0.100 nud permanent && "
          "ip neigh add 198.18.6.3 lladdr 02:00:00:00:06:03 dev tvxv1 nud permanent && "
          "ip addr add 198.18.6.1/24 dev tvxv0.100");
    client.poll(true, true, true);
    if (seen.entries.size() != 2) return why + "neighbours handed over: " + std::to_string(seen.entries.size());
    const ArpEntry &e = seen.entries[1];
    uint8_t expected[4] = {198, 18, 6, 2};
    if (e.side != 1 || e.interfaceIndex != vlanIndex || e.ipVersion != 4 || memcmp(e.address, expected, 4) != 0)
      why += "wrong entry for the VLAN's neighbour; ";
    json_object *list = json_object_new_array();
    client.listNeighbours(list);
    std::string text = json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN);
    json_object_put(list);
    if (text.find("{\"interface\":\"lan\",\"ifindex\":" + std::to_string(vlanIndex) +
                  ",\"ip\":\"198.18.6.2\",\"mac\":\"02:00:00:00:06:02\"}") == std::string::npos)
      why += "listing: " + text + "; ";
    if (!log.contains("[NL] Discarding message due to ifindex = " + std::to_string(if_nametoindex("tvxv1"))))
      why += "the stranger's neighbour is not discarded; ";
    uint8_t address[4] = {198, 18, 6, 1};
    if (memcmp(vlan.ipv4, address, 4) != 0) why += "the VLAN's address is not kept; ";
    return why;
  });
  EXPECT_EQ(result, "");
}
