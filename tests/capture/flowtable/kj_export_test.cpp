// The flow exporter against the real test subscriber on loopback: flow
// records in JSON and TLV, batches and counters, CURVE, bind and connect,
// the queue limit, statistics, a stalled subscriber, and the binding of
// libzmq. Every test first waits for one message to arrive, since a
// publisher drops what it sends before the subscription reaches it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "FrameLayers.h"
#include "KjExportMessages.h"
#include "KjSubscriber.h"
#include "KjTestUtil.h"
#include "L7Payloads.h"
#include "flowtable/kj_export.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

// Ends flows in a table and follows them to a subscriber process that reports each message it
// receives. An ended flow goes through the export callback into the exporter's queue; a drain
// moves queued flows into a batch, and a full batch of 16 or a housekeeping call sends it. Tests
// with a subscriber usually start with rig(), which returns the counter of the last message
// received, and expect their own messages to continue from it without a gap. Other tests work on
// the exporter directly, to check its queue, its budget and its failures.
constexpr uint64_t T = 1'700'000'000;

struct TableDeleter {
  void operator()(KjTable *t) const { zorvik_kj_table_free(t); }
};
using Table = std::unique_ptr<KjTable, TableDeleter>;

// The optional record carries per-packet data that is not in the frame;
// EveryElementOfTheFlowRecord finds its values in the export.
uint8_t feed(KjTable *t, const Bytes &frame, uint64_t sec, const KjPacketRecord *record = nullptr) {
  ZorvikPacketHeader h{};
  h.ts_sec = int64_t(sec);
  h.caplen = h.len = uint32_t(frame.size());
  return zorvik_kj_handle_packet(t, frame.data(), &h, record);
}

KjExportStats exportStats(KjTable *t) {
  KjExportStats s{};
  zorvik_kj_get_export_stats(t, &s);
  return s;
}

class KjExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kjtest::useStandin(); }

  // The callback gets the table itself as user pointer, which is how zorvik_kj_export_flow finds
  // the exporter. Without it ended flows would never reach the queue. Zero for a time-out keeps
  // the table's default.
  static Table newTable(uint32_t flags = 0, uint32_t idle = 0, uint32_t lifetime = 0) {
    Table t(zorvik_kj_table_new(flags, 4096, idle, lifetime, 0));
    zorvik_kj_set_flow_export_callback(t.get(), zorvik_kj_export_flow, t.get());
    return t;
  }

  // Ends one small flow and sends it at once: the priming message.
  static void sendOne(KjTable *t, uint16_t port) {
    // Each port makes a flow of its own. The flush ends it and queues it; housekeeping is needed
    // because a single flow does not fill a batch.
    kjtest::account(t, kjtest::v4(0x0A000001, port, 0x0A000002, 9, 17, T));
    zorvik_kj_flush_all(t);
    kj_export_housekeeping(t);
  }

  // Sends until the subscriber shows a message; the counter of the last
  // message it got once the line has been quiet for a moment.
  static bool prime(KjTable *t, KjSubscriber &sub, uint32_t *lastCounter) {
    // At most 100 tries of 100 ms, so about ten seconds before giving up. Each try uses a new
    // port, from 1000 to 1099.
    KjMessage m;
    for (int i = 0; i < 100; i++) {
      sendOne(t, uint16_t(1000 + i));
      if (sub.nextMessage(100, &m)) {
        *lastCounter = m.counter;
        while (sub.nextMessage(300, &m)) *lastCounter = m.counter;
        return true;
      }
    }
    return false;
  }

  // A subscriber (CURVE with the default key) and a table exporting to it,
  // the first message through. The subscriber binds and the exporter
  // connects, or the other way round.
  struct Rig {
    std::unique_ptr<KjSubscriber> sub;
    // Declared after the subscriber, so it is destroyed first and the exporter closes while its
    // peer still exists.
    Table table;
    uint32_t counter = 0;  // of the last message the subscriber got
  };
  // Returns nothing because the ASSERT macros need a void function; callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop when it fails.
  static void rig(Rig *r, bool subscriberBinds, uint8_t json, Table table = newTable()) {
    std::string ep = kjLoopbackEndpoint();
    r->table = std::move(table);
    KjTable *t = r->table.get();
    // The side that binds starts first. The fourth argument of kj_export_configure is 0 to bind
    // and 1 to connect; a null key selects the default one, matching --curve-default.
    if (!subscriberBinds) {
      ASSERT_EQ(kj_export_configure(t, ep.c_str(), nullptr, 0, 0, json), 0);
    }
    r->sub = std::make_unique<KjSubscriber>(
        std::vector<std::string>{subscriberBinds ? "--bind" : "--connect", ep, "--curve-default"});
    ASSERT_TRUE(r->sub->ready());
    if (subscriberBinds) {
      ASSERT_EQ(kj_export_configure(t, ep.c_str(), nullptr, 1, 0, json), 0);
    }
    ASSERT_TRUE(prime(t, *r->sub, &r->counter));
  }
};

// What the callback saw of each flow before the exporter took it.
struct Seen {
  KjDirection d0, d1;
  uint16_t master = 0, app = 0;
};
// Global because the callback's one user pointer is already taken by the table. Keyed by source
// port.
std::map<uint16_t, Seen> seenBySourcePort;

// The copy has to come first: the exporter takes over the flow, which must not be read after that
// call.
void snapshotThenExport(KjFlow *f, void *table) {
  Seen s;
  s.d0 = *zorvik_kj_flow_direction(f, 0);
  s.d1 = *zorvik_kj_flow_direction(f, 1);
  zorvik_kj_flow_protocol(f, &s.master, &s.app, nullptr);
  seenBySourcePort[zorvik_kj_flow_key(f)->src_port] = s;
  zorvik_kj_export_flow(f, table);
}

struct RecordCase {
  const char *name;
  bool v6;
  bool json;
};

TEST_F(KjExport, EveryElementOfTheFlowRecord) {
  const RecordCase cases[] = {
      {"ipv4 json", false, true},
      {"ipv4 tlv", false, false},
      {"ipv6 json", true, true},
      {"ipv6 tlv", true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // With MAC addresses in the key, a reply belongs to the flow only if its MAC addresses are
    // swapped too, as the frame builder below does.
    ASSERT_NO_FATAL_FAILURE(rig(&r, true, c.json, newTable(KJ_FLAG_DPI | KJ_FLAG_MAC_IN_KEY)));
    Table &t = r.table;
    KjSubscriber &sub = *r.sub;
    uint32_t counter = r.counter;
    // Installed after priming, so the map holds only the flow of this case.
    zorvik_kj_set_flow_export_callback(t.get(), snapshotThenExport, t.get());
    seenBySourcePort.clear();

    Ipv6Addresses a6, r6;
    memcpy(r6.src, a6.dst, 16);
    memcpy(r6.dst, a6.src, 16);
    Ipv4Options r4;
    std::swap(r4.src, r4.dst);
    auto frame = [&](bool reply, uint8_t flags, const Bytes &payload) {
      Bytes l4 = reply ? tcp(80, 40000, flags, payload) : tcp(40000, 80, flags, payload);
      Bytes ip = c.v6 ? ipv6(6, l4, -1, reply ? r6 : a6) : ipv4(6, l4, reply ? r4 : Ipv4Options{});
      Bytes f = ethernet(0x8100, vlanTag(7, c.v6 ? 0x86DD : 0x0800, ip));
      // The destination and source MAC addresses are the first two groups of six bytes of the
      // frame.
      if (reply) std::swap_ranges(f.begin(), f.begin() + 6, f.begin() + 6);
      return f;
    };
    // Expected below: element 300 is 0x1234, from the client's packets, while 10 and 14 are 3 and
    // 5, one from each direction.
    KjPacketRecord out{0, 0x1234, 3}, back{0, 0, 5};
    feed(t.get(), frame(false, 0x02, {}), T, &out);
    feed(t.get(), frame(true, 0x12, {}), T + 1, &back);
    feed(t.get(), frame(false, 0x18, httpRequest("GET", "example.test", "/")), T + 1, &out);
    feed(t.get(), frame(true, 0x18, httpResponse(200)), T + 3, &back);
    // Fed after the reply of T + 3 but stamped T + 2, so element 21 must hold the latest second
    // and not that of the last packet fed.
    feed(t.get(), frame(false, 0x11, {}), T + 2, &out);
    zorvik_kj_flush_all(t.get());
    kj_export_housekeeping(t.get());

    KjMessage m;
    ASSERT_TRUE(sub.nextMessage(3000, &m));
    EXPECT_EQ(m.topic, "flow");
    EXPECT_EQ(m.format, c.json ? 2 : 3);
    EXPECT_EQ(m.counter, counter + 1);
    ASSERT_EQ(m.records.size(), 1u);
    ASSERT_EQ(seenBySourcePort.count(40000), 1u);
    const Seen &s = seenBySourcePort[40000];
    EXPECT_NE(s.master + s.app, 0) << "detection named the flow";
    // Byte counts come from the snapshot, as frame lengths differ between IPv4 and IPv6. The TCP
    // flags of element 6 are joined with OR to 0x1B; the replies' 0x12 and 0x18 add no further
    // bit.
    std::map<std::string, std::string> want = {
        {"58", "7"},
        {"56", "02:00:00:00:00:01"},
        {"80", "02:00:00:00:00:02"},
        {"60", c.v6 ? "6" : "4"},
        {"2", "3"},
        {"1", std::to_string(s.d0.bytes)},
        {"24", "2"},
        {"23", std::to_string(s.d1.bytes)},
        {"22", std::to_string(T)},
        {"21", std::to_string(T + 3)},
        {"7", "40000"},
        {"11", "80"},
        {"6", std::to_string(0x02 | 0x18 | 0x11)},
        {"4", "6"},
        {"5", "0"},
        {"10", "3"},
        {"14", "5"},
        {"300", std::to_string(0x1234)},
        {"47219.118", std::to_string(s.master) + "." + std::to_string(s.app)},
    };
    if (c.v6) {
      want["27"] = "2001:db8::1";
      want["28"] = "2001:db8::2";
    } else {
      want["8"] = "198.18.0.1";
      want["12"] = "198.19.0.1";
    }
    // Comparing whole maps also catches an element that is missing or one too many.
    EXPECT_EQ(m.records[0], want);
    // Guards the comparison above, which would also hold if both sides were zero.
    EXPECT_GT(s.d0.bytes, 0u);
    EXPECT_GT(s.d1.bytes, 0u);
  }
}

TEST_F(KjExport, BatchesOfSixteenWithConsecutiveCounters) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(rig(&r, false, 1));
  Table &t = r.table;
  KjSubscriber &sub = *r.sub;
  uint32_t counter = r.counter;
  // Priming has already exported flows, so the totals are compared as differences.
  KjExportStats before = exportStats(t.get());

  for (uint16_t i = 0; i < 40; i++) kjtest::account(t.get(), kjtest::v4(0x0A000001, uint16_t(2000 + i), 0x0A000002, 53, 17, T));
  zorvik_kj_flush_all(t.get());
  // Two full batches went out as the flows were handed on; eight wait.
  EXPECT_EQ(t->exporter->queued, 8u);
  kj_export_housekeeping(t.get());

  std::vector<size_t> sizes;
  std::map<std::string, int> ports;
  KjMessage m;
  // Ends after three messages or after three seconds of silence, so a lost message fails the size
  // check and does not hang the test.
  while (sizes.size() < 3 && sub.nextMessage(3000, &m)) {
    EXPECT_EQ(m.counter, counter + 1) << "no gap and no repeat";
    counter = m.counter;
    sizes.push_back(m.records.size());
    for (auto &r : m.records) ports[r["7"]]++;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 16, 8}));
  // The sizes add up to 40 records, so 40 different ports mean that none was sent twice.
  EXPECT_EQ(ports.size(), 40u) << "each flow once";
  KjExportStats after = exportStats(t.get());
  EXPECT_EQ(after.flows_exported - before.flows_exported, 40u);
  EXPECT_EQ(after.flows_dropped, 0u);
  EXPECT_EQ(after.batch_count, 0u);
}

TEST_F(KjExport, BindAndConnectModes) {
  for (bool subscriberBinds : {true, false}) {
    SCOPED_TRACE(subscriberBinds ? "exporter connects" : "exporter binds");
    Rig r;
    ASSERT_NO_FATAL_FAILURE(rig(&r, subscriberBinds, 0));
    // Port 7 lies outside the priming range, so the record can only be the one sent here.
    sendOne(r.table.get(), 7);
    KjMessage m;
    ASSERT_TRUE(r.sub->nextMessage(3000, &m));
    EXPECT_EQ(m.counter, r.counter + 1);
    ASSERT_EQ(m.records.size(), 1u);
    EXPECT_EQ(m.records[0]["7"], "7");
  }
}

TEST_F(KjExport, CurveWithAGeneratedKeyPair) {
  std::string epA = kjLoopbackEndpoint(), epB = kjLoopbackEndpoint(), epC = kjLoopbackEndpoint();
  KjSubscriber a({"--bind", epA, "--curve-new"});
  KjSubscriber b({"--bind", epB, "--curve-new"});  // another key: not the one used
  KjSubscriber c({"--bind", epC});                 // no CURVE at all
  ASSERT_TRUE(a.ready() && b.ready() && c.ready());
  // A CURVE key has 32 bytes, which Z85 text writes as 40 characters.
  ASSERT_EQ(a.key().size(), 40u);
  ASSERT_NE(a.key(), b.key());
  Table t = newTable();
  std::string endpoints = epA + "," + epB + "," + epC;
  // One exporter connects to all three endpoints, but only the first subscriber holds the secret
  // half of the key given here.
  ASSERT_EQ(kj_export_configure(t.get(), endpoints.c_str(), a.key().c_str(), 1, 0, 1), 0);
  uint32_t counter = 0;
  ASSERT_TRUE(prime(t.get(), a, &counter));
  // Each call flushes its own flow, so five messages of one record are expected, with consecutive
  // counters.
  for (uint16_t i = 0; i < 5; i++) sendOne(t.get(), uint16_t(3000 + i));
  KjMessage m;
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(a.nextMessage(3000, &m));
    EXPECT_EQ(m.counter, counter + 1 + uint32_t(i));
  }
  EXPECT_FALSE(b.nextMessage(500, &m)) << "a subscriber without the key receives nothing";
  EXPECT_FALSE(c.nextMessage(100, &m));
}

TEST_F(KjExport, ServerKeyOf39CharactersLeavesTheExporterOff) {
  std::string ep = kjLoopbackEndpoint();
  KjSubscriber sub({"--bind", ep, "--curve-new"});
  ASSERT_TRUE(sub.ready());
  Table t = newTable();
  // A valid key less its last character, so only the length can be the reason for the refusal.
  std::string shortKey = sub.key().substr(0, 39);
  testing::internal::CaptureStderr();
  EXPECT_EQ(kj_export_configure(t.get(), ep.c_str(), shortKey.c_str(), 1, 0, 1), -3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Bad ZMQ server public key size (39 != 40) '" + shortKey + "'"),
            std::string::npos)
      << err;
  // Both flows and statistics are tried, and neither may leave an exporter that is off.
  for (uint16_t i = 0; i < 20; i++) sendOne(t.get(), uint16_t(100 + i));
  zorvik_kj_export_stats(t.get(), "eth0", 1000, nullptr, nullptr, 1, 1);
  KjMessage m;
  EXPECT_FALSE(sub.nextMessage(500, &m));
  EXPECT_EQ(exportStats(t.get()).flows_exported, 0u);
}

TEST_F(KjExport, QueueHoldsAtMost500000) {
  Table t = newTable();
  // No endpoints: the exporter stays off and its queue only fills.
  EXPECT_NE(kj_export_configure(t.get(), nullptr, nullptr, 1, 0, 1), 0);
  KjExporter *e = t->exporter;
  ASSERT_NE(e, nullptr);
  KjFlow *source = kjtest::account(t.get(), kjtest::v4(1, 2, 3, 4, 17, T));
  ASSERT_NE(source, nullptr);
  // The queue takes ownership of what it is given, so each entry is a separate copy of the one
  // flow.
  for (uint32_t i = 0; i < KJ_EXPORT_MAX_QUEUED; i++) kj_export_enqueue(e, kj_flow_slice_copy(source));
  EXPECT_EQ(e->queued, 500000u);
  EXPECT_EQ(exportStats(t.get()).flows_dropped, 0u);
  // One flow over the limit: the queue length stays as it is and the drop counter goes up by one.
  kj_export_enqueue(e, kj_flow_slice_copy(source));
  EXPECT_EQ(e->queued, 500000u);
  EXPECT_EQ(exportStats(t.get()).flows_dropped, 1u);
}

TEST_F(KjExport, DrainTakesNewestFirstWithinItsBudget) {
  Table t = newTable();
  std::string ep = kjLoopbackEndpoint();
  ASSERT_EQ(kj_export_configure(t.get(), ep.c_str(), nullptr, 0, 0, 1), 0);
  KjExporter *e = t->exporter;
  for (uint16_t port = 1; port <= 250; port++) {
    KjFlow *f = kjtest::account(t.get(), kjtest::v4(0x0A000001, port, 0x0A000002, 9, 17, T));
    ASSERT_NE(f, nullptr);
    // Queued directly and not through the export callback, so nothing is drained before the steps
    // below.
    kj_export_enqueue(e, kj_flow_slice_copy(f));
  }
  // 100 flows a millisecond: the newest go first.
  struct Step {
    int result;
    uint32_t queued;
    uint16_t nextPort;
  } steps[] = {{1, 150, 150}, {1, 50, 50}, {0, 0, 0}};
  // The first drain takes ports 250 to 151 and leaves 150 at the head, the second leaves 50, and
  // the third empties the queue. The result is 1 while flows remain and 0 after that.
  for (const auto &step : steps) {
    EXPECT_EQ(kj_export_drain(e, 0), step.result);
    EXPECT_EQ(e->queued, step.queued);
    if (step.queued != 0) {
      EXPECT_EQ(e->queue.head->key.src_port, step.nextPort);
    }
    // Lets the next drain fall into a new millisecond, with a fresh budget.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  KjExportStats s = exportStats(t.get());
  // A batch carries over between drains: 250 flows make 15 batches of 16, which is 240, and 10
  // stay in the open batch. No subscriber is needed, since a publisher without one drops messages
  // without an error.
  EXPECT_EQ(s.flows_exported, 240u) << "fifteen batches of 16 went out";
  EXPECT_EQ(s.batch_count, 10u);
}

// Computes the identifier independently of the exporter: the probe address as a number, plus each
// SHA-256 byte shifted left by 1 to 15 places in turn. With 32 bytes the shifts run through twice
// and end with 1 and 2; the sum wraps at 32 bits.
uint32_t expectedSourceId(const std::string &text, const char *probe) {
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), digest);
  uint32_t id = uint32_t(inet_addr(probe));
  int shift = 1;
  for (uint8_t b : digest) {
    id += uint32_t(b) << shift;
    shift = shift == 15 ? 1 : shift + 1;
  }
  return id;
}

TEST_F(KjExport, StatisticsAtMostEveryThreeSeconds) {
  Rig rg;
  // Idle 17 and lifetime 250 differ so that swapped fields would show, both in the record and in
  // the text hashed for the source identifier.
  ASSERT_NO_FATAL_FAILURE(rig(&rg, true, 0, newTable(0, 17, 250)));
  Table &t = rg.table;
  KjSubscriber &sub = *rg.sub;
  uint32_t counter = rg.counter;
  // A flow batch in progress: statistics leave it alone.
  for (uint16_t i = 0; i < 3; i++) {
    kjtest::account(t.get(), kjtest::v4(0x0A000001, uint16_t(4000 + i), 0x0A000002, 9, 17, T));
  }
  zorvik_kj_flush_all(t.get());
  kj_export_drain(t->exporter, 1);
  ASSERT_EQ(exportStats(t.get()).batch_count, 3u);
  // Read after priming, so the statistics record must report this count and not zero.
  uint32_t exported = exportStats(t.get()).flows_exported;

  zorvik_kj_export_stats(t.get(), "veth-a", 10000, "198.18.0.9", "198.18.0.10", 1000, 64000);
  KjMessage m;
  ASSERT_TRUE(sub.nextMessage(3000, &m));
  EXPECT_EQ(m.topic, "event");
  EXPECT_EQ(m.format, 2);
  // Statistics and flow messages share one counter, so the next flow batch has to follow on from
  // this one.
  EXPECT_EQ(m.counter, counter + 1);
  ASSERT_EQ(m.records.size(), 1u);
  auto r = m.records[0];
  EXPECT_TRUE(std::regex_match(r["time"], std::regex("[0-9]+\\.[0-9]{3}"))) << r["time"];
  // The time cannot be predicted; its form is checked above, and it is removed so that the rest
  // can be compared whole.
  r.erase("time");
  char version[ZORVIK_KJ_VERSION_TEXT_SIZE];
  zorvik_kj_version(version);
  // The hashed text joins interface name, speed, interface address, probe address, lifetime and
  // idle time, in that order.
  uint32_t id = expectedSourceId("veth-a-10000-198.18.0.9-198.18.0.10-250-17", "198.18.0.10");
  std::map<std::string, std::string> want = {
      {"iface.name", "veth-a"},
      {"iface.speed", "10000"},
      {"iface.ip", "198.18.0.9"},
      {"probe.version", version},
      {"probe.osname", "Linux"},
      {"probe.ip", "198.18.0.10"},
      {"probe.unique_source_id", std::to_string(id)},
      {"bytes", "64000"},
      {"packets", "1000"},
      {"avg.bps", "0"},
      {"avg.pps", "0"},
      {"drops.export_queue_too_long", "0"},
      {"drops.too_many_flows", "0"},
      {"timeout.lifetime", "250"},
      {"timeout.idle", "17"},
      {"zmq.num_flow_exports", std::to_string(exported)},
      {"zmq.num_flow_drops", "0"},
      {"zmq.num_exporters", "1"},
  };
  EXPECT_EQ(r, want);
  // Taken once the message has arrived, so the exporter's own interval began slightly earlier and
  // 3050 ms is past its three seconds.
  auto start = Clock::now();

  std::this_thread::sleep_for(std::chrono::seconds(2));
  zorvik_kj_export_stats(t.get(), "veth-a", 10000, "198.18.0.9", "198.18.0.10", 2000, 128000);
  EXPECT_FALSE(sub.nextMessage(300, &m)) << "2 s after the last: nothing";

  std::this_thread::sleep_until(start + std::chrono::milliseconds(3050));
  zorvik_kj_export_stats(t.get(), "veth-a", 10000, "198.18.0.9", "198.18.0.10", 4000, 256000);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(sub.nextMessage(3000, &m));
  EXPECT_EQ(m.topic, "event");
  EXPECT_EQ(m.counter, counter + 2);
  ASSERT_EQ(m.records.size(), 1u);
  double pps = std::stod(m.records[0]["avg.pps"]), bps = std::stod(m.records[0]["avg.bps"]);
  // Rates cover the time since the last statistics sent: 4000 - 1000 packets, and 256000 - 64000
  // bytes times 8. Over 3.05 s that is about 984 packets and 503600 bits a second. Had the skipped
  // call moved the starting point, the packet rate would be nearly double.
  EXPECT_NEAR(pps, 3000 / elapsed, 3000 / elapsed * 0.05);
  EXPECT_NEAR(bps, 192000 * 8 / elapsed, 192000 * 8 / elapsed * 0.05);

  // The flow batch went on untouched: its three records in one message.
  kj_export_housekeeping(t.get());
  ASSERT_TRUE(sub.nextMessage(3000, &m));
  EXPECT_EQ(m.topic, "flow");
  EXPECT_EQ(m.counter, counter + 3);
  EXPECT_EQ(m.records.size(), 3u);
}

TEST_F(KjExport, StalledSubscriberDoesNotHoldTableFree) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(rig(&r, true, 1));
  Table &t = r.table;
  // A stopped process keeps its connection open but reads nothing, so messages pile up on the
  // exporter's side.
  ASSERT_EQ(kill(r.sub->pid(), SIGSTOP), 0);
  KjFlow *source = kjtest::account(t.get(), kjtest::v4(1, 2, 3, 4, 17, T));
  ASSERT_NE(source, nullptr);
  // Far more than the socket buffers and the send queue hold.
  for (int i = 0; i < 200000; i++) zorvik_kj_export_flow(kj_flow_slice_copy(source), t.get());
  for (int i = 0; i < 100; i++) zorvik_kj_export_flow(kj_flow_slice_copy(source), t.get());
  auto start = Clock::now();
  // Frees the table with messages still unsent. A socket that waited to deliver them would block
  // here for as long as the subscriber stays stopped.
  t.reset();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, 2.0);
}

TEST_F(KjExport, EndedFlowsLeaveWithoutWaitingForAFullBatch) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(rig(&r, true, 1, newTable(0, 1)));
  Table &t = r.table;
  KjSubscriber &sub = *r.sub;
  uint32_t counter = r.counter;
  // Packet times follow the wall clock here, because the test really sleeps while the flows grow
  // idle.
  uint64_t now = uint64_t(time(nullptr));
  for (uint16_t port : {5001, 5002, 5003})
    feed(t.get(), ethernet(0x0800, ipv4(17, udp(port, 53, {1, 2, 3}))), now);
  // Then one packet a second of another flow; the three end after the idle
  // time and must reach the subscriber within 2 s of that.
  std::map<std::string, int> ports;
  KjMessage m;
  Bytes keepAlive = ethernet(0x0800, ipv4(17, udp(6000, 53, {4})));
  for (int second = 1; second <= 4 && ports.size() < 3; second++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Nothing flushes the table in this test: the arrival of this packet is what moves time on,
    // ends the idle flows and gets them sent.
    feed(t.get(), keepAlive, now + uint64_t(second));
    auto sent = Clock::now();
    while (ports.size() < 3 && Clock::now() - sent < std::chrono::seconds(2) &&
           sub.nextMessage(200, &m)) {
      EXPECT_EQ(m.counter, counter + 1);
      counter = m.counter;
      for (auto &r : m.records) ports[r["7"]]++;
    }
  }
  // Port 6000 must not appear, as its flow is kept alive by a packet each second.
  EXPECT_EQ(ports, (std::map<std::string, int>{{"5001", 1}, {"5002", 1}, {"5003", 1}}));
}

TEST_F(KjExport, FailedStartIsRetriedAtMostOnceASecond) {
  std::string ep = kjLoopbackEndpoint();
  Table t = newTable();
  std::unique_ptr<KjSubscriber> holder =
      std::make_unique<KjSubscriber>(std::vector<std::string>{"--bind", ep});
  ASSERT_TRUE(holder->ready());
  testing::internal::CaptureStderr();
  // The fourth argument is 0, so the exporter tries to bind the endpoint that the holder already
  // occupies.
  EXPECT_NE(kj_export_configure(t.get(), ep.c_str(), nullptr, 0, 0, 1), 0);
  for (int i = 0; i < 64; i++) sendOne(t.get(), uint16_t(200 + i));
  std::string err = testing::internal::GetCapturedStderr();
  size_t tries = 0;
  for (size_t at = err.find("Unable to bind ZMQ endpoint " + ep); at != std::string::npos;
       at = err.find("Unable to bind ZMQ endpoint " + ep, at + 1))
    tries++;
  // One line comes from the configure call; a second is allowed in case the loop runs past a
  // second.
  EXPECT_GE(tries, 1u);
  EXPECT_LE(tries, 2u) << err;
  EXPECT_EQ(exportStats(t.get()).flows_exported, 0u);
  EXPECT_EQ(t->exporter->queued, 64u) << "flows wait while the exporter is off";

  // Once the endpoint is free, the next try a second later starts it and
  // the waiting flows go out.
  holder.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sendOne(t.get(), 999);
  KjExportStats s = exportStats(t.get());
  // The 64 waiting flows and the new one. Some may still sit in an open batch, so sent and batched
  // flows are added together.
  EXPECT_EQ(s.flows_exported + s.batch_count, 65u);
  EXPECT_EQ(t->exporter->queued, 0u);
}

TEST_F(KjExport, PayloadAbove65535IsRefused) {
  Rig r;
  ASSERT_NO_FATAL_FAILURE(rig(&r, true, 1));
  Table &t = r.table;
  KjSubscriber &sub = *r.sub;
  uint32_t counter = r.counter;
  // One byte over the limit, and exactly at it: a bracket, 65533 blanks and a bracket make 65535
  // bytes of valid JSON, an empty array, hence no records.
  std::string big(65536, 'x'), edge = "[" + std::string(65533, ' ') + "]";
  testing::internal::CaptureStderr();
  EXPECT_EQ(kj_zmq_send(&t->exporter->zmq, big.data(), uint32_t(big.size()), 0, 2), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refused"), std::string::npos) << err;
  EXPECT_EQ(kj_zmq_send(&t->exporter->zmq, edge.data(), uint32_t(edge.size()), 0, 2), 1);
  KjMessage m;
  ASSERT_TRUE(sub.nextMessage(3000, &m));
  EXPECT_EQ(m.counter, counter + 1) << "the refused payload took no counter";
  EXPECT_EQ(m.length, 65535u);
  EXPECT_EQ(m.records.size(), 0u);
}

// A library whose payload sends fail: the error lines, and the batch
// counted as dropped.
TEST_F(KjExport, SendErrorLines) {
  const char *names[] = {nullptr, nullptr};
  std::string path = std::string(TARVEX_BINARY_DIR) + "/tests/fakes/zmq/libzmq_nosend.so";
  names[0] = path.c_str();
  // The list ends with a null pointer. It has to be set before the exporter is configured, which
  // is when the library is loaded.
  kj_zmq_set_library_names(names);
  for (uint8_t json : {1, 0}) {
    SCOPED_TRACE(json ? "json" : "tlv");
    Table t = newTable();
    ASSERT_EQ(kj_export_configure(t.get(), "tcp://127.0.0.1:1", nullptr, 1, 0, json), 0);
    kjtest::account(t.get(), kjtest::v4(0x0A000001, 1234, 0x0A000002, 53, 17, T));
    zorvik_kj_flush_all(t.get());
    kj_export_drain(t->exporter, 1);
    uint32_t length = 0;
    // Copied before the flush, while the record still sits in the serializer; the JSON error line
    // must repeat it word for word.
    std::string payload = kj_xandri_serializer_get_buffer(t->exporter->serializer, &length);
    // Only checked for JSON, because TLV is binary and a zero byte would end the string early.
    if (json) {
      ASSERT_EQ(payload.size(), length);
    }
    testing::internal::CaptureStderr();
    kj_export_flush_batch(t->exporter);
    std::string err = testing::internal::GetCapturedStderr();
    std::string sendError =
        json ? "[ZMQ] Send error [flow] " + payload + "\n" : "[ZMQ] Send error [flow] (TLV)\n";
    // JSON payloads are printed in full, binary ones only as a label. Error 11 is EAGAIN on Linux.
    EXPECT_EQ(err, "rc=-1 - errno=11/" + std::string(strerror(EAGAIN)) + "\n" + sendError);
    KjExportStats s = exportStats(t.get());
    EXPECT_EQ(s.flows_exported, 0u);
    EXPECT_EQ(s.flows_dropped, 1u);
    EXPECT_EQ(t->exporter->zmq.counter, 0u) << "a failed send takes no counter";
  }
  // The names are shared by the whole process, so the defaults are put back for the tests that
  // follow.
  kj_zmq_set_library_names(nullptr);
}

struct LibraryCase {
  const char *name;
  std::vector<std::string> names;
  const char *line;
};

TEST_F(KjExport, MissingLibraryAndMissingSymbol) {
  const LibraryCase cases[] = {
      {"no library", {"/nonexistent/libzmq.so", "/nonexistent/libzmq.so.5"},
       "*** libzmq not found, please install it ***\n"},
      {"missing symbol", {std::string(TARVEX_BINARY_DIR) + "/tests/fakes/zmq/libzmq_partial.so"},
       "*** zmq_curve_keypair not found ***\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char *> names;
    // Pointers into the strings of the case, which outlive the binding attempt; the closing null
    // marks the end of the list.
    for (const auto &n : c.names) names.push_back(n.c_str());
    names.push_back(nullptr);
    kj_zmq_set_library_names(names.data());
    Table t = newTable();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = kj_export_configure(t.get(), "tcp://127.0.0.1:1", nullptr, 1, 0, 1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    // The exact cause goes to standard output, while the general message goes to standard error.
    EXPECT_EQ(out, c.line);
    EXPECT_NE(err.find("*** zmq not found or missing symbols ***"), std::string::npos) << err;
    EXPECT_EQ(t->exporter->started, 0);
  }
  kj_zmq_set_library_names(nullptr);
  // A failed attempt must not be remembered: once the default names are back, binding succeeds in
  // the same process.
  EXPECT_EQ(kj_zmq_bind_library(), 1) << "the defaults bind the real library again";
}

}  // namespace
