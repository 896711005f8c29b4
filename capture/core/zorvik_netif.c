/* Interface queries: MTU, ethtool link speed, promiscuous mode. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zorvik.h"
#include "core/zorvik_handle.h"

/* Asks the kernel about network interfaces, and changes their promiscuous and timestamp settings,
   through ioctl calls on an ifreq. Each request starts from a zeroed ifreq with a bounded name
   copied in, and a socket opened here is closed again before the function returns. Failure is
   reported differently per function: 0 for MTU and speed, negative codes for the promiscuous
   switch and the index, and an errno value or -1 for timestamps. */
enum { kPromiscBit = IFF_PROMISC };

/* Copies at most IFNAMSIZ - 1 characters of name, up to a stop character. */
static void copy_ifname(char dst[IFNAMSIZ], const char *name, size_t len) {
  /* The cut leaves room for the terminator: with IFNAMSIZ at 16, a 20-character name keeps its
     first 15 characters. */
  if (len > IFNAMSIZ - 1)
    len = IFNAMSIZ - 1;
  memcpy(dst, name, len);
  dst[len] = '\0';
}

static int query_mtu(int fd, const char *name, uint32_t *mtu) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  copy_ifname(ifr.ifr_name, name, strlen(name));
  if (ioctl(fd, SIOCGIFMTU, &ifr) < 0)
    return -1;
  *mtu = (uint32_t)ifr.ifr_mtu;
  return 0;
}

uint32_t zorvik_get_device_mtu(const ZorvikHandle *handle) {
  if (handle == NULL || handle->device_name == NULL)
    return 0;
  uint32_t mtu = 0;
  if (handle->socket_fd >= 0 && query_mtu(handle->socket_fd, handle->device_name, &mtu) == 0)
    return mtu;
  /* The capture socket may not take interface ioctls (the user-space
   * stand-in of the kernel module): ask on a socket of our own. */
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  if (query_mtu(fd, handle->device_name, &mtu) < 0)
    mtu = 0;
  close(fd);
  return mtu;
}

uint32_t zorvik_ethtool_link_speed(const char *device_name) {
  if (device_name == NULL)
    return 0;
  const char *colon = strchr(device_name, ':');
  /* A module prefix is dropped, so "nt:eth1" asks about eth1. */
  const char *name = colon != NULL ? colon + 1 : device_name;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  copy_ifname(ifr.ifr_name, name, strlen(name));

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "Socket error [%s]\n", ifr.ifr_name);
    return 0;
  }
  struct ethtool_cmd cmd;
  memset(&cmd, 0, sizeof(cmd));
  cmd.cmd = ETHTOOL_GSET;
  ifr.ifr_data = (char *)&cmd;
  int rc = ioctl(fd, SIOCETHTOOL, &ifr);
  close(fd);
  if (rc < 0)
    return 0;
  /* The legacy ethtool struct splits the speed in Mb/s into two 16-bit halves: 100000 arrives as
     high 1 and low 34464, and 65536 + 34464 restores it. */
  uint32_t speed = (uint32_t)cmd.speed_hi << 16 | cmd.speed;
  /* All bits set is ethtool's mark for an unknown speed. */
  return speed == UINT32_MAX ? 0 : speed;
}

/* Switches one interface; returns its previous promiscuous bit or -1/-2. */
static int set_one_promisc(const char *name, int on) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0)
    return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  copy_ifname(ifr.ifr_name, name, strlen(name));
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
    close(fd);
    return -2;
  }
  /* The flags are read first and written back with one bit changed, so the others, such as the up
     flag, survive. A previously promiscuous interface yields the bit's value, 256, not 1. */
  int previous = ifr.ifr_flags & kPromiscBit;
  if (on)
    ifr.ifr_flags |= kPromiscBit;
  else
    ifr.ifr_flags &= ~kPromiscBit;
  int rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  close(fd);
  return rc < 0 ? -1 : previous;
}

int zorvik_set_if_promisc(const char *device_list, int on) {
  if (device_list == NULL)
    return -2;
  int result = -2; /* no interface named */
  const char *s = device_list;
  while (*s != '\0') {
    size_t item_len = strcspn(s, ";,");
    /* Text after '@' is left out of the name but still skipped: for "eth0@3,eth1" the item length
       is 6 and the name length 4. */
    size_t name_len = strcspn(s, ";,@");
    if (name_len > item_len)
      name_len = item_len;
    if (name_len > 0) {
      char name[IFNAMSIZ];
      copy_ifname(name, s, name_len);
      /* The first failure ends the walk, leaving interfaces switched earlier as they are. On
         success the caller gets the previous bit of the last interface named. */
      result = set_one_promisc(name, on);
      if (result < 0)
        return result;
    }
    s += item_len;
    if (*s != '\0')
      s++;
  }
  return result;
}

int zorvik_enable_hw_timestamp(const char *ifname, uint8_t rx_on, uint8_t tx_on) {
  if (ifname == NULL)
    return -1;
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0)
    return -1;
  struct hwtstamp_config config;
  memset(&config, 0, sizeof(config));
  config.tx_type = tx_on ? HWTSTAMP_TX_ON : HWTSTAMP_TX_OFF;
  config.rx_filter = rx_on ? HWTSTAMP_FILTER_ALL : HWTSTAMP_FILTER_NONE;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  copy_ifname(ifr.ifr_name, ifname, strlen(ifname));
  ifr.ifr_data = (char *)&config;
  /* errno is saved before close, which could overwrite it. A refused request therefore returns a
     positive code, and -1 means no name or no socket. */
  int rc = ioctl(fd, SIOCSHWTSTAMP, &ifr) < 0 ? errno : 0;
  close(fd);
  errno = 0;
  return rc;
}

int32_t zorvik_system_ifindex(const char *ifname) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  copy_ifname(ifr.ifr_name, ifname, strlen(ifname));
  int rc = ioctl(fd, SIOCGIFINDEX, &ifr);
  close(fd);
  return rc == 0 ? ifr.ifr_ifindex : -1;
}
