/*
 * Keeps round-robin database files, one per name under a root directory, and turns their contents
 * into JSON. Creating and updating build librrd's textual arguments and take the time from the
 * injected clock. The JSON readers go through fetchRows, which fills a Rows object that frees
 * librrd's arrays when it leaves scope; meansOf then reduces those rows for the two averaging
 * calls. A file must have been created before it can be updated or read.
 */
#include "RRD.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Trace.h"

namespace {

// Archives of every file: PDPs per row and rows, all AVERAGE with xff 0.5.
struct Archive {
  unsigned steps;
  unsigned rows;
};
// Each archive spans steps times rows primary points: 5 * 360 = 1800, then 10800, 86400 and
// 604800, so older data survives only at coarser resolution.
constexpr Archive kArchives[] = {{5, 360}, {10, 1080}, {60, 1440}, {900, 672}};

// librrd keeps parser state and an error text; start each call clean.
void resetLibrrd() {
  // optind and the error text outlive a call, so without this reset a later call could start
  // parsing midway or report an old failure.
  optind = 0;
  opterr = 0;
  rrd_clear_error();
}

const char *rrdError() {
  const char *text = rrd_get_error();
  return text && *text ? text : "unknown";
}

// Unknown (NaN) and negative values count as 0.
double cleanValue(double value) { return std::isnan(value) || value < 0 ? 0.0 : value; }

}  // namespace

// Rows of one fetch, released with the object.
struct RRD::Rows {
  time_t start = 0;
  time_t end = 0;
  unsigned long step = 0;
  unsigned long dsCount = 0;
  char **dsNames = nullptr;
  rrd_value_t *data = nullptr;

  // Rows owns these arrays, so pass it by reference: a copy would release them twice.
  ~Rows() { RRD::release(dsCount, dsNames, data); }
  // Rows librrd returned: one per step after start, up to end.
  unsigned long count() const {
    return step && end > start ? static_cast<unsigned long>(end - start) / step : 0;
  }
  // data is stored row by row, with one value per data source in each row.
  double value(unsigned long row, unsigned long ds) const { return data[row * dsCount + ds]; }
  time_t label(unsigned long row) const { return start + static_cast<time_t>(row * step); }
  // Rows taken into a mean: those labelled before the last second of the window.
  unsigned long averaged() const {
    // With start 100, end 105 and step 1 the labels run from 100 to 104, and 104 is left out
    // because 104 + 1 is not below 105. With step 5 the single row labelled 100 is taken.
    unsigned long taken = 0;
    while (taken < count() && label(taken) + 1 < end) taken++;
    return taken;
  }
};

RRD::RRD(const char *rootPath, Clock *source)
    : root(rootPath ? rootPath : kDefaultRoot), clock(source ? *source : RealClock::instance()) {}

time_t RRD::now() const { return clock.now().tv_sec; }

// An empty result means the path exceeds kMaxPath. It cannot mean anything else, since even a null
// name yields "/.rrd" after the root.
std::string RRD::path(const char *name) const {
  std::string result = root + "/" + (name ? name : "") + ".rrd";
  if (result.size() > kMaxPath) return "";
  return result;
}

int RRD::create(const char *name, const std::vector<std::string> &dsNames, bool gauge) const {
  std::string file = path(name);
  if (file.empty()) {
    TRACE(Trace::kError, "RRD file name '%s' is too long", name);
    return -1;
  }
  struct stat st;
  // An existing file counts as success and is left as it is, even if its data sources differ from
  // dsNames.
  if (stat(file.c_str(), &st) == 0) return 0;

  std::vector<std::string> args;
  char text[kMaxDefinition + 1];
  for (const std::string &ds : dsNames) {
    // The minimum of 0 makes librrd store unknown for a DERIVE rate that turns negative, as after
    // a counter restart. snprintf returns the length it needed, which is how a cut definition is
    // noticed below.
    int length = snprintf(text, sizeof(text), "DS:%s:%s:%u:0:U", ds.c_str(),
                          gauge ? "GAUGE" : "DERIVE", kHeartbeat);
    if (length < 0 || static_cast<size_t>(length) > kMaxDefinition) {
      TRACE(Trace::kError, "RRD data source '%s' of '%s' is too long", ds.c_str(), name);
      return -1;
    }
    args.emplace_back(text);
  }
  for (const Archive &archive : kArchives) {
    snprintf(text, sizeof(text), "RRA:AVERAGE:0.5:%u:%u", archive.steps, archive.rows);
    args.emplace_back(text);
  }
  // argv borrows the strings' buffers, so args must not change from here until librrd has
  // returned.
  std::vector<const char *> argv;
  for (const std::string &arg : args) argv.push_back(arg.c_str());

  resetLibrrd();
  // librrd refuses an update that is not later than the file's last one; the backdated start
  // leaves room for an update soon after creation.
  if (rrd_create_r(file.c_str(), kStep, now() - kCreateBackdate, static_cast<int>(argv.size()),
                   argv.data()) != 0) {
    TRACE(Trace::kError, "rrd_create_r error '%s'", rrdError());
    return -1;
  }
  TRACE(Trace::kDebug, "New RRD file '%s'", name);
  for (const std::string &arg : args) TRACE(Trace::kDebug, " %s", arg.c_str());
  return 0;
}

int RRD::update(const char *name, const std::vector<uint64_t> &values) const {
  std::string file = path(name);
  if (file.empty()) {
    TRACE(Trace::kError, "RRD file name '%s' is too long", name);
    return -1;
  }
  // The row is the time followed by the values: at 1000 with {5, 7} it reads "1000:5:7". No
  // template is passed, so values must match the file's data sources in number and order.
  std::string row = std::to_string(static_cast<unsigned long>(now()));
  for (uint64_t value : values) row += ":" + std::to_string(value);
  const char *argv[] = {row.c_str()};

  resetLibrrd();
  if (rrd_update_r(file.c_str(), nullptr, 1, argv) != 0) {
    TRACE(Trace::kError, "rrd_update_r error '%s'", rrdError());
    return -1;
  }
  return 0;
}

// start, end and step are both input and output: librrd replaces them with the bounds and
// resolution of the archive it chose. On success the caller owns dsNames and data and hands them
// to release.
int RRD::fetch(const char *name, const char *cf, time_t *start, time_t *end, unsigned long *step,
               unsigned long *dsCount, char ***dsNames, rrd_value_t **data) const {
  std::string file = path(name);
  if (file.empty()) {
    TRACE(Trace::kError, "RRD file name '%s' is too long", name);
    return -1;
  }
  resetLibrrd();
  if (rrd_fetch_r(file.c_str(), cf, start, end, step, dsCount, dsNames, data) != 0) {
    TRACE(Trace::kError, "Error '%s' while calling rrd_fetch_r(%s, %s): is the RRD corrupted perhaps?",
          rrdError(), name, cf);
    return -1;
  }
  return 0;
}

// Each name is a separate allocation, so the names go before the array that holds them. Null
// pointers are skipped, which lets a Rows that was never filled be destroyed.
void RRD::release(unsigned long dsCount, char **dsNames, rrd_value_t *data) {
  if (dsNames) {
    for (unsigned long i = 0; i < dsCount; i++) rrd_freemem(dsNames[i]);
    rrd_freemem(dsNames);
  }
  if (data) rrd_freemem(data);
}

bool RRD::fetchRows(const char *name, time_t start, time_t end, Rows &rows) const {
  rows.start = start;
  rows.end = end;
  // Asks for the finest resolution; the step that comes back may be larger, so later arithmetic
  // uses rows.step.
  rows.step = kStep;
  if (fetch(name, "AVERAGE", &rows.start, &rows.end, &rows.step, &rows.dsCount, &rows.dsNames,
            &rows.data) != 0)
    return false;
  return rows.data != nullptr;
}

// Returns one object per data source with its key and [time, value] pairs. A failed fetch gives an
// empty array, not null, and the caller owns the result.
json_object *RRD::getSeries(const char *name, time_t start, time_t end) const {
  if (start == 0 || end == 0) {
    // A zero bound replaces both bounds with the 900 seconds ending one second ago: at 10000 the
    // window is 9099 to 9999.
    time_t t = now();
    start = t - 901;
    end = t - 1;
  }
  json_object *result = json_object_new_array();
  Rows rows;
  if (!fetchRows(name, start, end, rows)) return result;

  // Leaves out the final row. With start 0, end 900 and step 300 the labels are 0, 300 and 600;
  // last is 600, so only 0 and 300 are returned.
  time_t last = rows.end - static_cast<time_t>(rows.step);
  for (unsigned long ds = 0; ds < rows.dsCount; ds++) {
    json_object *values = json_object_new_array();
    for (unsigned long row = 0; row < rows.count() && rows.label(row) < last; row++) {
      json_object *pair = json_object_new_array();
      json_object_array_add(pair, json_object_new_int64(rows.label(row)));
      json_object_array_add(pair, json_object_new_double(cleanValue(rows.value(row, ds))));
      json_object_array_add(values, pair);
    }
    json_object *series = json_object_new_object();
    json_object_object_add(series, "key", json_object_new_string(rows.dsNames[ds]));
    // Adding hands ownership to the parent, so values, series and the pairs need no release of
    // their own.
    json_object_object_add(series, "values", values);
    json_object_array_add(result, series);
  }
  return result;
}

// The mean of every data source over the rows taken; at least one row counts.
void RRD::meansOf(const Rows &rows, std::vector<double> &means) {
  unsigned long taken = rows.averaged();
  // Unknown rows add 0 but still count in the divisor: 4, NaN and 2 give 6 / 3 = 2. With no rows
  // taken, dividing by 1 yields 0 instead of NaN.
  double divisor = taken ? static_cast<double>(taken) : 1.0;
  means.assign(rows.dsCount, 0.0);
  for (unsigned long ds = 0; ds < rows.dsCount; ds++) {
    double sum = 0;
    for (unsigned long row = 0; row < taken; row++) sum += cleanValue(rows.value(row, ds));
    means[ds] = cleanValue(sum / divisor);
  }
}

json_object *RRD::getAverages(const char *name, time_t seconds) const {
  json_object *result = json_object_new_array();
  time_t t = now();
  Rows rows;
  // The window covers the given number of seconds and ends one second ago, leaving out the current
  // second.
  if (!fetchRows(name, t - seconds - 1, t - 1, rows)) return result;
  std::vector<double> means;
  meansOf(rows, means);
  for (unsigned long ds = 0; ds < rows.dsCount; ds++) {
    json_object *item = json_object_new_object();
    json_object_object_add(item, "key", json_object_new_string(rows.dsNames[ds]));
    json_object_object_add(item, "value", json_object_new_double(means[ds]));
    json_object_array_add(result, item);
  }
  return result;
}

// Returns null when dsName is null, the fetch fails or no data source has that name; otherwise the
// caller owns the object.
json_object *RRD::getAverage(const char *name, const char *dsName, time_t seconds) const {
  time_t t = now();
  Rows rows;
  if (!dsName || !fetchRows(name, t - seconds - 1, t - 1, rows)) return nullptr;
  for (unsigned long ds = 0; ds < rows.dsCount; ds++) {
    if (strcmp(rows.dsNames[ds], dsName) != 0) continue;
    std::vector<double> means;
    // Means are computed for all data sources, but only once the name has matched, and the same
    // index picks the result.
    meansOf(rows, means);
    json_object *result = json_object_new_object();
    json_object_object_add(result, "value", json_object_new_double(means[ds]));
    return result;
  }
  return nullptr;
}
