// The mitigation settings of one profile kind of one target inside one
// processing thread: protocol flags, port/TTL/type sets, length limits,
// thresholds, rate meters, check slots and matchers.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>

#include "Check.h"
#include "HTTPMatch.h"
#include "HostMatch.h"
#include "MeterArray.h"
#include "PatternMatch.h"
#include "PortSet.h"
#include "RateLimiter.h"

class Redis;
struct ProfileSetting;

// Profile kinds; 0 is a profile not loaded yet.
constexpr uint32_t kProfileNone = 0;
constexpr uint32_t kProfileDefault = 1;
constexpr uint32_t kProfileWhite = 2;
constexpr uint32_t kProfileBlack = 3;
constexpr uint32_t kProfileGray = 4;

const char *profileKindName(uint32_t kind);  // "UNKNOWN" outside 1 to 4
uint32_t profileKindFromName(const char *name);  // exact names, else 0
// Trims and upper-cases in place; anything but a kind name becomes "".
char *normaliseProfileKindName(char *text);

// SYN check modes.
constexpr uint32_t kSynCheckAuto = 0;
constexpr uint32_t kSynCheckDisabled = 1;
constexpr uint32_t kSynCheckThreshold = 2;
constexpr uint32_t kSynCheckEnabled = 3;

// Check methods of the SYN slots and of the DNS slot.
constexpr uint32_t kCheckMethodNone = 0;
constexpr uint32_t kSynCheckMethodRfc = 1;
constexpr uint32_t kSynCheckMethodProxy = 2;
constexpr uint32_t kDnsCheckMethodForceTcp = 1;

class Profile {
 public:
  using SourceMeters = MeterArray<1024>;
  using DestinationMeters = MeterArray<256>;
  using ByteSet = std::bitset<256>;
  using PortSet = ::PortSet;  // indexed by the port in network order
  using Meter = std::unique_ptr<RateLimiter>;

  // The threshold meters are per processing thread: a share of the target's
  // threshold each.
  explicit Profile(uint32_t processingThreads = 1);
  ~Profile();
  Profile(const Profile &) = delete;
  Profile &operator=(const Profile &) = delete;

  // Every field to its default, every meter freed, plain checks, empty matchers.
  void reset();

  // Thresholds; each a no-op when the value is unchanged.
  void setGlobalThreshold(int32_t mbps);
  void setTcpThreshold(int32_t mbps);
  void setDnsThreshold(int32_t packetsPerSecond);

  // Rate limits in packets per second, not divided among threads; each a no-op
  // when the value is unchanged, otherwise the rule's meters start afresh.
  void setRateSrc(int32_t value);
  void setRateDst(int32_t value);
  void setUdpRateSrc(int32_t value);
  void setUdpRateDst(int32_t value);
  void setSynRateSrc(int32_t value);
  void setSynRateDst(int32_t value);
  void setSynAckRateSrc(int32_t value);
  void setSynAckRateDst(int32_t value);
  void setIpsecRateSrc(int32_t value);
  void setIpsecRateDst(int32_t value);
  void setGreRateSrc(int32_t value);
  void setGreRateDst(int32_t value);
  void setDnsRateSrc(int32_t value);
  void setDnsRateTransactionId(int32_t value);

  // Check slots; each a no-op when the method is unchanged, so the check keeps
  // its state.
  void setSynCheck(uint32_t method);
  void setHttpsSynCheck(uint32_t method);
  void setSynAckCheck(uint32_t method);
  void setDnsCheck(uint32_t method);
  void setSynCheckMode(uint32_t mode) { synCheckMode = mode; }

  // Makes this profile equal to source, keeping the meters and checks whose
  // setting did not change.
  void copyFrom(const Profile &source);

  // Applies one setting of the profile hash vocabulary. value is the field's
  // value (null when it has none; flags do not read it). 0 applied; -1 value
  // refused (logged, nothing changed); -2 unknown name (logged).
  static constexpr int kSettingApplied = 0;
  static constexpr int kSettingRefused = -1;
  static constexpr int kSettingUnknown = -2;
  int applySetting(const char *name, const char *value);
  int applySetting(const ProfileSetting &setting, uint16_t number, const char *name,
                   const char *value);

  // Fills the profile from the hash "tarvex.<target>.profiles.<kind name>".
  void loadFromRedis(Redis *redis, const char *targetId, uint32_t profileKind);

  uint32_t processingThreads() const { return threads; }

  uint32_t kind;
  uint32_t defaultVerdict;
  uint8_t bypass;
  int32_t thresholdMbps;
  Meter thresholdMeter;  // bytes per second per processing thread
  uint8_t allDrop, allAccept;
  uint8_t udpDrop, udpFragmentDrop, udpChecksum0Drop, udpAccept;
  uint8_t tcpDrop, tcpSynNoSeqNumDrop, tcpSynNoOptionDrop, tcpSynPayloadDrop, tcpAccept;
  uint8_t icmpDrop, icmpAccept, ipsecDrop, ipsecAccept, greDrop, greAccept;
  int32_t ipsecRateSrc, ipsecRateDst;
  SourceMeters ipsecSrcMeters;
  DestinationMeters ipsecDstMeters;
  int32_t greRateSrc, greRateDst;
  SourceMeters greSrcMeters;
  DestinationMeters greDstMeters;
  ByteSet ttlDrop, ttlAccept;
  ByteSet icmpTypeDrop, icmpTypeAccept;
  ByteSet dnsTypeDrop;
  PatternMatch *patterns;
  HTTPMatch *httpFields;
  HostMatch *httpHosts;
  uint8_t synAutoBlacklist;
  Check *synCheck;
  uint32_t synCheckMode;
  uint32_t synCheckMethod;
  Check *httpsSynCheck;
  uint32_t httpsSynCheckMethod;
  Check *synAckCheck;
  uint32_t synAckCheckMethod;
  int32_t synRfcThreshold;
  Check *dnsCheck;
  uint32_t dnsCheckMethod;
  int32_t udpPayloadMinLen, udpPayloadMaxLen;
  int32_t udpFragmentPayloadMinLen, udpFragmentPayloadMaxLen;
  uint32_t tcpMssMax;
  int32_t synWlThreshold;
  uint8_t synWlSessionOnly;
  uint8_t synWlSessionOnlyActive;
  uint8_t synAckWlSession;
  uint8_t synAckTcpAmpProtection;
  int32_t rateSrc, rateDst;
  SourceMeters srcMeters;
  DestinationMeters dstMeters;
  int32_t udpRateSrc, udpRateDst;
  SourceMeters udpSrcMeters;
  DestinationMeters udpDstMeters;
  int32_t synRateSrc, synRateDst;
  SourceMeters synSrcMeters;
  DestinationMeters synDstMeters;
  int32_t synAckRateSrc, synAckRateDst;
  SourceMeters synAckSrcMeters;
  DestinationMeters synAckDstMeters;
  int32_t tcpThresholdMbps;
  Meter tcpThresholdMeter;  // bytes per second per processing thread
  int32_t dnsSubdomainMaxLen;
  int32_t dnsRateSrc;
  int32_t dnsRateTransactionId;
  SourceMeters dnsSrcMeters;
  DestinationMeters dnsTransactionIdMeters;
  int32_t dnsThreshold;
  Meter dnsThresholdMeter;  // requests per second, not divided
  // The port sets last (8 KiB each), so that the fields above share a few
  // cache lines.
  PortSet udpSrcPortDrop, udpSrcPortAccept, udpDstPortDrop, udpDstPortAccept;
  PortSet tcpSrcPortDrop, tcpSrcPortAccept, tcpDstPortDrop, tcpDstPortAccept;

 private:
  bool setMbpsThreshold(int32_t &field, Meter &meter, int32_t mbps);
  template <size_t N>
  void setRate(int32_t *field, MeterArray<N> *meters, int32_t value, const char *message);
  void setCheck(Check *&slot, uint32_t &methodField, CheckSlot which, uint32_t method);
  void releaseChecks();

  uint32_t threads;
};
