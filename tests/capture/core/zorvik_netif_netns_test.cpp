// Interface queries that change or need real interfaces: a veth pair in a
// network namespace made by the test.
#include <gtest/gtest.h>

#include <linux/if_ether.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>

#include "FreshNetns.h"
#include "core/zorvik_handle.h"
#include "zorvik.h"

using namespace testsupport;

namespace {

// The interface flags, or -1.
int ifFlags(const char *name) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  close(fd);
  return rc < 0 ? -1 : ifr.ifr_flags;
}

bool promisc(const char *name) { return (ifFlags(name) & IFF_PROMISC) != 0; }

// What the kernel answers to the same hardware timestamping request: 0 or
// its errno.
int kernelTimestampAnswer(const char *name, bool rx, bool tx) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct hwtstamp_config config;
  memset(&config, 0, sizeof(config));
  config.tx_type = tx ? HWTSTAMP_TX_ON : HWTSTAMP_TX_OFF;
  config.rx_filter = rx ? HWTSTAMP_FILTER_ALL : HWTSTAMP_FILTER_NONE;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char *>(&config);
  int rc = ioctl(fd, SIOCSHWTSTAMP, &ifr) < 0 ? errno : 0;
  close(fd);
  return rc;
}

TEST(ZorvikInterfaceQueriesNetns, VethMtuAndLinkSpeed) {
  std::string err = runInFreshNetns([] {
    ASSERT_TRUE(shell("ip link add zva type veth peer name zvb"));
    ASSERT_TRUE(shell("ip link set zva mtu 1400"));

    ZorvikHandle h;
    memset(&h, 0, sizeof(h));
    char name[] = "zva";
    h.device_name = name;
    h.socket_fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    ASSERT_GE(h.socket_fd, 0);
    EXPECT_EQ(zorvik_get_device_mtu(&h), 1400u);
    close(h.socket_fd);
    h.socket_fd = -1;
    EXPECT_EQ(zorvik_get_device_mtu(&h), 1400u);
    char peer[] = "zvb";
    h.device_name = peer;
    EXPECT_EQ(zorvik_get_device_mtu(&h), 1500u);

    EXPECT_EQ(zorvik_ethtool_link_speed("zva"), 10000u);
    EXPECT_EQ(zorvik_ethtool_link_speed("vq:zvb"), 10000u);
    EXPECT_EQ(zorvik_ethtool_link_speed("lo"), 0u);
  });
  if (!err.empty()) GTEST_SKIP() << err;
}

TEST(ZorvikInterfaceQueriesNetns, PromiscuousMode) {
  std::string err = runInFreshNetns([] {
    ASSERT_TRUE(shell("ip link add zva type veth peer name zvb"));
    ASSERT_FALSE(promisc("zva"));

    EXPECT_EQ(zorvik_set_if_promisc("zva", 1), 0);
    EXPECT_TRUE(promisc("zva"));
    EXPECT_EQ(zorvik_set_if_promisc("zva", 1), 0x100);
    EXPECT_TRUE(promisc("zva"));

    // Every name of the list, each cut at '@'; the result is the last one's.
    EXPECT_EQ(zorvik_set_if_promisc("zvb@3;zva", 0), 0x100);
    EXPECT_FALSE(promisc("zva"));
    EXPECT_FALSE(promisc("zvb"));
    EXPECT_EQ(zorvik_set_if_promisc("zva,zvb@1", 1), 0);
    EXPECT_TRUE(promisc("zva"));
    EXPECT_TRUE(promisc("zvb"));

    // A missing interface stops the walk with -2 after the ones before it.
    EXPECT_EQ(zorvik_set_if_promisc("zva;zvk-none0;zvb", 0), -2);
    EXPECT_FALSE(promisc("zva"));
    EXPECT_TRUE(promisc("zvb"));
  });
  if (!err.empty()) GTEST_SKIP() << err;
}

// A veth has no hardware clock: the call gives the kernel's error for each
// request, as a missing interface gives its own, and leaves errno at 0.
TEST(ZorvikInterfaceQueriesNetns, HardwareTimestampingOnAVeth) {
  std::string err = runInFreshNetns([] {
    ASSERT_TRUE(shell("ip link add zva type veth peer name zvb"));
    struct Case {
      const char *name;
      bool rx, tx;
    } cases[] = {{"zva", true, false}, {"zva", false, true}, {"zvb", true, true}, {"zvk-none0", true, false}};
    for (const Case &c : cases) {
      int kernel = kernelTimestampAnswer(c.name, c.rx, c.tx);
      EXPECT_NE(kernel, 0) << c.name;
      errno = EINTR;
      EXPECT_EQ(zorvik_enable_hw_timestamp(c.name, c.rx, c.tx), kernel) << c.name;
      EXPECT_EQ(errno, 0);
    }
    EXPECT_EQ(kernelTimestampAnswer("zvk-none0", true, false), ENODEV);
    EXPECT_EQ(zorvik_enable_hw_timestamp(nullptr, 1, 1), -1);
  });
  if (!err.empty()) GTEST_SKIP() << err;
}

}  // namespace
