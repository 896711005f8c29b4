/*
 * Feeds hand-built frames to a Bridge and its VirtualScrubber under a clock the test sets, with
 * checks and plugin hooks replaced by stubs that count calls and return preset results. Those
 * results, the counters and the installed factory are static, so two fixtures alive at once would
 * disturb each other; the constructor resets them. A test presets results, builds a frame with the
 * free functions, moves the clock if needed and calls send.
 */
#include "DecisionFixture.h"

#include <cstring>

#include "IPSet.h"
#include "Profile.h"

namespace testsupport {

int32_t StubChecks::verdict[4] = {};
int StubChecks::calls[4] = {};
uint32_t StubChecks::lastSide = 0;

namespace {

// Keeps only its slot number, an index from 0 to 3; the verdicts are static, so a test can change
// them after the checks were created.
class StubCheck : public Check {
 public:
  explicit StubCheck(CheckSlot slot) : slot(static_cast<int>(slot)) {}
  int32_t check(Bridge *, VirtualScrubber *, Profile *, uint32_t side, PacketInfo *) override {
    StubChecks::calls[slot]++;
    StubChecks::lastSide = side;
    return StubChecks::verdict[slot];
  }

 private:
  int slot;
};

Check *stubFactory(CheckSlot slot, uint32_t method) {
  // Method 0 gets the plain check, which leaves the stub's counters untouched.
  if (method == 0) return Check::createPlain();
  return new StubCheck(slot);
}

int packetHook(PluginContext *context, PacketInfo *) {
  StubHooks::packetCalls++;
  // Read before sendFlags are mixed in, so it holds the flags as the caller passed them.
  StubHooks::sideSeen = context->flags;
  if (StubHooks::packetResult != 0) {
    context->flags |= StubHooks::sendFlags;
    context->sendLength = StubHooks::sendLength;
  }
  return StubHooks::packetResult;
}

int acceptHook(PluginContext *, PacketInfo *) {
  StubHooks::acceptCalls++;
  return StubHooks::acceptResult;
}

}  // namespace

void StubChecks::reset() {
  for (int i = 0; i < 4; i++) verdict[i] = calls[i] = 0;
  lastSide = 0;
}
void StubChecks::install() { setCheckFactory(stubFactory); }
void StubChecks::uninstall() { setCheckFactory(nullptr); }

int StubHooks::packetResult = 0;
int StubHooks::acceptResult = 0;
int StubHooks::packetCalls = 0;
int StubHooks::acceptCalls = 0;
uint32_t StubHooks::sideSeen = 0;
uint32_t StubHooks::sendFlags = 0;
uint16_t StubHooks::sendLength = 0;
PluginDescriptor StubHooks::descriptor = {PLUGIN_VERSION, "StubPlugin", {}, nullptr, nullptr,
                                          packetHook, acceptHook, nullptr};

void StubHooks::reset() {
  packetResult = acceptResult = packetCalls = acceptCalls = 0;
  sideSeen = sendFlags = 0;
  sendLength = 0;
}

DecisionFixture::DecisionFixture(const BridgeOptions &o) {
  StubChecks::reset();
  StubHooks::reset();
  // Installed before the scrubber and the bridge are built, so that checks created from then on
  // come from stubFactory.
  StubChecks::install();
  setClock(0);
  options.htSize = 1024;
  options.htMaxNumFlows = 4096;
  options.htPurgeBudget = 1024;  // one purge step sweeps the whole table
  options.mode = o.asymmetric ? 2 : 1;
  options.routing = o.routing;
  options.connectHost = o.connectHost;
  options.wanInterface = "wan0";
  if (o.withLan) options.lanInterface = "lan0";
  if (o.withPlugins) {
    plugins.pluginCount = 1;
    plugins.descriptors[0] = &StubHooks::descriptor;
  }
  target.reset(new VirtualScrubber(time, 1, options.dynListPurgeFreq));
  target->setName("t1");
  if (o.makeBridge)
    bridge.reset(o.makeBridge(options, time));
  else
    bridge.reset(new Bridge(options, 0, 0, time, 1, o.withPlugins ? &plugins : nullptr, o.openStack));
  // Must precede the requests below, which refer to the scrubber by its name t1.
  bridge->registerScrubber(target.get());
  for (const char *subnet : {"198.19.0.0/16", "2001:db8::/32"}) {
    DatapathArgs args;
    parsePrefix(subnet, &args.prefix);
    args.setName("t1");
    request(UI_REQ_VICTIM_ADD, args);
  }
}

DecisionFixture::~DecisionFixture() {
  // The bridge was handed plain pointers to the scrubber and perhaps to plugins, so it goes before
  // them.
  bridge.reset();
  target.reset();
  plugins.pluginCount = 0;
  plugins.descriptors[0] = nullptr;
  StubChecks::uninstall();
}

void DecisionFixture::setClock(int64_t seconds, long micros) {
  // Seconds count from kStart, and micros are scaled by 1000: 250 becomes 250000. tick has to
  // follow, so that it works on the new value.
  clock.set(kStart + seconds, micros * 1000);
  time.tick();
}

int32_t DecisionFixture::send(Bytes &frame, uint32_t side, uint16_t flags) {
  PacketInfo p{};
  // The packet points into the caller's frame without a copy, so changes made through it show
  // there. The length has 16 bits: frames must stay below 65536 bytes.
  p.frame = frame.data();
  p.length = static_cast<uint16_t>(frame.size());
  p.flags = flags;
  bridge->countReceived(side, p.length);
  if (options.routing) return bridge->routePacket(&p, side, &lastEgress);
  return bridge->bridgePacket(&p, side);
}

int32_t DecisionFixture::request(int32_t code, const DatapathArgs &args) {
  // -100 tells a refused post, after which nothing runs, from a result; an accepted request is run
  // at once on this thread.
  if (!bridge->request.post(code, args)) return -100;
  bridge->runDatapathRequest();
  return bridge->request.result();
}

void DecisionFixture::addSource(const char *text, int kind, uint64_t timestamp, uint64_t timeout) {
  IpPrefix prefix;
  parsePrefix(text, &prefix);
  target->sourceList->addProfilePrefix(prefix, kind, timestamp, timeout);
}

int DecisionFixture::apply(uint32_t kind, const char *name, const char *value) {
  return target->profileOf(kind)->applySetting(name, value);
}

Ipv4Options wanIp() { return Ipv4Options{}; }

Ipv4Options lanIp() {
  Ipv4Options o;
  o.src = 0xC6130001;
  o.dst = 0xC6120001;
  return o;
}

Bytes tcpFrame(uint8_t flags, const TcpOptions &t, const Bytes &payload, uint16_t srcPort, uint16_t dstPort,
               const Ipv4Options &ip) {
  return ethernet(0x0800, ipv4(6, tcp(srcPort, dstPort, flags, payload, t), ip));
}

Bytes udpFrame(uint16_t srcPort, uint16_t dstPort, const Bytes &payload, const Ipv4Options &ip) {
  return ethernet(0x0800, ipv4(17, udp(srcPort, dstPort, payload), ip));
}

Bytes dnsFrame(const std::string &name, uint16_t type, const Ipv4Options &ip) {
  return udpFrame(33000, 53, dnsQuery(name, type), ip);
}

Bytes icmpFrame(uint8_t type, const Ipv4Options &ip) { return ethernet(0x0800, ipv4(1, icmp(type, 0, filler(8)), ip)); }

Bytes protocolFrame(uint8_t protocol, const Ipv4Options &ip) {
  return ethernet(0x0800, ipv4(protocol, filler(24), ip));
}

Bytes httpFrame(const std::string &request, const Ipv4Options &ip) {
  TcpOptions t;
  // 0x18 sets PSH and ACK, as on a data segment of an open connection.
  return tcpFrame(0x18, t, Bytes(request.begin(), request.end()), 40000, 80, ip);
}

ArpEntry arpEntry(const char *address, uint32_t side, uint8_t last) {
  ArpEntry e{};
  e.side = static_cast<int32_t>(side);
  e.ipVersion = 4;
  IpAddress a;
  parseAddress(address, &a);
  memcpy(e.address, a.address, 4);
  // Only the last byte varies: 5 gives 02:AA:00:00:00:05.
  const uint8_t mac[6] = {0x02, 0xAA, 0, 0, 0, last};
  memcpy(e.mac, mac, 6);
  return e;
}

Bytes withUdpChecksum(Bytes frame, uint16_t checksum) {
  // Past 14 bytes of Ethernet and 20 of IPv4, the checksum is at offset 6 of the UDP header:
  // 0x1234 puts 0x12 at byte 40 and 0x34 at 41. A VLAN tag or IP options would shift it.
  frame[14 + 20 + 6] = static_cast<uint8_t>(checksum >> 8);
  frame[14 + 20 + 7] = static_cast<uint8_t>(checksum);
  return frame;
}

Bytes withSize(Bytes frame, size_t size) {
  // Cuts or pads with zeros; the lengths in the headers keep their old values.
  frame.resize(size, 0);
  return frame;
}

}  // namespace testsupport
