// The host's view of its interfaces and neighbours over rtnetlink, for
// routing mode: a table of the WAN and LAN interfaces (and their VLAN
// sub-interfaces) with their state and addresses, and the neighbour set the
// datapath's ARP tables are fed from. Everything but the neighbour set is
// used by the main thread only; the set is shared with the REST workers and
// guarded by lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ArpEntry.h"
#include "Mutex.h"

class IPSet;
class TimeSource;
struct IpAddress;
struct json_object;

// True when the text is an IPv4 address as setInterfaceAddress takes it:
// dotted text of one to four parts, each read as strtoul with base 0 reads
// it, each below 256, missing parts 0.
bool isInterfaceAddress(const char *text);

// Results of setInterfaceAddress besides 0 (added) and the kernel's own
// refusal, which comes back as its positive errno (EEXIST: already there).
constexpr int kNetlinkBadDevice = -1;   // unknown device, or no netlink socket
constexpr int kNetlinkIoError = -2;     // the request or its answer was lost
constexpr int kNetlinkBadAddress = -3;  // not an address: nothing was sent

// Asks the kernel to add the IPv4 address with a /32 to the system interface
// of a capture device and waits for the kernel's acknowledgement.
int setInterfaceAddress(const char *device, const char *address);

class NetlinkClient {
 public:
  static constexpr int kMaxPorts = 16;
  static constexpr int32_t kSideWan = 0;
  static constexpr int32_t kSideLan = 1;
  static constexpr size_t kReadSize = 8192;

  // One registered port side or VLAN sub-interface.
  struct Interface {
    int32_t side = kSideWan;
    bool up = false;
    uint16_t vlanId = 0;  // 0 for the port itself
    int32_t ifindex = 0;  // 0: not registered
    uint8_t ipv4[4] = {};
    uint8_t ipv6[16] = {};
    uint8_t mac[6] = {};
  };

  // Called on the main thread after lock is released, with a copy of the
  // entry; a non-zero result means the datapath did not take it.
  typedef int (*NeighbourCallback)(void *context, const ArpEntry &entry);
  // Called on the main thread when an address appears on an interface.
  typedef void (*AddressCallback)(void *context, const Interface &interface, int ipVersion,
                                  const uint8_t *address);

  NetlinkClient(TimeSource *timeSource, NeighbourCallback callback, void *context);
  ~NetlinkClient();
  NetlinkClient(const NetlinkClient &) = delete;
  NetlinkClient &operator=(const NetlinkClient &) = delete;

  void setAddressCallback(AddressCallback callback) { addressCallback = callback; }
  // The VLAN configuration file read by addInterface (tests point elsewhere).
  void setVlanConfigPath(const std::string &path) { vlanConfigPath = path; }

  // Registers an entry whose index and MAC are known already (a port's side
  // when port >= 0, else a VLAN sub-interface).
  void addInterfaceEntry(const Interface &entry, int port);
  // Registers the capture device of a port's side, and the VLAN
  // sub-interfaces listed under its system interface.
  void addInterface(const char *device, int32_t side, int port);
  // Opens the sockets, creates the neighbour set, asks for the dumps and
  // reads the first answers; throws the integer 1 when a socket cannot be
  // opened.
  void start();
  // Reads what is pending on the selected sockets, without waiting.
  void poll(bool link, bool ipv4, bool ipv6);

  // Datagram handlers, fed by the reads (and the tests). A datagram whose
  // message or attribute lengths run past its end is dropped whole; false
  // then. family is the neighbour socket's (AF_INET or AF_INET6), 0 for any.
  bool handleLinkDatagram(const uint8_t *data, size_t length);
  bool handleNeighbourDatagram(const uint8_t *data, size_t length, int family = 0);

  // The entry registered for an ifindex (ports, then VLAN entries), or null.
  const Interface *findInterface(int32_t ifindex) const;
  const Interface &portInterface(int32_t side, int port) const { return ports[side & 1][port]; }
  const std::vector<Interface> &vlanInterfaces() const { return vlans; }
  int portCount() const { return numPorts; }

  // Readers of the neighbour set; each takes lock itself.
  // {"interface", "ifindex", "ip", "mac"} per neighbour, appended to array.
  void listNeighbours(json_object *array);
  // The MAC of the neighbour whose address is exactly this one.
  bool neighbourMac(const IpAddress &address, uint8_t mac[6]);
  size_t neighbourCount();

  // Guards the neighbour set: taken to add and to read, never across the
  // callback.
  void lockNeighbours() { lock.lock(); }
  void unlockNeighbours() { lock.unlock(); }
  bool neighboursLocked() const { return lock.isHeld(); }

 private:
  struct NeighbourSocket {
    int fd = -1;
    uint32_t sequence = 0;
    uint32_t portId = 0;
    int family = 0;
  };
  // A neighbour report that passed the framing checks.
  struct Report {
    uint16_t type;
    int family;
    int32_t ifindex;
    uint16_t state;
    uint8_t flags;
    uint8_t kind;
    const uint8_t *destination;
    size_t destinationLength;
    const uint8_t *linkAddress;
    size_t linkAddressLength;
  };

  void openLinkSocket();
  void openNeighbourSocket(NeighbourSocket &s, int family);
  void requestAddressDump();
  void requestNeighbourDump(NeighbourSocket &s);
  void readLink();
  void readNeighbours(NeighbourSocket &s);
  void applyReport(const Report &report);
  void applyLink(uint16_t type, int32_t ifindex, uint32_t flags);
  void applyAddress(uint16_t type, int family, int32_t ifindex, const uint8_t *address, size_t length,
                    const char *label);
  Interface *findInterface(int32_t ifindex, bool portsOnly);

  TimeSource *timeSource;
  void *context;
  NeighbourCallback neighbourCallback;
  AddressCallback addressCallback = nullptr;
  IPSet *neighbours = nullptr;
  Mutex lock;
  int numPorts = 0;
  Interface ports[2][kMaxPorts];
  std::vector<Interface> vlans;
  NeighbourSocket neighbourSockets[2];  // AF_INET, then AF_INET6
  int linkSocket = -1;
  std::string vlanConfigPath = "/proc/net/vlan/config";
};
