/*
 * Changes a Profile according to named text settings, given one at a time or read from a Redis
 * hash. A constant table ties each name, or name format holding a number, to a kind of value, a
 * rule for the number and an applier function. Lookup yields the row and the number, the value is
 * then checked by kind, and the applier makes the last checks and writes to the profile. Loading
 * resets the profile first and then sends each field down this same path, so a bad field costs
 * only itself.
 */
#include "ProfileSettings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "Profile.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Trace.h"
#include "Utils.h"

namespace {

using Byte = Profile::ByteSet Profile::*;
using Ports = Profile::PortSet Profile::*;

// Appliers shared by many rows.

template <uint8_t Profile::*field>
bool flag(Profile &profile, uint16_t, int64_t, const char *) {
  // The value is not looked at: naming the setting turns it on, even with a value of "0".
  profile.*field = 1;
  return true;
}

// The bit index is not checked here. It relies on the row using the kByte rule, which holds the
// number to 0 to 255.
template <Byte set>
bool byteBit(Profile &profile, uint16_t number, int64_t, const char *) {
  (profile.*set).set(number);
  return true;
}

// Bits are indexed by the port in network byte order, so readers must index with the port as it
// stands in the packet header. On a little-endian host port 80 (0x0050) sets bit 20480 (0x5000).
template <Ports set>
bool portBit(Profile &profile, uint16_t port, int64_t, const char *) {
  (profile.*set).set(htons(port));
  return true;
}

// Settings are parsed as 64-bit integers, so this must come before any cast to int32_t, which
// would otherwise turn a large value into a different one.
bool fitsInt32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

template <int32_t Profile::*field>
bool number(Profile &profile, uint16_t, int64_t integer, const char *) {
  // Refusing before the assignment leaves the field at its earlier value.
  if (!fitsInt32(integer)) return false;
  profile.*field = static_cast<int32_t>(integer);
  return true;
}

// For settings that must go through a Profile method instead of a plain assignment; the range rule
// is the same as in number().
template <void (Profile::*setter)(int32_t)>
bool viaSetter(Profile &profile, uint16_t, int64_t integer, const char *) {
  if (!fitsInt32(integer)) return false;
  (profile.*setter)(static_cast<int32_t>(integer));
  return true;
}

// Appliers of one row each.

bool sessionOnly(Profile &profile, uint16_t, int64_t, const char *) {
  profile.synWlSessionOnly = profile.synWlSessionOnlyActive = 1;
  return true;
}

// Any negative MSS limit is no limit.
bool mssMax(Profile &profile, uint16_t, int64_t integer, const char *) {
  // The accepted range joins the signed and unsigned 32-bit ranges: -1 is stored as 4294967295,
  // 1460 as itself, and 4294967296 is refused.
  if (integer < INT32_MIN || integer > UINT32_MAX) return false;
  profile.tcpMssMax = integer < 0 ? UINT32_MAX : static_cast<uint32_t>(integer);
  return true;
}

// The words are compared exactly, case included; any other text leaves the verdict as it was.
bool defaultVerdict(Profile &profile, uint16_t, int64_t, const char *value) {
  if (strcmp(value, "DROP") == 0) {
    profile.defaultVerdict = 1;
  } else if (strcmp(value, "PASS") == 0) {
    profile.defaultVerdict = 0;
  } else {
    return false;
  }
  return true;
}

bool synCheckMode(Profile &profile, uint16_t, int64_t, const char *value) {
  static const struct {
    const char *text;
    uint32_t mode;
  } kModes[] = {{"AUTO", kSynCheckAuto},
                {"DISABLED", kSynCheckDisabled},
                {"THRESHOLD", kSynCheckThreshold},
                {"ENABLED", kSynCheckEnabled}};
  for (const auto &mode : kModes) {
    // An exact match, case included; text that matches no entry is refused without calling the
    // setter.
    if (strcmp(value, mode.text) == 0) {
      profile.setSynCheckMode(mode.mode);
      return true;
    }
  }
  return false;
}

// "RFC" puts the RFC check in the three SYN slots; "PROXY" the proxy for
// ports other than 443 and the RFC check for port 443 and SYN+ACK.
bool synCheckMethod(Profile &profile, uint16_t, int64_t, const char *value) {
  uint32_t syn, others;
  if (strcmp(value, "RFC") == 0) {
    syn = others = kSynCheckMethodRfc;
  } else if (strcmp(value, "PROXY") == 0) {
    syn = kSynCheckMethodProxy;
    others = kSynCheckMethodRfc;
  } else if (strcmp(value, "DISABLED") == 0) {
    syn = others = kCheckMethodNone;
  } else {
    return false;
  }
  // The setters run only after the text has been recognised, so a refused value changes none of
  // the three slots.
  profile.setSynCheck(syn);
  profile.setHttpsSynCheck(others);
  profile.setSynAckCheck(others);
  return true;
}

bool dnsCheckMethod(Profile &profile, uint16_t, int64_t, const char *value) {
  if (strcmp(value, "FORCETCP") == 0) {
    profile.setDnsCheck(kDnsCheckMethodForceTcp);
  } else if (strcmp(value, "DISABLED") == 0) {
    profile.setDnsCheck(kCheckMethodNone);
  } else {
    return false;
  }
  return true;
}

// "{hex, string},[payload+]{OFFSET, any},VALUE".
bool pattern(Profile &profile, uint16_t number, int64_t, const char *value) {
  // Only the first two commas separate fields, so the data may hold commas itself:
  // "string,payload+12,a,b" gives offset 12 from the payload and the three bytes "a,b".
  const char *first = strchr(value, ',');
  const char *second = first ? strchr(first + 1, ',') : nullptr;
  if (!second) return false;
  // Only the first three characters count, in either case; any other first field means the data is
  // taken literally.
  bool hex = strncasecmp(value, "hex", 3) == 0;

  const char *position = first + 1;
  while (position < second && (*position == ' ' || *position == '\t')) position++;
  // Without this prefix the offset counts from the frame. Stepping over it leaves position at
  // "any" or at the first digit of the offset.
  bool fromPayload = strncasecmp(position, "payload+", 8) == 0 && position + 8 <= second;
  if (fromPayload) position += 8;
  bool any = strncasecmp(position, "any", 3) == 0 && position + 3 <= second;
  uint32_t offset = 0;
  if (!any) {
    // An empty position field would otherwise pass the digit loop and count as offset 0.
    if (position == second) return false;
    for (const char *c = position; c < second; c++) {
      if (*c < '0' || *c > '9') return false;
      offset = offset * 10 + static_cast<uint32_t>(*c - '0');
      // Checked after each digit, so the sum stays below 655,360 and cannot wrap: "65536" is
      // refused at its last digit. A blank after the number is refused too, as it is no digit.
      if (offset > UINT16_MAX) return false;
    }
  }

  static constexpr size_t kMaxHexBytes = 1024;
  // Holds the decoded hex bytes for the length of this call only; a literal pattern is read
  // straight from value instead.
  uint8_t bytes[kMaxHexBytes];
  const char *data = second + 1;
  size_t length;
  const uint8_t *start;
  if (hex) {
    length = Utils::parseHexString(data, bytes, kMaxHexBytes);
    start = bytes;
  } else {
    length = strlen(data);
    start = reinterpret_cast<const uint8_t *>(data);
  }
  // A value that ends at its second comma, such as "string,0,", arrives here. This message adds
  // the pattern's number to the general warning from applySetting.
  if (length == 0) {
    TRACE(Trace::kWarning, "Invalid pattern #%d (len = 0)", number);
    return false;
  }
  // addPattern is given the length as 16 bits, so a longer literal would be cut by the cast below.
  if (length > UINT16_MAX) return false;

  // The two choices are independent and give four modes; with "any" the offset stays 0.
  int32_t mode = fromPayload ? (any ? PatternMatch::kAnyFromPayload : PatternMatch::kFixedFromPayload)
                             : (any ? PatternMatch::kAnyFromFrame : PatternMatch::kFixedFromFrame);
  return profile.patterns->addPattern(start, static_cast<uint16_t>(offset),
                                      static_cast<uint16_t>(length), mode) == 0;
}

// "LABEL,VALUE", split at the first ",".
bool httpField(Profile &profile, uint16_t, int64_t, const char *value) {
  const char *comma = strchr(value, ',');
  // The label may not be empty, while the part after the comma goes to addRule as it is.
  // "Host,a,b" gives the label "Host" and the value "a,b".
  if (!comma || comma == value) return false;
  std::string label(value, comma);
  return profile.httpFields->addRule(label.c_str(), comma + 1) == 0;
}

// The number in the setting's name only tells entries apart and is not used here.
bool httpHost(Profile &profile, uint16_t, int64_t, const char *value) {
  if (!*value) return false;  // an empty suffix would let every host pass
  return profile.httpHosts->addHost(value) == 0;
}

constexpr SettingKind kFlag = SettingKind::kFlag;
constexpr SettingKind kNumber = SettingKind::kNumber;
constexpr SettingKind kText = SettingKind::kText;
// Rows with this rule hold no "%hd" and are compared as whole names.
constexpr SettingNumber kExact = SettingNumber::kNone;
constexpr SettingNumber kByte = SettingNumber::kByte;
constexpr SettingNumber kPort = SettingNumber::kPort;
constexpr SettingNumber kSequence = SettingNumber::kSequence;

// Each row must be consistent: byteBit goes with kByte, portBit with kPort, and a name with "%hd"
// needs a rule other than kExact or it is compared literally. Appliers of kFlag rows may be handed
// a null value and must not read it; those of kText rows get a non-null one, and those of kNumber
// rows an integer already parsed. The search takes the first row that fits.
const ProfileSetting kSettings[] = {
    {"BYPASS", kFlag, kExact, flag<&Profile::bypass>},
    {"DEFAULT", kText, kExact, defaultVerdict},
    {"THRESHOLD", kNumber, kExact, viaSetter<&Profile::setGlobalThreshold>},
    {"RATE.SRC", kNumber, kExact, viaSetter<&Profile::setRateSrc>},
    {"RATE.DST", kNumber, kExact, viaSetter<&Profile::setRateDst>},
    {"ALL.DROP", kFlag, kExact, flag<&Profile::allDrop>},
    {"ALL.ACCEPT", kFlag, kExact, flag<&Profile::allAccept>},
    {"IP.TTL.%hd.DROP", kFlag, kByte, byteBit<&Profile::ttlDrop>},
    {"IP.TTL.%hd.ACCEPT", kFlag, kByte, byteBit<&Profile::ttlAccept>},
    {"ICMP.DROP", kFlag, kExact, flag<&Profile::icmpDrop>},
    {"ICMP.ACCEPT", kFlag, kExact, flag<&Profile::icmpAccept>},
    {"ICMP.TYPE.%hd.DROP", kFlag, kByte, byteBit<&Profile::icmpTypeDrop>},
    {"ICMP.TYPE.%hd.ACCEPT", kFlag, kByte, byteBit<&Profile::icmpTypeAccept>},
    {"IPSEC.DROP", kFlag, kExact, flag<&Profile::ipsecDrop>},
    {"IPSEC.ACCEPT", kFlag, kExact, flag<&Profile::ipsecAccept>},
    {"IPSEC.RATE.SRC", kNumber, kExact, viaSetter<&Profile::setIpsecRateSrc>},
    {"IPSEC.RATE.DST", kNumber, kExact, viaSetter<&Profile::setIpsecRateDst>},
    {"GRE.DROP", kFlag, kExact, flag<&Profile::greDrop>},
    {"GRE.ACCEPT", kFlag, kExact, flag<&Profile::greAccept>},
    {"GRE.RATE.SRC", kNumber, kExact, viaSetter<&Profile::setGreRateSrc>},
    {"GRE.RATE.DST", kNumber, kExact, viaSetter<&Profile::setGreRateDst>},
    {"UDP.DROP", kFlag, kExact, flag<&Profile::udpDrop>},
    {"UDP.ACCEPT", kFlag, kExact, flag<&Profile::udpAccept>},
    {"UDP.FRAGMENT.DROP", kFlag, kExact, flag<&Profile::udpFragmentDrop>},
    {"UDP.CHECKSUM0.DROP", kFlag, kExact, flag<&Profile::udpChecksum0Drop>},
    {"UDP.SRC.%hd.DROP", kFlag, kPort, portBit<&Profile::udpSrcPortDrop>},
    {"UDP.SRC.%hd.ACCEPT", kFlag, kPort, portBit<&Profile::udpSrcPortAccept>},
    {"UDP.DST.%hd.DROP", kFlag, kPort, portBit<&Profile::udpDstPortDrop>},
    {"UDP.DST.%hd.ACCEPT", kFlag, kPort, portBit<&Profile::udpDstPortAccept>},
    {"UDP.PAYLOAD.MIN_LEN", kNumber, kExact, number<&Profile::udpPayloadMinLen>},
    {"UDP.PAYLOAD.MAX_LEN", kNumber, kExact, number<&Profile::udpPayloadMaxLen>},
    {"UDP.FRAGMENT.PAYLOAD.MIN_LEN", kNumber, kExact, number<&Profile::udpFragmentPayloadMinLen>},
    {"UDP.FRAGMENT.PAYLOAD.MAX_LEN", kNumber, kExact, number<&Profile::udpFragmentPayloadMaxLen>},
    {"UDP.RATE.SRC", kNumber, kExact, viaSetter<&Profile::setUdpRateSrc>},
    {"UDP.RATE.DST", kNumber, kExact, viaSetter<&Profile::setUdpRateDst>},
    {"TCP.DROP", kFlag, kExact, flag<&Profile::tcpDrop>},
    {"TCP.ACCEPT", kFlag, kExact, flag<&Profile::tcpAccept>},
    {"TCP.SYN.NOOPTION.DROP", kFlag, kExact, flag<&Profile::tcpSynNoOptionDrop>},
    {"TCP.SYN.NOSEQNUM.DROP", kFlag, kExact, flag<&Profile::tcpSynNoSeqNumDrop>},
    {"TCP.SYN.PAYLOAD.DROP", kFlag, kExact, flag<&Profile::tcpSynPayloadDrop>},
    {"TCP.SRC.%hd.DROP", kFlag, kPort, portBit<&Profile::tcpSrcPortDrop>},
    {"TCP.SRC.%hd.ACCEPT", kFlag, kPort, portBit<&Profile::tcpSrcPortAccept>},
    {"TCP.DST.%hd.DROP", kFlag, kPort, portBit<&Profile::tcpDstPortDrop>},
    {"TCP.DST.%hd.ACCEPT", kFlag, kPort, portBit<&Profile::tcpDstPortAccept>},
    {"TCP.MSS.MAX", kNumber, kExact, mssMax},
    {"TCP.SYN.CHECK", kText, kExact, synCheckMode},
    {"TCP.SYN.CHECK_METHOD", kText, kExact, synCheckMethod},
    {"TCP.SYN.RFC.THRESHOLD", kNumber, kExact, number<&Profile::synRfcThreshold>},
    {"TCP.THRESHOLD", kNumber, kExact, viaSetter<&Profile::setTcpThreshold>},
    {"TCP.SYN.RATE.SRC", kNumber, kExact, viaSetter<&Profile::setSynRateSrc>},
    {"TCP.SYN.RATE.DST", kNumber, kExact, viaSetter<&Profile::setSynRateDst>},
    {"TCP.SYNACK.RATE.SRC", kNumber, kExact, viaSetter<&Profile::setSynAckRateSrc>},
    {"TCP.SYNACK.RATE.DST", kNumber, kExact, viaSetter<&Profile::setSynAckRateDst>},
    {"TCP.SYN.WL_SESSION_ONLY", kFlag, kExact, sessionOnly},
    {"TCP.SYN.WL_THRESHOLD", kNumber, kExact, number<&Profile::synWlThreshold>},
    {"TCP.SYNACK.WL_SESSION", kFlag, kExact, flag<&Profile::synAckWlSession>},
    {"TCP.SYNACK.TCP_AMP_PROTECTION", kFlag, kExact, flag<&Profile::synAckTcpAmpProtection>},
    {"TCP.SYN.AUTO_BLACKLIST", kFlag, kExact, flag<&Profile::synAutoBlacklist>},
    {"DNS.REQUEST.CHECK_METHOD", kText, kExact, dnsCheckMethod},
    {"DNS.REQUEST.RATE.SRC", kNumber, kExact, viaSetter<&Profile::setDnsRateSrc>},
    {"DNS.REQUEST.RATE.TRANSACTION_ID", kNumber, kExact, viaSetter<&Profile::setDnsRateTransactionId>},
    {"DNS.REQUEST.THRESHOLD", kNumber, kExact, viaSetter<&Profile::setDnsThreshold>},
    {"DNS.REQUEST.TYPE.%hd.DROP", kFlag, kByte, byteBit<&Profile::dnsTypeDrop>},
    {"DNS.REQUEST.SUBDOMAIN_MAX_LEN", kNumber, kExact, number<&Profile::dnsSubdomainMaxLen>},
    {"PATTERN.%hd.DROP", kText, kSequence, pattern},
    {"HTTP.REQUEST.FIELD.%hd.DROP", kText, kSequence, httpField},
    {"HTTP.REQUEST.HOST.%hd.PASS", kText, kSequence, httpHost},
};

// Matches a numbered name against its format: the text before and after "%hd"
// around a run of decimal digits, read by the row's rule.
bool matchNumbered(const ProfileSetting &row, const char *name, uint16_t *number) {
  // The mark must be there: findProfileSetting calls this only for rows with a number rule, and
  // each of those has "%hd" in its name.
  const char *mark = strstr(row.name, "%hd");
  size_t prefixLength = mark - row.name;
  const char *suffix = mark + 3;
  size_t suffixLength = strlen(suffix);
  size_t nameLength = strlen(name);
  // Leaves room for at least one digit and keeps prefix and suffix from overlapping. For
  // "IP.TTL.%hd.DROP" they take 7 and 5 characters, so "IP.TTL.64.DROP", with 14, has two digits,
  // while "IP.TTL..DROP", with 12, is refused.
  if (nameLength <= prefixLength + suffixLength) return false;
  if (strncmp(name, row.name, prefixLength) != 0) return false;
  if (strcmp(name + nameLength - suffixLength, suffix) != 0) return false;

  const char *digits = name + prefixLength;
  size_t digitCount = nameLength - prefixLength - suffixLength;
  uint32_t value = 0;
  bool large = false;  // beyond 16 bits
  for (size_t i = 0; i < digitCount; i++) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(digits[i] - '0');
    // Dropping the high bits at each step keeps value from overflowing on a long run of digits and
    // gives the same remainder as reducing once at the end. 65616 becomes 80, with large set.
    if (value > UINT16_MAX) {
      large = true;
      value &= UINT16_MAX;
    }
  }

  switch (row.number) {
    case SettingNumber::kByte:
      // The test of large is needed because value is already reduced: 65600 would otherwise pass
      // as 64. Leading zeros are accepted.
      if (large || value > 255) return false;
      break;
    case SettingNumber::kPort:
      break;  // modulo 65,536
    case SettingNumber::kSequence:
      // Accepts 0 to 32767 without leading zeros, so each number has a single spelling: "7" and
      // "0" match, "07" does not.
      if (large || value > INT16_MAX || (digits[0] == '0' && digitCount > 1)) return false;
      break;
    case SettingNumber::kNone:
      return false;
  }
  *number = static_cast<uint16_t>(value);
  return true;
}

// A whole decimal integer, optionally negative.
bool parseInteger(const char *text, int64_t *out) {
  if (!text || !*text) return false;
  const char *digits = text[0] == '-' ? text + 1 : text;
  // strtoll by itself would skip leading blanks and take a "+"; asking for a digit here refuses
  // both, as well as a lone "-".
  if (*digits < '0' || *digits > '9') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would look
  // like a failure.
  errno = 0;
  char *end;
  long long value = strtoll(text, &end, 10);
  // Text left over after the number, as in "12x", refuses the whole value.
  if (errno != 0 || *end != '\0') return false;
  *out = value;
  return true;
}

}  // namespace

// The table is static and constant: the pointer stays valid for the whole run and is not the
// caller's to free.
const ProfileSetting *profileSettings(size_t *count) {
  *count = sizeof(kSettings) / sizeof(kSettings[0]);
  return kSettings;
}

// Tries the rows in order and returns the first that fits, or null for an unknown name. number is
// written only on a match, and is 0 for a row without one.
const ProfileSetting *findProfileSetting(const char *name, uint16_t *number) {
  for (const ProfileSetting &row : kSettings) {
    if (row.number == SettingNumber::kNone) {
      if (strcmp(name, row.name) == 0) {
        *number = 0;
        return &row;
      }
    } else if (matchNumbered(row, name, number)) {
      return &row;
    }
  }
  return nullptr;
}

// Serves callers that hold a name and a value. The result keeps an unknown name apart from a known
// one whose value was refused.
int Profile::applySetting(const char *name, const char *value) {
  uint16_t number = 0;
  const ProfileSetting *setting = findProfileSetting(name, &number);
  if (!setting) {
    TRACE(Trace::kDebug, "Unrecognised profile setting %s", name);
    return kSettingUnknown;
  }
  return applySetting(*setting, number, name, value);
}

int Profile::applySetting(const ProfileSetting &setting, uint16_t number, const char *name,
                          const char *value) {
  int64_t integer = 0;
  // Flags skip all value checks, so a null value is fine for them; other kinds are refused without
  // one.
  if (setting.kind != SettingKind::kFlag) {
    if (!value) {
      TRACE(Trace::kWarning, "Profile setting %s has no value", name);
      return kSettingRefused;
    }
    // Numbers are parsed here once, which leaves their appliers only the range to check.
    if (setting.kind == SettingKind::kNumber && !parseInteger(value, &integer)) {
      TRACE(Trace::kWarning, "Invalid value '%s' for profile setting %s", value, name);
      return kSettingRefused;
    }
  }
  if (!setting.apply(*this, number, integer, value)) {
    TRACE(Trace::kWarning, "Invalid value '%s' for profile setting %s", value ? value : "", name);
    return kSettingRefused;
  }
  return kSettingApplied;
}

void Profile::loadFromRedis(Redis *redis, const char *targetId, uint32_t profileKind) {
  const char *kindName = profileKindName(profileKind);
  TRACE(Trace::kDebug, "Loading %s %s profile", targetId, kindName);
  // Settings absent from the hash must fall back to their defaults, so nothing of an earlier load
  // may remain. The kind is assigned after the reset, and thus holds even when the function
  // returns early.
  reset();
  kind = profileKind;

  // A key that does not fit is refused rather than cut into another target's key.
  RedisKey key = RedisKeys::targetProfile(targetId, kindName);
  if (!key) {
    TRACE(Trace::kWarning, "Profile key of target '%s' is too long: %s profile left at its defaults",
          targetId, kindName);
    return;
  }
  std::vector<std::string> fields;
  // An empty result and a failed one end alike: the profile keeps its defaults.
  if (redis->hashKeys(key.c_str(), fields) <= 0) {
    TRACE(Trace::kDebug, "%s %s profile loaded!", targetId, kindName);
    return;
  }

  // Read once, so that the whole load follows one choice.
  bool verbose = Trace::global().enabled(Trace::kInfo);
  for (const std::string &field : fields) {
    const char *name = field.c_str();
    uint16_t number = 0;
    const ProfileSetting *setting = findProfileSetting(name, &number);

    std::string value;
    bool hasValue = false;
    // Each value costs a request to Redis, so it is fetched only if the row needs it or the log
    // will show it. Flags and unknown names normally cost none.
    if (verbose || (setting && setting->kind != SettingKind::kFlag))
      hasValue = redis->hashGet(key.c_str(), name, value) == 0;
    TRACE(Trace::kInfo, "Loading Profile Setting %s.%s %s = %s", targetId, kindName, name,
          hasValue ? value.c_str() : "(enabled)");

    if (!setting) {
      TRACE(Trace::kDebug, "Unrecognised profile setting %s", name);
      continue;
    }
    // The result is ignored on purpose of continuing: a refused setting has been logged and the
    // rest still load. If the fetch failed, null is passed, which refuses a number or text row but
    // still applies a flag.
    applySetting(*setting, number, name, hasValue ? value.c_str() : nullptr);
  }
  TRACE(Trace::kDebug, "%s %s profile loaded!", targetId, kindName);
}
