// The SYN RFC check and the DNS check in the real decision, replayed with
// the clock of each frame: one row per case, the verdicts of its frames in
// order and the counters that must move.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DecisionFixture.h"
#include "FrameLayers.h"
#include "IPSet.h"
#include "Profile.h"
#include "ReplayHarness.h"
#include "SynRFCCheck.h"
#include "VirtualScrubber.h"

using namespace testsupport;
using VS = VirtualScrubber;

namespace {

// Judges hand-built frames in a fresh harness for each table row, so no row sees the state another
// one left. A row's configuration text is parsed first, the harness is built from it, and frames
// go in only once ok() holds. Each frame carries an explicit time, so delays of seconds cost no
// waiting. Verdict 0 lets a frame pass and 1 discards it. The SYN rows check single
// retransmissions, the level rows put the same check under steady load and look at its accepted
// slots, and the DNS rows take the sent reply apart byte by byte.
constexpr int64_t kEpoch = 1700000000;
const uint8_t kClient[4] = {198, 18, 0, 1};

struct Timed {
  Bytes frame;
  uint64_t micros;  // after kEpoch
};

// A bare SYN with one option, a maximum segment size of 0x05B4 = 1460. Another source port makes
// it a new flow of the same client.
Bytes syn(uint32_t sequence, uint16_t srcPort = 40000) {
  TcpOptions t;
  t.seq = sequence;
  t.options = {2, 4, 0x05, 0xB4};
  return tcpFrame(0x02, t, {}, srcPort, 80);
}

// From a server outside (198.18.0.1:80) to a client of the target.
Bytes fromServer(uint8_t flags, uint32_t sequence) {
  // The rows pass flags 0x12 for a SYN+ACK and 0x10 for a plain ACK; only the sequence number ties
  // the two together.
  TcpOptions t;
  t.seq = sequence;
  t.ack = 1;
  return tcpFrame(flags, t, {}, 80, 40000);
}

// A parse failure is recorded but does not stop the caller, which still gets the partly filled
// configuration.
ReplayConfig configOf(const std::string &text) {
  ReplayConfig c;
  std::string error;
  EXPECT_TRUE(c.parse(text, &error)) << error;
  return c;
}

// Test names from the rows' descriptions.
template <class Row>
std::string rowName(const ::testing::TestParamInfo<Row> &info) {
  std::string name = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in a test name. Two descriptions that
  // differ only in punctuation would become the same name, which it refuses, so descriptions must
  // differ in their words.
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

int kindOf(ReplayHarness &h, const uint8_t address[4]) {
  return h.scrubber(0, 0)->sourceList->lookupProfileKindIPv4(address, 32);
}

// One case of the SYN check. The defaults at the end stand for a client in no list, an untouched
// flow limit and learning off, so a row names only what it changes.
struct SynRow {
  const char *name;
  std::string config;  // behind the target line
  std::vector<Timed> frames;
  std::vector<int32_t> verdicts;
  std::map<int, uint64_t> counters;  // the check's counters 56 to 64 and the histogram; others unlisted
  int clientKind = 0;                // the client's kind in the source list afterwards
  int32_t maxFlows = -1;
  bool learning = false;
};

void PrintTo(const SynRow &row, std::ostream *out) { *out << row.name; }

// The second line makes the check run without an alarm. The row for mode AUTO leaves it out and
// expects the SYN to pass with no counter moved.
const char *const kRfc = "profile t1 DEFAULT TCP.SYN.CHECK_METHOD RFC\nprofile t1 DEFAULT TCP.SYN.CHECK ENABLED\n";

class SynRfcReplay : public ::testing::TestWithParam<SynRow> {};

TEST_P(SynRfcReplay, Row) {
  const SynRow &row = GetParam();
  // The target line goes first because the profile lines name t1, and a profile line for an
  // undeclared target fails to parse.
  ReplayConfig config = configOf("target t1 198.19.0.0/16\n" + row.config);
  // The limit must be in the configuration before the harness is built from it; a negative value
  // keeps the parsed one.
  if (row.maxFlows >= 0) config.maxFlows = row.maxFlows;
  ReplayHarness harness(config);
  ASSERT_TRUE(harness.ok()) << harness.error();
  if (row.learning) harness.scrubber(0, 0)->learning.store(1);

  std::vector<int32_t> verdicts;
  // Each frame is copied, so the row's bytes stay as written. The time is split for the harness:
  // 1790000 becomes second kEpoch + 1 and 790000 microseconds.
  for (Timed t : row.frames)
    verdicts.push_back(harness.judge(t.frame.data(), static_cast<uint32_t>(t.frame.size()),
                                     kEpoch + static_cast<int64_t>(t.micros / 1000000),
                                     static_cast<uint32_t>(t.micros % 1000000)));
  EXPECT_EQ(verdicts, row.verdicts);
  // A counter the row does not list must be 0, so an unexpected count fails the row just as a
  // missing one does.
  for (int c = VS::kSynRfcFirst; c < VS::kSynDelayFirst + VS::kSynDelayBuckets; c++) {
    auto it = row.counters.find(c);
    EXPECT_EQ(harness.counter("t1", c), it == row.counters.end() ? 0u : it->second) << "counter " << c;
  }
  // Kind 0 is expected unless the row says otherwise. This is what tells the session-only row,
  // where just the flow is admitted, from the rows that whitelist the source.
  EXPECT_EQ(kindOf(harness, kClient), row.clientKind);
}

const std::string kRfcOnly = kRfc;
const std::string kSessionOnly = std::string(kRfc) + "profile t1 DEFAULT TCP.SYN.WL_SESSION_ONLY\n";
const std::string kAutoBlacklist = std::string(kRfc) + "profile t1 DEFAULT TCP.SYN.AUTO_BLACKLIST\n";
// Here the check also covers SYN+ACKs from servers. Without these settings the same SYN+ACK is
// discarded at once and moves only counter 64.
const std::string kAmplification =
    std::string("asymmetric\n") + kRfc + "profile t1 DEFAULT TCP.SYNACK.TCP_AMP_PROTECTION\n";

// The delay between two SYNs picks a slot of 10 ms: 1.00 s is slot 100 and accepted, 1.79 s is
// slot 179 and refused, 5 ms is slot 0 and refused. A refused flow stays so even if its next SYN
// comes 1.00 s after the last. A whitelisted client skips the check, so counter 56 stays at 2 on
// its third SYN. With maxFlows 1 two flows are still taken, and the third new one is the first to
// get the default verdict.
INSTANTIATE_TEST_SUITE_P(
    Rows, SynRfcReplay,
    ::testing::Values(
        SynRow{"retransmission after 1.00 s is admitted and whitelisted", kRfcOnly,
               {{syn(1000), 0}, {syn(1000), 1000000}},
               {1, 0},
               {{56, 2}, {57, 1}, {60, 1}, {58, 1}},
               IPSet::kKindWhite},
        SynRow{"the whitelisted client's next connection passes at once", kRfcOnly,
               {{syn(1000), 0}, {syn(1000), 1000000}, {syn(9000, 40001), 1500000}},
               {1, 0, 0},
               {{56, 2}, {57, 1}, {60, 1}, {58, 1}},
               IPSet::kKindWhite},
        SynRow{"retransmission after 1.79 s (slot 179) is refused", kRfcOnly,
               {{syn(1000), 0}, {syn(1000), 1790000}},
               {1, 1},
               {{56, 2}, {57, 1}, {60, 1}, {61, 1}}},
        SynRow{"retransmission within 10 ms (slot 0) is refused", kRfcOnly,
               {{syn(1000), 0}, {syn(1000), 5000}},
               {1, 1},
               {{56, 2}, {57, 1}, {60, 1}, {61, 1}}},
        SynRow{"another sequence number is refused inside an accepted slot", kRfcOnly,
               {{syn(1000), 0}, {syn(2000), 1000000}},
               {1, 1},
               {{56, 2}, {57, 1}, {60, 1}, {61, 1}}},
        SynRow{"a refused flow stays refused", kRfcOnly,
               {{syn(1000), 0}, {syn(1000), 1790000}, {syn(1000), 2790000}},
               {1, 1, 1},
               {{56, 3}, {57, 1}, {60, 1}, {61, 1}, {62, 1}}},
        SynRow{"session-only: the flow is admitted, not the source, and a third SYN is discarded", kSessionOnly,
               {{syn(1000), 0}, {syn(1000), 1000000}, {tcpFrame(0x10), 1100000}, {syn(1000), 1500000},
                {tcpFrame(0x10), 1600000}},
               {1, 0, 0, 1, 1},
               {{56, 3}, {57, 1}, {60, 1}, {58, 1}, {62, 1}}},
        SynRow{"auto-blacklist: a refused retransmission makes the source BLACK", kAutoBlacklist,
               {{syn(1000), 0}, {syn(1000), 1790000}},
               {1, 1},
               {{56, 2}, {57, 1}, {60, 1}, {61, 1}},
               IPSet::kKindBlack},
        SynRow{"a SYN+ACK in symmetric mode is discarded", kRfcOnly,
               {{fromServer(0x12, 5000), 0}},
               {1},
               {{64, 1}}},
        SynRow{"asymmetric: a retransmitted SYN+ACK waits, the ACK with its sequence + 1 admits", kAmplification,
               {{fromServer(0x12, 5000), 0}, {fromServer(0x12, 5000), 1000000}, {fromServer(0x10, 5001), 1100000}},
               {1, 0, 0},
               {{56, 2}, {57, 1}, {60, 1}, {59, 1}},
               IPSet::kKindWhite},
        SynRow{"asymmetric: an ACK with another sequence number fails the SYN+ACK", kAmplification,
               {{fromServer(0x12, 5000), 0}, {fromServer(0x12, 5000), 1000000}, {fromServer(0x10, 7777), 1100000}},
               {1, 0, 1},
               {{56, 2}, {57, 1}, {60, 1}, {63, 1}}},
        SynRow{"learning counts the retransmission delay in its 10 ms bucket", kRfcOnly,
               {{syn(1000), 0}, {syn(1000), 1234000}},
               {1, 0},
               {{56, 2}, {57, 1}, {60, 1}, {58, 1}, {VS::kSynDelayFirst + 123, 1}},
               IPSet::kKindWhite, -1, true},
        SynRow{"mode AUTO without a TCP alarm does not run the check", "profile t1 DEFAULT TCP.SYN.CHECK_METHOD RFC\n",
               {{syn(1000), 0}},
               {0},
               {}},
        SynRow{"a full flow table gives the default verdict", kRfcOnly,
               {{syn(1000, 40000), 0}, {syn(1000, 40001), 100000}, {syn(1000, 40002), 200000}},
               {1, 1, 0},
               {{56, 3}, {57, 2}, {60, 2}},
               0, 1},
        SynRow{"a full flow table with DEFAULT DROP discards", kRfcOnly + "profile t1 DEFAULT DEFAULT DROP\n",
               {{syn(1000, 40000), 0}, {syn(1000, 40001), 100000}, {syn(1000, 40002), 200000}},
               {1, 1, 1},
               {{56, 3}, {57, 2}, {60, 2}},
               0, 1}),
    rowName<SynRow>);

// Every second 2000 new clients send a first SYN and the clients of the
// second before retransmit theirs exactly 1 s later: 2000 good SYNs a second.
struct LevelRow {
  const char *name;
  const char *threshold;  // "" for none
  int32_t level;
  size_t acceptedSlots;
  std::vector<int> stillAccepted;
};

void PrintTo(const LevelRow &row, std::ostream *out) { *out << row.name; }

// Runs the whole load once per row, since the level is reached only through traffic and not by
// setting it.
class SynRfcLevel : public ::testing::TestWithParam<LevelRow> {};

TEST_P(SynRfcLevel, FollowsTheGoodSynRate) {
  const LevelRow &row = GetParam();
  std::string text = "target t1 198.19.0.0/16\n" + std::string(kRfc);
  if (*row.threshold) text += "profile t1 DEFAULT TCP.SYN.RFC.THRESHOLD " + std::string(row.threshold) + "\n";
  ReplayHarness harness(configOf(text));
  ASSERT_TRUE(harness.ok()) << harness.error();

  // Batches 0 to 18 are each sent twice, so 19 x 2000 = 38000 retransmissions are expected.
  constexpr uint32_t kPerSecond = 2000, kSeconds = 19;
  uint64_t admitted = 0, refused = 0;
  for (uint32_t second = 0; second <= kSeconds; second++) {
    for (uint32_t i = 0; i < kPerSecond; i++) {
      // In second 0 the unsigned second - 1 wraps to the largest value, which the test below
      // skips. In second 19 only batch 18 is left, as a retransmission.
      for (uint32_t batch : {second - 1, second}) {
        if (batch > kSeconds - 1) continue;  // none before the first second, none new in the last
        Ipv4Options ip = wanIp();
        ip.src = 0x0A000000 | (batch * kPerSecond + i);  // 10.x.y.z: one client each
        TcpOptions t;
        t.seq = 77;
        Bytes f = tcpFrame(0x02, t, {}, 40000, 80, ip);
        // Both SYNs of a client use the same i * 100 microseconds within their second, so the gap
        // is exactly 1 s and falls in slot 100.
        int32_t verdict = harness.judge(f.data(), static_cast<uint32_t>(f.size()), kEpoch + second, i * 100);
        // Only retransmissions are tallied; the verdict on a first SYN is not looked at here.
        if (batch == second - 1) (verdict == 0 ? admitted : refused)++;
      }
    }
  }
  // Slot 100 is the last of the web order: it stays accepted at every level.
  EXPECT_EQ(admitted, uint64_t(kPerSecond) * kSeconds);
  EXPECT_EQ(refused, 0u);

  // The cast gives null if the default profile holds another kind of SYN check, and the assertion
  // then ends the test before the pointer is used.
  auto *check = dynamic_cast<SynRFCCheck *>(harness.scrubber(0, 0)->profileDefault->synCheck);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->level, row.level);
  EXPECT_EQ(check->accepted.count(), row.acceptedSlots);
  // With the threshold row's count of 3, its three listed slots are the whole set. For the other
  // row they are samples of the default set.
  for (int slot : row.stillAccepted) EXPECT_TRUE(check->accepted.test(slot)) << slot;
  // The scrubber holds the level in steps of 16, rounded down: 253 / 16 = 15.
  EXPECT_EQ(harness.scrubber(0, 0)->synRfcLevel.load(), row.level / 16);
  EXPECT_EQ(harness.scrubber(0, 0)->synRfcLevelTime.load(), kEpoch + kSeconds);
}

INSTANTIATE_TEST_SUITE_P(Rows, SynRfcLevel,
                         ::testing::Values(LevelRow{"threshold 1000 caps the level at 253", "1000", 253, 3,
                                                    {299, 99, 100}},
                                           LevelRow{"threshold off keeps the default set", "", 0,
                                                    SynRFCCheck::defaultSlots().count(), {1, 178, 383}}),
                         [](const ::testing::TestParamInfo<LevelRow> &info) {
                           // The name comes from the threshold alone, so a second row with a
                           // threshold would need another naming to stay unique.
                           return std::string(*info.param.threshold ? "Threshold" : "Off");
                         });

// DNS check rows: the query, whether it is answered, and the reply's payload.
struct DnsRow {
  const char *name;
  Bytes query;
  int32_t verdict;
  int replyPayload;  // -1: no reply
};

void PrintTo(const DnsRow &row, std::ostream *out) { *out << row.name; }

// A question whose query is 40 payload bytes: 12 + 24 (name) + 4.
Bytes query40() { return dnsQuery("abcdefghij.example.com", 1, 0xBEEF); }

// The two lengths let a row state more than the frame holds: 108 is 8 + 100 for UDP and 128 is 20
// + 108 for IPv4.
Bytes dnsOver(const Bytes &payload, int udpLength = -1, int totalLength = -1) {
  Ipv4Options ip = wanIp();
  ip.totalLength = totalLength;
  return ethernet(0x0800, ipv4(17, udp(33000, 53, payload, udpLength), ip));
}

// Same id, question and size as the query. Only the flags differ, and the top bit of 0x81 marks a
// response.
Bytes response40() {
  Bytes r = query40();
  r[2] = 0x81;
  r[3] = 0x80;
  return r;
}

class DnsCheckReplay : public ::testing::TestWithParam<DnsRow> {};

TEST_P(DnsCheckReplay, Row) {
  const DnsRow &row = GetParam();
  ReplayHarness harness(
      configOf("target dns 198.19.0.0/16\ntype dns DNS\nprofile dns DEFAULT DNS.REQUEST.CHECK_METHOD FORCETCP\n"));
  ASSERT_TRUE(harness.ok()) << harness.error();
  Bytes frame = row.query;
  EXPECT_EQ(harness.judge(frame.data(), static_cast<uint32_t>(frame.size()), kEpoch, 0), row.verdict);

  if (row.replyPayload < 0) {
    EXPECT_TRUE(harness.sent().empty());
    EXPECT_EQ(harness.counter("dns", VS::kDnsCheckReplies), 0u);
    return;
  }
  // Stops the test unless exactly one frame was sent, because the lines below index it.
  ASSERT_EQ(harness.sent().size(), 1u);
  EXPECT_EQ(harness.counter("dns", VS::kDnsCheckReplies), 1u);
  // The answered query is itself discarded, which agrees with verdict 1 in these rows.
  EXPECT_EQ(harness.counter("dns", VS::kDnsCheckDiscards), 1u);
  const SentFrame &sent = harness.sent()[0];
  EXPECT_EQ(sent.side, Bridge::kWan);  // back out where the query came in
  const Bytes &r = sent.data;
  const size_t headers = 14 + 20 + 8;
  // An exact size shows that nothing was added: the "a.b" query needs 12 + 5 + 4 = 21 bytes, so
  // its reply has 63, not the padded 80.
  ASSERT_EQ(r.size(), headers + static_cast<size_t>(row.replyPayload));
  const uint8_t *q = frame.data();
  // MACs, addresses and ports swapped.
  EXPECT_TRUE(std::equal(r.begin(), r.begin() + 6, q + 6));
  EXPECT_TRUE(std::equal(r.begin() + 6, r.begin() + 12, q));
  EXPECT_TRUE(std::equal(r.begin() + 26, r.begin() + 30, q + 30));
  EXPECT_TRUE(std::equal(r.begin() + 30, r.begin() + 34, q + 26));
  EXPECT_TRUE(std::equal(r.begin() + 34, r.begin() + 36, q + 36));
  EXPECT_TRUE(std::equal(r.begin() + 36, r.begin() + 38, q + 34));
  EXPECT_EQ((r[38] << 8) | r[39], 8 + row.replyPayload);  // UDP length
  EXPECT_EQ((r[16] << 8) | r[17], 28 + row.replyPayload);  // IPv4 total length
  // Swapping addresses keeps the header sum, but a shorter total length, such as 68 after a stated
  // 128, needs a new checksum.
  EXPECT_TRUE(ipv4HeaderChecksumValid(r));
  EXPECT_EQ(r[40] | r[41], 0);  // no UDP checksum over IPv4
  // id, flags 0x83 0x20, the question count, no records, the question as sent.
  const uint8_t *dns = r.data() + headers;
  const uint8_t *asked = q + headers;
  EXPECT_EQ(dns[0], asked[0]);
  EXPECT_EQ(dns[1], asked[1]);
  // 0x83 sets the response, truncated and recursion-desired bits. The truncated bit is what tells
  // a resolver to ask again over TCP.
  EXPECT_EQ(dns[2], 0x83);
  EXPECT_EQ(dns[3], 0x20);
  EXPECT_EQ(dns[4], asked[4]);
  EXPECT_EQ(dns[5], asked[5]);
  for (int i = 6; i < 12; i++) EXPECT_EQ(dns[i], 0) << i;
  EXPECT_TRUE(std::equal(dns + 12, dns + row.replyPayload, asked + 12));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DnsCheckReplay,
    ::testing::Values(DnsRow{"a 40-byte query gets a truncated reply of 40 bytes", dnsOver(query40()), 1, 40},
                      DnsRow{"a response to port 53 is not answered and goes on", dnsOver(response40()), 0, -1},
                      // The UDP and IP lengths state 100 payload bytes; 40 were captured.
                      DnsRow{"the reply carries only captured bytes", dnsOver(query40(), 108, 128), 1, 40},
                      // A 29-byte query in a frame padded to 80 bytes.
                      DnsRow{"Ethernet padding is not echoed", withSize(dnsOver(dnsQuery("a.b", 1)), 80), 1, 21}),
    rowName<DnsRow>);

}  // namespace
