// The stand-in Xandri library through the binding's thin calls, on IP
// packets from the project's frame builders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FrameLayers.h"
#include "KjTestUtil.h"
#include "L7Payloads.h"
#include "TempDir.h"

namespace {

using namespace testsupport;

// Owns a module for as long as a test needs it. The fixture and any extra module go back to the
// library on scope exit, even when a failed ASSERT leaves the test early. unique_ptr skips the
// deleter for a null pointer, so a failed init is never passed to the exit call.
struct ModuleDeleter {
  void operator()(XandriModule *m) const { kj_xandri_exit_detection_module(m); }
};
using Module = std::unique_ptr<XandriModule, ModuleDeleter>;

// The memory of one flow, zero-filled and sized by asking the library, so the library must be
// loaded before one is constructed. Everything learned from earlier packets is kept here: reuse
// one object for packets of the same flow and take a new one for an unrelated flow. The pointer
// from get() is valid only while the object lives.
struct FlowState {
  std::vector<uint8_t> bytes;
  FlowState() : bytes(kj_xandri_flow_state_size()) {}
  XandriFlow *get() { return reinterpret_cast<XandriFlow *>(bytes.data()); }
};

class KjXandri : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kjtest::useStandin();
    ASSERT_EQ(kj_xandri_load_library(), 0);
  }
  // gtest builds the fixture anew for each test, so protocols or categories loaded into this
  // module cannot change the counts and ids another test expects. The argument 1 leaves guessing
  // on.
  Module module{kj_xandri_init(1)};
};

Bytes udpPacket(uint16_t sport, uint16_t dport, const Bytes &payload) {
  return ipv4(17, udp(sport, dport, payload));
}
Bytes tcpPacket(uint16_t sport, uint16_t dport, const Bytes &payload) {
  return ipv4(6, tcp(sport, dport, 0x18, payload));
}

// Feeds one packet, starting at its IP header, into the given flow state; calling it again with
// the same state continues that flow. The length is narrowed to 16 bits, so a packet over 65535
// bytes would be passed with a wrapped length.
KjDpiResult process(XandriModule *m, XandriFlow *f, const Bytes &packet) {
  return kj_xandri_process_packet(m, f, packet.data(), uint16_t(packet.size()), 1000);
}

TEST_F(KjXandri, CountsAndNamesBothWays) {
  XandriModule *m = module.get();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(kj_xandri_get_num_protocols(m), 250u);
  EXPECT_EQ(kj_xandri_category_count(), 164);
  // The tests read fields through the header's XandriFlow, so its size has to match what the
  // library reports; otherwise those reads could miss the field or run past the buffer.
  EXPECT_EQ(kj_xandri_flow_state_size(), sizeof(XandriFlow));
  char buf[64];
  struct {
    const char *name;
    uint16_t id;
  } protocols[] = {{"DNS", 5}, {"http", 7}, {"TLS", 91}, {"Relay", 3}, {"Voice", 77},
                   {"NoSuchProtocol", 0}};
  // Lookup ignores case, as "http" shows, and an unknown name gives 0, the same id that prints as
  // "Unknown".
  for (const auto &p : protocols) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(kj_xandri_get_proto_by_name(m, p.name), p.id);
  }
  // A pair with master 0 prints the application alone; with both set, the two names are joined by
  // a dot.
  EXPECT_STREQ(kj_xandri_protocol_name(m, kj_protocol_pair(0, 5), buf, sizeof(buf)), "DNS");
  EXPECT_STREQ(kj_xandri_protocol_name(m, kj_protocol_pair(7, 120), buf, sizeof(buf)),
               "HTTP.Streamly");
  EXPECT_STREQ(kj_xandri_protocol_name(m, 0, buf, sizeof(buf)), "Unknown");
  EXPECT_STREQ(kj_xandri_protocol_name(nullptr, kj_protocol_pair(0, 5), buf, sizeof(buf)),
               "Unknown");
  EXPECT_EQ(kj_xandri_category_by_name(m, "web"), 5);
  EXPECT_EQ(kj_xandri_category_by_name(m, "Category163"), 163);
  EXPECT_EQ(kj_xandri_category_by_name(m, "nope"), -1);
  EXPECT_STREQ(kj_xandri_category_name(m, 17, buf, sizeof(buf)), "Streaming");
  // With 164 categories the valid ids run from 0 to 163, so 164 is the first one out of range.
  EXPECT_STREQ(kj_xandri_category_name(m, 164, buf, sizeof(buf)), "Unknown");
  EXPECT_STREQ(kj_xandri_category_name(nullptr, 5, buf, sizeof(buf)), "Unknown");
}

// Detection from the first packet of each protocol read from one packet.
TEST_F(KjXandri, DetectsEachProtocolFromItsPacket) {
  // The master is 0 when the detected protocol stands by itself. Only the streamly host gives a
  // pair, 120 over 7, and the category then follows the application (17) and not HTTP (5). The
  // off-port cases show that the payload decides, not the port.
  struct Case {
    const char *name;
    Bytes packet;
    uint16_t master, app;
    int32_t category;
    std::string host;
  } cases[] = {
      {"dns query", udpPacket(40000, 53, dnsQuery("www.example.org", 28)), 0, 5, 14,
       "www.example.org"},
      {"dns off port", udpPacket(40000, 5300, dnsQuery("a.test", 1)), 0, 5, 14, "a.test"},
      {"http", tcpPacket(40000, 80, httpRequest("GET", "plain.test", "/index.html")), 0, 7, 5,
       "plain.test"},
      {"http app by host", tcpPacket(40000, 8000, httpRequest("POST", "cdn.streamly.test", "/v")),
       7, 120, 17, "cdn.streamly.test"},
      {"tls", tcpPacket(40000, 443, tlsClientHello("secure.example.com", 5)), 0, 91, 5,
       "secure.example.com"},
      {"tls off port", tcpPacket(40000, 9443, tlsClientHello("x.test")), 0, 91, 5, "x.test"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    FlowState s;
    KjDpiResult r = process(module.get(), s.get(), c.packet);
    EXPECT_EQ(r.master_protocol, c.master);
    EXPECT_EQ(r.app_protocol, c.app);
    EXPECT_EQ(r.category, c.category);
    EXPECT_EQ(std::string(s.get()->host_name), c.host);
  }
}

TEST_F(KjXandri, NothingIsDetectedInOtherBytes) {
  Bytes cut = dnsQuery("a.test", 1);
  cut.resize(cut.size() - 3);
  // The first four go to ports 53, 80 and 443, so a library that reported a protocol from the port
  // alone would fail here. The TLS bytes stop after four of the five bytes of a record header.
  const Bytes packets[] = {
      udpPacket(40000, 53, filler(40, 0xAB)),
      tcpPacket(40000, 80, text("GARBAGE / HTTP/1.1\r\n\r\n")),
      tcpPacket(40000, 443, Bytes{0x16, 0x03, 0x01, 0x00}),
      udpPacket(40000, 53, cut),
      ipv4(6, Bytes(10, 0)),  // TCP header cut short
  };
  for (size_t i = 0; i < sizeof(packets) / sizeof(packets[0]); i++) {
    FlowState s;
    KjDpiResult r = process(module.get(), s.get(), packets[i]);
    // The OR is 0 only when both ids are 0.
    EXPECT_EQ(r.master_protocol | r.app_protocol, 0) << "packet " << i;
  }
}

// The extras the flow table keeps, and the end of extra dissection once the
// first response is read.
TEST_F(KjXandri, ExtraDissectionFinishesWithTheResponse) {
  FlowState dns;
  EXPECT_EQ(process(module.get(), dns.get(), udpPacket(40000, 53, dnsQuery("q.test", 15)))
                .dissection_state,
            1);
  // The response has its ports swapped but uses the same state, which is how it is tied to the
  // query. The query alone left the state at 1, still waiting.
  KjDpiResult r = process(module.get(), dns.get(), udpPacket(53, 40000, dnsResponse("q.test", 15, 3)));
  EXPECT_EQ(r.dissection_state, XANDRI_DISSECTION_FINISHED);
  EXPECT_EQ(dns.get()->dns_query_type, 15);
  EXPECT_EQ(dns.get()->dns_reply_code, 3);

  FlowState web;
  process(module.get(), web.get(), tcpPacket(40000, 80, httpRequest("GET", "h.test", "/a/b?c=1")));
  EXPECT_STREQ(web.get()->url, "http://h.test/a/b?c=1");
  EXPECT_EQ(web.get()->extra_dissection_state, 1);
  r = process(module.get(), web.get(), tcpPacket(80, 40000, httpResponse(404, "Not Found")));
  EXPECT_EQ(r.app_protocol, 7);
  EXPECT_EQ(r.dissection_state, XANDRI_DISSECTION_FINISHED);
  EXPECT_EQ(web.get()->http_response_code, 404);

  FlowState tls;
  // TLS needs no answer: the ClientHello alone finishes the dissection.
  r = process(module.get(), tls.get(), tcpPacket(40000, 443, tlsClientHello("a-long-server-name.example", 7, 0x0303)));
  EXPECT_EQ(r.dissection_state, XANDRI_DISSECTION_FINISHED);
  // Only the first 15 characters of the server name are kept, followed by a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(tls.get()->tls_block)), "a-long-server-n");
  // 0x0303 fills the upper 16 bits and 7 the lower, giving 0x03030007.
  EXPECT_EQ(tls.get()->tls_value, 0x03030007u);
}

// Relay and Voice show only after several packets of their kind.
TEST_F(KjXandri, SlowClassIsSeenOnlyAfterSeveralPackets) {
  // Relay is reported at its third packet, counting both directions. Voice needs four packets of
  // one stream: in the last case packet 1 belongs to another stream, so the count starts again at
  // packet 2 and is complete at packet 5.
  struct Case {
    const char *name;
    std::vector<Bytes> packets;
    uint16_t app;
    size_t detectedAt;  // 1-based packet of the detection
  } cases[] = {
      {"relay", {tcpPacket(5000, 7000, text("RLY/1 hello\n")), tcpPacket(7000, 5000, text("RLY/1 ok\n")),
                 tcpPacket(5000, 7000, text("RLY/1 data\n")), tcpPacket(5000, 7000, text("RLY/1 more\n"))},
       3, 3},
      {"voice", {udpPacket(16384, 16386, rtpPacket(0xCAFE, 1)), udpPacket(16384, 16386, rtpPacket(0xCAFE, 2)),
                 udpPacket(16384, 16386, rtpPacket(0xCAFE, 3)), udpPacket(16384, 16386, rtpPacket(0xCAFE, 4))},
       77, 4},
      {"voice with a changing stream",
       {udpPacket(16384, 16386, rtpPacket(1, 1)), udpPacket(16384, 16386, rtpPacket(2, 2)),
        udpPacket(16384, 16386, rtpPacket(2, 3)), udpPacket(16384, 16386, rtpPacket(2, 4)),
        udpPacket(16384, 16386, rtpPacket(2, 5))},
       77, 5},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    FlowState s;
    for (size_t i = 0; i < c.packets.size(); i++) {
      KjDpiResult r = process(module.get(), s.get(), c.packets[i]);
      // Checks every packet, so detection may come neither early nor late, and the result must
      // hold for the packets after it.
      EXPECT_EQ(r.app_protocol, i + 1 >= c.detectedAt ? c.app : 0) << "packet " << i + 1;
    }
  }
}

// Giving up guesses by port when guessing is on; the application comes from
// the flow state's guessed id. A module made without guessing guesses nothing.
TEST_F(KjXandri, GiveUpGuessesByPortUnlessGuessingIsOff) {
  Module quiet{kj_xandri_init(0)};
  struct Case {
    const char *name;
    XandriModule *m;
    Bytes packet;
    uint16_t expected;
  } cases[] = {
      {"ntp by port", module.get(), udpPacket(40000, 123, filler(48, 0x23)), 9},
      {"ssh by source port", module.get(), tcpPacket(22, 40000, filler(30, 0x11)), 92},
      {"nothing to guess", module.get(), udpPacket(40000, 40001, filler(48, 0x23)), 0},
      {"guessing off", quiet.get(), udpPacket(40000, 123, filler(48, 0x23)), 0},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    FlowState s;
    // The result is dropped on purpose. The give-up call receives no packet, so the ports it
    // guesses from must already be in the flow state.
    process(c.m, s.get(), c.packet);
    // Starting at -1 shows that the call writes the flag in both outcomes, 1 for a guess and 0 for
    // none.
    int guessed = -1;
    KjDpiResult r = kj_xandri_detection_giveup(c.m, s.get(), 1, &guessed);
    EXPECT_EQ(r.master_protocol, c.expected);
    EXPECT_EQ(r.app_protocol, c.expected);
    EXPECT_EQ(guessed, c.expected != 0);
  }
  // A detected flow gives up with what it has.
  FlowState s;
  process(module.get(), s.get(), udpPacket(40000, 53, dnsQuery("d.test", 1)));
  int guessed = -1;
  EXPECT_EQ(kj_xandri_detection_giveup(module.get(), s.get(), 1, &guessed).app_protocol, 5);
  EXPECT_EQ(guessed, 0);
}

TEST_F(KjXandri, GuessesFlowsThatAreNotTcpOrUdp) {
  // The IP protocol number alone settles ICMP (1), GRE (47), ESP (50) and OSPF (89), while UDP
  // falls back on port 53 and SCTP (132) yields 0. ICMP has no ports; 8 * 256 is type 8, code 0 in
  // the destination port's place.
  struct Case {
    uint8_t l4;
    uint16_t sport, dport;
    uint16_t expected;
  } cases[] = {{1, 0, 8 * 256, 81}, {47, 0, 0, 80}, {50, 0, 0, 79}, {89, 0, 0, 85},
               {17, 40000, 53, 5},  {132, 0, 0, 0}};
  for (const Case &c : cases) {
    // No flow state is needed here, so null is passed.
    KjDpiResult r = kj_xandri_guess_undetected_protocol_v4(module.get(), nullptr, c.l4, 0xC6120001,
                                                           c.sport, 0xC6130001, c.dport);
    EXPECT_EQ(r.app_protocol, c.expected) << "protocol " << int(c.l4);
  }
}

TEST_F(KjXandri, ProtocolsAndCategoriesFilesExtendTheModule) {
  TempDir dir("kjxandri");
  writeFile(dir.file("protocols"),
            "# custom protocols\n"
            "tcp:8081,8082@Billing\n"
            "udp:9999@Telemetry\n"
            "host:\"shop.test\"@Shop\n"
            "ip:198.18.5.0/24@Lab\n");
  XandriModule *m = module.get();
  ASSERT_EQ(kj_xandri_load_protocols_file(m, dir.file("protocols").c_str()), 0);
  // Each of the four rules names a new protocol, so 250 grows to 254, and the first new one,
  // Billing, takes id 250.
  EXPECT_EQ(kj_xandri_get_num_protocols(m), 254u);
  uint16_t billing = kj_xandri_get_proto_by_name(m, "Billing");
  uint16_t lab = kj_xandri_get_proto_by_name(m, "Lab");
  EXPECT_EQ(billing, 250);
  EXPECT_EQ(kj_xandri_guess_undetected_protocol_v4(m, nullptr, 6, 0xC6120001, 40000, 0xC6120002, 8082)
                .app_protocol,
            billing);
  EXPECT_EQ(kj_xandri_ptree_match(m, 0xC6120507), lab);
  FlowState s;
  // The rule names shop.test, and a host below it matches too; HTTP stays as the master.
  KjDpiResult r = process(m, s.get(), tcpPacket(40000, 80, httpRequest("GET", "www.shop.test", "/")));
  EXPECT_EQ(r.master_protocol, 7);
  EXPECT_EQ(r.app_protocol, kj_xandri_get_proto_by_name(m, "Shop"));

  // A bad line makes the load return -2, yet the good line after it still takes effect. A file
  // that cannot be opened gives -1.
  writeFile(dir.file("bad"), "tcp:notaport@X\nudp:7777@Fine\n");
  EXPECT_EQ(kj_xandri_load_protocols_file(m, dir.file("bad").c_str()), -2);
  EXPECT_NE(kj_xandri_get_proto_by_name(m, "Fine"), 0);
  EXPECT_EQ(kj_xandri_load_protocols_file(m, dir.file("absent").c_str()), -1);

  writeFile(dir.file("categories"), "news.test Media\nbad.test NoSuchCategory\n");
  // Returns the number of entries taken: the line with an unknown category is skipped, leaving 1.
  EXPECT_EQ(kj_xandri_load_categories_file(m, dir.file("categories").c_str()), 1);
  FlowState n;
  r = process(m, n.get(), tcpPacket(40000, 80, httpRequest("GET", "www.news.test", "/")));
  // The host's category from the file replaces 5, the one plain HTTP has.
  EXPECT_EQ(r.category, 1);
  EXPECT_EQ(kj_xandri_load_protocols_file(nullptr, dir.file("protocols").c_str()), -1);
}

}  // namespace
