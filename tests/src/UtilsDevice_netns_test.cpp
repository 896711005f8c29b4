// Device queries and the ICMP probe, each in a network namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <net/if.h>
#include <unistd.h>

#include "ForkedChild.h"
#include "MacAddress.h"
#include "TestSupport.h"
#include "Utils.h"

using testsupport::runInNewNetns;
using testsupport::shell;

namespace {

// Success gives an empty string, so results can be chained with + and an empty total means that
// all checks passed. The failures travel out of the namespace helper as this text.
std::string check(bool ok, const std::string &what) { return ok ? "" : what + "; "; }

// Reads exactly six bytes. The returned string is built before the local text buffer goes out of
// scope.
std::string macText(const uint8_t *bytes) {
  MacAddress mac;
  memcpy(mac.bytes, bytes, 6);
  char text[MacAddress::kTextSize];
  return mac.print(text);
}

}  // namespace

TEST(UtilsDevice, MacAndIndexOfAVethWithoutPermanentAddress) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for namespaces";
  std::string result = runInNewNetns([]() -> std::string {
    // The fixed address gives the later checks a known value. A veth is a software device and has
    // no permanent hardware address to report.
    if (!shell("ip link add tvxa0 address 02:00:5e:10:20:30 type veth peer name tvxb0"))
      return "cannot create the veth pair";
    // Left uninitialised on purpose for the next call: the zeros checked below have to be written
    // by the lookup even though it fails.
    uint8_t mac[6];
    std::string r = check(Utils::getDevicePermMAC("tvxa0", mac) == nullptr, "veth reported a permanent address");
    r += check(mac[0] == 0 && mac[5] == 0, "out not zeroed");
    // The capture device name carries a module prefix and a channel.
    r += check(Utils::getDeviceMAC("vq:tvxa0@1", mac) == mac, "getDeviceMAC failed");
    r += check(macText(mac) == "02:00:5E:10:20:30", "wrong address " + macText(mac));
    // The same device without prefix and channel has to give the same address.
    r += check(Utils::getDeviceMAC("tvxa0", mac) == mac && macText(mac) == "02:00:5E:10:20:30",
               "plain name failed");
    r += check(Utils::getDeviceMAC("vq:tvx-missing", mac) == nullptr, "missing device gave an address");
    // Linux interface names hold at most 15 characters. Cutting a longer name to fit could
    // silently select some other device, so the lookup has to fail instead.
    r += check(Utils::getDeviceMAC("vq:a-name-much-longer-than-ifnamsiz", mac) == nullptr,
               "an over-long name was cut to another device");
    // The expected index comes from the system for the bare name, in the same namespace, since
    // indexes differ from one namespace to another.
    r += check(Utils::getInterfaceIndex("zc:tvxa0@3") == if_nametoindex("tvxa0"), "wrong index");
    // Zero is free to mean "not found", because real interface indexes start at 1.
    r += check(Utils::getInterfaceIndex("zc:tvx-missing") == 0, "index of a missing device");
    return r;
  });
  EXPECT_EQ(result, "");
}

TEST(UtilsIcmp, ProbeOfLoopbackSkipsOurOwnRequest) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for raw sockets";
  std::string result = runInNewNetns([]() -> std::string {
    int s = Utils::openIcmpSocket();
    if (s < 0) return "no raw socket";
    // On loopback the raw socket sees our echo request before the reply.
    int waited = Utils::icmpProbe(s, htonl(INADDR_LOOPBACK), true);
    // Without waiting, 0 means that the request was sent and no answer was looked for; with
    // waiting, 1 means that a reply arrived.
    int noWait = Utils::icmpProbe(s, htonl(INADDR_LOOPBACK), false);
    Utils::closeIcmpSocket(s);
    return check(waited == 1, "probe with wait gave " + std::to_string(waited)) +
           check(noWait == 0, "probe without wait gave " + std::to_string(noWait));
  });
  EXPECT_EQ(result, "");
}

TEST(UtilsIcmp, SilentPeerTimesOutAndUnreachableFailsToSend) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for raw sockets";
  std::string result = runInNewNetns([]() -> std::string {
    if (!shell("ip link add tvxa0 type veth peer name tvxb0 && ip addr add 198.18.7.1/24 dev tvxa0 && "
               "ip link set tvxa0 up && ip link set tvxb0 up"))
      return "cannot set up the veth pair";
    int s = Utils::openIcmpSocket();
    if (s < 0) return "no raw socket";
    in_addr silent, unreachable;
    inet_aton("198.18.7.2", &silent);       // on the link, nobody answers
    inet_aton("198.19.200.1", &unreachable);  // no route
    // A steady clock, so that a change of the system time cannot distort the measured wait.
    auto start = std::chrono::steady_clock::now();
    int timedOut = Utils::icmpProbe(s, silent.s_addr, true);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    int noRoute = Utils::icmpProbe(s, unreachable.s_addr, true);
    Utils::closeIcmpSocket(s);
    // The lower bound proves that the probe really waited for a reply; the wide upper bound leaves
    // room for a busy machine. A failed send has its own result, -3, apart from the 0 of a silent
    // peer.
    return check(timedOut == 0, "silent peer gave " + std::to_string(timedOut)) +
           check(waited.count() >= 450 && waited.count() < 3000, "waited " + std::to_string(waited.count()) + " ms") +
           check(noRoute == -3, "unreachable gave " + std::to_string(noRoute));
  });
  EXPECT_EQ(result, "");
}
