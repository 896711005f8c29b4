/*
 * Builds UDP frames byte by byte and exchanges datagrams or whole frames through kernel sockets.
 * Callers pass and get addresses and ports in host order or dotted text; the swap to network order
 * happens only where a socket address is filled or read. An opened descriptor belongs to the
 * caller, who closes it, while a failed bind closes it here before returning -1.
 */
#include "UdpFrames.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testsupport {

namespace {

sockaddr_in socketAddress(const std::string &address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace

uint32_t ipv4HostOrder(const std::string &dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return ntohl(a.s_addr);
}

Bytes udpDatagram(const uint8_t dst[6], const uint8_t src[6], const std::string &from, const std::string &to,
                  uint16_t sport, uint16_t dport, const std::string &text) {
  Ipv4Options o;
  o.src = ipv4HostOrder(from);
  o.dst = ipv4HostOrder(to);
  Bytes f = ethernet(0x0800, ipv4(17, udp(sport, dport, Bytes(text.begin(), text.end())), o));
  // The MACs replace the first 12 bytes of the finished frame; the IPv4 header checksum does not
  // cover them, so it stays valid.
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  return f;
}

bool carries(const std::vector<uint8_t> &frame, const std::string &text) {
  // An empty text is found in any frame that is not empty.
  return std::search(frame.begin(), frame.end(), text.begin(), text.end()) != frame.end();
}

int udpSocket(const std::string &address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = socketAddress(address, port);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool udpSendTo(int fd, const std::string &address, uint16_t port, const std::string &text) {
  sockaddr_in sa = socketAddress(address, port);
  return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) ==
         static_cast<ssize_t>(text.size());
}

std::string udpReceive(int fd, int timeoutMs, uint32_t *from, uint16_t *fromPort) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return "";
  char buf[2048];
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&sa), &len);
  // An empty datagram also gives "", but unlike a time-out it still fills from and fromPort.
  if (n < 0) return "";
  if (from) *from = ntohl(sa.sin_addr.s_addr);
  if (fromPort) *fromPort = ntohs(sa.sin_port);
  return std::string(buf, static_cast<size_t>(n));
}

int packetSocket(int ifindex) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifindex;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::vector<uint8_t>> receiveAll(int fd, int quietMs) {
  std::vector<std::vector<uint8_t>> out;
  uint8_t buf[2048];
  pollfd p{fd, POLLIN, 0};
  // The wait starts anew after each frame, so steady traffic can hold the loop far longer than
  // quietMs. Frames are cut to the 2048 bytes of buf.
  while (poll(&p, 1, quietMs) > 0) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

}  // namespace testsupport
