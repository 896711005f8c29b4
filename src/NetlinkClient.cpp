#include "NetlinkClient.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Sequence numbers start at the current time; REST workers and the main
// thread may ask at once.
uint32_t nextSequence() {
  static std::atomic<uint32_t> sequence{static_cast<uint32_t>(time(nullptr))};
  return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The kernel's answer to the request of that sequence number: 0, its
// positive errno, or kNetlinkIoError when none arrives within a second.
int readAcknowledgement(int fd, uint32_t sequence) {
  struct timeval timeout {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  alignas(struct nlmsghdr) char buffer[4096];
  for (;;) {
    ssize_t length = recv(fd, buffer, sizeof buffer, 0);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return kNetlinkIoError;
    size_t left = static_cast<size_t>(length);
    for (auto *header = reinterpret_cast<struct nlmsghdr *>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != sequence || header->nlmsg_type != NLMSG_ERROR) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) return kNetlinkIoError;
      const auto *error = static_cast<const struct nlmsgerr *>(NLMSG_DATA(header));
      return -error->error;
    }
  }
}

}  // namespace

bool isInterfaceAddress(const char *text) {
  uint8_t bytes[4];
  return text && parseDottedIPv4(text, bytes);
}

int setInterfaceAddress(const char *device, const char *address) {
  uint8_t bytes[4];
  if (!address || !parseDottedIPv4(address, bytes)) {
    TRACE(Trace::kError, "Invalid address for %s", device);
    return kNetlinkBadAddress;
  }
  unsigned ifindex = Utils::getInterfaceIndex(device);
  if (ifindex == 0) {
    TRACE(Trace::kError, "Invalid device %s", device);
    return kNetlinkBadDevice;
  }
  int fd = Utils::openSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, "setInterfaceAddress");
  if (fd < 0) {
    TRACE(Trace::kError, "Error opening socket");
    return kNetlinkBadDevice;
  }
  struct sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
    TRACE(Trace::kError, "Error binding socket");
    Utils::closeSocket(fd);
    return kNetlinkBadDevice;
  }
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length) != 0 || length != sizeof local ||
      local.nl_family != AF_NETLINK) {
    TRACE(Trace::kError, "getsockname error");
    Utils::closeSocket(fd);
    return kNetlinkBadDevice;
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
  auto *attribute = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(&request) +
                                                      NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = IFA_LOCAL;
  attribute->rta_len = RTA_LENGTH(sizeof bytes);
  memcpy(RTA_DATA(attribute), bytes, sizeof bytes);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(sizeof bytes);

  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
                        sizeof kernel);
  int rc = sent < 0 ? kNetlinkIoError : readAcknowledgement(fd, request.header.nlmsg_seq);
  Utils::closeSocket(fd);
  // An address the interface holds already is what was asked for.
  if (rc == EEXIST) rc = 0;
  if (rc > 0) TRACE(Trace::kError, "Unable to set address %s on %s: %s", address, device, strerror(rc));
  if (rc == kNetlinkIoError) TRACE(Trace::kError, "No answer setting address %s on %s", address, device);
  return rc;
}
