/*
 * Relays Ethernet frames between a tap device and a packet socket on the parent interface, adding
 * the 802.1Q tag one way and removing it the other. The constructor opens both ends and an eventfd
 * inside the namespace, then starts one thread that runs relay() and polls all three. The
 * destructor signals the eventfd and joins that thread before it closes the descriptors, since the
 * thread uses them without a lock.
 */
#include "VlanTap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

constexpr size_t kMacsLen = 12;
constexpr size_t kTagLen = 4;
constexpr uint16_t kTagType = 0x8100;
constexpr size_t kFrameMax = 65536;

// Opens a tap device named `name` in the calling thread's namespace.
int openTap(const std::string &name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct ifreq ifr {};
  // IFF_NO_PI keeps the 4-byte packet information header out of reads and writes, so a buffer
  // starts right at the destination MAC as relay() expects.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A packet socket on `ifname` that reports stripped tags beside the frame.
int openWire(const std::string &ifname, unsigned char mac[6]) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0)
    return -1;
  int on = 1;
  struct ifreq ifr {};
  std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname.c_str());
  struct sockaddr_ll at {};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
  // PACKET_AUXDATA is needed because the kernel may take the tag out of a received frame; the id
  // then arrives only in a control message.
  if (at.sll_ifindex == 0 || setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0 || ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
    close(fd);
    return -1;
  }
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return fd;
}

// Gives the tap the parent's MAC, as a VLAN device has.
bool setMac(int tap, const unsigned char mac[6]) {
  struct ifreq ifr {};
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
  return ioctl(tap, SIOCSIFHWADDR, &ifr) == 0;
}

}  // namespace

VlanTap::VlanTap(const NetNs &ns, const std::string &parent, const std::string &name, int vlanId)
    : vlanId_(vlanId) {
  bool ok = false;
  // The tap and the socket stay tied to the namespace they were opened in, so the relay thread
  // need not enter it.
  ns.runIn([&] {
    unsigned char mac[6];
    tap_ = openTap(name);
    wire_ = openWire(parent, mac);
    stop_ = eventfd(0, EFD_CLOEXEC);
    ok = tap_ >= 0 && wire_ >= 0 && stop_ >= 0 && setMac(tap_, mac);
  });
  // A constructor that throws gets no destructor call, so whatever was opened is closed here.
  if (!ok) {
    for (int fd : {tap_, wire_, stop_})
      if (fd >= 0)
        close(fd);
    throw std::runtime_error("cannot make the VLAN tap " + name);
  }
  thread_ = std::thread([this] { relay(); });
}

VlanTap::~VlanTap() {
  uint64_t one = 1;
  // Wakes the relay, whose poll has no time-out; without this the join below would wait forever.
  if (write(stop_, &one, sizeof(one)) != sizeof(one))
    std::perror("VlanTap: eventfd");
  thread_.join();
  close(tap_);
  close(wire_);
  close(stop_);
}

void VlanTap::relay() {
  std::vector<uint8_t> buf(kFrameMax + kTagLen);
  // Id 100 (0x0064) gives the tag 81 00 00 64, with priority 0.
  const uint8_t tag[kTagLen] = {kTagType >> 8, kTagType & 0xFF, static_cast<uint8_t>(vlanId_ >> 8),
                                static_cast<uint8_t>(vlanId_)};
  struct pollfd fds[3] = {{tap_, POLLIN, 0}, {wire_, POLLIN, 0}, {stop_, POLLIN, 0}};
  while (poll(fds, 3, -1) >= 0 && !(fds[2].revents & POLLIN)) {
    if (fds[0].revents & POLLIN) {
      // Out of the tap: the tag goes in behind the MACs.
      ssize_t n = read(tap_, buf.data() + kTagLen, kFrameMax);
      if (n >= static_cast<ssize_t>(kMacsLen)) {
        // The frame was read 4 bytes into the buffer, so moving just the 12 MAC bytes to the front
        // opens the gap for the tag at offset 12, and the payload stays put. A 60-byte frame
        // leaves as 64 bytes.
        std::memmove(buf.data(), buf.data() + kTagLen, kMacsLen);
        std::memcpy(buf.data() + kMacsLen, tag, kTagLen);
        if (send(wire_, buf.data(), static_cast<size_t>(n) + kTagLen, 0) < 0)
          std::perror("VlanTap: send");
      }
    }
    if (fds[1].revents & POLLIN) {
      // Off the wire: a frame of this id whose tag the kernel put aside (or
      // left in the frame) goes into the tap untagged.
      char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
      struct sockaddr_ll from {};
      struct iovec iov = {buf.data(), kFrameMax};
      struct msghdr msg {};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n = recvmsg(wire_, &msg, MSG_DONTWAIT);
      // The minimum of 16 bytes makes the tag bytes at offsets 12 to 15 readable below. Packet
      // sockets also see frames leaving the parent, which must not enter the tap as if received.
      if (n < static_cast<ssize_t>(kMacsLen + kTagLen) || from.sll_pkttype == PACKET_OUTGOING)
        continue;
      int id = -1;
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA)
          continue;
        tpacket_auxdata aux;
        std::memcpy(&aux, CMSG_DATA(c), sizeof(aux));
        // The flag tells a tag with id 0 from no tag at all. The low 12 bits of the TCI are the
        // id: 0x6064 is priority 3, id 100.
        if (aux.tp_status & TP_STATUS_VLAN_VALID)
          id = aux.tp_vlan_tci & 0xFFF;
      }
      size_t len = static_cast<size_t>(n);
      // Looks into the frame only when the kernel reported no tag; bytes 16 onward then slide down
      // to offset 12, so 64 bytes become 60.
      if (id < 0 && (buf[kMacsLen] << 8 | buf[kMacsLen + 1]) == kTagType) {
        id = (buf[kMacsLen + 2] << 8 | buf[kMacsLen + 3]) & 0xFFF;
        std::memmove(buf.data() + kMacsLen, buf.data() + kMacsLen + kTagLen, len - kMacsLen - kTagLen);
        len -= kTagLen;
      }
      // An untagged frame still has id -1 here, so it matches no VLAN id and is dropped.
      if (id == vlanId_ && write(tap_, buf.data(), len) < 0)
        std::perror("VlanTap: write");
    }
  }
}

}  // namespace testsupport
