// The KJ flow table over sequences of packet keys and seconds: sizes and
// refusals, idle, lifetime and slice ends, flushes to each callback kind,
// keys that must stay apart, old timestamps, crafted collisions, and the
// release of flows a caller holds past the table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KjTestUtil.h"

namespace {

using kjtest::account;
using kjtest::at;
using kjtest::reply;
using kjtest::v4;
using kjtest::v6;

constexpr uint64_t T = 1'700'000'000;  // a packet second
constexpr uint32_t A = 0xC6120001, B = 0xC6130001;

struct TableDeleter {
  void operator()(KjTable *t) const { zorvik_kj_table_free(t); }
};
using Table = std::unique_ptr<KjTable, TableDeleter>;

// Ended flows handed on, kept until the test ends.
struct Collected {
  std::vector<KjFlow *> flows;
  int lists = 0;
  ~Collected() {
    for (KjFlow *f : flows) zorvik_kj_flow_release(f);
  }
  static void one(KjFlow *f, void *user) { static_cast<Collected *>(user)->flows.push_back(f); }
  static void list(KjFlow *first, void *user) {
    auto *c = static_cast<Collected *>(user);
    c->lists++;
    for (KjFlow *f = first; f != nullptr; f = zorvik_kj_flow_next(f)) c->flows.push_back(f);
  }
};

class KjTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kjtest::useStandin(); }

  Table make(uint32_t flags = 0, uint32_t maxFlows = 1000, uint32_t idle = 0,
             uint32_t lifetime = 0) {
    return Table(zorvik_kj_table_new(flags, maxFlows, idle, lifetime, 0));
  }
  void collect(KjTable *t) { zorvik_kj_set_flow_export_callback(t, Collected::one, &ended); }

  Collected ended;
};

TEST_F(KjTableTest, SizesFromMaxFlowsAndRefusesBeyond) {
  Table t = make(0, 1000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ipv4_flows.bucket_count, 1024u);
  EXPECT_EQ(t->ipv6_flows.bucket_count, 512u);
  struct {
    uint8_t ipVersion;
    uint32_t accepted;
  } sides[] = {{4, 2048}, {6, 1024}};
  for (const auto &s : sides) {
    SCOPED_TRACE(int(s.ipVersion));
    uint64_t refusedBefore = zorvik_kj_get_stats(t.get())->flows_refused;
    for (uint32_t i = 0; i <= s.accepted; i++) {
      KjPacketKey p = s.ipVersion == 4 ? v4(A + i, 1000, B, 80, 6, T)
                                       : v6(uint8_t(i), uint16_t(1000 + i), 0xFF, 80, 6, T);
      KjFlow *f = account(t.get(), p);
      EXPECT_EQ(f != nullptr, i < s.accepted) << "flow " << i;
    }
    EXPECT_EQ(zorvik_kj_get_stats(t.get())->flows_refused, refusedBefore + 1);
  }
  const KjStats *st = zorvik_kj_get_stats(t.get());
  EXPECT_EQ(st->active_flows, 3072u);
  EXPECT_EQ(st->flows_created, 3072u);

  Table defaults = make(0, 0);
  EXPECT_EQ(defaults->ipv4_flows.bucket_count, 524288u);
  EXPECT_EQ(defaults->idle_timeout, 30u);
  EXPECT_EQ(defaults->lifetime_timeout, 120u);
  EXPECT_EQ(defaults->ipv4_flows.purge_window, 4096u);
  // Below 100 buckets the purge window is still one bucket.
  EXPECT_EQ(make(0, 10)->ipv4_flows.purge_window, 1u);
}

// A flow ends when idle beyond the time-out, not at it: passed in its bucket
// by another flow's packet, or found by its own (which then starts a new
// flow, whether or not housekeeping reached the old one).
TEST_F(KjTableTest, IdleFlowEndsWhenItsBucketIsWalked) {
  for (bool ownPacket : {false, true}) {
    for (uint64_t gap : {30u, 31u}) {
      SCOPED_TRACE(std::to_string(gap) + (ownPacket ? " own packet" : " other flow"));
      Collected got;
      Table t = make();
      zorvik_kj_set_flow_export_callback(t.get(), Collected::one, &got);
      KjPacketKey first = v4(A, 1000, B, 80, 6, T);
      KjPacketKey next = ownPacket ? reply(first, T + gap) : v4(A, 2000, B, 443, 6, T + gap);
      first.caller_hash = next.caller_hash = 77;  // one bucket
      KjFlow *old = account(t.get(), first);
      ASSERT_NE(old, nullptr);
      int created = -1;
      KjFlow *now = account(t.get(), next, nullptr, &created);
      ASSERT_NE(now, nullptr);
      bool ends = gap > 30;
      EXPECT_EQ(created, ownPacket ? int(ends) : 1);
      EXPECT_EQ(zorvik_kj_get_stats(t.get())->active_flows, ends ? 1u : 2u - ownPacket);
      kj_hand_on_expired(t.get());
      ASSERT_EQ(got.flows.size(), ends ? 1u : 0u);
      if (ends) {
        EXPECT_EQ(got.flows[0], old);
        EXPECT_EQ(zorvik_kj_flow_end_reason(old), KJ_END_IDLE);
        EXPECT_EQ(zorvik_kj_flow_key(now)->src_port, ownPacket ? 80 : 2000);
      }
    }
  }
}

TEST_F(KjTableTest, SliceAfterTheIntervalCopiesCountersAndRestarts) {
  Table t = make();
  collect(t.get());
  zorvik_kj_set_flow_slice_interval(t.get(), 60);
  KjPacketKey p = v4(A, 1000, B, 80, 6, T, 200);
  KjFlow *f = account(t.get(), p);
  account(t.get(), reply(p, T + 20));
  account(t.get(), at(p, T + 40));
  account(t.get(), at(p, T + 60));
  EXPECT_EQ(f->dir0.packets, 3u);
  EXPECT_EQ(account(t.get(), reply(p, T + 61)), f);
  kj_hand_on_expired(t.get());
  ASSERT_EQ(ended.flows.size(), 1u);
  KjFlow *copy = ended.flows[0];
  EXPECT_EQ(zorvik_kj_flow_end_reason(copy), KJ_END_SLICE);
  EXPECT_EQ(zorvik_kj_flow_source(copy), f);
  EXPECT_EQ(zorvik_kj_flow_id(copy), zorvik_kj_flow_id(f));
  EXPECT_EQ(zorvik_kj_flow_direction(copy, 0)->packets, 3u);
  EXPECT_EQ(zorvik_kj_flow_direction(copy, 0)->bytes, 600u);
  EXPECT_EQ(zorvik_kj_flow_direction(copy, 1)->packets, 1u);
  EXPECT_EQ(zorvik_kj_flow_duration(copy), 60u);
  // The flow starts again from the packet that sliced it.
  EXPECT_EQ(f->dir0.packets, 0u);
  EXPECT_EQ(f->dir1.packets, 1u);
  EXPECT_EQ(f->dir1.first_sec, T + 20);
  EXPECT_EQ(f->refcount, 2);
}

// A flush ends every flow with reason 4 and hands all of them to whichever
// callback is set (or releases them when none is).
TEST_F(KjTableTest, FlushEndsEveryFlowToEachCallbackKind) {
  enum Kind { kList, kEach, kNone };
  for (Kind kind : {kList, kEach, kNone}) {
    SCOPED_TRACE(int(kind));
    Collected got;
    Table t = make();
    if (kind == kList) zorvik_kj_set_flow_list_export_callback(t.get(), Collected::list, &got);
    if (kind == kEach) zorvik_kj_set_flow_export_callback(t.get(), Collected::one, &got);
    for (uint32_t i = 0; i < 20; i++) account(t.get(), v4(A, uint16_t(1000 + i), B, 80, 6, T + i));
    for (uint32_t i = 0; i < 5; i++) account(t.get(), v6(uint8_t(i), 5000, 9, 53, 17, T));
    zorvik_kj_flush_all(t.get());
    EXPECT_EQ(zorvik_kj_get_stats(t.get())->active_flows, 0u);
    EXPECT_EQ(got.flows.size(), kind == kNone ? 0u : 25u);
    EXPECT_EQ(got.lists, kind == kList ? 1 : 0);
    for (KjFlow *f : got.flows) EXPECT_EQ(zorvik_kj_flow_end_reason(f), KJ_END_FLUSH);
    // Nothing is left to hand on.
    zorvik_kj_flush_all(t.get());
    EXPECT_EQ(got.flows.size(), kind == kNone ? 0u : 25u);
  }
}

// A direction that saw no packet does not count for the start: a one-way
// flow lives to its lifetime like any other, and its duration is its own.
TEST_F(KjTableTest, OneWayFlowStaysOneUntilItsLifetime) {
  for (bool twoWay : {false, true}) {
    SCOPED_TRACE(twoWay);
    Collected got;
    Table t = make();
    zorvik_kj_set_flow_export_callback(t.get(), Collected::one, &got);
    KjPacketKey p = v4(A, 1000, B, 53, 17, T);
    KjFlow *f = account(t.get(), p);
    for (uint64_t s = 20; s <= 120; s += 20) {
      EXPECT_EQ(account(t.get(), twoWay && s == 40 ? reply(p, T + s) : at(p, T + s)), f);
    }
    EXPECT_EQ(zorvik_kj_flow_duration(f), 120u);
    EXPECT_EQ(zorvik_kj_get_stats(t.get())->flows_created, 1u);
    // Past the lifetime a packet starts a new flow.
    KjFlow *next = account(t.get(), at(p, T + 121));
    EXPECT_NE(next, nullptr);
    kj_hand_on_expired(t.get());
    ASSERT_EQ(got.flows.size(), 1u);
    EXPECT_EQ(zorvik_kj_flow_end_reason(got.flows[0]), KJ_END_LIFETIME);
    EXPECT_EQ(zorvik_kj_get_stats(t.get())->flows_created, 2u);
  }
}

// Keys equal but for one field are different flows even in one bucket; a
// reply finds the flow in direction 1.
TEST_F(KjTableTest, KeysDifferingInOneFieldStayApartInOneBucket) {
  KjPacketKey base = v4(A, 1000, B, 80, 6, T);
  base.caller_hash = 5;
  KjPacketKey udpKey = base, vlanKey = base, portKey = base;
  udpKey.key.l4_proto = 17;
  vlanKey.key.vlan_id = 12;
  portKey.key.dst_port = 81;
  struct {
    const char *name;
    KjPacketKey other;
    uint32_t flags;
    bool apart;
  } cases[] = {
      {"L4 protocol", udpKey, 0, true},
      {"VLAN", vlanKey, 0, true},
      {"VLAN out of the key", vlanKey, KJ_FLAG_NO_VLAN_IN_KEY, false},
      {"port", portKey, 0, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Table t = make(c.flags);
    KjFlow *a = account(t.get(), base);
    KjFlow *b = account(t.get(), c.other);
    account(t.get(), c.other);
    EXPECT_EQ(a != b, c.apart);
    if (c.apart) {
      EXPECT_EQ(a->dir0.packets, 1u);
      EXPECT_EQ(b->dir0.packets, 2u);
    }
    unsigned d = 9;
    EXPECT_EQ(account(t.get(), reply(base, T + 1), &d), a);
    EXPECT_EQ(d, 1u);
  }
}

TEST_F(KjTableTest, MacsInTheKeyMatchInTheSameSense) {
  Table t = make(KJ_FLAG_MAC_IN_KEY);
  KjPacketKey p = v4(A, 1000, B, 80, 6, T);
  const uint8_t macA[6] = {2, 0, 0, 0, 0, 1}, macB[6] = {2, 0, 0, 0, 0, 2};
  memcpy(p.key.src_mac, macA, 6);
  memcpy(p.key.dst_mac, macB, 6);
  KjFlow *f = account(t.get(), p);
  unsigned d = 9;
  EXPECT_EQ(account(t.get(), reply(p, T), &d), f);
  EXPECT_EQ(d, 1u);
  KjPacketKey otherMac = p;
  otherMac.key.src_mac[5] = 7;
  EXPECT_NE(account(t.get(), otherMac), f);
}

// Packets older than a flow's last activity end nothing and move no time back.
TEST_F(KjTableTest, OldTimestampsAreHarmless) {
  Table t = make();
  collect(t.get());
  zorvik_kj_set_flow_slice_interval(t.get(), 60);
  KjPacketKey p = v4(A, 1000, B, 80, 6, T);
  p.caller_hash = 9;
  KjPacketKey other = v4(A, 2000, B, 80, 6, 0);
  other.caller_hash = 9;
  KjFlow *f = account(t.get(), p);
  for (uint64_t old : {T - 1000, uint64_t(5), uint64_t(0)}) {
    EXPECT_EQ(account(t.get(), at(p, old)), f);
    EXPECT_NE(account(t.get(), at(other, old)), nullptr);
    EXPECT_EQ(kj_housekeeping(t.get(), uint32_t(old)), 0);
  }
  EXPECT_EQ(f->dir0.last_sec, T);
  EXPECT_EQ(f->dir0.packets, 4u);
  kj_hand_on_expired(t.get());
  EXPECT_TRUE(ended.flows.empty());
  EXPECT_EQ(zorvik_kj_get_stats(t.get())->active_flows, 2u);
}

// Keys that all share one bucket under a plain sum of ports and addresses
// spread over the keyed bucket hash.
TEST_F(KjTableTest, CraftedCollidingKeysKeepChainsShort) {
  Table t = make(0, 65536);
  const uint32_t n = 50000;
  for (uint32_t i = 0; i < n; i++) {
    // Source and destination port sum to a constant, so do the addresses.
    KjPacketKey p = v4(A + i, uint16_t(1024 + i), B - i, uint16_t(60000 - i), 17, T);
    ASSERT_NE(account(t.get(), p), nullptr);
  }
  const KjStats *st = zorvik_kj_get_stats(t.get());
  EXPECT_EQ(st->active_flows, n);
  EXPECT_LE(st->max_chain, 12u);
}

// The LRU purge ends idle flows by last activity, whatever their age; the
// second is not stored while there was work, so the next packet repeats it.
TEST_F(KjTableTest, HousekeepingEndsIdleFlowsInLastSeenOrder) {
  Table t = make(0, 1000);
  collect(t.get());
  KjPacketKey older = v4(A, 1000, B, 80, 6, T), younger = v4(A, 2000, B, 80, 6, T + 1);
  older.caller_hash = 600;  // buckets the window purge does not reach here
  younger.caller_hash = 700;
  KjFlow *o = account(t.get(), older);
  account(t.get(), younger);
  account(t.get(), at(older, T + 20));
  EXPECT_EQ(kj_housekeeping(t.get(), uint32_t(T + 32)), 1);
  ASSERT_EQ(ended.flows.size(), 1u);
  EXPECT_EQ(zorvik_kj_flow_key(ended.flows[0])->src_port, 2000);
  EXPECT_EQ(zorvik_kj_flow_end_reason(ended.flows[0]), KJ_END_IDLE);
  EXPECT_NE(t->last_housekeeping_second, uint32_t(T + 32));
  EXPECT_EQ(kj_housekeeping(t.get(), uint32_t(T + 32)), 0);
  EXPECT_EQ(t->last_housekeeping_second, uint32_t(T + 32));
  EXPECT_EQ(kj_housekeeping(t.get(), uint32_t(T + 51)), 1);
  ASSERT_EQ(ended.flows.size(), 2u);
  EXPECT_EQ(ended.flows[1], o);
}

// The window purge reaches every bucket in turn, also of a table under 100
// buckets.
TEST_F(KjTableTest, WindowPurgeVisitsEveryBucketInTurn) {
  Table t = make(0, 10);  // 16 buckets, window 1
  collect(t.get());
  zorvik_kj_set_flow_slice_interval(t.get(), 5);
  KjPacketKey p = v4(A, 1000, B, 80, 6, T);
  p.caller_hash = 11;
  account(t.get(), p);
  unsigned sliced = 0;
  for (uint32_t i = 0; i < 16; i++) sliced += kj_hash_window_purge(t.get(), &t->ipv4_flows, T + 10);
  EXPECT_EQ(sliced, 1u);
  EXPECT_EQ(t->ipv4_flows.purge_position, 0u);
}

// Slice copies and ended flows not yet handed on outlive the table; release
// after it is clean (run under the sanitizers).
TEST_F(KjTableTest, SliceCopiesReleasedAfterTheTable) {
  Collected got;
  KjFlow *copy = nullptr;
  {
    Table t(zorvik_kj_table_new(0, 100, 0, 0, 16));
    zorvik_kj_set_flow_export_callback(t.get(), Collected::one, &got);
    zorvik_kj_set_flow_slice_interval(t.get(), 10);
    KjPacketKey p = v4(A, 1000, B, 80, 6, T);
    KjFlow *f = account(t.get(), p);
    memset(zorvik_kj_flow_user_data(f), 0x5C, 16);
    account(t.get(), at(p, T + 11));
    kj_hand_on_expired(t.get());
    ASSERT_EQ(got.flows.size(), 1u);
    copy = got.flows[0];
    got.flows.clear();
    account(t.get(), at(p, T + 22));  // a second copy, left in the table
    account(t.get(), v4(A, 3000, B, 80, 6, T + 22));
  }
  EXPECT_EQ(zorvik_kj_flow_direction(copy, 0)->packets, 1u);
  EXPECT_EQ(zorvik_kj_flow_key(zorvik_kj_flow_source(copy))->src_port, 1000);
  EXPECT_EQ(static_cast<uint8_t *>(zorvik_kj_flow_user_data(copy))[15], 0x5C);
  zorvik_kj_flow_release(copy);
}

// With inspection, TCP and UDP flows get a library state; the rest are
// guessed at once; a flow without a protocol is guessed at its end unless
// guessing is off, and the detection callback hears of it without a packet.
TEST_F(KjTableTest, InspectionStateAndTheLastChance) {
  for (bool guessing : {true, false}) {
    SCOPED_TRACE(guessing);
    Table t = make(KJ_FLAG_DPI | (guessing ? 0 : KJ_FLAG_NO_GUESSING));
    ASSERT_TRUE(t);
    collect(t.get());
    struct L7 {
      int calls = 0;
      bool withoutPacket = true;
    } l7;
    zorvik_kj_set_l7_detected_callback(
        t.get(),
        [](const uint8_t *bytes, const KjPacket *packet, KjFlow *, void *user) {
          auto *s = static_cast<L7 *>(user);
          s->calls++;
          s->withoutPacket = s->withoutPacket && bytes == nullptr && packet == nullptr;
        },
        &l7);
    KjFlow *tcpFlow = account(t.get(), v4(A, 1000, B, 80, 6, T));
    EXPECT_NE(zorvik_kj_flow_dpi_state(tcpFlow), nullptr);
    EXPECT_EQ(tcpFlow->dpi_done, 0u);
    KjFlow *icmp = account(t.get(), v4(A, 0, B, 8 * 256, 1, T));
    EXPECT_EQ(zorvik_kj_flow_dpi_state(icmp), nullptr);
    EXPECT_EQ(icmp->dpi_done, 1u);
    EXPECT_EQ(icmp->app_protocol, 81);
    EXPECT_EQ(zorvik_kj_flow_flags(icmp), KJ_FLOW_GUESSED);
    account(t.get(), v4(A, 1000, B, 123, 17, T));
    zorvik_kj_flush_all(t.get());
    ASSERT_EQ(ended.flows.size(), 3u);
    uint16_t master = 0, app = 0;
    for (KjFlow *f : ended.flows) {
      if (zorvik_kj_flow_key(f)->dst_port != 123) continue;
      zorvik_kj_flow_protocol(f, &master, &app, nullptr);
      EXPECT_EQ(zorvik_kj_flow_flags(f), guessing ? KJ_FLOW_GUESSED : 0u);
    }
    EXPECT_EQ(app, guessing ? 9 : 0);
    EXPECT_EQ(master, guessing ? 9 : 0);
    EXPECT_EQ(l7.calls, guessing ? 2 : 0);  // port 123 and port 80 by port
    EXPECT_TRUE(l7.withoutPacket);
    for (KjFlow *f : ended.flows) zorvik_kj_flow_release(f);
    ended.flows.clear();
  }
}

TEST_F(KjTableTest, ActionTablesAreSizedFromTheProtocolCount) {
  Table t = make(KJ_FLAG_DPI | KJ_FLAG_KEEP_INSPECTING);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->actions.protocol_table_size, 256u * 256u);
  EXPECT_EQ(t->actions.category_table_size, 164u);
  EXPECT_EQ(t->protocol_bits, 8u);
  EXPECT_EQ(t->dpi_keep_inspecting, 1u);
  EXPECT_EQ(t->dpi_tcp_packets, 12u);
  EXPECT_EQ(t->dpi_udp_packets, 5u);
  std::vector<uint8_t> zero(256u * 256u, 0);
  EXPECT_EQ(memcmp(t->actions.filter_by_protocol, zero.data(), zero.size()), 0);
  EXPECT_EQ(memcmp(t->actions.shunt_by_category, zero.data(), 164), 0);

  // A module handed in is used, not owned.
  Table plain = make();
  EXPECT_EQ(plain->actions.protocol_table_size, 0u);
  XandriModule *m = kj_xandri_init(1);
  ASSERT_EQ(zorvik_kj_set_xandri_module(plain.get(), m), 0);
  EXPECT_EQ(plain->flags & KJ_FLAG_DPI, KJ_FLAG_DPI);
  EXPECT_EQ(plain->actions.protocol_table_size, 256u * 256u);
  EXPECT_EQ(plain->dpi_module_owned, 0u);
  EXPECT_EQ(zorvik_kj_load_categories_file(make().get(), "/nonexistent"), -1);
  plain.reset();
  kj_xandri_exit_detection_module(m);
}

TEST_F(KjTableTest, FlowTextDumpAndVersions) {
  Table t = make(KJ_FLAG_DPI);
  ASSERT_TRUE(t);
  KjPacketKey p = v4(0xC0A80001, 40000, 0x08080808, 53, 17, T, 70);
  p.key.vlan_id = 3;
  KjFlow *f = account(t.get(), p);
  KjPacketKey r = reply(p, T + 2);
  r.counted_length = 130;
  account(t.get(), r);
  f->app_protocol = 5;
  char line[256];
  EXPECT_STREQ(zorvik_kj_flow_to_text(f, line, sizeof(line), t.get()),
               "[UDP] 192.168.0.1:40000 <-> 8.8.8.8:53 [70/130 bytes][1/1 pkts][vlan 3]"
               "[TCP flags: 0/0][duration: 2 sec][DNS]");
  KjFlow *six = account(t.get(), v6(1, 0, 2, 0, 132, T));
  EXPECT_STREQ(zorvik_kj_flow_to_text(six, line, sizeof(line), nullptr),
               "[132] 2001::1:0 <-> 2001::2:0 [100/0 bytes][1/0 pkts][vlan 0]"
               "[TCP flags: 0/0][duration: 0 sec][Unknown]");

  Collected got;
  zorvik_kj_set_flow_list_export_callback(t.get(), Collected::list, &got);
  zorvik_kj_flush_all(t.get());
  ASSERT_EQ(got.flows.size(), 2u);
  testing::internal::CaptureStdout();
  zorvik_kj_dump_flows(got.flows[0], t.get());
  zorvik_kj_dump_flows(nullptr, t.get());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[UDP] 192.168.0.1:40000 <-> 8.8.8.8:53"), std::string::npos);
  EXPECT_NE(out.find("\n[132] 2001::1:0"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 17), "2/2 flows dumped\n");

  char version[ZORVIK_KJ_VERSION_TEXT_SIZE];
  EXPECT_EQ(zorvik_kj_version(version), 0x090500u);
  EXPECT_STREQ(version, "9.5.0.261013");
  EXPECT_EQ(zorvik_kj_api_version(), 107u);
}

}  // namespace
