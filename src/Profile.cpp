/*
 * Holds the settings of one traffic profile together with the objects that enforce them: byte and
 * packet meters, check objects and pattern matchers. The constructor and reset bring everything to
 * an unset state, and the setters then change a value and rebuild the meter or check that depends
 * on it. Setters compare with the stored value first, so applying the same configuration again
 * leaves running meters and checks alone. copyFrom goes through the same setters, which is how two
 * profiles get equal settings without sharing meters or checks.
 */
#include "Profile.h"

#include <algorithm>
#include <cstring>

#include "Trace.h"
#include "Utils.h"

namespace {

// Indexed by kind minus one, so the order must follow the values from kProfileDefault to
// kProfileGray.
const char *const kKindNames[] = {"DEFAULT", "WHITE", "BLACK", "GRAY"};

// 1000000 bits divided by 8 gives 125000 bytes.
constexpr uint64_t kBytesPerMbit = 1000000 / 8;

// Stands in a slot whose check could not be allocated; never deleted.
Check fallbackCheck;

// The fallback is a static object that several slots may point to at once, so it must not reach
// delete. A null check is fine, as deleting null does nothing.
void dropCheck(Check *check) {
  if (check != &fallbackCheck) delete check;
}

}  // namespace

// The range test comes before the lookup because kProfileNone and values above kProfileGray have
// no entry in the table.
const char *profileKindName(uint32_t kind) {
  return kind >= kProfileDefault && kind <= kProfileGray ? kKindNames[kind - 1] : "UNKNOWN";
}

// The match is exact and case-sensitive, so text from outside goes through
// normaliseProfileKindName first. An unknown name, the empty one included, gives kProfileNone.
uint32_t profileKindFromName(const char *name) {
  for (uint32_t kind = kProfileDefault; kind <= kProfileGray; kind++)
    if (strcmp(name, kKindNames[kind - 1]) == 0) return kind;
  return kProfileNone;
}

// Works in place and returns the same buffer: " white " becomes "WHITE", while a name that is not
// in the table becomes "". Callers therefore need to test only for the empty string.
char *normaliseProfileKindName(char *text) {
  char *trimmed = Utils::trim(text);
  // The trimmed text can overlap its destination, which memmove allows and strcpy does not. The
  // extra byte moves the terminator along.
  if (trimmed != text) memmove(text, trimmed, strlen(trimmed) + 1);
  for (char *c = text; *c; c++) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  if (profileKindFromName(text) == kProfileNone) text[0] = '\0';
  return text;
}

// The check slots start as null because reset releases whatever they hold before filling them. At
// least one thread is assumed, since setMbpsThreshold divides by threads.
Profile::Profile(uint32_t processingThreads)
    : patterns(new PatternMatch()),
      httpFields(new HTTPMatch()),
      httpHosts(new HostMatch()),
      synCheck(nullptr),
      httpsSynCheck(nullptr),
      synAckCheck(nullptr),
      dnsCheck(nullptr),
      threads(std::max<uint32_t>(processingThreads, 1)) {
  reset();
}

// reset clears the matchers, so it has to run before they are deleted. It also puts new checks
// into the four slots, which is why releaseChecks must follow it.
Profile::~Profile() {
  reset();
  releaseChecks();
  delete patterns;
  delete httpFields;
  delete httpHosts;
}

// Leaves all four slots null. A profile that stays in use needs them filled again, as reset does.
void Profile::releaseChecks() {
  for (Check **slot : {&synCheck, &httpsSynCheck, &synAckCheck, &dnsCheck}) {
    dropCheck(*slot);
    *slot = nullptr;
  }
}

// Returns every group of settings to its unset state, with -1 standing for a limit or threshold
// that is not set. The thread count is kept, as it belongs to the object and not to its
// configuration.
void Profile::reset() {
  kind = kProfileNone;
  defaultVerdict = 0;
  bypass = 0;
  thresholdMbps = -1;
  thresholdMeter.reset();
  allDrop = allAccept = 0;
  udpDrop = udpFragmentDrop = udpChecksum0Drop = udpAccept = 0;
  tcpDrop = tcpSynNoSeqNumDrop = tcpSynNoOptionDrop = tcpSynPayloadDrop = tcpAccept = 0;
  icmpDrop = icmpAccept = ipsecDrop = ipsecAccept = greDrop = greAccept = 0;
  ipsecRateSrc = ipsecRateDst = -1;
  ipsecSrcMeters.clear();
  ipsecDstMeters.clear();
  greRateSrc = greRateDst = -1;
  greSrcMeters.clear();
  greDstMeters.clear();
  ttlDrop.reset();
  ttlAccept.reset();
  udpSrcPortDrop.reset();
  udpSrcPortAccept.reset();
  udpDstPortDrop.reset();
  udpDstPortAccept.reset();
  tcpSrcPortDrop.reset();
  tcpSrcPortAccept.reset();
  tcpDstPortDrop.reset();
  tcpDstPortAccept.reset();
  icmpTypeDrop.reset();
  icmpTypeAccept.reset();
  dnsTypeDrop.reset();
  patterns->clear();
  httpFields->clear();
  httpHosts->clear();
  synAutoBlacklist = 0;

  // The old checks go before the slots are assigned again; otherwise their pointers would be lost
  // and the objects leaked.
  releaseChecks();
  synCheckMode = kSynCheckAuto;
  synCheckMethod = httpsSynCheckMethod = synAckCheckMethod = dnsCheckMethod = kCheckMethodNone;
  synCheck = createCheck(CheckSlot::kSyn, kCheckMethodNone);
  httpsSynCheck = createCheck(CheckSlot::kHttpsSyn, kCheckMethodNone);
  synAckCheck = createCheck(CheckSlot::kSynAck, kCheckMethodNone);
  dnsCheck = createCheck(CheckSlot::kDns, kCheckMethodNone);
  // A failed createCheck leaves null, and the plain check takes its place so that no slot is null
  // after reset.
  for (Check **slot : {&synCheck, &httpsSynCheck, &synAckCheck, &dnsCheck})
    if (!*slot) *slot = &fallbackCheck;

  synRfcThreshold = -1;
  udpPayloadMinLen = udpPayloadMaxLen = -1;
  udpFragmentPayloadMinLen = udpFragmentPayloadMaxLen = -1;
  tcpMssMax = UINT32_MAX;
  synWlThreshold = -1;
  synWlSessionOnly = synWlSessionOnlyActive = 0;
  synAckWlSession = synAckTcpAmpProtection = 0;
  rateSrc = rateDst = -1;
  srcMeters.clear();
  dstMeters.clear();
  udpRateSrc = udpRateDst = -1;
  udpSrcMeters.clear();
  udpDstMeters.clear();
  synRateSrc = synRateDst = -1;
  synSrcMeters.clear();
  synDstMeters.clear();
  synAckRateSrc = synAckRateDst = -1;
  synAckSrcMeters.clear();
  synAckDstMeters.clear();
  tcpThresholdMbps = -1;
  tcpThresholdMeter.reset();
  dnsSubdomainMaxLen = -1;
  dnsRateSrc = dnsRateTransactionId = -1;
  dnsSrcMeters.clear();
  dnsTransactionIdMeters.clear();
  dnsThreshold = -1;
  dnsThresholdMeter.reset();
}

// ---------------------------------------------------------------- thresholds

// A bandwidth threshold becomes a byte meter per processing thread: the
// thread's share in whole Mbit/s (at least 1, so that many threads never make
// a small threshold count as always exceeded), computed in 64 bits.
bool Profile::setMbpsThreshold(int32_t &field, Meter &meter, int32_t mbps) {
  // An unchanged threshold keeps its meter and the state in it. The result tells the caller
  // whether there is a change to log.
  if (field == mbps) return false;
  field = mbps;
  meter.reset();
  // Zero and negative values leave the meter null, so no meter exists without a positive
  // threshold.
  if (mbps > 0) {
    // With 8 threads, 100 Mbit/s gives 100 / 8 = 12 and a meter of 12 * 125000 = 1500000 bytes. 3
    // Mbit/s would give 0 and is raised to 1, or 125000 bytes.
    uint64_t share = std::max<uint64_t>(static_cast<uint64_t>(mbps) / threads, 1);
    meter.reset(new (std::nothrow) RateLimiter);
    if (meter)
      meter->reset(share * kBytesPerMbit);
    else
      TRACE(Trace::kError, "Memory allocation failure");
  }
  return true;
}

void Profile::setGlobalThreshold(int32_t mbps) {
  if (setMbpsThreshold(thresholdMbps, thresholdMeter, mbps))
    TRACE(Trace::kInfo, "Global Threshold set to %d Mbit/s", mbps);
}

void Profile::setTcpThreshold(int32_t mbps) {
  if (setMbpsThreshold(tcpThresholdMbps, tcpThresholdMeter, mbps))
    TRACE(Trace::kInfo, "TCP Threshold set to %d Mbit/s", mbps);
}

// The meter gets the full packet rate, which unlike the bandwidth thresholds is not divided by the
// thread count.
void Profile::setDnsThreshold(int32_t packetsPerSecond) {
  if (dnsThreshold == packetsPerSecond) return;
  dnsThreshold = packetsPerSecond;
  dnsThresholdMeter.reset();
  if (packetsPerSecond > 0) {
    dnsThresholdMeter.reset(new (std::nothrow) RateLimiter);
    if (dnsThresholdMeter)
      dnsThresholdMeter->reset(static_cast<uint64_t>(packetsPerSecond));
    else
      TRACE(Trace::kError, "Memory allocation failure");
  }
  TRACE(Trace::kInfo, "DNS Threshold set to %d pkts/s", packetsPerSecond);
}

// ---------------------------------------------------------------- rate limits

// message has one %d, the new value.
template <size_t N>
void Profile::setRate(int32_t *field, MeterArray<N> *meters, int32_t value, const char *message) {
  // Returning early keeps the meters of an unchanged limit, so a repeated setting does not wipe
  // what they have counted.
  if (*field == value) return;
  *field = value;
  // Clearing comes first for every new value, so a limit changed to 0 or -1 ends up with no meters
  // at all.
  meters->clear();
  if (value > 0 && !meters->fill(static_cast<uint64_t>(value)))
    TRACE(Trace::kError, "Memory allocation failure");
  TRACE(Trace::kInfo, message, value);
}

void Profile::setRateSrc(int32_t value) {
  setRate(&rateSrc, &srcMeters, value, "Per-Source Rate Limit set to %d pkts/s");
}
void Profile::setRateDst(int32_t value) {
  setRate(&rateDst, &dstMeters, value, "Per-Destination Rate Limit set to %d pkts/s");
}
void Profile::setUdpRateSrc(int32_t value) {
  setRate(&udpRateSrc, &udpSrcMeters, value, "Per-Source UDP Rate Limit set to %d pkts/s");
}
void Profile::setUdpRateDst(int32_t value) {
  setRate(&udpRateDst, &udpDstMeters, value, "Per-Destination UDP Rate Limit set to %d pkts/s");
}
void Profile::setSynRateSrc(int32_t value) {
  setRate(&synRateSrc, &synSrcMeters, value, "Per-Source SYN Rate Limit set to %d pkts/s");
}
void Profile::setSynRateDst(int32_t value) {
  setRate(&synRateDst, &synDstMeters, value, "Per-Destination SYN Rate Limit set to %d pkts/s");
}
void Profile::setSynAckRateSrc(int32_t value) {
  setRate(&synAckRateSrc, &synAckSrcMeters, value, "Per-Source SYN-ACK Rate Limit set to %d pkts/s");
}
void Profile::setSynAckRateDst(int32_t value) {
  setRate(&synAckRateDst, &synAckDstMeters, value, "Per-Destination SYN-ACK Rate Limit set to %d pkts/s");
}
void Profile::setIpsecRateSrc(int32_t value) {
  setRate(&ipsecRateSrc, &ipsecSrcMeters, value, "Per-Source IPSec Rate Limit set to %d pkts/s");
}
void Profile::setIpsecRateDst(int32_t value) {
  setRate(&ipsecRateDst, &ipsecDstMeters, value, "Per-Destination IPSec Rate Limit set to %d pkts/s");
}
void Profile::setGreRateSrc(int32_t value) {
  setRate(&greRateSrc, &greSrcMeters, value, "Per-Source GRE Rate Limit set to %d pkts/s");
}
void Profile::setGreRateDst(int32_t value) {
  setRate(&greRateDst, &greDstMeters, value, "Per-Destination GRE Rate Limit set to %d pkts/s");
}
void Profile::setDnsRateSrc(int32_t value) {
  setRate(&dnsRateSrc, &dnsSrcMeters, value, "Per-Source DNS Rate Limit set to %d pkts/s");
}
void Profile::setDnsRateTransactionId(int32_t value) {
  setRate(&dnsRateTransactionId, &dnsTransactionIdMeters, value,
          "DNS Transaction-ID Rate Limit set to %d pkts/s");
}

// ---------------------------------------------------------------- checks

void Profile::setCheck(Check *&slot, uint32_t &methodField, CheckSlot which, uint32_t method) {
  // Keeps the running check, and any state it has, when the method stays the same.
  if (methodField == method) return;
  dropCheck(slot);
  // The slot must not point to the deleted check while createCheck runs: if that threw,
  // releaseChecks would later delete the object a second time.
  slot = nullptr;
  methodField = method;
  slot = createCheck(which, method);
  if (!slot) {
    // Left without a check object, the slot falls back to the plain check
    // and forgets the method, so that setting it again retries.
    TRACE(Trace::kError, "Memory allocation failure");
    slot = &fallbackCheck;
    methodField = kCheckMethodNone;
  }
}

void Profile::setSynCheck(uint32_t method) { setCheck(synCheck, synCheckMethod, CheckSlot::kSyn, method); }
void Profile::setHttpsSynCheck(uint32_t method) {
  setCheck(httpsSynCheck, httpsSynCheckMethod, CheckSlot::kHttpsSyn, method);
}
void Profile::setSynAckCheck(uint32_t method) {
  setCheck(synAckCheck, synAckCheckMethod, CheckSlot::kSynAck, method);
}
void Profile::setDnsCheck(uint32_t method) { setCheck(dnsCheck, dnsCheckMethod, CheckSlot::kDns, method); }

// ---------------------------------------------------------------- copy

void Profile::copyFrom(const Profile &source) {
  // Copying a profile onto itself does nothing, so the matchers are never asked to copy from
  // themselves.
  if (&source == this) return;
  kind = source.kind;
  defaultVerdict = source.defaultVerdict;
  // The setter splits the threshold by this profile's own thread count, which may differ from the
  // source's: 100 Mbit/s is metered as 100 with one thread and as 12 with eight.
  setGlobalThreshold(source.thresholdMbps);

  // The limits go through their setters because each profile needs meters of its own. Plain
  // assignment would change the number but leave the old meters in place.
  setRateSrc(source.rateSrc);
  setRateDst(source.rateDst);
  setUdpRateSrc(source.udpRateSrc);
  setUdpRateDst(source.udpRateDst);
  setSynRateSrc(source.synRateSrc);
  setSynRateDst(source.synRateDst);
  setSynAckRateSrc(source.synAckRateSrc);
  setSynAckRateDst(source.synAckRateDst);
  setIpsecRateSrc(source.ipsecRateSrc);
  setIpsecRateDst(source.ipsecRateDst);
  setGreRateSrc(source.greRateSrc);
  setGreRateDst(source.greRateDst);
  setDnsRateSrc(source.dnsRateSrc);
  setDnsRateTransactionId(source.dnsRateTransactionId);

  setDnsThreshold(source.dnsThreshold);
  bypass = source.bypass;
  allDrop = source.allDrop;
  allAccept = source.allAccept;
  udpDrop = source.udpDrop;
  udpFragmentDrop = source.udpFragmentDrop;
  udpChecksum0Drop = source.udpChecksum0Drop;
  udpAccept = source.udpAccept;
  tcpDrop = source.tcpDrop;
  tcpSynNoSeqNumDrop = source.tcpSynNoSeqNumDrop;
  tcpSynNoOptionDrop = source.tcpSynNoOptionDrop;
  tcpSynPayloadDrop = source.tcpSynPayloadDrop;
  tcpAccept = source.tcpAccept;
  icmpDrop = source.icmpDrop;
  icmpAccept = source.icmpAccept;
  ipsecDrop = source.ipsecDrop;
  ipsecAccept = source.ipsecAccept;
  greDrop = source.greDrop;
  greAccept = source.greAccept;

  synAutoBlacklist = source.synAutoBlacklist;
  synCheckMode = source.synCheckMode;
  setTcpThreshold(source.tcpThresholdMbps);
  // Only the method is handed over and a new check is made from it. Copying the pointer would have
  // both profiles delete the same object.
  setSynCheck(source.synCheckMethod);
  setHttpsSynCheck(source.httpsSynCheckMethod);
  setSynAckCheck(source.synAckCheckMethod);
  synRfcThreshold = source.synRfcThreshold;

  udpPayloadMinLen = source.udpPayloadMinLen;
  udpPayloadMaxLen = source.udpPayloadMaxLen;
  udpFragmentPayloadMinLen = source.udpFragmentPayloadMinLen;
  udpFragmentPayloadMaxLen = source.udpFragmentPayloadMaxLen;
  tcpMssMax = source.tcpMssMax;
  synWlThreshold = source.synWlThreshold;
  synWlSessionOnly = source.synWlSessionOnly;
  // The active flag starts from the configured switch and not from the source's current active
  // value.
  synWlSessionOnlyActive = source.synWlSessionOnly;
  synAckWlSession = source.synAckWlSession;
  synAckTcpAmpProtection = source.synAckTcpAmpProtection;

  setDnsCheck(source.dnsCheckMethod);
  dnsSubdomainMaxLen = source.dnsSubdomainMaxLen;

  ttlDrop = source.ttlDrop;
  ttlAccept = source.ttlAccept;
  udpSrcPortDrop = source.udpSrcPortDrop;
  udpSrcPortAccept = source.udpSrcPortAccept;
  udpDstPortDrop = source.udpDstPortDrop;
  udpDstPortAccept = source.udpDstPortAccept;
  tcpSrcPortDrop = source.tcpSrcPortDrop;
  tcpSrcPortAccept = source.tcpSrcPortAccept;
  tcpDstPortDrop = source.tcpDstPortDrop;
  tcpDstPortAccept = source.tcpDstPortAccept;
  icmpTypeDrop = source.icmpTypeDrop;
  icmpTypeAccept = source.icmpTypeAccept;
  dnsTypeDrop = source.dnsTypeDrop;

  // The matchers are copied by content, since each profile deletes its own three in the
  // destructor.
  patterns->copyFrom(*source.patterns);
  httpFields->copyFrom(*source.httpFields);
  httpHosts->copyFrom(*source.httpHosts);
}
