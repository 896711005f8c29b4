/*
 * Drives Stats with counter sources whose values the tests set and a clock they move by hand, then
 * checks totals, rates, the text line, the JSON and the round-robin files. A step sets the source
 * values, moves the time with at(), then calls collect() or tick(), because rates divide the
 * change in a total by the time elapsed since the previous collection. Tests of the arithmetic
 * pass no RRD and call collect() directly. Those of the files pass one, and there tick() has an
 * effect only after start().
 */
#include "Stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "RrdTool.h"
#include "TempDir.h"

using testsupport::FakeClock;
using testsupport::LogCapture;
using testsupport::rrdFetch;
using testsupport::rrdInfo;
using testsupport::TempDir;

namespace {

// 1699999500 / 25 = 67999980, so kStart + 25 and kStart + 300 both fall on row boundaries.
constexpr int64_t kStart = 1699999500;  // a whole number of 25 s rows

struct Counter {
  const char *name;
  int32_t kind;
};

// A counter source whose values the test sets.
class FakeSource : public StatsInterface {
 public:
  FakeSource(int32_t group, const char *sourceName, std::vector<Counter> list)
      : groupId(group), name(sourceName), counters(std::move(list)), values(counters.size(), 0) {}
  int32_t getGroupId() override { return groupId; }
  const char *getName() override { return name; }
  int32_t getNumCounters() override { return static_cast<int32_t>(counters.size()); }
  const char *getCounterName(int32_t i) override { return counters[static_cast<size_t>(i)].name; }
  int32_t getCounterKind(int32_t i) override { return counters[static_cast<size_t>(i)].kind; }
  // The caller provides room for getNumCounters() values. When absent is set, the buffer is left
  // untouched and -1 tells Stats to skip this source.
  int32_t getCounters(uint64_t *out) override {
    if (absent) return -1;
    for (size_t i = 0; i < values.size(); i++) out[i] = values[i];
    return 0;
  }

  int32_t groupId;
  const char *name;
  // Declared before values, whose size is taken from it during construction; the constructor's
  // list has been moved from by then.
  std::vector<Counter> counters;
  // Tests assign whole lists here. The length must stay that of counters, since getCounters()
  // copies as many entries as this holds.
  std::vector<uint64_t> values;
  bool absent = false;
};

// Two counters share the name "forwarded" and differ only in kind, so a name alone does not
// identify a counter. Kind 9 has no unit: "odd" is shown as a bare number and stored beside the
// sizes.
const std::vector<Counter> kBridgeCounters = {
    {"forwarded", StatsInterface::kPackets}, {"forwarded", StatsInterface::kBytes},
    {"flows", StatsInterface::kSize},        {"flows-alloc-err", StatsInterface::kEvents},
    {"odd", 9}};

class StatsTest : public ::testing::Test {
 protected:
  StatsTest() : clock(kStart), timeSource(&clock), rrd(dir.path().c_str(), &clock) {}

  // Moves both clocks; the time source reads its clock when ticked.
  void at(int64_t seconds) {
    clock.set(seconds, 0);
    timeSource.tick();
  }

  std::string file(const char *name) { return rrd.path(name); }

  // The order of these members matters: timeSource and rrd are built from the clock and the
  // directory above them, and are destroyed before them.
  TempDir dir{"tarvex-stats"};
  FakeClock clock;
  TimeSource timeSource;
  RRD rrd;
};

double member(json_object *object, const char *name) {
  json_object *value = nullptr;
  // NAN compares unequal to everything, so a missing key fails the check instead of passing for a
  // 0. The value found still belongs to the object and is not released here.
  if (!json_object_object_get_ex(object, name, &value)) return NAN;
  return json_object_get_double(value);
}

}  // namespace

TEST_F(StatsTest, SumsSourcesOfAGroupAndKeepsGroupsApart) {
  Stats stats(&timeSource, nullptr);
  FakeSource first(0, "bridge", {{"a", 1}, {"b", 2}, {"c", 3}});
  FakeSource second(0, "bridge", {{"a", 1}, {"b", 2}, {"c", 3}});
  FakeSource backend(1, "vq-bridge", {{"drops", 1}});
  FakeSource silent(1, "vq-bridge", {{"drops", 1}});
  // The first source is added twice but counts once: the first total is 1 + 10 = 11, not 12.
  for (StatsInterface *source : std::vector<StatsInterface *>{&first, &second, &backend, &silent, &first})
    stats.addSource(source);
  first.values = {1, 2, 3};
  second.values = {10, 20, 30};
  backend.values = {7};
  silent.values = {1000};
  silent.absent = true;  // no values this time: skipped
  at(kStart + 5);
  stats.collect();
  // Totals lie in one flat list, the three counters of group 0 and then the one of group 1. The
  // 1000 of the absent source is not in the 7.
  EXPECT_EQ(stats.currentTotals(), (std::vector<uint64_t>{11, 22, 33, 7}));
}

// Rates per second over the elapsed time; a counter that went down gives 0.
TEST_F(StatsTest, RatesAndSourceReset) {
  Stats stats(&timeSource, nullptr);
  FakeSource bridge(0, "bridge", kBridgeCounters);
  stats.addSource(&bridge);

  stats.collect();  // no time elapsed: every rate 0
  for (float rate : stats.currentRates()) EXPECT_EQ(rate, 0.0f);

  // Over 5 s, 5000 packets give 1000 per second, 1250000 bytes give 250000 and 10 events give 2.
  bridge.values = {5000, 1250000, 42, 10, 3};
  at(kStart + 5);
  stats.collect();
  EXPECT_FLOAT_EQ(stats.currentRates()[0], 1000);
  EXPECT_FLOAT_EQ(stats.currentRates()[1], 250000);
  EXPECT_FLOAT_EQ(stats.currentRates()[3], 2);

  // 100 - 5000 would wrap around in unsigned arithmetic; the rate is 0 instead, while the total
  // follows the source down to 100.
  bridge.values = {100, 1250000, 40, 0, 3};  // the source was reset
  at(kStart + 10);
  stats.collect();
  EXPECT_EQ(stats.currentTotals()[0], 100u);
  EXPECT_EQ(stats.currentRates()[0], 0.0f);
  EXPECT_EQ(stats.currentRates()[1], 0.0f);
  EXPECT_EQ(stats.currentRates()[3], 0.0f);

  // The base is now the reset value: (600 - 100) / 5 = 100 packets per second, and (5 - 0) / 5 = 1
  // event.
  bridge.values = {600, 1250000, 40, 5, 3};  // counting again from the reset value
  at(kStart + 15);
  stats.collect();
  EXPECT_FLOAT_EQ(stats.currentRates()[0], 100);
  EXPECT_FLOAT_EQ(stats.currentRates()[3], 1);
}

TEST_F(StatsTest, LineAndJsonShowTotalsUnitsAndRates) {
  Stats stats(&timeSource, nullptr);
  FakeSource bridge(0, "bridge", kBridgeCounters);
  FakeSource balancer(2, "vq-balancer", {{"wan_distrib_lost", 1}});
  stats.addSource(&bridge);
  stats.addSource(&balancer);
  bridge.values = {5000, 1250000, 42, 10, 7};
  balancer.values = {3};
  at(kStart + 5);
  stats.collect();

  char line[Stats::kLineSize];
  stats.formatLine(line, sizeof(line));
  // Byte rates are shown in bits: 1250000 / 5 * 8 = 2000000 bit/s, or 2000 Kbit/s. Sizes and the
  // unknown kind carry no rate, and the second group follows the first without a break.
  EXPECT_STREQ(line,
               "[forwarded 5000 pkts 1000.000 pps][forwarded 1250000 bytes 2000.000 Kbit/s]"
               "[flows 42][flows-alloc-err 10 2.000/s][odd 7][wan_distrib_lost 3 pkts 0.600 pps]");

  // Cut at the buffer size, still terminated.
  char small[20];
  // 20 bytes hold 19 characters and the terminator.
  stats.formatLine(small, sizeof(small));
  EXPECT_STREQ(small, "[forwarded 5000 pkt");

  // The caller owns the returned object and releases it with json_object_put(), which frees its
  // members too.
  json_object *json = stats.toJson();
  EXPECT_EQ(member(json, "forwarded_pkts"), 5000);
  EXPECT_FLOAT_EQ(static_cast<float>(member(json, "forwarded_pps")), 1000);
  EXPECT_EQ(member(json, "forwarded_bytes"), 1250000);
  EXPECT_FLOAT_EQ(static_cast<float>(member(json, "forwarded_kbitps")), 2000);
  EXPECT_EQ(member(json, "flows"), 42);
  EXPECT_FALSE(json_object_object_get_ex(json, "flows_ps", nullptr));
  EXPECT_EQ(member(json, "flows-alloc-err"), 10);
  EXPECT_FLOAT_EQ(static_cast<float>(member(json, "flows-alloc-err_ps")), 2);
  EXPECT_EQ(member(json, "odd"), 7);
  EXPECT_EQ(member(json, "wan_distrib_lost_pkts"), 3);
  // Compared as float: 3 / 5 is not exact in binary, and a rate kept as float differs from the
  // double 0.6.
  EXPECT_FLOAT_EQ(static_cast<float>(member(json, "wan_distrib_lost_pps")), 0.6f);
  // Four keys for the two "forwarded" counters, one for flows, two for flows-alloc-err, one for
  // odd and two for wan_distrib_lost; this catches a stray extra key.
  EXPECT_EQ(json_object_object_length(json), 10);
  json_object_put(json);
}

TEST_F(StatsTest, TickBeforeStartDoesNothing) {
  LogCapture capture(Trace::kStats);
  Stats stats(&timeSource, &rrd);
  FakeSource bridge(0, "bridge", kBridgeCounters);
  stats.addSource(&bridge);
  bridge.values = {1, 2, 3, 4, 5};
  // Without start() the tick neither collects, logs nor creates a file, though the totals already
  // have their slots from addSource().
  stats.tick();
  EXPECT_FALSE(stats.isReady());
  EXPECT_EQ(stats.currentTotals()[0], 0u);
  EXPECT_EQ(capture.statsLog(), "");
  struct stat st;
  EXPECT_NE(stat(file("mem-kbytes").c_str(), &st), 0);
}

// The statistics files as rrdtool reads them, their rows, and a deleted file
// made again by the next update.
TEST_F(StatsTest, FilesPerGroupAndKindAreCreatedUpdatedAndRecreated) {
  LogCapture capture(Trace::kStats);
  Mutex statsLock;
  Stats stats(&timeSource, &rrd, &statsLock);
  FakeSource bridge(0, "bridge", kBridgeCounters);
  FakeSource other(0, "bridge", kBridgeCounters);
  FakeSource backend(1, "vq-bridge", {{"rx", StatsInterface::kPackets}, {"tx", StatsInterface::kPackets}});
  stats.addSource(&bridge);
  stats.addSource(&other);
  stats.addSource(&backend);
  stats.start();
  EXPECT_TRUE(stats.isReady());

  struct Case {
    const char *file;
    std::vector<std::string> ds;
    const char *type;
  };
  // Each file is named after the group's source name and the kind, and holds that group's counters
  // of the kind. Sizes are stored as they are (GAUGE), running totals as their rate of change
  // (DERIVE).
  const std::vector<Case> cases = {
      {"bridge-bytes", {"forwarded"}, "DERIVE"},
      {"bridge-packets", {"forwarded"}, "DERIVE"},
      {"bridge-size", {"flows", "odd"}, "GAUGE"},
      {"bridge-events", {"flows-alloc-err"}, "DERIVE"},
      {"vq-bridge-packets", {"rx", "tx"}, "DERIVE"},
      {"mem-kbytes", {"VSZ", "RSS"}, "GAUGE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    auto info = rrdInfo(file(c.file));
    EXPECT_EQ(info["step"], "5");
    // Created with a last update one day back, since rrdtool refuses an update that is not later
    // than the previous one; the tick at kStart + 5 is then accepted.
    EXPECT_EQ(info["last_update"], std::to_string(kStart - 86400));
    for (size_t i = 0; i < c.ds.size(); i++) {
      // The index follows the order in which the source declares its counters.
      EXPECT_EQ(info["ds[" + c.ds[i] + "].index"], std::to_string(i));
      EXPECT_EQ(info["ds[" + c.ds[i] + "].type"], c.type);
    }
    EXPECT_EQ(info["rra[3].pdp_per_row"], "900");
  }
  struct stat st;
  EXPECT_NE(stat(file("vq-bridge-bytes").c_str(), &st), 0) << "no file for a kind without counters";

  // Every 5 s: bridges count 100 packets/s each, flows stay at 20 + 30.
  auto tickAt = [&](int64_t t) {
    // At kStart + 300 each bridge has counted 30000 packets, so the group shows 60000 at 200 per
    // second.
    uint64_t packets = static_cast<uint64_t>(t - kStart) * 100;
    bridge.values = {packets, packets * 64, 20, 0, 1};
    other.values = {packets, packets * 64, 30, 0, 1};
    backend.values = {packets, packets};
    at(t);
    stats.tick();
  };
  for (int64_t t = kStart + 5; t <= kStart + 300; t += 5) tickAt(t);
  // The lock handed to Stats must be free again after every tick, or its other users would block.
  EXPECT_FALSE(statsLock.isHeld());
  EXPECT_EQ(rrdInfo(file("bridge-packets"))["last_update"], std::to_string(kStart + 300));
  EXPECT_EQ(rrdInfo(file("mem-kbytes"))["last_update"], std::to_string(kStart + 300));
  for (auto &row : rrdFetch(file("bridge-packets"), kStart + 25, kStart + 299))
    EXPECT_NEAR(row.values.at(0), 200, 1e-6) << row.time;
  // Gauges are summed over the two bridges as well: flows 20 + 30 = 50, odd 1 + 1 = 2.
  for (auto &row : rrdFetch(file("bridge-size"), kStart + 25, kStart + 299)) {
    EXPECT_DOUBLE_EQ(row.values.at(0), 50) << row.time;
    EXPECT_DOUBLE_EQ(row.values.at(1), 2) << row.time;
  }
  for (auto &row : rrdFetch(file("mem-kbytes"), kStart + 25, kStart + 299)) EXPECT_GT(row.values.at(1), 0);
  EXPECT_NE(capture.statsLog().find("[forwarded 60000 pkts 200.000 pps]"), std::string::npos);

  // The memory file goes away: the next update fails and every file is made
  // again; the one after succeeds.
  ASSERT_EQ(unlink(file("mem-kbytes").c_str()), 0);
  tickAt(kStart + 305);
  EXPECT_TRUE(capture.contains("rrd_update_r error")) << capture.log();
  // Still a day back: the file was made again, but this tick's values were not written to it.
  EXPECT_EQ(rrdInfo(file("mem-kbytes"))["last_update"], std::to_string(kStart + 305 - 86400));
  // This file shows the tick's own time, not a day back, so it took the update and kept its
  // contents when the missing one was made.
  EXPECT_EQ(rrdInfo(file("bridge-packets"))["last_update"], std::to_string(kStart + 305));
  tickAt(kStart + 310);
  EXPECT_EQ(rrdInfo(file("mem-kbytes"))["last_update"], std::to_string(kStart + 310));
  EXPECT_EQ(rrdInfo(file("bridge-packets"))["last_update"], std::to_string(kStart + 310));
}
