// Shunt and filter actions of a KJ table with the stand-in detection
// library, the rules files that set them, the protocols file that grows the
// protocol tables, and flow tables on capture handles.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FrameLayers.h"
#include "KjTestUtil.h"
#include "L7Payloads.h"
#include "TempDir.h"

namespace {

using namespace testsupport;

// Pushes hand-built Ethernet frames through an inspecting flow table and checks the verdict byte
// returned for each one. Rules and protocol names reach the table as text files in a temporary
// directory, so parsing and effect are tested together. The TCP builder keeps both ends fixed, so
// successive packets to one port continue one flow, and all frames carry the same second, so no
// time passes within a test. A protocols file has to be read before a rules file that uses its
// names.
constexpr uint64_t T = 1'700'000'000;
constexpr uint32_t kClient = 0xC6120001, kServer = 0xC6130001;

struct TableDeleter {
  void operator()(KjTable *t) const { zorvik_kj_table_free(t); }
};
using Table = std::unique_ptr<KjTable, TableDeleter>;

// Captured length equals wire length, so the frame counts as complete; there is no packet record.
uint8_t feed(KjTable *t, const Bytes &frame, uint64_t sec = T) {
  ZorvikPacketHeader h{};
  h.ts_sec = int64_t(sec);
  h.caplen = h.len = uint32_t(frame.size());
  return zorvik_kj_handle_packet(t, frame.data(), &h, nullptr);
}

Ipv4Options way(bool fromClient) {
  Ipv4Options o;
  o.src = fromClient ? kClient : kServer;
  o.dst = fromClient ? kServer : kClient;
  return o;
}

// A TCP packet of the client's connection to port 80 in either direction.
Bytes tcpPacket(bool fromClient, uint8_t flags, const Bytes &payload = {}, uint16_t port = 80) {
  // A reply swaps the ports here and the addresses in way(); both are needed for the table to
  // match it to the client's flow.
  return ethernet(0x0800, fromClient ? ipv4(6, tcp(40000, port, flags, payload), way(true))
                                     : ipv4(6, tcp(port, 40000, flags, payload), way(false)));
}

Bytes udpPacket(uint16_t sport, uint16_t dport, const Bytes &payload) {
  return ethernet(0x0800, ipv4(17, udp(sport, dport, payload), way(true)));
}

// The verdicts of an HTTP connection: handshake, request, response, data.
std::vector<uint8_t> httpConnection(KjTable *t, const std::string &host, int extra = 3) {
  // Index 3 is the request, the first packet with payload, which is why tests look at element 3.
  std::vector<uint8_t> v;
  v.push_back(feed(t, tcpPacket(true, 0x02)));
  v.push_back(feed(t, tcpPacket(false, 0x12)));
  v.push_back(feed(t, tcpPacket(true, 0x10)));
  v.push_back(feed(t, tcpPacket(true, 0x18, httpRequest("GET", host, "/index.html"))));
  v.push_back(feed(t, tcpPacket(false, 0x18, httpResponse(200))));
  for (int i = 0; i < extra; i++) v.push_back(feed(t, tcpPacket(true, 0x10)));
  return v;
}

class KjActions : public ::testing::Test {
 protected:
  // The fixture's table is built in its constructor, before SetUp, so the library path has to be
  // in the environment earlier than that.
  static void SetUpTestSuite() { kjtest::useStandin(); }
  void SetUp() override { ASSERT_TRUE(t); }
  // Overwrites the same file on each call and returns the reader's code: 0 when read, -1 when the
  // file is missing or the table has no inspection.
  int rules(const std::string &text) {
    writeFile(dir.file("rules.conf"), text);
    return zorvik_kj_read_rules_file(t.get(), dir.file("rules.conf").c_str());
  }
  int protocols(const std::string &text) {
    writeFile(dir.file("protos.txt"), text);
    return zorvik_kj_read_protocols_file(t.get(), dir.file("protos.txt").c_str());
  }
  TempDir dir{"kjactions"};
  // GoogleTest builds a new fixture for each test, so rules and flows never carry over from one
  // test to the next.
  Table t{zorvik_kj_table_new(KJ_FLAG_DPI, 1000, 0, 0, 0)};
};

// The packets alternate between the two directions, so the limit counts both together: 1 to 10
// pass with 0, and 11 to 16 get 2.
TEST_F(KjActions, TcpShuntDiscardsFromTheEleventhPacket) {
  ASSERT_EQ(rules("[shunt]\ntcp = 10\n"), 0);
  for (int i = 1; i <= 16; i++)
    EXPECT_EQ(feed(t.get(), tcpPacket(i % 2 == 1, 0x10)), i <= 10 ? 0 : 2) << "packet " << i;
}

TEST_F(KjActions, DiscardRuleFromTheDetectingPacketOn) {
  ASSERT_EQ(rules("[filter]\nHTTP = discard\n"), 0);
  // The three handshake packets pass because nothing is detected yet; the request names the flow
  // and is itself discarded, as are the response and the bare ACKs after it.
  EXPECT_EQ(httpConnection(t.get(), "www.example.com"),
            (std::vector<uint8_t>{0, 0, 0, 2, 2, 2, 2, 2}));
  // DNS in the same table passes.
  EXPECT_EQ(feed(t.get(), udpPacket(33000, 53, dnsQuery("www.example.com", 1))), 0);
}

// The UDP limit is 5 unless a rules file changes it, so five packets of filler leave the flow open
// and the sixth marks it guessed.
TEST_F(KjActions, UndetectedUdpFlowIsGivenUpAfterTheLimit) {
  KjFlow *f = nullptr;
  for (int i = 1; i <= 6; i++) {
    feed(t.get(), udpPacket(40000, 53, filler(20)));
    f = zorvik_kj_current_flow(t.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ((zorvik_kj_flow_flags(f) & KJ_FLOW_GUESSED) != 0, i == 6) << "packet " << i;
  }
  uint16_t master = 0;
  zorvik_kj_flow_protocol(f, &master, nullptr, nullptr);
  EXPECT_EQ(master, 5);  // guessed by port 53
}

// A flow of master HTTP and application Streamly (category Streaming): the
// pair rule wins over the application, that over the master, that over the
// category.
TEST_F(KjActions, PairThenApplicationThenMasterThenCategory) {
  // Each row drops the strongest rule still left, so the next one down has to decide; the last row
  // leaves only the category.
  struct Case {
    bool pair, app, master;
    uint8_t expect;
  } cases[] = {
      {true, true, true, KJ_ACTION_FORWARD},
      {false, true, true, KJ_ACTION_USER_1},
      {false, false, true, KJ_ACTION_USER_2},
      {false, false, false, KJ_ACTION_DISCARD},
  };
  for (const Case &c : cases) {
    // A new table for each case, or rules of the case before would still apply.
    Table table(zorvik_kj_table_new(KJ_FLAG_DPI, 1000, 0, 0, 0));
    writeFile(dir.file("p.txt"), "host:\"streamly.example\"@Streamly\n");
    // Read before the rules, since a rule with an unknown protocol name is reported and not
    // applied.
    ASSERT_EQ(zorvik_kj_read_protocols_file(table.get(), dir.file("p.txt").c_str()), 0);
    std::string text = "[filter]\n";
    if (c.pair) text += "HTTP.Streamly = forward\n";
    if (c.app) text += "Streamly = user_1\n";
    if (c.master) text += "HTTP = user_2\n";
    writeFile(dir.file("r.conf"), text);
    ASSERT_EQ(zorvik_kj_read_rules_file(table.get(), dir.file("r.conf").c_str()), 0);
    // Set in all four cases, so the first three also show that the category loses to any of the
    // other rules.
    zorvik_kj_set_filter_for_category(table.get(), "Streaming", KJ_ACTION_DISCARD);
    EXPECT_EQ(httpConnection(table.get(), "cdn.streamly.example")[3], c.expect) << text;
  }
}

// The same DNS packet gets user_2 from the default alone, but 0 once a UDP shunt is set, even
// though the first packet is far below the limit of 50.
TEST_F(KjActions, DefaultActionOnlyWithoutShunt) {
  ASSERT_EQ(rules("[global]\ndefault = user_2\n"), 0);
  EXPECT_EQ(feed(t.get(), udpPacket(33000, 53, dnsQuery("a.example", 1))), KJ_ACTION_USER_2);
  Table shunted(zorvik_kj_table_new(KJ_FLAG_DPI, 1000, 0, 0, 0));
  writeFile(dir.file("s.conf"), "[global]\ndefault = user_2\n[shunt]\nudp = 50\n");
  ASSERT_EQ(zorvik_kj_read_rules_file(shunted.get(), dir.file("s.conf").c_str()), 0);
  EXPECT_EQ(feed(shunted.get(), udpPacket(33000, 53, dnsQuery("a.example", 1))), 0);
}

// New flow, then detection, then the packet itself; the packet callback
// sees the verdict.
TEST_F(KjActions, CallbacksInOrder) {
  struct Log {
    std::string text;
  } log;
  // The callbacks are plain function pointers, so the lambdas capture nothing and reach the log
  // through the user pointer.
  zorvik_kj_set_new_flow_callback(
      t.get(), [](KjFlow *, void *u) { static_cast<Log *>(u)->text += "new "; }, &log);
  zorvik_kj_set_l7_detected_callback(
      t.get(),
      [](const uint8_t *, const KjPacket *, KjFlow *, void *u) { static_cast<Log *>(u)->text += "l7 "; },
      &log);
  zorvik_kj_set_flow_packet_callback(
      t.get(),
      [](const uint8_t *, const KjPacket *p, KjFlow *, void *u) {
        static_cast<Log *>(u)->text += "packet" + std::to_string(p->verdict) + " ";
      },
      &log);
  ASSERT_EQ(rules("[filter]\nDNS = user_1\n"), 0);
  feed(t.get(), udpPacket(33000, 53, dnsQuery("a.example", 1)));
  // Same flow again: only the packet callback runs, because a flow is announced and detected once.
  feed(t.get(), udpPacket(33000, 53, dnsQuery("a.example", 1)));
  EXPECT_EQ(log.text, "new l7 packet3 packet3 ");
}

TEST_F(KjActions, RulesFileCases) {
  zorvik_kj_set_debug();
  testing::internal::CaptureStdout();
  // Mixed case, blanks around the equals sign, and a line with no equals sign at all are accepted.
  ASSERT_EQ(rules("# comment\n; comment\n[Shunt]\ntcp = 300\nudp=256\nHTTP = 10\n"
                  "[filter]\nNope.HTTP = discard\nDNS = Discard\nTLS = drop\n"
                  "[global]\n  flow_idle_timeout 10\nflow_lifetime_timeout = 90\n"
                  "dpi_min_num_tcp_packets = 4\ndefault = Discard\n"),
            0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  const KjActionSet *a = zorvik_kj_actions(t.get());
  // Limits above 255 stop at 255. Cut to eight bits, 300 would become 44 and 256 would become 0.
  EXPECT_EQ(a->shunt_tcp, 255);
  EXPECT_EQ(a->shunt_udp, 255);
  EXPECT_EQ(zorvik_kj_action_set_shunt(a, 7), 10);
  EXPECT_EQ(zorvik_kj_action_set_filter(a, 5), KJ_ACTION_DISCARD);
  // An unknown action word such as drop leaves the protocol at the default action.
  EXPECT_EQ(zorvik_kj_action_set_filter(a, 91), KJ_ACTION_DEFAULT);
  EXPECT_NE(out.find("[KJ] Error: unknown protocol 'Nope.HTTP'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[KJ] Evaluating rule [Shunt] tcp = 300\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[KJ] Adding shunt rule (10 packets) for HTTP (7)\n"), std::string::npos);
  // Only DNS may have an action: the rule with the bad name must not fall back to HTTP or to entry
  // 0.
  for (uint32_t i = 0; i < a->protocol_table_size; i++)
    EXPECT_EQ(zorvik_kj_action_set_filter(a, i), i == 5 ? KJ_ACTION_DISCARD : 0) << i;
  EXPECT_EQ(zorvik_kj_idle_timeout(t.get(), 4), 10u);
  EXPECT_EQ(zorvik_kj_idle_timeout(t.get(), 6), 10u);
  EXPECT_EQ(zorvik_kj_lifetime_timeout(t.get()), 90u);
  uint16_t tcp = 0, udp = 0;
  // Only the TCP limit was in the file; the UDP limit keeps its 5.
  zorvik_kj_dpi_limits(t.get(), &tcp, &udp);
  EXPECT_EQ(tcp, 4);
  EXPECT_EQ(udp, 5);
  EXPECT_EQ(zorvik_kj_default_action(t.get()), KJ_ACTION_DISCARD);
  // An unknown word for the default does not fail the read, but it replaces the earlier discard
  // with the default action.
  ASSERT_EQ(rules("[global]\ndefault = drop\n"), 0);
  EXPECT_EQ(zorvik_kj_default_action(t.get()), KJ_ACTION_DEFAULT);
  EXPECT_EQ(zorvik_kj_read_rules_file(t.get(), dir.file("missing.conf").c_str()), -1);
  // The file exists this time; the table is refused because it was made without inspection.
  Table noDpi(zorvik_kj_table_new(0, 1000, 0, 0, 0));
  EXPECT_EQ(zorvik_kj_read_rules_file(noDpi.get(), dir.file("rules.conf").c_str()), -1);
}

// Only shunt and filter rules go into the set. The global lines are ignored, so the table keeps
// its default action and its idle time of 30.
TEST_F(KjActions, SeparateSetLeavesTheTableAlone) {
  writeFile(dir.file("other.conf"),
            "[shunt]\ntcp = 7\n[filter]\nHTTP = discard\n[global]\ndefault = discard\n"
            "flow_idle_timeout = 10\n");
  // The set belongs to the caller, which frees it.
  KjActionSet *set = zorvik_kj_action_set_new();
  ASSERT_EQ(zorvik_kj_read_rules_file_into(t.get(), dir.file("other.conf").c_str(), set), 0);
  EXPECT_EQ(set->shunt_tcp, 7);
  EXPECT_EQ(zorvik_kj_action_set_filter(set, 7), KJ_ACTION_DISCARD);
  EXPECT_EQ(zorvik_kj_action_set_filter(zorvik_kj_actions(t.get()), 7), 0);
  EXPECT_EQ(zorvik_kj_actions(t.get())->shunt_tcp, 0);
  EXPECT_EQ(zorvik_kj_default_action(t.get()), KJ_ACTION_DEFAULT);
  EXPECT_EQ(zorvik_kj_idle_timeout(t.get(), 4), 30u);
  // Read again: cleared first.
  writeFile(dir.file("other.conf"), "[shunt]\nudp = 3\n");
  ASSERT_EQ(zorvik_kj_read_rules_file_into(t.get(), dir.file("other.conf").c_str(), set), 0);
  EXPECT_EQ(set->shunt_tcp, 0);
  EXPECT_EQ(zorvik_kj_action_set_filter(set, 7), 0);
  zorvik_kj_action_set_free(set);
}

// Growing the protocol count past 256 adds a bit to the application half of
// a pair index: the pair rule set before still names the same pair.
TEST_F(KjActions, PairRuleSurvivesProtocolsFileGrowth) {
  ASSERT_EQ(protocols("host:\"streamly.example\"@Streamly\n"), 0);
  ASSERT_EQ(rules("[filter]\nHTTP.Streamly = discard\n"), 0);
  int64_t before = zorvik_kj_protocol_index(t.get(), "HTTP.Streamly");
  std::string more;
  for (int i = 0; i < 8; i++) more += "tcp:" + std::to_string(9100 + i) + "@Custom" + std::to_string(i) + "\n";
  ASSERT_EQ(protocols(more), 0);
  int64_t after = zorvik_kj_protocol_index(t.get(), "HTTP.Streamly");
  // Without a changed index the table has not grown past the boundary, and the checks below would
  // prove nothing.
  ASSERT_NE(before, after);
  const KjActionSet *a = zorvik_kj_actions(t.get());
  EXPECT_EQ(zorvik_kj_action_set_filter(a, uint32_t(after)), KJ_ACTION_DISCARD);
  // The rule has moved and not been copied: the old index may now name another pair.
  EXPECT_EQ(zorvik_kj_action_set_filter(a, uint32_t(before)), 0);
  EXPECT_EQ(httpConnection(t.get(), "cdn.streamly.example")[3], KJ_ACTION_DISCARD);
  EXPECT_EQ(protocols("nonsense\n"), -2);
}

TEST(KjCaptureHandle, MissingRulesFileFailsTheOpen) {
  kjtest::useStandin();
  setenv("ZORVIK_KJ_CONF", "/nonexistent/kj-rules.conf", 1);
  errno = 0;
  ZorvikHandle *h = zorvik_open("lo", 1518, 0);
  // Saved at once, since unsetenv may change errno; the variable is cleared before the checks so
  // that later opens do not see it.
  int err = errno;
  unsetenv("ZORVIK_KJ_CONF");
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err, EINVAL);
  if (h != nullptr) zorvik_close(h);
}

}  // namespace
