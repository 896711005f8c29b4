// Every target's seven RRD files: created with the target, one row each
// every 5 s from the RRD thread, and read back by the "/rrd/" and
// "/last/targets/" paths.
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "RESTServer.h"
#include "RRD.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Tarvex.h"
#include "TimeSource.h"
#include "Trace.h"
#include "Utils.h"
#include "VirtualScrubber.h"

using VS = VirtualScrubber;

namespace {

constexpr size_t kVar = 64;

// The files of a target, in creation and update order.
struct TargetFile {
  // The last part of the file's path and, in "/last/targets/<name>", what the client writes to
  // choose the file.
  const char *name;
  // False for totals that keep running up, such as packets; true for levels that can rise and
  // fall, such as list sizes and running alarms.
  bool gauge;
  // The column names. Their order is that of the values in the matching row of updateTargetsRRD.
  std::vector<std::string> sources;
};
// The index ties an entry to its row in updateTargetsRRD: entry 2, "l4", has four sources, and row
// 2 there has four values. A new file or column must be added in both places at the same position.
const TargetFile kTargetFiles[] = {
    {"packets", false, {"received", "forwarded", "discarded"}},
    {"bytes", false, {"received", "forwarded", "discarded"}},
    {"l4", false, {"tcp", "udp", "icmp", "other"}},
    {"frag", false, {"udp-frag", "tcp-frag", "other-frag"}},
    {"tcp", false, {"syn", "syn-ack", "ack", "ack-psh", "rst", "other"}},
    {"list", true, {"white", "black"}},
    {"severity", true, {"tcp-severity", "syn-severity", "global-threshold", "udp-rate", "dns-threshold", "dns-rate"}},
};

// Gives a name such as "targets/web/bytes", relative to the RRD root.
std::string fileName(const char *target, const char *file) { return std::string("targets/") + target + "/" + file; }

// x - y - z..., 0 when the parts add up to more (they are read apart).
uint64_t remainder(uint64_t whole, std::initializer_list<uint64_t> parts) {
  // For 10 less {4, 3} the result is 3. For 10 less {8, 5} it goes to 2 and then to 0, where a
  // plain unsigned subtraction would wrap to a huge number and show as a spike.
  for (uint64_t part : parts) whole = whole > part ? whole - part : 0;
  return whole;
}

}  // namespace

void Tarvex::createTargetRRD(const char *target) {
  char directory[256];
  // snprintf returns the length it needed, so 256 or more means the path was cut. Going on would
  // create a folder for a different, shorter name.
  int length = snprintf(directory, sizeof directory, "%s/targets/%s", rrd->getRoot().c_str(), target);
  if (length < 0 || static_cast<size_t>(length) >= sizeof directory) {
    TRACE(Trace::kError, "RRD folder of target '%s' is too long", target);
    return;
  }
  Utils::mkdirs(directory);
  for (const TargetFile &file : kTargetFiles) rrd->create(fileName(target, file.name).c_str(), file.sources, file.gauge);
}

void Tarvex::updateTargetsRRD() {
  uint32_t now = timeSource->seconds();
  // Held for the whole round, so requests that take the same lock cannot change targets between
  // the reading of the names and the last row.
  configLock.lock();
  std::vector<std::string> targets;
  redis->hashKeys(RedisKeys::kTargets, targets);
  // One object serves all targets in turn, so sumTarget has to fill it afresh; anything left over
  // would be counted for the next target.
  TargetSums sums;
  for (const std::string &target : targets) {
    sumTarget(target.c_str(), now, sums);
    const uint64_t *S = sums.counters;
    const uint32_t *A = sums.alarmsRunning;
    // Discarded traffic is derived here as received less forwarded, and each "other" column is
    // what the named ones leave over. In the last row "global-threshold" takes the bandwidth
    // alarms.
    const std::vector<uint64_t> rows[] = {
        {S[VS::kReceivedPackets], S[VS::kForwardedPackets], sums.minus(VS::kReceivedPackets, VS::kForwardedPackets)},
        {S[VS::kReceivedBytes], S[VS::kForwardedBytes], sums.minus(VS::kReceivedBytes, VS::kForwardedBytes)},
        {S[VS::kTcpPackets], S[VS::kUdpPackets], S[VS::kIcmpPackets],
         remainder(S[VS::kReceivedPackets], {S[VS::kTcpPackets], S[VS::kUdpPackets], S[VS::kIcmpPackets]})},
        {S[VS::kUdpFragments], S[VS::kTcpFragments],
         remainder(S[VS::kIpv4Fragments], {S[VS::kTcpFragments], S[VS::kUdpFragments]})},
        {S[VS::kTcpSyn], S[VS::kTcpSynAck], S[VS::kTcpAck], S[VS::kTcpAckPsh], S[VS::kTcpRst],
         remainder(S[VS::kTcpPackets],
                   {S[VS::kTcpSyn], S[VS::kTcpSynAck], S[VS::kTcpAck], S[VS::kTcpAckPsh], S[VS::kTcpRst]})},
        {sums.white, sums.black},
        {A[VS::kAlarmTcp], static_cast<uint64_t>(sums.synLevel), A[VS::kAlarmBandwidth], A[VS::kAlarmUdpRate],
         A[VS::kAlarmDnsThreshold], A[VS::kAlarmDnsRate]},
    };
    // f indexes both arrays, so rows must not be shorter than kTargetFiles. After a failed update
    // createTargetRRD goes through the target's whole set of files, not just the one that failed.
    for (size_t f = 0; f < std::size(kTargetFiles); f++) {
      // A file that cannot take the row is created again for the next round.
      if (rrd->update(fileName(target.c_str(), kTargetFiles[f].name).c_str(), rows[f]) < 0)
        createTargetRRD(target.c_str());
    }
  }
  configLock.unlock();
}

// ---------------------------------------------------------------------------
// REST

int Tarvex::lastTargetsPath(RESTConnection *connection, const char *path, const char *query) {
  const char *file = path + strlen("/last/targets/");
  char counter[kVar], interval[kVar];
  RESTServer::getQueryVar(query, "counter", counter, sizeof counter);
  RESTServer::getQueryVar(query, "interval", interval, sizeof interval);
  long seconds = strtol(interval, nullptr, 10);
  // An absent or unreadable interval parses as 0 and becomes 1, so the averages are not asked for
  // an empty or negative span.
  if (seconds < 1) seconds = 1;

  std::vector<std::string> targets;
  redis->hashKeys(RedisKeys::kTargets, targets);
  json_object *list = json_object_new_array();
  for (const std::string &target : targets) {
    std::string name = fileName(target.c_str(), file);
    if (counter[0] != '\0') {
      json_object *mean = rrd->getAverage(name.c_str(), counter, seconds);
      // With a counter, targets that have no average are left out of the list. Without one, an
      // item is added for every target.
      if (!mean) continue;
      json_object_object_add(mean, "label", json_object_new_string(target.c_str()));
      json_object_array_add(list, mean);
    } else {
      json_object *item = json_object_new_object();
      json_object_object_add(item, "id", json_object_new_string(target.c_str()));
      json_object_object_add(item, "stats", rrd->getAverages(name.c_str(), seconds));
      json_object_array_add(list, item);
    }
  }
  // The text belongs to list, so list may be released only after sending. The reply is the bare
  // array, without a "function" member.
  RESTServer::sendJsonText(connection, json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN));
  json_object_put(list);
  return 0;
}

int Tarvex::rrdPath(RESTConnection *connection, const char *path, const char *query) {
  const char *name = path + strlen("/rrd/");
  char zoom[kVar], time[kVar];
  RESTServer::getQueryVar(query, "zoom", zoom, sizeof zoom);
  RESTServer::getQueryVar(query, "time", time, sizeof time);
  long level = strtol(zoom, nullptr, 10), at = strtol(time, nullptr, 10);
  const long spans[] = {900, 3600, 21600, 86400};
  // Levels 0 to 3 are 15 minutes, 1 hour, 6 hours and 1 day, and any other number gives 7 days. An
  // absent zoom parses as 0.
  long span = level >= 0 && level < 4 ? spans[level] : 604800;

  long end = static_cast<long>(timeSource->seconds()) - 1, start = end - span;
  // A window is centred on the asked time only if it ends before the newest data. With end 100000
  // and span 3600, time 90000 gives 88200 to 91800, while 99000 is not below 98200 and keeps the
  // latest window, 96400 to 100000.
  if (at != 0 && at < end - span / 2) {
    start = at - span / 2;
    end = at + span / 2;
  }
  // This path runs without configLock, so statsLock is the lock held while the series is read.
  statsLock.lock();
  json_object *series = rrd->getSeries(name, start, end);
  statsLock.unlock();
  if (!series) {
    RESTServer::sendFunctionResult(connection, path, "error", "data not found");
    return 0;
  }
  RESTServer::sendJsonText(connection, json_object_to_json_string_ext(series, JSON_C_TO_STRING_PLAIN));
  json_object_put(series);
  return 0;
}
