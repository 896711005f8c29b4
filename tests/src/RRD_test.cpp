/*
 * Exercises the RRD class on real files in a temporary directory, with a fake clock supplying the
 * time. Tests create files, write rows through the fixture's fill, and read them back both through
 * the class and through rrdtool, so a mistake shared by the class's own write and read paths would
 * still show. Times are offsets from kBase, and the expected row counts follow from librrd
 * widening a window to whole 25 s rows. Where a query is relative to now, the clock must be set
 * before the call. JSON results belong to the caller, who releases the root; items taken out of it
 * are borrowed.
 */
#include "RRD.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include "CommandOutput.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "RrdTool.h"
#include "TempDir.h"

using testsupport::FakeClock;
using testsupport::rrdFetch;
using testsupport::rrdInfo;
using testsupport::TempDir;

namespace {

// A time that is a whole number of 25 s rows, so that rows line up with it.
constexpr int64_t kBase = 1699999500;

// Consumes the caller's reference. The text is copied before json_object_put because json-c keeps
// the string inside the object. A null pointer becomes "null", and json_object_put accepts it.
std::string jsonText(json_object *object) {
  std::string text = object ? json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN) : "null";
  json_object_put(object);
  return text;
}

// Any stat failure counts as absent, not just a missing file.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class RRDTest : public ::testing::Test {
 protected:
  // The clock starts an hour before kBase, so a file created right away begins well before the
  // first row that fill writes.
  RRDTest() : clock(kBase - 3600), rrd(dir.path().c_str(), &clock) {}

  // One row every 5 s from `from` to `to`, the clock following.
  void fill(const char *name, int64_t from, int64_t to, const std::vector<uint64_t> &values) {
    // Both ends are included: kBase + 5 to kBase + 700 makes 140 updates. The 5 s pace matches the
    // file's step and stays within its 10 s heartbeat; a longer gap than the heartbeat would be
    // stored as unknown.
    for (int64_t t = from; t <= to; t += 5) {
      clock.set(t, 0);
      // A failed ASSERT leaves fill but not the test that called it, so later checks still run and
      // may fail as a consequence. The time is printed to show which row was refused.
      ASSERT_EQ(rrd.update(name, values), 0) << t;
    }
  }

  // Declaration order matters: rrd is built from the directory's path and the clock's address, so
  // both must exist before it and outlive it.
  TempDir dir{"tarvex-rrd"};
  FakeClock clock;
  RRD rrd;
};

}  // namespace

// The fixed layout, as rrdtool reads it: step, start, data sources, archives.
TEST_F(RRDTest, CreateWritesTheFixedLayout) {
  // The last argument picks the type: false gives DERIVE, which stores the rate at which a counter
  // changes, and true gives GAUGE, which stores the value as given.
  ASSERT_EQ(rrd.create("traffic", {"in", "out"}, false), 0);
  ASSERT_EQ(rrd.create("levels", {"queue"}, true), 0);

  struct Case {
    const char *file;
    std::vector<std::string> ds;
    const char *type;
  };
  for (const Case &c : {Case{"traffic", {"in", "out"}, "DERIVE"}, Case{"levels", {"queue"}, "GAUGE"}}) {
    SCOPED_TRACE(c.file);
    auto info = rrdInfo(rrd.path(c.file));
    EXPECT_EQ(info["step"], "5");
    // A new file starts one day (86400 s) before the clock. librrd refuses an update that is not
    // later than last_update, so this leaves room for rows older than the moment of creation.
    EXPECT_EQ(info["last_update"], std::to_string(kBase - 3600 - 86400));
    for (size_t i = 0; i < c.ds.size(); i++) {
      std::string ds = "ds[" + c.ds[i] + "]";
      EXPECT_EQ(info[ds + ".index"], std::to_string(i));
      EXPECT_EQ(info[ds + ".type"], c.type);
      EXPECT_EQ(info[ds + ".minimal_heartbeat"], "10");
      // With a minimum of 0, librrd stores a negative value or rate as unknown, which for DERIVE
      // hides the drop when a counter restarts. A maximum of NaN means no upper bound.
      EXPECT_EQ(info[ds + ".min"], "0.0000000000e+00");
      EXPECT_EQ(info[ds + ".max"], "NaN");
    }
    // The lookups by name would not notice an extra data source, so the ones present are counted
    // by their ".index" entries.
    size_t dsCount = 0;
    for (auto &entry : info)
      if (entry.first.size() > 6 && entry.first.compare(entry.first.size() - 6, 6, ".index") == 0) dsCount++;
    EXPECT_EQ(dsCount, c.ds.size());

    // Steps per row and rows. With a 5 s step the archives hold 25 s rows for 2.5 hours, 50 s rows
    // for 15 hours, 300 s rows for 5 days and 4500 s rows for 35 days.
    const std::pair<int, int> archives[] = {{5, 360}, {10, 1080}, {60, 1440}, {900, 672}};
    for (int a = 0; a < 4; a++) {
      std::string rra = "rra[" + std::to_string(a) + "]";
      EXPECT_EQ(info[rra + ".cf"], "AVERAGE");
      EXPECT_EQ(info[rra + ".pdp_per_row"], std::to_string(archives[a].first));
      EXPECT_EQ(info[rra + ".rows"], std::to_string(archives[a].second));
      EXPECT_EQ(info[rra + ".xff"], "5.0000000000e-01");
    }
    // Asks by count rather than operator[], which would add the key it looks for. No fifth archive
    // may exist.
    EXPECT_EQ(info.count("rra[4].cf"), 0u);
  }
}

// The second create differs in names, type and time, so a rewrite of any kind would change the
// bytes. It still returns 0: callers may create at each start without losing history.
TEST_F(RRDTest, CreatingAnExistingFileChangesNothing) {
  ASSERT_EQ(rrd.create("traffic", {"in"}, false), 0);
  fill("traffic", kBase + 5, kBase + 50, {100});
  std::string before = testsupport::readFile(rrd.path("traffic"));
  clock.set(kBase + 1000, 0);
  EXPECT_EQ(rrd.create("traffic", {"other", "names"}, true), 0);
  EXPECT_EQ(testsupport::readFile(rrd.path("traffic")), before);
}

TEST_F(RRDTest, NamesMayHoldSubfolders) {
  // The folders are made here, parent first, because create does not make them: a name in a
  // missing folder fails, as FailuresAreLoggedAndReported shows.
  mkdir(dir.file("targets").c_str(), 0755);
  mkdir(dir.file("targets/web1").c_str(), 0755);
  ASSERT_EQ(rrd.create("targets/web1/dns-rate", {"value"}, true), 0);
  EXPECT_TRUE(exists(dir.file("targets/web1/dns-rate.rrd")));
}

// A path or definition that does not fit is refused, never cut into another name.
TEST_F(RRDTest, OversizedPathOrDefinitionIsRefused) {
  testsupport::LogCapture capture;
  // What is left for the name once the directory, the slash and the ".rrd" suffix are taken from
  // kMaxPath. A name of exactly this length is accepted; one character more gives an empty path.
  size_t room = RRD::kMaxPath - dir.path().size() - strlen("/.rrd");
  std::string fits(room, 'a'), tooLong(room + 1, 'a');
  EXPECT_EQ(rrd.path(fits.c_str()).size(), RRD::kMaxPath);
  EXPECT_EQ(rrd.path(tooLong.c_str()), "");

  EXPECT_EQ(rrd.create(tooLong.c_str(), {"v"}, true), -1);
  EXPECT_EQ(rrd.update(tooLong.c_str(), {1}), -1);
  EXPECT_EQ(jsonText(rrd.getAverage(tooLong.c_str(), "v", 60)), "null");
  EXPECT_EQ(jsonText(rrd.getSeries(tooLong.c_str(), 0, 0)), "[]");
  // This is the file that would appear if the name were cut to the room available.
  EXPECT_FALSE(exists(dir.file(tooLong.substr(0, room) + ".rrd")));
  EXPECT_TRUE(capture.contains("is too long"));

  // "DS:<name>:DERIVE:10:0:U" holds 63 characters at most.
  std::string dsTooLong(64 - strlen("DS::DERIVE:10:0:U"), 'd');
  // The name has 64 - 17 = 47 characters, which makes a definition of 64, one too many. It comes
  // after a good one, so this also checks that a refusal midway leaves no file behind.
  EXPECT_EQ(rrd.create("wide", {"ok", dsTooLong}, false), -1);
  EXPECT_FALSE(exists(rrd.path("wide")));
}

TEST_F(RRDTest, FailuresAreLoggedAndReported) {
  testsupport::LogCapture capture;
  EXPECT_EQ(rrd.update("missing", {1, 2}), -1);
  EXPECT_TRUE(capture.contains("ERROR: rrd_update_r error '")) << capture.log();

  // fetch takes start, end and step by pointer because librrd overwrites them with the values it
  // really used.
  time_t start = kBase, end = kBase + 100;
  unsigned long step = 5, count = 0;
  char **names = nullptr;
  rrd_value_t *data = nullptr;
  EXPECT_EQ(rrd.fetch("missing", "AVERAGE", &start, &end, &step, &count, &names, &data), -1);
  EXPECT_TRUE(capture.contains("while calling rrd_fetch_r(missing, AVERAGE): is the RRD corrupted perhaps?"))
      << capture.log();

  EXPECT_EQ(rrd.create("no-such-folder/x", {"v"}, true), -1);
  EXPECT_TRUE(capture.contains("ERROR: rrd_create_r error '")) << capture.log();
}

// Rows written with explicit times read back through rrdtool and through fetch.
TEST_F(RRDTest, UpdatesReadBackWithRrdtoolFetch) {
  ASSERT_EQ(rrd.create("levels", {"a", "b"}, true), 0);
  ASSERT_EQ(rrd.create("counters", {"bytes"}, false), 0);
  // The first update comes more than a heartbeat after the file's start, so the step up to kBase +
  // 5 is unknown. The row ending at kBase + 25 still reads 100: 1 unknown step of 5 is within the
  // 0.5 xff, and the average is taken over the known ones.
  fill("levels", kBase + 5, kBase + 700, {100, 40});
  for (int64_t t = kBase + 5; t <= kBase + 700; t += 5) {
    clock.set(t, 0);
    // The counter grows by 1500 per 5 s step, which DERIVE turns into 1500 / 5 = 300.
    ASSERT_EQ(rrd.update("counters", {static_cast<uint64_t>(t - kBase) * 300}), 0);  // 300 per second
  }
  EXPECT_EQ(rrdInfo(rrd.path("levels"))["last_update"], std::to_string(kBase + 700));

  std::vector<std::string> names;
  auto rows = rrdFetch(rrd.path("levels"), kBase + 25, kBase + 600, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // Without this check the loop below would pass on an empty result.
  ASSERT_FALSE(rows.empty());
  for (auto &row : rows) {
    ASSERT_EQ(row.values.size(), 2u);
    EXPECT_DOUBLE_EQ(row.values[0], 100) << row.time;
    EXPECT_DOUBLE_EQ(row.values[1], 40) << row.time;
  }
  for (auto &row : rrdFetch(rrd.path("counters"), kBase + 25, kBase + 600)) {
    ASSERT_EQ(row.values.size(), 1u);
    EXPECT_NEAR(row.values[0], 300, 1e-6) << row.time;
  }

  time_t start = kBase, end = kBase + 600;
  unsigned long step = 5, count = 0;
  char **dsNames = nullptr;
  rrd_value_t *data = nullptr;
  ASSERT_EQ(rrd.fetch("levels", "AVERAGE", &start, &end, &step, &count, &dsNames, &data), 0);
  EXPECT_EQ(count, 2u);
  // A step of 5 was asked for, but the finest archive joins 5 steps of 5 s in a row, so 25 comes
  // back.
  EXPECT_EQ(step, 25u);
  EXPECT_STREQ(dsNames[1], "b");
  // Values lie row by row, count to a row: data[0] and data[1] are a and b of the first row, and
  // data[2] would be a of the second.
  EXPECT_DOUBLE_EQ(data[0], 100);
  EXPECT_DOUBLE_EQ(data[1], 40);
  RRD::release(count, dsNames, data);
}

TEST_F(RRDTest, SeriesOfKnownValues) {
  ASSERT_EQ(rrd.create("levels", {"a", "b"}, true), 0);
  fill("levels", kBase + 5, kBase + 700, {100, 40});

  // librrd returns the rows up to the step after the end: (kBase, kBase + 625].
  // They are labelled from the returned start, one per step, while below end - step.
  json_object *series = rrd.getSeries("levels", kBase, kBase + 600);
  ASSERT_EQ(json_object_array_length(series), 2u);
  const char *keys[] = {"a", "b"};
  const double expected[] = {100, 40};
  for (size_t ds = 0; ds < 2; ds++) {
    // Borrowed from series; only the root is released, after the last use of its parts.
    json_object *item = json_object_array_get_idx(series, ds);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(item, "key")), keys[ds]);
    json_object *values = json_object_object_get(item, "values");
    // Labels stay below end - step = 625 - 25 = 600, so they run from 0 to 575 and number 24, one
    // fewer than the 25 rows fetched.
    ASSERT_EQ(json_object_array_length(values), 24u);
    for (size_t k = 0; k < 24; k++) {
      json_object *pair = json_object_array_get_idx(values, k);
      // A row is labelled with the start of its interval: the one covering (kBase, kBase + 25]
      // appears as kBase.
      EXPECT_EQ(json_object_get_int64(json_object_array_get_idx(pair, 0)), kBase + 25 * static_cast<int64_t>(k));
      EXPECT_DOUBLE_EQ(json_object_get_double(json_object_array_get_idx(pair, 1)), expected[ds]);
    }
  }
  json_object_put(series);

  // A window with nothing stored gives 0 everywhere, not NaN.
  std::string empty = jsonText(rrd.getSeries("levels", kBase - 2000, kBase - 1000));
  // Both spellings are searched for, as the text for a NaN depends on who prints it.
  EXPECT_EQ(empty.find("nan"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("NaN"), std::string::npos) << empty;
  json_object *blank = rrd.getSeries("levels", kBase - 2000, kBase - 1000);
  json_object *values = json_object_object_get(json_object_array_get_idx(blank, 0), "values");
  ASSERT_GT(json_object_array_length(values), 0u);
  for (size_t k = 0; k < json_object_array_length(values); k++)
    EXPECT_EQ(json_object_get_double(json_object_array_get_idx(json_object_array_get_idx(values, k), 1)), 0.0);
  json_object_put(blank);

  // No start: the last 15 minutes.
  clock.set(kBase + 601, 0);
  json_object *recent = rrd.getSeries("levels", 0, 0);
  values = json_object_object_get(json_object_array_get_idx(recent, 0), "values");
  // The start, kBase + 601 - 900 = kBase - 299, is rounded down to kBase - 300 and the end up to
  // kBase + 625. Labels below kBase + 600 then number (575 + 300) / 25 + 1 = 36.
  ASSERT_EQ(json_object_array_length(values), 36u);  // (kBase - 300) to (kBase + 575)
  json_object *first = json_object_array_get_idx(values, 0);
  EXPECT_EQ(json_object_get_int64(json_object_array_get_idx(first, 0)), kBase - 300);
  EXPECT_EQ(json_object_get_double(json_object_array_get_idx(first, 1)), 0.0);  // before the data
  json_object *last = json_object_array_get_idx(values, 35);
  EXPECT_EQ(json_object_get_int64(json_object_array_get_idx(last, 0)), kBase + 575);
  EXPECT_DOUBLE_EQ(json_object_get_double(json_object_array_get_idx(last, 1)), 100);
  json_object_put(recent);

  EXPECT_EQ(jsonText(rrd.getSeries("absent", kBase, kBase + 600)), "[]");
}

TEST_F(RRDTest, AveragesOfKnownValues) {
  ASSERT_EQ(rrd.create("levels", {"a", "b"}, true), 0);
  fill("levels", kBase + 5, kBase + 700, {100, 40});
  // Now lies 99 s before the last row written, so the window's final row, which ends at kBase +
  // 625, is complete.
  clock.set(kBase + 601, 0);

  // 600 s: the 25 rows of (kBase, kBase + 625], all complete.
  json_object *averages = rrd.getAverages("levels", 600);
  ASSERT_EQ(json_object_array_length(averages), 2u);
  json_object *a = json_object_array_get_idx(averages, 0), *b = json_object_array_get_idx(averages, 1);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(a, "key")), "a");
  EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(a, "value")), 100);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(b, "key")), "b");
  EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(b, "value")), 40);
  json_object_put(averages);

  // 700 s: the first 4 of 29 rows are unknown, counted as 0; the rest still count.
  averages = rrd.getAverages("levels", 700);
  a = json_object_array_get_idx(averages, 0);
  // The start, kBase - 99, is rounded down to kBase - 100, which gives 725 / 25 = 29 rows. The 4
  // before kBase hold nothing but stay in the divisor, so the result is about 86.2 rather than
  // 100.
  EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(a, "value")), 100.0 * 25 / 29);

  // Now at the last row written: the row in progress is unknown and counts as 0.
  clock.set(kBase + 701, 0);
  json_object *inProgress = rrd.getAverage("levels", "a", 600);
  ASSERT_NE(inProgress, nullptr);
  // The window is (kBase + 100, kBase + 725], 25 rows, and the last one starts where the data
  // ends: 24 * 100 / 25 = 96.
  EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(inProgress, "value")), 100.0 * 24 / 25);
  json_object_put(inProgress);
  clock.set(kBase + 601, 0);
  json_object_put(averages);

  json_object *one = rrd.getAverage("levels", "b", 600);
  ASSERT_NE(one, nullptr);
  EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(one, "value")), 40);
  json_object_put(one);

  // An unknown data source and an unreadable file give the same null, while the form for a whole
  // file gives an empty array.
  EXPECT_EQ(jsonText(rrd.getAverage("levels", "c", 600)), "null");
  EXPECT_EQ(jsonText(rrd.getAverage("absent", "a", 600)), "null");
  EXPECT_EQ(jsonText(rrd.getAverages("absent", 600)), "[]");
}

// Negative values (a file made elsewhere without a minimum) read as 0.
TEST_F(RRDTest, NegativeValuesReadAsZero) {
  // Made with rrdtool because create sets a minimum of 0, under which librrd would store -7 as
  // unknown and the case could not arise.
  std::string file = rrd.path("signed");
  std::vector<std::string> create = {"rrdtool", "create", file, "--start", std::to_string(kBase - 10),
                                     "--step", "5", "DS:x:GAUGE:10:U:U", "DS:y:GAUGE:10:U:U",
                                     "RRA:AVERAGE:0.5:5:360"};
  int status = -1;
  testsupport::commandOutput(create, &status);
  ASSERT_EQ(status, 0);
  std::vector<std::string> update = {"rrdtool", "update", file};
  // The 140 updates go into one command, each as time:x:y, which saves starting a process per row.
  for (int64_t t = kBase + 5; t <= kBase + 700; t += 5) update.push_back(std::to_string(t) + ":-7:3");
  testsupport::commandOutput(update, &status);
  ASSERT_EQ(status, 0);
  // Proves that the file really holds negative values, so the zeros read below come from the RRD
  // class and not from rrdtool.
  ASSERT_LT(rrdFetch(file, kBase + 25, kBase + 100)[0].values[0], 0);  // stored as negative

  json_object *series = rrd.getSeries("signed", kBase, kBase + 600);
  for (size_t ds = 0; ds < 2; ds++) {
    json_object *values = json_object_object_get(json_object_array_get_idx(series, ds), "values");
    ASSERT_EQ(json_object_array_length(values), 24u);
    for (size_t k = 0; k < 24; k++)
      EXPECT_EQ(json_object_get_double(json_object_array_get_idx(json_object_array_get_idx(values, k), 1)),
                ds == 0 ? 0.0 : 3.0);
  }
  json_object_put(series);

  clock.set(kBase + 601, 0);
  json_object *averages = rrd.getAverages("signed", 600);
  // x averages to 0 while y keeps its 3, so one source's negative values do not affect its
  // neighbour.
  EXPECT_EQ(json_object_get_double(json_object_object_get(json_object_array_get_idx(averages, 0), "value")), 0.0);
  EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(json_object_array_get_idx(averages, 1), "value")), 3.0);
  json_object_put(averages);
}
