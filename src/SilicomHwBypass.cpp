/*
 * Controls the hardware bypass of a pair of network ports through the commands of a
 * BypassTransport. The constructor resolves both ports, requires a management interface, probes
 * which port is the master and sends the starting settings; if one of these steps fails it throws
 * 1. After that, commands go to the master through send. The armed flag, set by armWatchdog and
 * cleared by engage and release, decides whether kickWatchdog sends anything.
 */
#include "SilicomHwBypass.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "Utils.h"

namespace {

constexpr size_t kMaxPortName = 31;

// A 48-bit hardware address as a 16-bit high part and a 32-bit low part.
struct HwAddress {
  uint16_t high = 0;
  uint32_t low = 0;
  bool operator==(const HwAddress &o) const { return high == o.high && low == o.low; }
  bool operator>(const HwAddress &o) const { return high != o.high ? high > o.high : low > o.low; }
  // The following address, with the carry from low into high: high 0x0001 and low 0xffffffff
  // become high 0x0002 and low 0.
  HwAddress next() const {
    HwAddress n = *this;
    if (++n.low == 0) n.high++;
    return n;
  }
};

// The first byte is the most significant, so 02:00:00:00:01:05 gives high 0x0200 and low
// 0x00000105. Numeric order is then the order of the written addresses, which operator> and next
// rely on.
HwAddress fromBytes(const unsigned char *b) {
  HwAddress a;
  a.high = static_cast<uint16_t>(b[0] << 8 | b[1]);
  a.low = static_cast<uint32_t>(b[2]) << 24 | static_cast<uint32_t>(b[3]) << 16 |
          static_cast<uint32_t>(b[4]) << 8 | b[5];
  return a;
}

// 0 when the address cannot be read.
HwAddress readHwAddress(int fd, const char *name) {
  ifreq request{};
  snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
  if (fd < 0 || ioctl(fd, SIOCGIFHWADDR, &request) != 0) return HwAddress{};
  return fromBytes(reinterpret_cast<const unsigned char *>(request.ifr_hwaddr.sa_data));
}

// Link-layer entries only; false for any other.
bool linkAddress(const ifaddrs *entry, HwAddress *address) {
  if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) return false;
  const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
  if (link->sll_halen < 6) return false;
  *address = fromBytes(link->sll_addr);
  return true;
}

// The master probe on both ports: true when exactly one answers 1 (the
// master) and the other 0.
bool probePair(BypassTransport &transport, int wanIndex, int lanIndex, int32_t *master, int32_t *slave) {
  int32_t value = 0;
  int wanAnswer = transport.command(SilicomHwBypass::kMasterProbe, wanIndex, &value);
  // The first probe may have written to value; the reset gives both ports the same input.
  value = 0;
  int lanAnswer = transport.command(SilicomHwBypass::kMasterProbe, lanIndex, &value);
  if (wanAnswer == 1 && lanAnswer == 0) {
    *master = wanIndex;
    *slave = lanIndex;
    return true;
  }
  if (wanAnswer == 0 && lanAnswer == 1) {
    *master = lanIndex;
    *slave = wanIndex;
    return true;
  }
  // Two equal answers, or an answer other than 0 and 1, leave no way to tell the ports apart;
  // master and slave stay unwritten.
  return false;
}

}  // namespace

// The part after the first colon, or the whole name without one, cut to kMaxPortName characters:
// "x:eth1" gives "eth1".
std::string bypassPortName(const char *device) {
  const char *colon = strchr(device, ':');
  std::string name = colon ? colon + 1 : device;
  if (name.size() > kMaxPortName) name.resize(kMaxPortName);
  return name;
}

// Starts at the higher of the two ports' hardware addresses and climbs while some interface holds
// exactly the next address, then returns the name of the last one reached. With ports ending in 10
// and 11 and further interfaces at 12 and 13, the result is the one at 13. Without a neighbour
// above, it is the first listed interface with the higher port's own address. An empty string
// means the list could not be read or held no match.
std::string getManagmentInterface(const char *first, const char *second) {
  int fd = Utils::openSocket(AF_INET, SOCK_DGRAM, 0, "getManagmentInterface");
  HwAddress a = readHwAddress(fd, first), b = readHwAddress(fd, second);
  Utils::closeSocket(fd);
  HwAddress kept = b > a ? b : a;

  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  // Each pass over the list that finds the next address restarts from it.
  for (bool advanced = true; advanced;) {
    advanced = false;
    for (const ifaddrs *e = list; e && !advanced; e = e->ifa_next) {
      HwAddress address;
      if (linkAddress(e, &address) && address == kept.next()) {
        kept = address;
        advanced = true;
      }
    }
  }
  std::string name;
  for (const ifaddrs *e = list; e && name.empty(); e = e->ifa_next) {
    HwAddress address;
    if (linkAddress(e, &address) && address == kept) name = e->ifa_name;
  }
  // name holds its own copy of the text, so the list can be freed before returning.
  freeifaddrs(list);
  return name;
}

// Only probes the two ports; unlike the constructor it needs no management interface and changes
// no settings.
bool SilicomHwBypass::isSupported(const char *wan, const char *lan, BypassTransport &transport) {
  int wanIndex = transport.interfaceIndex(bypassPortName(wan).c_str());
  int lanIndex = transport.interfaceIndex(bypassPortName(lan).c_str());
  int32_t master = 0, slave = 0;
  return probePair(transport, wanIndex, lanIndex, &master, &slave);
}

SilicomHwBypass::SilicomHwBypass(const char *wan, const char *lan, BypassTransport &transport)
    : transport(transport) {
  std::string wanName = bypassPortName(wan), lanName = bypassPortName(lan);
  int wanIndex = transport.interfaceIndex(wanName.c_str());
  int lanIndex = transport.interfaceIndex(lanName.c_str());
  if (wanIndex <= 0 || lanIndex <= 0) throw 1;

  std::string management = getManagmentInterface(wanName.c_str(), lanName.c_str());
  if (management.empty() || transport.interfaceIndex(management.c_str()) <= 0) throw 1;

  // send addresses the master, so the probe has to succeed before the settings below can go out.
  if (!probePair(transport, wanIndex, lanIndex, &master, &slave)) throw 1;

  const struct {
    int command;
    int32_t value;
  } settings[] = {{kSetting14, 1}, {kSetting16, 1}, {kSetting18, 0}, {kSetting12, 0}};
  for (const auto &s : settings)
    if (send(s.command, s.value) != 0) throw 1;
}

// readBack receives value as the command left it, whatever the answer; callers must check the
// answer before using it.
int SilicomHwBypass::send(int command, int32_t value, int32_t *readBack) {
  int answer = transport.command(command, master, &value);
  if (readBack) *readBack = value;
  return answer;
}

// A negative answer, a failed command, reads as not bypassed.
bool SilicomHwBypass::isBypassed() { return send(kBypassState, 0) > 0; }

// The watchdog period command answers the period, so only a negative answer
// fails; the others must answer 0.
int SilicomHwBypass::engage() {
  // Cleared before the commands, so kickWatchdog answers -2 from here on even if one of them
  // fails. The first failure ends the chain and the later commands are not sent.
  armed.store(false, std::memory_order_relaxed);
  if (send(kWatchdogPeriod, 0) < 0 || send(kSetting31, 0) != 0 || send(kBypass, 1) != 0) return -1;
  return 0;
}

int SilicomHwBypass::release() {
  armed.store(false, std::memory_order_relaxed);
  if (send(kSetting31, 0) != 0 || send(kWatchdogPeriod, 0) < 0 || send(kBypass, 0) != 0) return -1;
  return 0;
}

// Takes the ports out of bypass before setting the period. granted receives the period the command
// answered, which may differ from periodMs, and is written only on success. armed is set last, so
// a first kick is refused until the period has been accepted.
int SilicomHwBypass::armWatchdog(uint32_t periodMs, uint32_t *granted) {
  if (send(kBypass, 0) != 0 || send(kSetting29, 0) != 0) return -1;
  int answer = send(kWatchdogPeriod, static_cast<int32_t>(periodMs));
  if (answer < 0) return -1;
  *granted = static_cast<uint32_t>(answer);
  armed.store(true, std::memory_order_relaxed);
  return 0;
}

// Returns -2 when not armed, -1 when the reset failed and 0 on success. This command reports
// success as 1, not 0.
int SilicomHwBypass::kickWatchdog() {
  if (!armed.load(std::memory_order_relaxed)) return -2;
  return send(kWatchdogReset, 0) == 1 ? 0 : -1;
}
