/*
 * Sums the counters of the registered sources by group, derives rates per second and presents both
 * as a text line and as JSON, while the totals also go to RRD files. addSource gives each group a
 * run of slots in the parallel arrays totals, current, previous and rates, so one index means the
 * same counter in all four. start must run before tick has any effect. Each tick then collects,
 * updates the files and traces the line, in that order, because the last two read what collect
 * stored.
 */
#include "Stats.h"

#include <algorithm>
#include <cstdio>

#include "Trace.h"
#include "Utils.h"

namespace {

// The order of a group's files, and each one's name suffix.
struct FileKind {
  const char *suffix;
  bool gauge;
};
constexpr FileKind kFileKinds[] = {{"bytes", false}, {"packets", false}, {"size", true}, {"events", false}};
// Positions in kFileKinds and in the byKind array of groupFiles; they must change together with
// the table's order.
constexpr size_t kBytesFile = 0, kPacketsFile = 1, kSizeFile = 2, kEventsFile = 3;

// A kind not listed here counts as a gauge and goes to the size file, matching the default in
// formatOf.
size_t fileOfKind(int32_t kind) {
  switch (kind) {
    case StatsInterface::kBytes: return kBytesFile;
    case StatsInterface::kPackets: return kPacketsFile;
    case StatsInterface::kEvents: return kEventsFile;
    default: return kSizeFile;
  }
}

const char *nameOf(StatsInterface *source, int32_t counter) {
  const char *name = source->getCounterName(counter);
  return name ? name : "unknown";
}

// How a counter of each kind shows in the statistics line and in the JSON.
struct KindFormat {
  const char *totalUnit;   // after the total in the line
  const char *rateUnit;    // after the rate in the line; null: no rate
  const char *totalSuffix;  // of the JSON total's name
  const char *rateSuffix;   // of the JSON rate's name
  double rateScale;         // bytes per second become Kbit/s
};

const KindFormat &formatOf(int32_t kind) {
  static const KindFormat packets = {" pkts", " pps", "_pkts", "_pps", 1};
  // Eight bits per byte and 1000 bits per Kbit: 125000 bytes per second show as 1000 Kbit/s.
  static const KindFormat bytes = {" bytes", " Kbit/s", "_bytes", "_kbitps", 8.0 / 1000};
  static const KindFormat events = {"", "/s", "", "_ps", 1};
  static const KindFormat gauge = {"", nullptr, "", nullptr, 0};
  switch (kind) {
    case StatsInterface::kPackets: return packets;
    case StatsInterface::kBytes: return bytes;
    case StatsInterface::kEvents: return events;
    default: return gauge;
  }
}

}  // namespace

// The clock is read here so that the first collect has a start for its interval; its rates cover
// the time since construction.
Stats::Stats(TimeSource *source, RRD *store, Mutex *lock)
    : timeSource(source), rrd(store), statsLock(lock), lastCollectMicros(source->micros()) {}

// The first source of a group fixes the group's counter count; later ones with the same id share
// its slots. If the first group has 3 counters and the second 2, they start at slots 0 and 3 and
// the arrays hold 5 entries. A negative count is taken as 0.
void Stats::addSource(StatsInterface *source) {
  sourcesLock.lock();
  int32_t groupId = source->getGroupId();
  bool known = std::any_of(groups.begin(), groups.end(), [&](const Group &g) { return g.id == groupId; });
  if (!known) {
    int32_t count = std::max(source->getNumCounters(), 0);
    groups.push_back({groupId, count, current.size()});
    size_t total = current.size() + static_cast<size_t>(count);
    previous.resize(total, 0);
    totals.resize(total, 0);
    current.resize(total, 0);
    rates.resize(total, 0);
  }
  // A source listed twice would be added twice into its group's totals.
  if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  sourcesLock.unlock();
}

void Stats::start() {
  createRRDs();
  ready = true;
}

void Stats::tick() {
  if (!ready) return;
  if (statsLock) statsLock->lock();
  collect();
  updateRRDs();
  if (statsLock) statsLock->unlock();
  char line[kLineSize];
  formatLine(line, sizeof(line));
  TRACE(Trace::kStats, "%s", line);
}

void Stats::collect() {
  uint64_t now = timeSource->micros();
  uint64_t elapsed = now - lastCollectMicros;
  lastCollectMicros = now;
  // The sources report running values that are added up afresh each time, so the sums must start
  // from zero.
  std::fill(totals.begin(), totals.end(), 0);

  for (const Group &group : groups) {
    size_t n = static_cast<size_t>(group.counterCount);
    for (StatsInterface *source : sources) {
      if (source->getGroupId() != group.id) continue;
      // Room for whatever the source writes, even if it reports more counters.
      work.assign(std::max(n, static_cast<size_t>(std::max(source->getNumCounters(), 0))), 0);
      // A source that fails adds nothing to this round's totals.
      if (source->getCounters(work.data()) < 0) continue;
      // Only the group's own n counters are added; more would spill into the slots of the next
      // group.
      for (size_t j = 0; j < n; j++) totals[group.firstCounter + j] += work[j];
    }
  }

  // A counter that went from 1000 to 4000 in 2000000 microseconds gets a rate of 1500 per second.
  // The test for a smaller total also keeps the unsigned subtraction from wrapping.
  for (size_t i = 0; i < totals.size(); i++) {
    current[i] = totals[i];
    // A total that went down (a source reset) has no meaningful rate: 0.
    if (elapsed == 0 || totals[i] < previous[i])
      rates[i] = 0;
    else
      rates[i] = static_cast<float>(static_cast<double>(totals[i] - previous[i]) * 1000000.0 /
                                    static_cast<double>(elapsed));
    // Stored even after a drop, so the next rate is measured from the new, lower value.
    previous[i] = totals[i];
  }
}

// The source added first speaks for its group: counter names, kinds and the file name are taken
// from it.
StatsInterface *Stats::firstSource(int32_t groupId) const {
  for (StatsInterface *source : sources)
    if (source->getGroupId() == groupId) return source;
  return nullptr;
}

// Calls visit with the group's first source, the counter's number within the group and its slot in
// the shared arrays. A visit that returns false ends the whole walk, not just the current group.
template <class Visit>
void Stats::forEachCounter(Visit visit) const {
  for (const Group &group : groups) {
    StatsInterface *source = firstSource(group.id);
    if (!source) continue;
    for (int32_t j = 0; j < group.counterCount; j++)
      if (!visit(source, j, group.firstCounter + static_cast<size_t>(j))) return;
  }
}

void Stats::formatLine(char *buffer, size_t size) const {
  if (size == 0) return;
  buffer[0] = '\0';
  size_t used = 0;
  forEachCounter([&](StatsInterface *source, int32_t j, size_t k) {
    const KindFormat &format = formatOf(source->getCounterKind(j));
    uintmax_t total = current[k];
    int length = format.rateUnit
                     ? snprintf(buffer + used, size - used, "[%s %ju%s %.3f%s]", nameOf(source, j), total,
                                format.totalUnit, rates[k] * format.rateScale, format.rateUnit)
                     : snprintf(buffer + used, size - used, "[%s %ju%s]", nameOf(source, j), total,
                                format.totalUnit);
    // snprintf returns the length without the terminating zero, so a piece of 10 characters does
    // not fit in 10 remaining bytes. The walk stops there; the buffer stays terminated and ends
    // with the shortened piece.
    if (length < 0 || static_cast<size_t>(length) >= size - used) return false;  // cut
    used += static_cast<size_t>(length);
    return true;
  });
}

// The caller owns the returned object and releases it with json_object_put. A kBytes counter named
// "rx" becomes the members "rx_bytes" and "rx_kbitps"; a gauge gets only its total.
json_object *Stats::toJson() const {
  json_object *object = json_object_new_object();
  char member[kMaxMemberName + 1];
  forEachCounter([&](StatsInterface *source, int32_t j, size_t k) {
    const KindFormat &format = formatOf(source->getCounterKind(j));
    const char *name = nameOf(source, j);
    snprintf(member, sizeof(member), "%s%s", name, format.totalSuffix);
    json_object_object_add(object, member, json_object_new_uint64(current[k]));
    if (format.rateSuffix) {
      // The buffer can be reused because json_object_object_add keeps its own copy of the member
      // name.
      snprintf(member, sizeof(member), "%s%s", name, format.rateSuffix);
      json_object_object_add(object, member, json_object_new_double(rates[k] * format.rateScale));
    }
    return true;
  });
  return object;
}

// Every group's files in creation order: bytes, packets, size, events, each
// with the counters of that kind in counter order; empty files left out.
std::vector<Stats::GroupFile> Stats::groupFiles() const {
  std::vector<GroupFile> files;
  for (const Group &group : groups) {
    StatsInterface *source = firstSource(group.id);
    if (!source) continue;
    GroupFile byKind[4];
    for (size_t f = 0; f < 4; f++) {
      byKind[f].name = std::string(source->getName()) + "-" + kFileKinds[f].suffix;
      byKind[f].gauge = kFileKinds[f].gauge;
    }
    for (int32_t j = 0; j < group.counterCount; j++) {
      // Names and slots are appended together, so entry i of dsNames always describes entry i of
      // counters.
      GroupFile &file = byKind[fileOfKind(source->getCounterKind(j))];
      file.dsNames.emplace_back(nameOf(source, j));
      file.counters.push_back(group.firstCounter + static_cast<size_t>(j));
    }
    for (GroupFile &file : byKind)
      if (!file.counters.empty()) files.push_back(std::move(file));
  }
  return files;
}

void Stats::createRRDs() {
  if (!rrd) return;
  // createRRDs and updateRRDs both take their order from groupFiles, which is what matches each
  // value to its data source.
  for (const GroupFile &file : groupFiles()) rrd->create(file.name.c_str(), file.dsNames, file.gauge);
  rrd->create(kMemoryFile, {"VSZ", "RSS"}, true);
}

void Stats::updateRRDs() {
  if (!rrd) return;
  bool failed = false;
  std::vector<uint64_t> values;
  for (const GroupFile &file : groupFiles()) {
    values.clear();
    for (size_t k : file.counters) values.push_back(current[k]);
    if (rrd->update(file.name.c_str(), values) != 0) failed = true;
  }
  uint32_t vsz = 0, rss = 0;
  Utils::getProcessMemory(&vsz, &rss);
  // The values must follow the order VSZ, RSS in which createRRDs declared them.
  if (rrd->update(kMemoryFile, {vsz, rss}) != 0) failed = true;
  // A file that could not be updated (deleted, damaged) is made again.
  if (failed) createRRDs();
}
