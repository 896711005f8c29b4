// The netlink client's datagram handlers, fed with datagrams written byte by
// byte here (the kernel's layout, not the client's structures) and with an
// address dump recorded from the kernel at run time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json-c/json.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "IpAddress.h"
#include "LogCapture.h"
#include "NetlinkClient.h"
#include "TimeSource.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first, so 0x1234 becomes 34 12. Netlink headers are in host byte order, so
// these buffers match what a little-endian host receives.
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Built from two put16 calls, low half first: 0x1043 becomes 43 10 00 00.
void put32(Bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
// Pads by the size of the whole buffer, not of the last piece, so the buffer must begin on a
// message or attribute boundary.
void pad4(Bytes &b) {
  while (b.size() % 4) b.push_back(0);
}

// One attribute: length, type, payload, padding.
Bytes attribute(uint16_t type, const Bytes &payload) {
  // The length field covers the 4-byte header and the payload but not the padding. A 6-byte MAC
  // therefore gives length 10 in 12 bytes of buffer, and a reader has to round 10 up to 12 to find
  // the next attribute.
  Bytes b;
  put16(b, static_cast<uint16_t>(4 + payload.size()));
  put16(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  pad4(b);
  return b;
}

// One netlink message: a 16-byte header, the body. lengthDelta falsifies the
// header's length.
Bytes message(uint16_t type, const Bytes &body, int lengthDelta = 0) {
  Bytes b;
  // The sum is done in signed arithmetic so that a negative lengthDelta works: a 12-byte body with
  // -13 yields 15, one less than a bare header. The buffer itself keeps its true size, and only
  // the claim in the header changes.
  put32(b, static_cast<uint32_t>(16 + static_cast<int>(body.size()) + lengthDelta));
  put16(b, type);
  put16(b, 0);  // flags
  put32(b, 1);  // sequence
  put32(b, 0);  // port
  b.insert(b.end(), body.begin(), body.end());
  pad4(b);
  return b;
}

// The bytes stay in network order, as address attributes carry them. The result of inet_pton is
// not checked, so the text must be a valid literal; a bad one would leave four zeros.
Bytes ipv4(const char *text) {
  Bytes b(4);
  inet_pton(AF_INET, text, b.data());
  return b;
}
Bytes ipv6(const char *text) {
  Bytes b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}
// Addresses differ in the last byte alone, so an expected "..:07" tells which report supplied the
// MAC.
Bytes mac(uint8_t last) { return {0x02, 0xaa, 0xbb, 0xcc, 0xdd, last}; }

// A neighbour report: the 12-byte neighbour header (family, 3 pad bytes,
// ifindex, state, flags, type), then destination and link-layer address.
Bytes neighbour(uint16_t type, uint8_t family, int32_t ifindex, uint16_t state, const Bytes &destination,
                const Bytes &link, uint8_t flags = 0, uint8_t kind = RTN_UNICAST) {
  // With an IPv4 destination and a MAC the body is 12 + 8 + 12 = 32 bytes and the message 48. The
  // destination attribute then starts at byte 28 and the MAC attribute at byte 36, offsets that
  // the malformed cases below patch directly.
  Bytes body{family, 0, 0, 0};
  put32(body, static_cast<uint32_t>(ifindex));
  put16(body, state);
  body.push_back(flags);
  body.push_back(kind);
  // An empty vector leaves the attribute out altogether, which is different from sending one with
  // no payload.
  if (!destination.empty()) {
    Bytes a = attribute(NDA_DST, destination);
    body.insert(body.end(), a.begin(), a.end());
  }
  if (!link.empty()) {
    Bytes a = attribute(NDA_LLADDR, link);
    body.insert(body.end(), a.begin(), a.end());
  }
  return message(type, body);
}

// Messages can be placed back to back because message() pads each to 4 bytes, so the next header
// starts aligned.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The first three indexes are registered by Lab; kStranger must stay unregistered, since a case
// relies on its reports being discarded.
constexpr int32_t kWanIndex = 11, kLanIndex = 12, kVlanIndex = 13, kStranger = 99;
// The values are the kernel's neighbour state bits, not an enumeration, so a report can carry
// several at once, as kFailed | kStale (0x24) does below.
constexpr uint16_t kReachable = 0x02, kStale = 0x04, kIncomplete = 0x01, kFailed = 0x20, kNoArp = 0x40,
                   kPermanent = 0x80;

// Stands in for the datapath. The client pointer has to be set before the first report arrives,
// because the callback asks the client about its lock.
struct Recorder {
  NetlinkClient *client = nullptr;
  std::vector<ArpEntry> entries;
  // Sticky: once a callback has found the neighbour table locked this stays true, so one check at
  // the end covers all callbacks.
  bool lockedInCallback = false;
  int result = 0;
  // Static because the client takes a plain function and a context pointer; the context is the
  // Recorder itself. The returned result lets a test play a datapath that refuses the entry.
  static int callback(void *context, const ArpEntry &entry) {
    auto *self = static_cast<Recorder *>(context);
    self->lockedInCallback = self->lockedInCallback || self->client->neighboursLocked();
    self->entries.push_back(entry);
    return self->result;
  }
};

// A client with a WAN and a LAN port and a VLAN of the LAN port, and a
// stored neighbour 198.18.1.5 with MAC ..:01 on the LAN side.
struct Lab {
  // The clock and the recorder are declared before the client because its initializer takes their
  // addresses. Members are also destroyed in reverse, so both outlive the client.
  TimeSource clock;
  Recorder recorder;
  NetlinkClient client{&clock, Recorder::callback, &recorder};
  Lab() {
    recorder.client = &client;
    NetlinkClient::Interface wan, lan, vlan;
    wan.ifindex = kWanIndex;
    lan.side = NetlinkClient::kSideLan;
    lan.ifindex = kLanIndex;
    // Copying the LAN entry gives the VLAN its side; the index and VLAN id are then replaced.
    // Reports on index 13 are therefore expected with side 1, like those on index 12.
    vlan = lan;
    vlan.ifindex = kVlanIndex;
    vlan.vlanId = 100;
    client.addInterfaceEntry(wan, 0);
    client.addInterfaceEntry(lan, 0);
    // The VLAN is added with -1 instead of a port number. The tests reach it by its ifindex
    // through findInterface, while the ports are also read with portInterface.
    client.addInterfaceEntry(vlan, -1);
    Bytes seed = neighbour(RTM_NEWNEIGH, AF_INET, kLanIndex, kReachable, ipv4("198.18.1.5"), mac(1));
    client.handleNeighbourDatagram(seed.data(), seed.size());
    // Forgets the seed's own callback, so tests count just the callbacks they cause. The neighbour
    // stays stored, which is why counts start at 1.
    recorder.entries.clear();
  }
  // A colon in the text selects IPv6. The address is zeroed first, so the 12 bytes an IPv4 address
  // leaves unused are defined when the client looks it up.
  std::string macOf(const char *text) {
    IpAddress a{};
    a.version = strchr(text, ':') ? 6 : 4;
    inet_pton(a.version == 4 ? AF_INET : AF_INET6, text, a.address);
    uint8_t m[6];
    if (!client.neighbourMac(a, m)) return "none";
    // Six pairs of digits and five colons are 17 characters, plus the terminating zero.
    char out[18];
    snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return out;
  }
};

}  // namespace

// Each case gets a fresh Lab holding one neighbour, so a count of 2 means the report was stored
// and 1 that it was ignored or replaced the seed. The return value speaks of framing alone: a
// well-formed report that is of no interest still returns true.
TEST(NetlinkClient, NeighbourReports) {
  struct Case {
    const char *name;
    Bytes datagram;
    int family;             // the socket's, 0 any
    bool accepted;          // the datagram's framing is sound
    const char *address;    // looked up afterwards
    const char *mac;        // its MAC then, "none" when absent
    size_t count;           // neighbours stored afterwards
    size_t callbacks;
    int side;               // of the last callback, -1 none
    const char *logged;     // "" for nothing in particular
    const char *notLogged;  // "" for nothing in particular
  } cases[] = {
      {"reachable on a port", neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.7"), mac(7)),
       AF_INET, true, "198.18.0.7", "02:AA:BB:CC:DD:07", 2, 1, 0,
       "[NL][NEWNEIGH][REACHABLE] new neigh ifindex = 11 ip = 198.18.0.7 mac = 02:AA:BB:CC:DD:07", ""},
      {"stale on the VLAN keeps the port's side",
       neighbour(RTM_NEWNEIGH, AF_INET, kVlanIndex, kStale, ipv4("198.18.2.9"), mac(9)), AF_INET, true,
       "198.18.2.9", "02:AA:BB:CC:DD:09", 2, 1, 1, "[STALE]", ""},
      {"unregistered interface",
       neighbour(RTM_NEWNEIGH, AF_INET, kStranger, kReachable, ipv4("198.18.0.8"), mac(8)), AF_INET, true,
       "198.18.0.8", "none", 1, 0, -1,
       "[NL] Discarding message due to ifindex = 99 wan-ifindex = 11 lan-ifindex = 12", ""},
      {"incomplete is logged, replaces nothing",
       neighbour(RTM_NEWNEIGH, AF_INET, kLanIndex, kIncomplete, ipv4("198.18.1.5"), mac(2)), AF_INET, true,
       "198.18.1.5", "02:AA:BB:CC:DD:01", 1, 0, -1, "[INCOMPLETE]", ""},
      {"failed is ignored, replaces nothing",
       neighbour(RTM_NEWNEIGH, AF_INET, kLanIndex, kFailed | kStale, ipv4("198.18.1.5"), mac(3)), AF_INET, true,
       "198.18.1.5", "02:AA:BB:CC:DD:01", 1, 0, -1, "", "new neigh"},
      {"two reports of one address keep the last MAC",
       join({neighbour(RTM_NEWNEIGH, AF_INET, kLanIndex, kStale, ipv4("198.18.1.5"), mac(4)),
             neighbour(RTM_NEWNEIGH, AF_INET, kLanIndex, kReachable, ipv4("198.18.1.5"), mac(5))}),
       AF_INET, true, "198.18.1.5", "02:AA:BB:CC:DD:05", 1, 2, 1, "", ""},
      {"IPv6 permanent", neighbour(RTM_NEWNEIGH, AF_INET6, kWanIndex, kPermanent, ipv6("2001:db8::5"), mac(6)),
       AF_INET6, true, "2001:db8::5", "02:AA:BB:CC:DD:06", 2, 1, 0, "[PERMANENT]", ""},
      {"the other family's socket leaves it",
       neighbour(RTM_NEWNEIGH, AF_INET6, kWanIndex, kReachable, ipv6("2001:db8::6"), mac(6)), AF_INET, true,
       "2001:db8::6", "none", 1, 0, -1, "", ""},
      {"no ARP state alone", neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kNoArp, ipv4("198.18.0.9"), mac(9)),
       AF_INET, true, "198.18.0.9", "none", 1, 0, -1, "", "new neigh"},
      {"router flag", neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.9"), mac(9), 0x80),
       AF_INET, true, "198.18.0.9", "none", 1, 0, -1, "", ""},
      {"multicast neighbour",
       neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.9"), mac(9), 0, RTN_MULTICAST),
       AF_INET, true, "198.18.0.9", "none", 1, 0, -1, "", ""},
      {"no destination", neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, {}, mac(9)), AF_INET, true,
       "198.18.0.9", "none", 1, 0, -1, "", "new neigh"},
      {"link-layer address not 6 bytes",
       neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.9"), {1, 2, 3, 4}), AF_INET, true,
       "198.18.0.9", "none", 1, 0, -1, "", "new neigh"},
      {"a query for neighbours is no report",
       neighbour(RTM_GETNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.9"), mac(9)), AF_INET, true,
       "198.18.0.9", "none", 1, 0, -1, "", ""},
      {"other messages are skipped",
       join({message(NLMSG_DONE, {0, 0, 0, 0}),
             neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.7"), mac(7))}),
       AF_INET, true, "198.18.0.7", "02:AA:BB:CC:DD:07", 2, 1, 0, "[NL][DEBUG] message 3 (ignored)", ""},
      // Malformed datagrams are dropped whole, also their sound messages.
      {"message longer than the datagram",
       [] {
         // Both messages are 48 bytes long. After the cut the second still claims 48 but has 42
         // left. The first is intact, yet its neighbour must not be stored, so the handler has to
         // check the whole datagram before it applies anything.
         Bytes good = neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.7"), mac(7));
         Bytes cut = neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.8"), mac(8));
         cut.resize(cut.size() - 6);
         return join({good, cut});
       }(),
       AF_INET, false, "198.18.0.7", "none", 1, 0, -1, "", ""},
      {"header length beyond the bytes",
       message(RTM_NEWNEIGH, Bytes(12 + 8 + 12, 0), 40), AF_INET, false, "198.18.0.7", "none", 1, 0, -1, "", ""},
      {"header length below a header",
       message(RTM_NEWNEIGH, Bytes(12, 0), -13), AF_INET, false, "198.18.0.7", "none", 1, 0, -1, "", ""},
      {"message shorter than its neighbour header", message(RTM_NEWNEIGH, Bytes(8, 0)), AF_INET, false,
       "198.18.0.7", "none", 1, 0, -1, "", ""},
      {"attribute past its message",
       [] {
         Bytes m = neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.7"), mac(7));
         // Claims 64 bytes at offset 36 of a 48-byte message, where 12 remain. Patching the low
         // byte is enough because the high byte is already zero.
         m[16 + 12 + 8] = 0x40;  // the MAC attribute's length
         return m;
       }(),
       AF_INET, false, "198.18.0.7", "none", 1, 0, -1, "", ""},
      {"attribute length below its header",
       [] {
         Bytes m = neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.7"), mac(7));
         // An attribute cannot be shorter than its own 4-byte header. A walk that trusted the 2
         // would go on inside the same attribute and read address bytes as a header.
         m[16 + 12] = 2;  // the destination attribute's length
         return m;
       }(),
       AF_INET, false, "198.18.0.7", "none", 1, 0, -1, "", ""},
      {"stray bytes after the last message",
       join({neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.7"), mac(7)), Bytes(8, 0)}),
       AF_INET, false, "198.18.0.7", "none", 1, 0, -1, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lab lab;
    // Opened after the Lab is built, because the seed is itself a new neighbour and its log line
    // would upset the cases that forbid "new neigh".
    LogCapture log(Trace::kVerbose);
    // A copy of its own, so that reading past its end is seen by ASan.
    std::vector<uint8_t> bytes(c.datagram);
    EXPECT_EQ(lab.client.handleNeighbourDatagram(bytes.data(), bytes.size(), c.family), c.accepted);
    EXPECT_EQ(lab.macOf(c.address), c.mac);
    // The count and the callbacks are checked apart because they can differ: two reports of one
    // address call back twice but leave a single neighbour.
    EXPECT_EQ(lab.client.neighbourCount(), c.count);
    EXPECT_EQ(lab.recorder.entries.size(), c.callbacks);
    // The entry must be handed over with the neighbour table unlocked, whatever the case.
    EXPECT_FALSE(lab.recorder.lockedInCallback);
    // The size check above does not end the test when it fails, and back() on an empty vector is
    // undefined, hence the second condition.
    if (c.side >= 0 && !lab.recorder.entries.empty()) {
      EXPECT_EQ(lab.recorder.entries.back().side, c.side);
    }
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << log.log();
    }
    if (*c.notLogged) {
      EXPECT_FALSE(log.contains(c.notLogged)) << log.log();
    }
  }
}

// What the datapath is handed, and what the REST listing shows.
TEST(NetlinkClient, HandsOverCopiesAndListsNeighbours) {
  Lab lab;
  // Arrives on the VLAN, so the entry must combine the LAN's side with the VLAN's own index 13. No
  // family is passed, and the IPv6 report is taken just as the IPv4 seed was.
  Bytes report = neighbour(RTM_NEWNEIGH, AF_INET6, kVlanIndex, kReachable, ipv6("2001:db8::a"), mac(0x0a));
  ASSERT_TRUE(lab.client.handleNeighbourDatagram(report.data(), report.size()));
  ASSERT_EQ(lab.recorder.entries.size(), 1u);
  // A reference into the vector. It is last used before the second report below, whose push_back
  // may move the entries.
  const ArpEntry &e = lab.recorder.entries[0];
  EXPECT_EQ(e.side, 1);
  EXPECT_EQ(e.interfaceIndex, kVlanIndex);
  EXPECT_EQ(e.ipVersion, 6);
  EXPECT_EQ(memcmp(e.address, ipv6("2001:db8::a").data(), 16), 0);
  EXPECT_EQ(memcmp(e.mac, mac(0x0a).data(), 6), 0);

  json_object *list = json_object_new_array();
  lab.client.listNeighbours(list);
  // The returned text belongs to the JSON object, so it is copied into a string before
  // json_object_put releases the array.
  std::string text = json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN);
  json_object_put(list);
  EXPECT_EQ(text,
            "[{\"interface\":\"lan\",\"ifindex\":12,\"ip\":\"198.18.1.5\",\"mac\":\"02:AA:BB:CC:DD:01\"},"
            "{\"interface\":\"lan\",\"ifindex\":13,\"ip\":\"2001:db8::a\",\"mac\":\"02:AA:BB:CC:DD:0A\"}]");

  // A datapath that does not take the entry is logged; nothing is retried.
  lab.recorder.result = -1;
  LogCapture log(Trace::kWarning);
  Bytes again = neighbour(RTM_NEWNEIGH, AF_INET, kWanIndex, kReachable, ipv4("198.18.0.3"), mac(3));
  ASSERT_TRUE(lab.client.handleNeighbourDatagram(again.data(), again.size()));
  // One more than before: the refused entry was offered once. The lookup at the end shows that the
  // neighbour stays stored despite the refusal.
  EXPECT_EQ(lab.recorder.entries.size(), 2u);
  EXPECT_TRUE(log.contains("[NL] Neighbour 198.18.0.3 (02:AA:BB:CC:DD:03) did not reach the datapath")) << log.log();
  EXPECT_EQ(lab.macOf("198.18.0.3"), "02:AA:BB:CC:DD:03");
}

// Links and addresses: hand-made messages, and the kernel's own address dump
// of the loopback interface recorded now.
TEST(NetlinkClient, LinksAndAddresses) {
  // The body is the 16-byte link header: family, pad, device type, index, flags and change mask.
  // No attributes follow.
  auto link = [](uint16_t type, int32_t ifindex, uint32_t flags) {
    Bytes body{AF_UNSPEC, 0};
    put16(body, 1);  // ARPHRD_ETHER
    put32(body, static_cast<uint32_t>(ifindex));
    put32(body, flags);
    put32(body, 0xffffffff);  // change
    return message(type, body);
  };
  // The body is the 8-byte address header (family, prefix length, flags, scope, index), so the
  // first attribute starts at byte 24 of the message. A null label omits the label attribute, and
  // the log is then expected to show "-" as the name.
  auto address = [](uint16_t type, uint8_t family, int32_t ifindex, const Bytes &a, const char *label) {
    Bytes body{family, static_cast<uint8_t>(family == AF_INET ? 24 : 64), 0, 0};
    put32(body, static_cast<uint32_t>(ifindex));
    Bytes attr = attribute(IFA_ADDRESS, a);
    body.insert(body.end(), attr.begin(), attr.end());
    if (label) {
      // The terminating zero is part of the label: "lan0.100" makes 9 payload bytes, an attribute
      // length of 13 and 16 bytes with padding.
      Bytes text(label, label + strlen(label) + 1);
      attr = attribute(IFA_LABEL, text);
      body.insert(body.end(), attr.begin(), attr.end());
    }
    return message(type, body);
  };
  Lab lab;
  // New addresses are announced (recorded as entries here).
  lab.client.setAddressCallback([](void *context, const NetlinkClient::Interface &i, int version, const uint8_t *) {
    // The context is the pointer given to the client's constructor, so it is the same Recorder.
    // The address and MAC stay empty because just the number of entries is checked.
    static_cast<Recorder *>(context)->entries.push_back(ArpEntry{i.side, i.ifindex, version, {}, {}});
  });
  // Refers to the client's own entry, so later datagrams show through it. It is last read before
  // the entry for lo is added below.
  const NetlinkClient::Interface &lan = lab.client.portInterface(NetlinkClient::kSideLan, 0);
  LogCapture log(Trace::kInfo);

  Bytes b = link(RTM_NEWLINK, kLanIndex, 0x1003);  // up, not running
  ASSERT_TRUE(lab.client.handleLinkDatagram(b.data(), b.size()));
  EXPECT_FALSE(lan.up);
  EXPECT_TRUE(log.contains("[NL] link inactive on interface 12"));
  // Adds bit 0x40, running, to the previous flags. The entry counts as up only with it; up without
  // running is logged as inactive.
  b = link(RTM_NEWLINK, kLanIndex, 0x1043);
  ASSERT_TRUE(lab.client.handleLinkDatagram(b.data(), b.size()));
  EXPECT_TRUE(lan.up);
  // Sent while the link is up, so the change to down can be told from the initial state.
  b = link(RTM_DELLINK, kLanIndex, 0);
  ASSERT_TRUE(lab.client.handleLinkDatagram(b.data(), b.size()));
  EXPECT_FALSE(lan.up);
  EXPECT_TRUE(log.contains("[NL] link down on interface 12"));

  b = join({address(RTM_NEWADDR, AF_INET, kVlanIndex, ipv4("198.18.3.1"), "lan0.100"),
            address(RTM_NEWADDR, AF_INET6, kLanIndex, ipv6("2001:db8::1"), nullptr)});
  ASSERT_TRUE(lab.client.handleLinkDatagram(b.data(), b.size()));
  const NetlinkClient::Interface *vlan = lab.client.findInterface(kVlanIndex);
  ASSERT_NE(vlan, nullptr);
  EXPECT_EQ(memcmp(vlan->ipv4, ipv4("198.18.3.1").data(), 4), 0);
  EXPECT_EQ(memcmp(lan.ipv6, ipv6("2001:db8::1").data(), 16), 0);
  EXPECT_TRUE(log.contains("[NL] Detected IP 198.18.3.1 on lan0.100 (ifindex = 13)")) << log.log();
  EXPECT_TRUE(log.contains("[NL] Detected IP 2001:db8::1 on - (ifindex = 12)")) << log.log();
  // One callback for each address, IPv4 and IPv6. The link messages before them made none.
  EXPECT_EQ(lab.recorder.entries.size(), 2u);
  b = address(RTM_DELADDR, AF_INET, kVlanIndex, ipv4("198.18.3.1"), nullptr);
  ASSERT_TRUE(lab.client.handleLinkDatagram(b.data(), b.size()));
  // Removal is seen as an all-zero address in the entry.
  EXPECT_EQ(memcmp(vlan->ipv4, ipv4("0.0.0.0").data(), 4), 0);
  EXPECT_TRUE(log.contains("[NL] Removing IP 198.18.3.1 on - (ifindex = 13)"));

  // Cut messages and attributes change nothing.
  Bytes cut = join({link(RTM_NEWLINK, kLanIndex, 0x1043), address(RTM_NEWADDR, AF_INET, kLanIndex, ipv4("198.18.4.1"), nullptr)});
  // Each message is 32 bytes, so 62 of 64 remain and the second one is short. The first would
  // bring the LAN link up, which is how the check of lan.up below catches a handler that applies
  // messages before it has checked them all.
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(lab.client.handleLinkDatagram(cut.data(), cut.size()));
  Bytes badAttribute = address(RTM_NEWADDR, AF_INET, kLanIndex, ipv4("198.18.4.1"), nullptr);
  // Byte 24 is the low byte of the attribute's length: 127 is claimed where 8 bytes are left.
  badAttribute[16 + 8] = 0x7f;
  EXPECT_FALSE(lab.client.handleLinkDatagram(badAttribute.data(), badAttribute.size()));
  // Eight bytes of body are half of the 16-byte link header.
  Bytes shortLink = message(RTM_NEWLINK, Bytes(8, 0));
  EXPECT_FALSE(lab.client.handleLinkDatagram(shortLink.data(), shortLink.size()));
  EXPECT_FALSE(lan.up);
  EXPECT_EQ(memcmp(lan.ipv4, ipv4("0.0.0.0").data(), 4), 0);

  // The kernel's own dump: loopback's 127.0.0.1 lands on the entry of lo.
  NetlinkClient::Interface lo;
  // The side is left at its default, which is the WAN side, so the entry is read back below as WAN
  // port 1.
  lo.ifindex = static_cast<int32_t>(if_nametoindex("lo"));
  lab.client.addInterfaceEntry(lo, 1);
  int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  ASSERT_GE(fd, 0);
  struct {
    struct nlmsghdr h;
    struct ifaddrmsg m;
  } request{};
  request.h.nlmsg_len = sizeof request;
  request.h.nlmsg_type = RTM_GETADDR;
  // The dump flag asks for the whole address list, not a single entry; the family set next limits
  // it to IPv4.
  request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.m.ifa_family = AF_INET;
  ASSERT_EQ(send(fd, &request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
  std::vector<uint8_t> recorded(NetlinkClient::kReadSize);
  // One recv takes one datagram of the dump, and the loopback address is expected in this first
  // one.
  ssize_t n = recv(fd, recorded.data(), recorded.size(), 0);
  close(fd);
  ASSERT_GT(n, 0);
  // Shrinks the buffer to the bytes received; the zeros behind them would otherwise be parsed as
  // messages.
  recorded.resize(static_cast<size_t>(n));
  EXPECT_TRUE(lab.client.handleLinkDatagram(recorded.data(), recorded.size()));
  EXPECT_EQ(memcmp(lab.client.portInterface(NetlinkClient::kSideWan, 1).ipv4, ipv4("127.0.0.1").data(), 4), 0);
  // The same dump cut anywhere inside a message is refused.
  for (size_t cutAt : {recorded.size() - 1, recorded.size() - 5, size_t{20}}) {
    // The first two cuts shorten the last message. A cut at 20 keeps one 16-byte header and 4
    // bytes of its body. The copy ends exactly at the cut, so that a read past it hits unowned
    // memory.
    std::vector<uint8_t> part(recorded.begin(), recorded.begin() + static_cast<long>(cutAt));
    EXPECT_FALSE(lab.client.handleLinkDatagram(part.data(), part.size())) << cutAt;
  }
}
