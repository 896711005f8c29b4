// A bridge with one target (198.19.0.0/16 and 2001:db8::/32, "t1") on a
// clock that stands still, with stand-in checks and plug-in hooks whose
// answers the test sets, for tests of the per-packet decision and the mailbox.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Bridge.h"
#include "Check.h"
#include "DynPlugin.h"
#include "FakeClock.h"
#include "FrameLayers.h"
#include "Options.h"
#include "PacketInfo.h"
#include "PluginContext.h"
#include "TimeSource.h"
#include "VirtualScrubber.h"

namespace testsupport {

// A check that answers what the test set for its slot, and counts its calls.
struct StubChecks {
  static int32_t verdict[4];
  static int calls[4];
  static uint32_t lastSide;
  static void reset();
  // Installs the factory: methods other than 0 make stubs.
  static void install();
  static void uninstall();
};

// Plug-in hooks that answer what the test set, and count their calls.
struct StubHooks {
  static int packetResult;
  static int acceptResult;
  static int packetCalls;
  static int acceptCalls;
  static uint32_t sideSeen;
  static uint32_t sendFlags;   // set into the context by a hook that answers
  static uint16_t sendLength;
  static void reset();
  static PluginDescriptor descriptor;
};

struct BridgeOptions {
  bool asymmetric = false;
  bool routing = false;
  bool connectHost = false;
  bool withLan = true;
  bool withPlugins = false;
  HostStackOpener openStack = nullptr;
  // A back-end to judge with instead of a plain Bridge (built with the
  // fixture's options and time source).
  std::function<Bridge *(const Options &, TimeSource &)> makeBridge = nullptr;
};

class DecisionFixture {
 public:
  static constexpr int64_t kStart = 1700000000;

  explicit DecisionFixture(const BridgeOptions &o = {});
  ~DecisionFixture();

  // Moves the clock to kStart + seconds (+ micros) and publishes it.
  void setClock(int64_t seconds, long micros = 0);
  // Parses the frame and runs the entry point of the mode (the frame may be
  // rewritten). Counts the packet as received first.
  int32_t send(Bytes &frame, uint32_t side, uint16_t flags = 0);
  // Runs a request through the mailbox in this thread; the result.
  int32_t request(int32_t code, const DatapathArgs &args);
  void addSource(const char *prefix, int kind, uint64_t timestamp = 0, uint64_t timeout = 0);
  int apply(uint32_t kind, const char *name, const char *value = nullptr);

  FakeClock clock;
  TimeSource time{&clock};
  Options options;
  DynPlugin plugins{"/nonexistent", "/nonexistent"};
  std::unique_ptr<VirtualScrubber> target;
  std::unique_ptr<Bridge> bridge;
  uint32_t lastEgress = 0;
};

// Frames: WAN side from 198.18.0.1 to 198.19.0.1 (the target), LAN side the
// other way round.
Ipv4Options wanIp();
Ipv4Options lanIp();
Bytes tcpFrame(uint8_t flags, const TcpOptions &t = {}, const Bytes &payload = {}, uint16_t srcPort = 40000,
               uint16_t dstPort = 80, const Ipv4Options &ip = wanIp());
Bytes udpFrame(uint16_t srcPort, uint16_t dstPort, const Bytes &payload, const Ipv4Options &ip = wanIp());
Bytes dnsFrame(const std::string &name, uint16_t type, const Ipv4Options &ip = wanIp());
Bytes icmpFrame(uint8_t type, const Ipv4Options &ip = wanIp());
Bytes protocolFrame(uint8_t protocol, const Ipv4Options &ip = wanIp());
Bytes httpFrame(const std::string &request, const Ipv4Options &ip = wanIp());
// A neighbour of the routing tables: the IPv4 address on that side, with
// the MAC 02:aa:00:00:00:last.
ArpEntry arpEntry(const char *address, uint32_t side, uint8_t last);
// Writes a UDP checksum into an untagged IPv4 frame without options.
Bytes withUdpChecksum(Bytes frame, uint16_t checksum);
Bytes withSize(Bytes frame, size_t size);

}  // namespace testsupport
