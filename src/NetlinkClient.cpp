#include "NetlinkClient.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Trace.h"
#include "Utils.h"

namespace {

// One to four parts, each below 256, in any base strtoul takes with base 0;
// missing parts are 0. false for anything else, IPv6 texts included.
bool parseDottedIPv4(const char *text, uint8_t out[4]) {
  memset(out, 0, 4);
  const char *p = text;
  for (int part = 0; part < 4; part++) {
    if (*p < '0' || *p > '9') return false;
    char *end;
    unsigned long value = strtoul(p, &end, 0);
    if (value > 255) return false;
    out[part] = static_cast<uint8_t>(value);
    if (*end == '\0') return true;
    if (*end != '.') return false;
    p = end + 1;
  }
  return false;
}

struct AddressRequest {
  struct nlmsghdr header;
  struct ifaddrmsg message;
  char attributes[64];
};

// Sequence numbers start at the current time.
uint32_t nextSequence() {
  static uint32_t sequence = static_cast<uint32_t>(time(nullptr));
  return ++sequence;
}

}  // namespace

int setInterfaceAddress(const char *device, const char *address) {
  unsigned ifindex = Utils::getInterfaceIndex(device);
  if (ifindex == 0) {
    TRACE(Trace::kError, "Invalid device %s", device);
    return -1;
  }
  int fd = Utils::openSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, "setInterfaceAddress");
  if (fd < 0) {
    TRACE(Trace::kError, "Error opening socket");
    return -1;
  }
  struct sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
    TRACE(Trace::kError, "Error binding socket");
    Utils::closeSocket(fd);
    return -1;
  }
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length) != 0 || length != sizeof local ||
      local.nl_family != AF_NETLINK) {
    TRACE(Trace::kError, "getsockname error");
    Utils::closeSocket(fd);
    return -1;
  }

  AddressRequest request;
  memset(&request, 0, sizeof request);
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
  request.header.nlmsg_type = RTM_NEWADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  request.header.nlmsg_seq = nextSequence();
  request.message.ifa_family = AF_INET;
  request.message.ifa_prefixlen = 32;
  request.message.ifa_index = ifindex;
  uint8_t bytes[4];
  if (parseDottedIPv4(address, bytes)) {
    auto *attribute = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(&request) +
                                                        NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = IFA_LOCAL;
    attribute->rta_len = RTA_LENGTH(sizeof bytes);
    memcpy(RTA_DATA(attribute), bytes, sizeof bytes);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(sizeof bytes);
  }

  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
                        sizeof kernel);
  Utils::closeSocket(fd);
  return sent < 0 ? -2 : 0;
}
