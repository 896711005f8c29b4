/*
 * Keeps the settings, source lists, profiles and TCP flood detection of one protected target.
 * loadConfiguration() stores the name first, because the Redis lookups and log lines after it use
 * that name. At run time detectFloods() drives the rest: when the second changes it turns the
 * running counters into per-second figures, and unless a TCP alarm is still running it tests them
 * and posts an event. The settings and counters are atomics accessed with relaxed ordering, so a
 * concurrent reader may see a new setting beside an old one.
 */
#include "VirtualScrubber.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DynPlugin.h"
#include "EventPoster.h"
#include "IPSet.h"
#include "IpProtocol.h"
#include "PacketInfo.h"
#include "Profile.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "TimeSource.h"
#include "Trace.h"
#include "Utils.h"

namespace {

constexpr uint16_t kMaxVlanId = 4095;
constexpr uint64_t kMicrosPerSecond = 1000000;

// A whole non-negative decimal number, surrounding blanks allowed; false for
// anything else.
bool parseDecimal(const char *text, uint64_t *number) {
  while (*text == ' ' || *text == '\t') text++;
  // strtoull would accept a sign and wrap "-1" to a huge value, so the first character after the
  // blanks must be a digit. This also refuses an empty text.
  if (*text < '0' || *text > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char *end;
  unsigned long long value = strtoull(text, &end, 10);
  while (*end == ' ' || *end == '\t') end++;
  if (*end != '\0' || errno == ERANGE) return false;
  *number = value;
  return true;
}

}  // namespace

VirtualScrubber::VirtualScrubber(TimeSource &timeSource, uint32_t processingThreads,
                                 uint32_t purgeInterval)
    : timeSource(timeSource),
      purgeInterval(purgeInterval),
      nextPurge(timeSource.micros() + purgeInterval),
      processingThreads(processingThreads ? processingThreads : 1) {
  for (auto &c : counters) c.store(0, std::memory_order_relaxed);
  for (auto &w : tcpFlagsSeen) w.store(0, std::memory_order_relaxed);
  memset(flowBitmap, 0, sizeof flowBitmap);

  sourceList = new IPSet(onListEntryRemoved, nullptr, &timeSource);
  // The member is used here, not the parameter of the same name: the parameter may be 0, while the
  // member is at least 1.
  profileDefault = new Profile(this->processingThreads);
  profileWhite = new Profile(this->processingThreads);
  profileBlack = new Profile(this->processingThreads);
  profileGray = new Profile(this->processingThreads);
  profileDefault->kind = kProfileDefault;
  profileWhite->kind = kProfileWhite;
  profileBlack->kind = kProfileBlack;
  profileGray->kind = kProfileGray;
  // Kind "none" shares the default profile, so the table holds four distinct objects in five
  // slots. The destructor therefore deletes through the named pointers and not through this table,
  // which would free the default profile twice.
  profileByKind[kProfileNone] = profileDefault;
  profileByKind[kProfileDefault] = profileDefault;
  profileByKind[kProfileWhite] = profileWhite;
  profileByKind[kProfileBlack] = profileBlack;
  profileByKind[kProfileGray] = profileGray;

  randomizeSynFloodThresholds();
}

VirtualScrubber::~VirtualScrubber() {
  TRACE(Trace::kDebug, "Virtual Scrubber destructor called");
  delete retiredList;
  delete sourceList;
  delete profileDefault;
  delete profileWhite;
  delete profileBlack;
  delete profileGray;
}

void VirtualScrubber::setName(const char *targetName) {
  // Names longer than kNameSize - 1 are cut, which leaves room for the terminator; strnlen also
  // stops the scan at that limit.
  size_t length = strnlen(targetName, kNameSize - 1);
  memcpy(name, targetName, length);
  name[length] = '\0';
}

void VirtualScrubber::loadConfiguration(Redis &redis, const char *targetName,
                                        const DynPlugin *plugins) {
  setName(targetName);
  TRACE(Trace::kDebug, "Loading %s configuration", name);
  loadSettings(redis, plugins);
  for (uint32_t kind : {kProfileWhite, kProfileBlack, kProfileGray, kProfileDefault})
    profileByKind[kind]->loadFromRedis(&redis, name, kind);
  TRACE(Trace::kDebug, "Loading %s lists", name);
  sourceList->loadAttackersLists(redis, name);
  TRACE(Trace::kDebug, "%s configuration loaded!", name);
}

void VirtualScrubber::loadSettings(Redis &redis, const DynPlugin *plugins) {
  // When no key can be built the method returns before the first store, so the previous settings
  // stay in force.
  RedisKey key = RedisKeys::targetSettings(name);
  if (!key) {
    TRACE(Trace::kError, "Settings key of target '%s' too long", name);
    return;
  }
  std::string value;
  auto field = [&](const char *fieldName) {
    return redis.hashGet(key.c_str(), fieldName, value) == 0;
  };

  // A missing, malformed or too large id stores 0, so a reload also clears an id set earlier.
  uint16_t vlan = 0;
  if (field(RedisKeys::kSettingVlanReforge)) {
    uint64_t id;
    if (parseDecimal(value.c_str(), &id) && id <= kMaxVlanId)
      vlan = static_cast<uint16_t>(id);
    else
      TRACE(Trace::kWarning, "Target %s: ignoring VLAN id '%s'", name, value.c_str());
  }
  vlanReforge.store(vlan, std::memory_order_relaxed);

  autoPurging.store(field(RedisKeys::kSettingAutoPurging) && value == RedisKeys::kTrue,
                    std::memory_order_relaxed);
  ignoreGlobalAttackers.store(
      field(RedisKeys::kSettingIgnoreGlobalAttackers) && value == RedisKeys::kTrue,
      std::memory_order_relaxed);

  // The default survives a bad value, because dynamicExpiryMicros() writes its result only on
  // success. A stored "300" becomes 300000000 microseconds.
  uint64_t expiry = kDefaultDynamicExpiry;
  if (field(RedisKeys::kSettingDynExpiration)) {
    uint64_t seconds;
    // The INT64_MAX test must come before the cast, which could otherwise turn a huge number
    // negative.
    if (!parseDecimal(value.c_str(), &seconds) || seconds > INT64_MAX ||
        !dynamicExpiryMicros(static_cast<int64_t>(seconds), &expiry))
      TRACE(Trace::kWarning, "Target %s: ignoring DYNEXPIRATION '%s'", name, value.c_str());
  }
  dynamicExpiry.store(expiry, std::memory_order_relaxed);

  type.store(field(RedisKeys::kSettingType) ? Utils::parseTargetType(value.c_str()) : kTargetWeb,
             std::memory_order_relaxed);

  pluginMask.store(field(RedisKeys::kSettingEnabledPlugins) ? pluginMaskFor(value.c_str(), plugins)
                                                            : kAllPlugins,
                   std::memory_order_relaxed);
}

bool VirtualScrubber::dynamicExpiryMicros(int64_t seconds, uint64_t *micros) {
  // Dividing the limit avoids the overflow that multiplying first would cause: the largest
  // accepted value is 18446744073709 seconds.
  if (seconds < 0 || static_cast<uint64_t>(seconds) > UINT64_MAX / kMicrosPerSecond) return false;
  *micros = static_cast<uint64_t>(seconds) * kMicrosPerSecond;
  return true;
}

// Turns a comma-separated list of plugin names into a bit mask, with bit n for plugin index n: two
// names with indexes 0 and 3 give 0x9. Names that are not found are skipped, as are all names when
// plugins is null. Blanks around a name are not trimmed.
uint32_t VirtualScrubber::pluginMaskFor(const char *text, const DynPlugin *plugins) {
  if (text[0] == '\0' || strcmp(text, "ALL") == 0) return kAllPlugins;
  if (strcmp(text, "NONE") == 0) return 0;
  uint32_t mask = 0;
  std::string names(text);
  size_t from = 0;
  // The last name ends at names.size(), which moves from to size + 1 and ends the loop. For "a,b"
  // from takes the values 0, 2 and 4.
  while (from <= names.size()) {
    size_t comma = names.find(',', from);
    if (comma == std::string::npos) comma = names.size();
    std::string one = names.substr(from, comma - from);
    int index = plugins ? plugins->pluginIndexByName(one.c_str()) : -1;
    if (index >= 0 && index < static_cast<int>(DynPlugin::kMaxPlugins)) mask |= 1u << index;
    from = comma + 1;
  }
  return mask;
}

void VirtualScrubber::rollStats(uint32_t second) {
  // The counters keep growing and are not reset here; the difference from the last snapshot gives
  // the figure. If seconds were skipped between calls, the figure covers the whole gap.
  uint64_t syn = counter(kTcpSyn), synAck = counter(kTcpSynAck);
  uint64_t ackPsh = counter(kTcpAckPsh), tcp = counter(kTcpPackets);
  synPerSecond = syn - lastSyn;
  synAckPerSecond = synAck - lastSynAck;
  ackPshPerSecond = ackPsh - lastAckPsh;
  tcpPerSecond = tcp - lastTcp;
  lastSyn = syn;
  lastSynAck = synAck;
  lastAckPsh = ackPsh;
  lastTcp = tcp;

  // Counts the bits set since the last roll, then clears the map for the next interval.
  flowsLastSecond = static_cast<uint32_t>(Utils::popcountWords(flowBitmap, sizeof flowBitmap));
  memset(flowBitmap, 0, sizeof flowBitmap);
  lastRollSecond = second;
}

bool VirtualScrubber::isSynFlood() {
  // Quiet traffic is never a flood, whatever its ratios. This return also guarantees a divisor
  // above zero below.
  if (tcpPerSecond <= tcpFloodThreshold) return false;
  double tcp = static_cast<double>(tcpPerSecond);
  bool ratios = synPerSecond / tcp > kSynRatio || synAckPerSecond / tcp > kSynAckRatio ||
                ackPshPerSecond / tcp > kAckPshRatio;
  if (synPerSecond <= synFloodThreshold && synAckPerSecond <= synAckFloodThreshold && !ratios)
    return false;
  // New limits are drawn after a hit, so the next check does not use the same ones.
  randomizeSynFloodThresholds();
  return true;
}

void VirtualScrubber::randomizeSynFloodThresholds() {
  // With one thread the TCP limit is 1000 to 1999 and the other two are 50 to 199. They are
  // divided by the thread count: four threads give 250 to 499 and 12 to 49.
  tcpFloodThreshold = static_cast<uint32_t>(rand() % 1000 + 1000) / processingThreads;
  synFloodThreshold = static_cast<uint32_t>(rand() % 150 + 50) / processingThreads;
  synAckFloodThreshold = static_cast<uint32_t>(rand() % 150 + 50) / processingThreads;
}

int32_t VirtualScrubber::detectFloods(EventPoster &poster, uint32_t second) {
  if (second == lastRollSecond) return 0;
  // Rolling comes before the alarm test, so the snapshots keep up while an alarm is running and
  // the first check after it does not see the traffic of the whole alarm as one second.
  rollStats(second);
  if (alarms[kAlarmTcp].runningAt(second)) return 0;
  int32_t reason = hasManyFlows() ? kReasonManyFlows : isSynFlood() ? kReasonSynFlood : 0;
  if (reason) raiseEvent(poster, second, reason);
  return reason;
}

void VirtualScrubber::raiseEvent(EventPoster &poster, uint32_t second, int32_t reason) {
  AlarmSlot &slot = alarms[kAlarmTcp];
  // The alarm ends 5 to 29 seconds from now. At second 100 with a draw of 7 it ends at 112, and
  // the event is posted with a duration of 12.
  uint32_t end = second + 5 + static_cast<uint32_t>(rand() % 25);
  bool isNew = slot.raise(second, kEventTcpAlarm, reason, end);
  poster.post(slot.type.load(std::memory_order_relaxed), reason, isNew, second,
              static_cast<int32_t>(end - second), name);
}

void VirtualScrubber::onListEntryRemoved(void *data, void *set) {
  IPSet::profileCountCallback(data, set);
}
