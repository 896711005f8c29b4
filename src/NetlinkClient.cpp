/*
 * Talks rtnetlink to the kernel in two ways. setInterfaceAddress opens a socket of its own, adds
 * one IPv4 address and waits for the answer. NetlinkClient keeps one socket for links and
 * addresses and one neighbour socket per IP family: start opens them and asks for dumps, poll
 * reads what has come in without waiting. Each datagram is walked twice, first to check it and
 * then to apply it, so a malformed one changes nothing. Link and address messages update
 * interfaces registered beforehand, while neighbours go into a table guarded by lock and on to a
 * callback.
 */
#include "NetlinkClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "IPSet.h"
#include "IpAddress.h"
#include "MACSet.h"
#include "Trace.h"
#include "Utils.h"

namespace {

// One to four parts, each below 256, in any base strtoul takes with base 0;
// missing parts are 0. false for anything else, IPv6 texts included.
bool parseDottedIPv4(const char *text, uint8_t out[4]) {
  memset(out, 0, 4);
  const char *p = text;
  for (int part = 0; part < 4; part++) {
    // strtoul would skip blanks and take a sign, so a part has to begin with a digit. This also
    // refuses an empty part, as in "10..1" or "10.".
    if (*p < '0' || *p > '9') return false;
    char *end;
    unsigned long value = strtoul(p, &end, 0);
    if (value > 255) return false;
    out[part] = static_cast<uint8_t>(value);
    if (*end == '\0') return true;
    if (*end != '.') return false;
    p = end + 1;
  }
  // Reached when a dot follows the fourth part, as in "1.2.3.4.5".
  return false;
}

// Request buffer with room for attributes behind the fixed part. setInterfaceAddress fills 8 of
// the 64 bytes: a 4-byte rtattr header and the IPv4 address.
struct AddressRequest {
  struct nlmsghdr header;
  struct ifaddrmsg message;
  char attributes[64];
};

// Sequence numbers start at the current time; REST workers and the main
// thread may ask at once.
uint32_t nextSequence() {
  // Set once, on the first call, which the language makes thread-safe. Relaxed order is enough
  // because only distinct numbers matter, not the order of other memory accesses.
  static std::atomic<uint32_t> sequence{static_cast<uint32_t>(time(nullptr))};
  return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The kernel's answer to the request of that sequence number: 0, its
// positive errno, or kNetlinkIoError when none arrives within a second.
int readAcknowledgement(int fd, uint32_t sequence) {
  struct timeval timeout {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Aligned because the headers are read in place here, unlike in the framing code further down,
  // which copies them out.
  alignas(struct nlmsghdr) char buffer[4096];
  for (;;) {
    ssize_t length = recv(fd, buffer, sizeof buffer, 0);
    if (length < 0 && errno == EINTR) continue;
    // A timeout ends here too, since recv then fails with EAGAIN.
    if (length <= 0) return kNetlinkIoError;
    size_t left = static_cast<size_t>(length);
    for (auto *header = reinterpret_cast<struct nlmsghdr *>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      // Messages for other requests are passed over. NLMSG_ERROR is also the type of a plain
      // acknowledgement, whose error field is 0.
      if (header->nlmsg_seq != sequence || header->nlmsg_type != NLMSG_ERROR) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) return kNetlinkIoError;
      const auto *error = static_cast<const struct nlmsgerr *>(NLMSG_DATA(header));
      // The kernel stores a negative errno, so -EEXIST is returned as EEXIST and success stays 0.
      return -error->error;
    }
  }
}

}  // namespace

// Accepts the same texts as setInterfaceAddress, because both go through parseDottedIPv4; null
// gives false.
bool isInterfaceAddress(const char *text) {
  uint8_t bytes[4];
  return text && parseDottedIPv4(text, bytes);
}

// Adds the address as a /32 and returns 0, the kernel's positive errno or a kNetlink constant.
// kNetlinkBadDevice also covers a socket that could not be opened or bound. Once the socket is
// open, every return has to close it first.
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
  // nl_pid stays 0, so the kernel picks a free port id and several calls at once do not clash.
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
  // The length without the attribute for now: it tells where the attribute starts, and is raised
  // once that is written.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
  request.header.nlmsg_type = RTM_NEWADDR;
  // NLM_F_EXCL has the kernel refuse an address that already exists with EEXIST. NLM_F_ACK makes
  // it answer on success too; without it readAcknowledgement would run into its timeout.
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
  // 16 bytes of header and 8 of ifaddrmsg make 24; with the 8-byte attribute 32 bytes are sent,
  // not the whole struct.
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(sizeof bytes);

  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
                        sizeof kernel);
  int rc = sent < 0 ? kNetlinkIoError : readAcknowledgement(fd, request.header.nlmsg_seq);
  Utils::closeSocket(fd);
  if (rc > 0) TRACE(Trace::kError, "Unable to set address %s on %s: %s", address, device, strerror(rc));
  if (rc == kNetlinkIoError) TRACE(Trace::kError, "No answer setting address %s on %s", address, device);
  return rc;
}

// ---------------------------------------------------------------------------
// Framing: every length is checked against the bytes received before it is
// read. Headers are copied out, so datagrams need no alignment.

namespace {

constexpr uint16_t kStateIncomplete = 0x01;
constexpr uint16_t kStateFailed = 0x20;
constexpr uint16_t kStateNoArp = 0x40;
// The states whose link-layer address can be used.
constexpr uint16_t kStatesUsable = 0x02 | 0x04 | 0x08 | 0x10 | 0x80;
// Tested against ifi_flags in applyLink.
constexpr uint32_t kRunning = 0x40;
// Masks for nl_groups, one bit per group: 4 joins one group, while 17 is 16 + 1 and joins two.
constexpr uint32_t kNeighbourGroup = 4;
constexpr uint32_t kLinkAndAddressGroups = 17;
// Reads per socket and poll, so a burst cannot hold the main thread.
constexpr int kReadsPerPoll = 64;

// Calls each(type, payload, payloadLength) per attribute of the block; false
// when an attribute runs past the block (nothing is called then, because the
// whole block is checked first).
template <class Each>
bool forEachAttribute(const uint8_t *data, size_t length, Each each) {
  for (int pass = 0; pass < 2; pass++) {
    size_t at = 0;
    // at never passes length, so the subtraction cannot wrap. One to three bytes left at the end
    // are taken as padding and ignored.
    while (length - at >= sizeof(struct rtattr)) {
      struct rtattr a;
      memcpy(&a, data + at, sizeof a);
      // A length below the header's 4 bytes would make the payload size wrap, and a length of 0
      // would keep the walk on the same spot for ever.
      if (a.rta_len < sizeof a || a.rta_len > length - at) return false;
      if (pass == 1) each(a.rta_type, data + at + RTA_LENGTH(0), static_cast<size_t>(a.rta_len - RTA_LENGTH(0)));
      size_t step = RTA_ALIGN(a.rta_len);
      // The last attribute may come without its padding: with rta_len 6 and 6 bytes left, step is
      // 8 and the walk simply ends.
      if (step >= length - at) break;
      at += step;
    }
  }
  return true;
}

// Calls each(header, payload, payloadLength) per message until it returns
// false; false when a message runs past the datagram or each refuses one.
template <class Each>
bool forEachMessage(const uint8_t *data, size_t length, Each each) {
  size_t at = 0;
  // The last whole message returns from inside the loop, so only an empty datagram leaves it with
  // at equal to length and counts as valid.
  while (length - at >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr h;
    memcpy(&h, data + at, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > length - at) return false;
    // Earlier messages have already been handed over when a later one fails, which is why the
    // datagram handlers walk once to check and once more to apply.
    if (!each(h, data + at + NLMSG_HDRLEN, static_cast<size_t>(h.nlmsg_len - NLMSG_HDRLEN))) return false;
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= length - at) return true;
    at += step;
  }
  // Bytes too few for a header are a cut message.
  return at == length;
}

// Expects exactly one state bit; a combination such as 6 gives UNKNOWN.
const char *stateName(uint16_t state) {
  switch (state) {
    case 1: return "INCOMPLETE";
    case 2: return "REACHABLE";
    case 4: return "STALE";
    case 8: return "DELAY";
    case 16: return "PROBE";
    case 32: return "FAILED";
    case 64: return "NOARP";
    case 128: return "PERMANENT";
    default: return "UNKNOWN";
  }
}

// Writes to the caller's buffer and returns it, so the call can stand among the arguments of a
// TRACE.
const char *addressText(int family, const uint8_t *address, char *buffer, size_t size) {
  if (!inet_ntop(family, address, buffer, static_cast<socklen_t>(size))) snprintf(buffer, size, "?");
  return buffer;
}

// Table entries are allocated with calloc in applyReport, so they have to be released with free
// and not delete.
void freeNeighbour(void *data, void *) { free(data); }

std::string trimmed(const std::string &text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Callback for IPSet::walk that adds one row to the JSON array given as context. The array takes
// ownership of the row, so nothing is released here.
int walkNeighbour(const IpPrefix &prefix, void *data, uint64_t, uint64_t, uint64_t, void *context) {
  const auto *entry = static_cast<const ArpEntry *>(data);
  auto *array = static_cast<json_object *>(context);
  char ip[INET6_ADDRSTRLEN], mac[kMacTextSize];
  addressText(prefix.version == 4 ? AF_INET : AF_INET6, entry->address, ip, sizeof ip);
  json_object *row = json_object_new_object();
  json_object_object_add(row, "interface", json_object_new_string(entry->side == 1 ? "lan" : "wan"));
  json_object_object_add(row, "ifindex", json_object_new_int(entry->interfaceIndex));
  json_object_object_add(row, "ip", json_object_new_string(ip));
  json_object_object_add(row, "mac", json_object_new_string(formatMac(entry->mac, mac)));
  json_object_array_add(array, row);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The client

NetlinkClient::NetlinkClient(TimeSource *timeSource, NeighbourCallback callback, void *context)
    : timeSource(timeSource), context(context), neighbourCallback(callback) {
  // Slot 0 is IPv4 and slot 1 is IPv6; start and poll rely on this order.
  neighbourSockets[0].family = AF_INET;
  neighbourSockets[1].family = AF_INET6;
  neighbours = new IPSet(freeNeighbour, this, timeSource, 0);
}

NetlinkClient::~NetlinkClient() {
  for (NeighbourSocket &s : neighbourSockets) Utils::closeSocket(s.fd);
  Utils::closeSocket(linkSocket);
  delete neighbours;
}

// Registers one port and the VLANs configured on top of it. A port outside 0 to kMaxPorts - 1 is
// ignored without a trace, and a repeated side and port replaces the earlier port entry.
void NetlinkClient::addInterface(const char *device, int32_t side, int port) {
  if (port < 0 || port >= kMaxPorts) return;
  char name[128];
  // VLAN rows are matched against this name, while index and MAC are looked up by the device text
  // as given.
  Utils::getSystemInterfaceName(device, name, sizeof name);
  // Only the lowest bit of side counts, which keeps the first index at 0 or 1.
  Interface &entry = ports[side & 1][port];
  entry = Interface{};
  entry.side = side & 1;
  // Counts as up until applyLink hears otherwise.
  entry.up = true;
  entry.ifindex = static_cast<int32_t>(Utils::getInterfaceIndex(device));
  Utils::getDeviceMAC(device, entry.mac);

  FILE *file = fopen(vlanConfigPath.c_str(), "r");
  // No VLAN file is no error: the port is still counted at the end.
  if (!file) {
    TRACE(Trace::kDebug, "[NL] No VLAN detected under proc");
  } else {
    char line[64];
    while (fgets(line, sizeof line, file)) {
      std::string text = line, fields[3];
      size_t count = 0, at = 0;
      // Cuts the line at its bars: "eth1.5 | 5 | eth1" gives the VLAN device, its ID and the port
      // below it. Text after a third bar is ignored.
      while (count < 3) {
        size_t bar = text.find('|', at);
        fields[count++] = trimmed(text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
      }
      // Lines with fewer than two bars, such as a heading, and VLANs on other ports are passed
      // over.
      if (count < 3 || fields[2] != name) continue;
      Interface vlan{};
      vlan.side = entry.side;
      vlan.up = true;
      vlan.vlanId = static_cast<uint16_t>(strtoul(fields[1].c_str(), nullptr, 10));
      vlan.ifindex = static_cast<int32_t>(Utils::getInterfaceIndex(fields[0].c_str()));
      Utils::getDeviceMAC(fields[0].c_str(), vlan.mac);
      vlans.push_back(vlan);
      TRACE(Trace::kInfo, "[NL] Detected VLAN on %s (ifindex = %u) ID=%u\n", fields[0].c_str(),
            static_cast<unsigned>(vlan.ifindex), static_cast<unsigned>(vlan.vlanId));
    }
    fclose(file);
  }
  // One past the highest port in use, not a count: registering port 2 alone gives 3, and lookups
  // then pass over slots 0 and 1 as well.
  if (numPorts < port + 1) numPorts = port + 1;
}

// Registers a ready-made entry without asking the system for its index or MAC. A negative port
// files it as a VLAN, and one at or above kMaxPorts is dropped.
void NetlinkClient::addInterfaceEntry(const Interface &entry, int port) {
  if (port >= kMaxPorts) return;
  if (port < 0) {
    vlans.push_back(entry);
    return;
  }
  ports[entry.side & 1][port] = entry;
  if (numPorts < port + 1) numPorts = port + 1;
}

// Searches the ports first, WAN before LAN on each, and then the VLANs unless portsOnly is set.
// The result points into ports or vlans, so it must not be kept: adding another VLAN can move the
// vector's elements.
NetlinkClient::Interface *NetlinkClient::findInterface(int32_t ifindex, bool portsOnly) {
  // 0 is no valid index and is what a failed lookup stores, so it must not match such an entry.
  if (ifindex == 0) return nullptr;
  for (int p = 0; p < numPorts; p++)
    for (Interface *entry : {&ports[kSideWan][p], &ports[kSideLan][p]})
      if (entry->ifindex == ifindex) return entry;
  if (portsOnly) return nullptr;
  for (Interface &entry : vlans)
    if (entry.ifindex == ifindex) return &entry;
  return nullptr;
}

// Shares the search above, which changes nothing itself, and includes the VLANs.
const NetlinkClient::Interface *NetlinkClient::findInterface(int32_t ifindex) const {
  return const_cast<NetlinkClient *>(this)->findInterface(ifindex, false);
}

// ---------------------------------------------------------------------------
// Sockets

void NetlinkClient::openLinkSocket() {
  linkSocket = Utils::openSocket(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE, "RTNLOpenIF");
  if (linkSocket < 0) {
    TRACE(Trace::kError, "Socket Creation: %s", strerror(errno));
    throw 1;
  }
  int flags = fcntl(linkSocket, F_GETFL, 0);
  // The flags are read first so that only O_NONBLOCK is added and the others stay set.
  if (flags < 0 || fcntl(linkSocket, F_SETFL, flags | O_NONBLOCK) < 0) {
    TRACE(Trace::kError, "fcntl O_NONBLOCK: %s", strerror(errno));
    // The descriptor is already in linkSocket, so the destructor still closes it.
    throw 1;
  }
}

void NetlinkClient::openNeighbourSocket(NeighbourSocket &s, int family) {
  s.family = family;
  s.fd = Utils::openSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, "RTNLOpenNeigh");
  if (s.fd < 0) throw 1;
  // The kernel drops messages for a netlink socket whose receive buffer is full, so the buffer is
  // made large enough for bursts and dumps.
  int sendBuffer = 32768, receiveBuffer = 1048576;
  struct sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  // Takes effect with the bind below, which joins the group before any dump is requested.
  local.nl_groups = kNeighbourGroup;
  socklen_t length = sizeof local;
  if (setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) < 0 ||
      setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) < 0 ||
      bind(s.fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0 ||
      getsockname(s.fd, reinterpret_cast<struct sockaddr *>(&local), &length) < 0 || length != sizeof local ||
      local.nl_family != AF_NETLINK) {
    TRACE(Trace::kError, "Neighbour socket set-up failed: %s", strerror(errno));
    throw 1;
  }
  s.portId = local.nl_pid;
  // Starting value only; requestNeighbourDump raises it before each request.
  s.sequence = static_cast<uint32_t>(time(nullptr));
}

// Opens the sockets, requests the dumps and reads what has already arrived; later messages wait
// for poll. A socket that cannot be set up ends this with a thrown int, whereas a failed request
// is only traced. Interfaces should be registered before, because messages about an unknown index
// are dropped.
void NetlinkClient::start() {
  openLinkSocket();
  openNeighbourSocket(neighbourSockets[0], AF_INET);
  openNeighbourSocket(neighbourSockets[1], AF_INET6);
  requestAddressDump();
  for (NeighbourSocket &s : neighbourSockets) requestNeighbourDump(s);
  readLink();
  for (NeighbourSocket &s : neighbourSockets) readNeighbours(s);
}

void NetlinkClient::requestAddressDump() {
  struct sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  local.nl_groups = kLinkAndAddressGroups;
  // The bind joins the groups before the dump is asked for, so a change made between the two is
  // not lost.
  if (bind(linkSocket, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0) {
    TRACE(Trace::kError, "Cannot bind netlink socket");
    return;
  }
  struct {
    struct nlmsghdr header;
    struct ifaddrmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  // The family in the message stays 0, AF_UNSPEC, so one request covers the addresses of both
  // families.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
  request.header.nlmsg_seq = 0;
  request.header.nlmsg_pid = static_cast<uint32_t>(getpid());
  // No peer has been set on the socket, so write goes to port id 0, which is the kernel.
  if (write(linkSocket, &request, sizeof request) != static_cast<ssize_t>(sizeof request))
    TRACE(Trace::kError, "Write To Socket Failed");
}

void NetlinkClient::requestNeighbourDump(NeighbourSocket &s) {
  struct {
    struct nlmsghdr header;
    struct rtgenmsg message;
    uint8_t pad[3];
  } request{};
  // rtgenmsg is a single byte: 16 + 1 + 3 pad bytes make 20, a multiple of four.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtgenmsg)) + 3;
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++s.sequence;
  request.header.nlmsg_pid = 0;
  request.message.rtgen_family = static_cast<unsigned char>(s.family);
  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s.fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
             sizeof kernel) < 0)
    TRACE(Trace::kError, "Neighbour dump request failed: %s", strerror(errno));
}

// Each flag names a socket that may have data. A flag set without need costs one recv, since the
// reads do not wait.
void NetlinkClient::poll(bool link, bool ipv4, bool ipv6) {
  if (link) readLink();
  if (ipv4) readNeighbours(neighbourSockets[0]);
  if (ipv6) readNeighbours(neighbourSockets[1]);
}

void NetlinkClient::readLink() {
  if (linkSocket < 0) return;
  alignas(struct nlmsghdr) uint8_t buffer[kReadSize];
  for (int i = 0; i < kReadsPerPoll; i++) {
    ssize_t length = recv(linkSocket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (length < 0) {
      // EAGAIN only means that the queue is empty, the usual end of the loop. Other errors end
      // this round as well, and the next poll tries again.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) TRACE(Trace::kError, "recv error");
      return;
    }
    if (!handleLinkDatagram(buffer, static_cast<size_t>(length)))
      TRACE(Trace::kWarning, "[NL] Malformed link datagram dropped (%zd bytes)", length);
  }
}

void NetlinkClient::readNeighbours(NeighbourSocket &s) {
  if (s.fd < 0) return;
  alignas(struct nlmsghdr) uint8_t buffer[kReadSize];
  for (int i = 0; i < kReadsPerPoll; i++) {
    struct sockaddr_nl from {};
    // Set anew for each read because recvfrom overwrites it with the length it found.
    socklen_t fromLength = sizeof from;
    ssize_t length = recvfrom(s.fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from),
                              &fromLength);
    if (length < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) TRACE(Trace::kError, "recv error");
      return;
    }
    // Only the kernel speaks here.
    if (fromLength != sizeof from || from.nl_pid != 0 || length < static_cast<ssize_t>(NLMSG_HDRLEN)) continue;
    if (!handleNeighbourDatagram(buffer, static_cast<size_t>(length), s.family))
      TRACE(Trace::kWarning, "[NL] Malformed neighbour datagram dropped (%zd bytes)", length);
  }
}

// ---------------------------------------------------------------------------
// Links and addresses

bool NetlinkClient::handleLinkDatagram(const uint8_t *data, size_t length) {
  // The first pass only checks. Without it, a datagram cut short in its third message would leave
  // the first two applied.
  for (int pass = 0; pass < 2; pass++) {
    bool apply = pass == 1;
    bool ok = forEachMessage(data, length, [&](const struct nlmsghdr &h, const uint8_t *body, size_t size) {
      if (h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) {
        struct ifinfomsg info;
        if (size < sizeof info) return false;
        memcpy(&info, body, sizeof info);
        size_t at = NLMSG_ALIGN(sizeof info);
        // No attribute of a link message is used; the empty callback is there for the bounds check
        // alone.
        if (at < size && !forEachAttribute(body + at, size - at, [](uint16_t, const uint8_t *, size_t) {}))
          return false;
        if (apply) applyLink(h.nlmsg_type, info.ifi_index, info.ifi_flags);
        return true;
      }
      // Other types, such as the NLMSG_DONE that closes a dump, are accepted and skipped.
      if (h.nlmsg_type != RTM_NEWADDR && h.nlmsg_type != RTM_DELADDR) return true;
      struct ifaddrmsg info;
      if (size < sizeof info) return false;
      memcpy(&info, body, sizeof info);
      // Will point into the datagram, so it is good only while this message is handled. Without an
      // IFA_ADDRESS it stays null and applyAddress drops the message.
      const uint8_t *address = nullptr;
      size_t addressLength = 0;
      char label[IFNAMSIZ + 1] = "-";
      size_t at = NLMSG_ALIGN(sizeof info);
      if (at < size && !forEachAttribute(body + at, size - at, [&](uint16_t type, const uint8_t *p, size_t n) {
            if (type == IFA_ADDRESS) {
              address = p;
              addressLength = n;
            } else if (type == IFA_LABEL && n > 0) {
              // The payload need not end in a zero byte, so the copy is limited to IFNAMSIZ and
              // terminated in the extra byte of label.
              size_t copy = n < IFNAMSIZ ? n : IFNAMSIZ;
              memcpy(label, p, copy);
              label[copy] = '\0';
            }
          }))
        return false;
      if (apply)
        applyAddress(h.nlmsg_type, info.ifa_family, static_cast<int32_t>(info.ifa_index), address, addressLength,
                     label);
      return true;
    });
    if (!ok) return false;
  }
  return true;
}

// Looks at ports only, so the up field of a VLAN entry is not changed by link messages.
void NetlinkClient::applyLink(uint16_t type, int32_t ifindex, uint32_t flags) {
  Interface *entry = findInterface(ifindex, true);
  if (!entry) return;
  if (type == RTM_NEWLINK) {
    // RTM_NEWLINK also reports changes to a link that already exists, so the flag decides and not
    // the type.
    entry->up = (flags & kRunning) != 0;
    TRACE(Trace::kInfo, "[NL] link %s on interface %d", entry->up ? "active" : "inactive", ifindex);
  } else {
    entry->up = false;
    TRACE(Trace::kInfo, "[NL] link down on interface %d", ifindex);
  }
}

void NetlinkClient::applyAddress(uint16_t type, int family, int32_t ifindex, const uint8_t *address, size_t length,
                                 const char *label) {
  Interface *entry = findInterface(ifindex, false);
  if (!entry || (family != AF_INET && family != AF_INET6)) return;
  size_t width = family == AF_INET ? 4 : 16;
  // The width has to match the family before anything is printed or copied; this also guards the
  // memcpy below.
  if (!address || length != width) return;
  char text[INET6_ADDRSTRLEN];
  TRACE(Trace::kInfo, "[NL] %s IP %s on %s (ifindex = %d)",
        type == RTM_NEWADDR ? "Detected" : type == RTM_DELADDR ? "Removing" : "Received unhandled event for",
        addressText(family, address, text, sizeof text), label, ifindex);
  uint8_t *field = family == AF_INET ? entry->ipv4 : entry->ipv6;
  if (type == RTM_NEWADDR) {
    // An entry holds one address per family, so a second one replaces the first.
    memcpy(field, address, width);
    // Runs after the entry is updated. address still points into the receive buffer, so a callback
    // that keeps it has to copy it.
    if (addressCallback) addressCallback(context, *entry, family == AF_INET ? 4 : 6, address);
  } else {
    memset(field, 0, width);
  }
}

// ---------------------------------------------------------------------------
// Neighbours

bool NetlinkClient::handleNeighbourDatagram(const uint8_t *data, size_t length, int family) {
  for (int pass = 0; pass < 2; pass++) {
    bool apply = pass == 1;
    bool ok = forEachMessage(data, length, [&](const struct nlmsghdr &h, const uint8_t *body, size_t size) {
      if (h.nlmsg_type != RTM_NEWNEIGH && h.nlmsg_type != RTM_GETNEIGH) {
        // RTM_DELNEIGH lands here too, so a deletion reported by the kernel leaves the table as it
        // is. Tracing in the second pass only shows each message once.
        if (apply) TRACE(Trace::kVerbose, "[NL][DEBUG] message %d (ignored)", h.nlmsg_type);
        return true;
      }
      struct ndmsg header;
      if (size < sizeof header) return false;
      memcpy(&header, body, sizeof header);
      // Both pointers start out null and later point into the datagram; applyReport copies what it
      // keeps.
      Report r{h.nlmsg_type, header.ndm_family, header.ndm_ifindex, header.ndm_state, header.ndm_flags,
               header.ndm_type, nullptr, 0, nullptr, 0};
      size_t at = NLMSG_ALIGN(sizeof header);
      if (at < size && !forEachAttribute(body + at, size - at, [&](uint16_t type, const uint8_t *p, size_t n) {
            if (type == NDA_DST) {
              r.destination = p;
              r.destinationLength = n;
            } else if (type == NDA_LLADDR) {
              r.linkAddress = p;
              r.linkAddressLength = n;
            }
          }))
        return false;
      // Both sockets hear every neighbour: each takes its own family.
      if (apply && (family == 0 || family == r.family)) applyReport(r);
      return true;
    });
    if (!ok) return false;
  }
  return true;
}

// Drops reports that carry no usable address, stores the rest in the table and then tells the
// callback. It runs only for datagrams that passed the check.
void NetlinkClient::applyReport(const Report &r) {
  if (r.family != AF_INET && r.family != AF_INET6) return;
  // NOARP is refused only when it is the sole bit set, while FAILED is refused further down in any
  // combination.
  if (r.kind != RTN_UNICAST || r.flags != 0 || r.state == 0 || r.state == kStateNoArp) return;
  size_t width = r.family == AF_INET ? 4 : 16;
  if (!r.destination || r.destinationLength != width) return;
  const Interface *entry = findInterface(r.ifindex);
  if (r.type != RTM_NEWNEIGH || (r.state & kStateFailed) || !r.linkAddress || r.linkAddressLength != 6) return;

  char ip[INET6_ADDRSTRLEN], mac[kMacTextSize];
  addressText(r.family, r.destination, ip, sizeof ip);
  formatMac(r.linkAddress, mac);
  TRACE(Trace::kInfo, "[NL][%s][%s] new neigh ifindex = %u ip = %s mac = %s", "NEWNEIGH", stateName(r.state),
        static_cast<unsigned>(r.ifindex), ip, mac);
  if (!entry) {
    TRACE(Trace::kInfo, "[NL] Discarding message due to ifindex = %u wan-ifindex = %u lan-ifindex = %u",
          static_cast<unsigned>(r.ifindex), static_cast<unsigned>(ports[kSideWan][0].ifindex),
          static_cast<unsigned>(ports[kSideLan][0].ifindex));
    return;
  }
  // STALE, 4, passes because the last known address can still be used; INCOMPLETE, 1, does not.
  if (!(r.state & kStatesUsable) || !neighbours) return;

  // Zeroed, so the bytes of the address field after a 4-byte IPv4 address are 0.
  auto *stored = static_cast<ArpEntry *>(calloc(1, sizeof(ArpEntry)));
  if (!stored) {
    TRACE(Trace::kError, "Neigh table entry allocation failure");
    return;
  }
  stored->side = entry->side;
  stored->interfaceIndex = r.ifindex;
  stored->ipVersion = r.family == AF_INET ? 4 : 6;
  memcpy(stored->address, r.destination, width);
  memcpy(stored->mac, r.linkAddress, 6);
  // Copied before the set takes over: after the unlock a newer report may replace the entry and
  // free it, so the callback must not see stored.
  ArpEntry copy = *stored;
  lock.lock();
  // Replaces an earlier entry of the address (freed by the set).
  int rc = copy.ipVersion == 4 ? neighbours->addIPv4(stored->address, 32, stored, 0, 0)
                               : neighbours->addIPv6(stored->address, 128, stored, 0, 0);
  lock.unlock();
  if (rc != 0) {
    // A failed add leaves the entry with this function, so it is freed here; after a successful
    // one the set owns it.
    free(stored);
    TRACE(Trace::kError, "Neigh table entry allocation failure");
    return;
  }
  // After the lock: the callback waits for every processing thread. A
  // failure is reported, not retried; the next report of the address
  // carries it again.
  if (neighbourCallback && neighbourCallback(context, copy) != 0)
    TRACE(Trace::kWarning, "[NL] Neighbour %s (%s) did not reach the datapath", ip, mac);
}

// The lock is held for the whole walk, because walkNeighbour reads entries that a new report could
// free.
void NetlinkClient::listNeighbours(json_object *array) {
  lock.lock();
  if (neighbours) neighbours->walk(nullptr, 0, walkNeighbour, array);
  lock.unlock();
}

// Copies the MAC out under the lock. When false is returned, for an unknown address or a version
// other than 4 and 6, mac is left untouched.
bool NetlinkClient::neighbourMac(const IpAddress &address, uint8_t mac[6]) {
  lock.lock();
  const ArpEntry *entry = nullptr;
  if (neighbours && address.version == 4)
    entry = static_cast<const ArpEntry *>(neighbours->findExactIPv4(address.address, 32));
  else if (neighbours && address.version == 6)
    entry = static_cast<const ArpEntry *>(neighbours->findExactIPv6(address.address, 128));
  if (entry) memcpy(mac, entry->mac, 6);
  lock.unlock();
  // Only compared with null here; what it points to must not be read after the unlock.
  return entry != nullptr;
}

// Counts by walking the whole table under the lock, so the cost grows with the number of
// neighbours.
size_t NetlinkClient::neighbourCount() {
  size_t n = 0;
  lock.lock();
  if (neighbours)
    neighbours->walk(nullptr, 0, [](const IpPrefix &, void *, uint64_t, uint64_t, uint64_t, void *c) {
      ++*static_cast<size_t *>(c);
      return 0;
    }, &n);
  lock.unlock();
  return n;
}
