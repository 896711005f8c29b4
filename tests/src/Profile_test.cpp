/*
 * Exercises Profile without Redis: its defaults, the setters for thresholds, rates and checks, the
 * choice of meter slot, and copyFrom. A setter compares the new value with the current one and
 * rebuilds the meter or check only when they differ, so the tests hold raw pointers and running
 * sums to tell a kept object from a new one. copyFrom follows the same rule, which lets a live
 * profile take over staged settings and go on counting. The tests on checks install a counting
 * factory for their duration and remove it afterwards. Calls to admit pass one fixed time, so that
 * their counts add up in the same window.
 */
#include "Profile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TraceCapture.h"

using testsupport::TraceCapture;

namespace {

// A check with state, so that a test can tell a kept check from a new one.
int liveChecks = 0;

// The constructor and destructor move liveChecks, so a leaked check leaves the count too high and
// one freed twice leaves it too low. The call count lives in the object, so a rebuilt check starts
// again from 0.
class CountingCheck : public Check {
 public:
  explicit CountingCheck(uint32_t method) : method(method) { liveChecks++; }
  ~CountingCheck() override { liveChecks--; }
  // Ignores its arguments, so tests can pass null for them. It returns the number of the call, not
  // a verdict.
  int32_t check(Bridge *, VirtualScrubber *, Profile *, uint32_t, PacketInfo *) override {
    return static_cast<int32_t>(++calls);
  }
  uint32_t method;
  uint32_t calls = 0;
};

// The plain check is not a CountingCheck, so slots without a method do not show up in liveChecks.
// The caller takes ownership of the new object.
Check *countingFactory(CheckSlot, uint32_t method) {
  if (method == kCheckMethodNone) return Check::createPlain();
  return new CountingCheck(method);
}

class CountingChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    liveChecks = 0;
    setCheckFactory(countingFactory);
  }
  // The factory is not tied to one profile, so left in place it would hand counting checks to
  // later tests in the same program. The profiles are locals of the test body and are gone by the
  // time this runs.
  void TearDown() override { setCheckFactory(nullptr); }
};

// Turns a missing meter into limit 0, so that a comparison fails with a message and no null
// pointer is followed.
uint64_t limitOf(const Profile::Meter &meter) { return meter ? meter->limit : 0; }

}  // namespace

TEST(ProfileKinds, NamesAndNormalising) {
  EXPECT_STREQ(profileKindName(kProfileDefault), "DEFAULT");
  EXPECT_STREQ(profileKindName(kProfileGray), "GRAY");
  EXPECT_STREQ(profileKindName(0), "UNKNOWN");
  EXPECT_STREQ(profileKindName(7), "UNKNOWN");
  EXPECT_EQ(profileKindFromName("WHITE"), kProfileWhite);
  // The lookup is case-sensitive, so text typed by a user has to go through
  // normaliseProfileKindName first, which trims blanks and tabs and raises the letters.
  EXPECT_EQ(profileKindFromName("white"), kProfileNone);
  char padded[] = "  white \t";
  EXPECT_STREQ(normaliseProfileKindName(padded), "WHITE");
  char other[] = " purple ";
  // An unknown name comes back empty, not as the trimmed input.
  EXPECT_STREQ(normaliseProfileKindName(other), "");
}

TEST(Profile, DefaultsHoldNoMetersAndPlainChecks) {
  Profile profile;
  EXPECT_EQ(profile.kind, kProfileNone);
  EXPECT_EQ(profile.thresholdMbps, -1);
  // An MSS is a 16-bit value in TCP, so this default lies above any that a packet can carry.
  EXPECT_EQ(profile.tcpMssMax, UINT32_MAX);
  EXPECT_TRUE(profile.srcMeters.empty());
  // An empty set answers null for an index, so a caller has to test the pointer before it admits a
  // packet.
  EXPECT_EQ(profile.srcMeters.at(13), nullptr);
  EXPECT_FALSE(profile.thresholdMeter);
  EXPECT_EQ(profile.patterns->size(), 0u);
  EXPECT_EQ(profile.synCheckMethod, kCheckMethodNone);
  // Slots are filled even when no method is set, so the packet path can call them without a null
  // test.
  for (Check *slot : {profile.synCheck, profile.httpsSynCheck, profile.synAckCheck, profile.dnsCheck}) {
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->isPlain());
  }
}

TEST(Profile, PlainCheckAnswersTheDefaultVerdict) {
  Profile profile;
  // The verdict is read from the profile at the time of the call: changing it afterwards changes
  // the answer of the same check object.
  profile.defaultVerdict = 1;
  EXPECT_EQ(profile.synCheck->check(nullptr, nullptr, &profile, 0, nullptr), Check::kDiscard);
  profile.defaultVerdict = 0;
  EXPECT_EQ(profile.synCheck->check(nullptr, nullptr, &profile, 0, nullptr), Check::kContinue);
}

TEST(Profile, GlobalThresholdIsShareOfThreadsIn64Bits) {
  struct Case {
    uint32_t threads;
    int32_t mbps;
    uint64_t bytesPerSecond;
  } cases[] = {
      {4, 10, 2 * 125000ull},          // 10 / 4 = 2 Mbit/s per thread
      {1, 10, 10 * 125000ull},
      {16, 10, 125000ull},             // a share below 1 Mbit/s counts as 1
      {64, 1, 125000ull},
      {1, 3000, 3000 * 125000ull},     // above 2147 Mbit/s
      {1, 40000, 40000 * 125000ull},
      {2, INT32_MAX, (INT32_MAX / 2) * 125000ull},
  };
  // The division comes first, then the floor of 1, then the factor 125000: 10 / 16 gives 0, which
  // is raised to 1 Mbit/s. The large rows need 64 bits: 3000 Mbit/s is 3,000,000,000 bits, more
  // than an int32_t holds, and 40000 Mbit/s is 5,000,000,000 bytes, more than a uint32_t holds.
  for (const Case &c : cases) {
    Profile profile(c.threads);
    profile.setGlobalThreshold(c.mbps);
    profile.setTcpThreshold(c.mbps);
    EXPECT_EQ(limitOf(profile.thresholdMeter), c.bytesPerSecond) << c.threads << " x " << c.mbps;
    EXPECT_EQ(limitOf(profile.tcpThresholdMeter), c.bytesPerSecond) << c.threads << " x " << c.mbps;
  }
  // A 16-thread share of 10 Mbit/s admits a normal packet.
  Profile profile(16);
  profile.setGlobalThreshold(10);
  EXPECT_TRUE(profile.thresholdMeter->admit(1000000, 1500));
}

TEST(Profile, ThresholdSettersLogChangesOnly) {
  TraceCapture log;
  Profile profile(2);
  profile.setGlobalThreshold(100);
  RateLimiter *meter = profile.thresholdMeter.get();
  ASSERT_TRUE(meter->admit(1000000, 1000));
  // Cleared so that the check below sees only what the repeated call logs.
  log.clear();
  profile.setGlobalThreshold(100);
  EXPECT_EQ(profile.thresholdMeter.get(), meter);
  EXPECT_EQ(meter->sum, 1000u);
  EXPECT_FALSE(log.contains("Threshold"));
  // Going from 100 to -1 is a change, so it is logged, and the meter is freed.
  profile.setGlobalThreshold(-1);
  EXPECT_FALSE(profile.thresholdMeter);
  EXPECT_TRUE(log.contains("Global Threshold set to -1 Mbit/s"));

  profile.setTcpThreshold(50);
  EXPECT_TRUE(log.contains("TCP Threshold set to 50 Mbit/s"));
  profile.setDnsThreshold(1000);  // requests per second, not divided
  EXPECT_EQ(limitOf(profile.dnsThresholdMeter), 1000u);
  EXPECT_TRUE(log.contains("DNS Threshold set to 1000 pkts/s"));
  // Zero means no limit, just like -1: the meter goes away and does not stay as one that refuses
  // everything.
  profile.setDnsThreshold(0);
  EXPECT_FALSE(profile.dnsThresholdMeter);
}

TEST(Profile, RateSettersRebuildOnlyOnChange) {
  TraceCapture log;
  Profile profile(8);
  profile.setRateSrc(500);
  EXPECT_TRUE(log.contains("Per-Source Rate Limit set to 500 pkts/s"));
  // 765 is the highest index sourceMeterIndex can give, 3 * 255, so the set must reach at least
  // that far.
  RateLimiter *meter = profile.srcMeters.at(765);
  ASSERT_NE(meter, nullptr);
  EXPECT_EQ(meter->limit, 500u);  // packets per second are not divided among threads
  ASSERT_TRUE(meter->admit(1000000, 300));

  log.clear();
  profile.setRateSrc(500);
  EXPECT_EQ(profile.srcMeters.at(765), meter);
  EXPECT_EQ(meter->sum, 300u);
  // Stronger than looking for one message: an unchanged rate must log nothing at all.
  EXPECT_EQ(log.text(), "");

  profile.setRateSrc(0);
  EXPECT_TRUE(profile.srcMeters.empty());
  profile.setRateSrc(-1);
  EXPECT_TRUE(profile.srcMeters.empty());

  struct Case {
    // The setters share one signature, so a single loop can run them. Each row pairs a setter with
    // its own wording, which catches one that is wired to the wrong rate name.
    void (Profile::*setter)(int32_t);
    const char *message;
  } cases[] = {
      {&Profile::setRateDst, "Per-Destination Rate Limit set to 7 pkts/s"},
      {&Profile::setUdpRateSrc, "Per-Source UDP Rate Limit set to 7 pkts/s"},
      {&Profile::setUdpRateDst, "Per-Destination UDP Rate Limit set to 7 pkts/s"},
      {&Profile::setSynRateSrc, "Per-Source SYN Rate Limit set to 7 pkts/s"},
      {&Profile::setSynRateDst, "Per-Destination SYN Rate Limit set to 7 pkts/s"},
      {&Profile::setSynAckRateSrc, "Per-Source SYN-ACK Rate Limit set to 7 pkts/s"},
      {&Profile::setSynAckRateDst, "Per-Destination SYN-ACK Rate Limit set to 7 pkts/s"},
      {&Profile::setIpsecRateSrc, "Per-Source IPSec Rate Limit set to 7 pkts/s"},
      {&Profile::setIpsecRateDst, "Per-Destination IPSec Rate Limit set to 7 pkts/s"},
      {&Profile::setGreRateSrc, "Per-Source GRE Rate Limit set to 7 pkts/s"},
      {&Profile::setGreRateDst, "Per-Destination GRE Rate Limit set to 7 pkts/s"},
      {&Profile::setDnsRateSrc, "Per-Source DNS Rate Limit set to 7 pkts/s"},
      {&Profile::setDnsRateTransactionId, "DNS Transaction-ID Rate Limit set to 7 pkts/s"},
  };
  for (const Case &c : cases) {
    // Without this a message left by an earlier row could satisfy a later one.
    log.clear();
    (profile.*c.setter)(7);
    EXPECT_TRUE(log.contains(c.message)) << c.message;
  }
  // Reading at 255 and 1023 also checks that these sets have at least 256 and 1024 slots.
  EXPECT_EQ(profile.dnsTransactionIdMeters.at(255)->limit, 7u);
  EXPECT_EQ(profile.greSrcMeters.at(1023)->limit, 7u);
}

TEST(Profile, MeterIndexesShareSlotsAcrossByteOrder) {
  // Only the first three bytes are added up: 10 + 1 + 2 and 2 + 1 + 10 both give 13, whatever the
  // last byte is. Addresses of one /24 network therefore share a meter, and so do unrelated
  // networks with the same sum.
  const uint8_t a[4] = {10, 1, 2, 9}, b[4] = {2, 1, 10, 77};
  EXPECT_EQ(sourceMeterIndex(a), 13u);
  EXPECT_EQ(sourceMeterIndex(b), 13u);
  EXPECT_EQ(destinationMeterIndex(a), destinationMeterIndex(b));
  const uint8_t top[4] = {255, 255, 255, 255};
  EXPECT_EQ(sourceMeterIndex(top), 765u);
  // The destination index is folded into 256 slots, so 765 becomes 253, while the source index
  // stays the plain sum.
  EXPECT_EQ(destinationMeterIndex(top), 765u % 256);
}

TEST(Profile, CopyFromKeepsMeterStateOfUnchangedRates) {
  Profile live(1), staged(1);
  live.setRateSrc(100);
  live.setSynRateDst(100);
  live.setGlobalThreshold(10);
  RateLimiter *src = live.srcMeters.at(13);
  RateLimiter *syn = live.synDstMeters.at(13);
  RateLimiter *threshold = live.thresholdMeter.get();
  // Leaves a count in each meter, so that the checks after the copy can tell a kept meter from one
  // rebuilt with the same limit.
  ASSERT_TRUE(src->admit(1000000, 60));
  ASSERT_TRUE(syn->admit(1000000, 60));
  ASSERT_TRUE(threshold->admit(1000000, 5000));

  staged.setRateSrc(100);     // unchanged
  staged.setSynRateDst(200);  // changed
  staged.setGlobalThreshold(10);
  staged.allDrop = 1;
  live.copyFrom(staged);

  EXPECT_EQ(live.srcMeters.at(13), src);
  EXPECT_EQ(src->sum, 60u);
  // 60 + 41 = 101 goes over the limit of 100. A meter that had been reset would admit these 41.
  EXPECT_FALSE(src->admit(1000000, 41));  // still counts the 60 of this second
  EXPECT_EQ(live.thresholdMeter.get(), threshold);
  EXPECT_EQ(threshold->sum, 5000u);
  // Fetched anew because the rate went from 100 to 200 and the set was rebuilt; the earlier
  // pointer must not be used after the copy.
  RateLimiter *fresh = live.synDstMeters.at(13);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->limit, 200u);
  EXPECT_EQ(fresh->sum, 0u);
  EXPECT_EQ(live.allDrop, 1);

  // A rate switched off in the source frees the live meters.
  Profile off(1);
  live.copyFrom(off);
  EXPECT_TRUE(live.srcMeters.empty());
  EXPECT_FALSE(live.thresholdMeter);
}

TEST(Profile, CopyFromCopiesEverySettingAndMatcher) {
  // The thread counts differ on purpose, to show that a threshold is copied as a setting and its
  // meter is worked out for the receiving profile.
  Profile source(1), target(4);
  source.kind = kProfileBlack;
  source.defaultVerdict = 1;
  source.bypass = 1;
  source.udpChecksum0Drop = 1;
  source.greAccept = 1;
  source.synAutoBlacklist = 1;
  source.synCheckMode = kSynCheckThreshold;
  source.synRfcThreshold = 77;
  source.udpFragmentPayloadMaxLen = 1200;
  source.tcpMssMax = 1460;
  source.synWlThreshold = 5;
  source.synWlSessionOnly = 1;
  source.synAckTcpAmpProtection = 1;
  source.dnsSubdomainMaxLen = 30;
  source.ttlDrop.set(64);
  source.tcpDstPortAccept.set(0x5000);
  source.dnsTypeDrop.set(255);
  source.setTcpThreshold(100);
  source.setDnsCheck(kDnsCheckMethodForceTcp);
  const uint8_t bytes[] = "GET";
  // The length 3 leaves out the terminating zero of the array. A result of 0 means that the
  // pattern was added.
  ASSERT_EQ(source.patterns->addPattern(bytes, 0, 3, PatternMatch::kFixedFromPayload), 0);
  ASSERT_EQ(source.httpFields->addRule("User-Agent: ", "curl"), 0);
  ASSERT_EQ(source.httpHosts->addHost("shop.test"), 0);
  // Gives the target a host of its own, so that the size of 1 after the copy proves that the list
  // is replaced and not appended to.
  ASSERT_EQ(target.httpHosts->addHost("old.test"), 0);

  target.copyFrom(source);
  EXPECT_EQ(target.kind, kProfileBlack);
  EXPECT_EQ(target.defaultVerdict, 1u);
  EXPECT_EQ(target.bypass, 1);
  EXPECT_EQ(target.udpChecksum0Drop, 1);
  EXPECT_EQ(target.greAccept, 1);
  EXPECT_EQ(target.synAutoBlacklist, 1);
  EXPECT_EQ(target.synCheckMode, kSynCheckThreshold);
  EXPECT_EQ(target.synRfcThreshold, 77);
  EXPECT_EQ(target.udpFragmentPayloadMaxLen, 1200);
  EXPECT_EQ(target.tcpMssMax, 1460u);
  EXPECT_EQ(target.synWlThreshold, 5);
  EXPECT_EQ(target.synWlSessionOnly, 1);
  // The test never assigns this member on the source, so the copy itself has to bring it into line
  // with the copied settings.
  EXPECT_EQ(target.synWlSessionOnlyActive, 1);
  EXPECT_EQ(target.synAckTcpAmpProtection, 1);
  EXPECT_EQ(target.dnsSubdomainMaxLen, 30);
  EXPECT_TRUE(target.ttlDrop.test(64));
  EXPECT_TRUE(target.tcpDstPortAccept.test(0x5000));
  EXPECT_TRUE(target.dnsTypeDrop.test(255));
  EXPECT_EQ(target.tcpThresholdMbps, 100);
  // 100 / 4 = 25 Mbit/s, or 3,125,000 bytes per second. Copying the source's meter as it stands
  // would give four times that, since the source has one thread.
  EXPECT_EQ(limitOf(target.tcpThresholdMeter), 25 * 125000ull);  // the target's own 4 threads
  EXPECT_EQ(target.dnsCheckMethod, kDnsCheckMethodForceTcp);
  EXPECT_EQ(target.patterns->size(), 1u);
  EXPECT_EQ(target.httpFields->size(), 1u);
  ASSERT_EQ(target.httpHosts->size(), 1u);
  EXPECT_STREQ(target.httpHosts->at(0), "shop.test");
}

TEST_F(CountingChecks, CopyFromKeepsCheckOfUnchangedMethod) {
  Profile live, staged;
  live.setSynCheck(kSynCheckMethodRfc);
  live.setDnsCheck(kDnsCheckMethodForceTcp);
  Check *syn = live.synCheck;
  // Two calls leave a count of 2 in the object, which a check built anew by the copy would not
  // have.
  syn->check(nullptr, nullptr, &live, 0, nullptr);
  syn->check(nullptr, nullptr, &live, 0, nullptr);
  EXPECT_EQ(liveChecks, 2);

  staged.setSynCheck(kSynCheckMethodRfc);         // unchanged
  staged.setDnsCheck(kCheckMethodNone);           // changed
  staged.setHttpsSynCheck(kSynCheckMethodRfc);    // changed
  // The live profile gets its own HTTPS check and does not share the staged one. Each profile
  // frees its checks when it is destroyed, so a shared pointer would be freed twice.
  live.copyFrom(staged);
  EXPECT_EQ(live.synCheck, syn);
  EXPECT_EQ(static_cast<CountingCheck *>(live.synCheck)->calls, 2u);
  // The cast yields null for a plain check, which is how these two lines tell the kinds apart.
  EXPECT_NE(dynamic_cast<CountingCheck *>(live.httpsSynCheck), nullptr);
  EXPECT_EQ(dynamic_cast<CountingCheck *>(live.dnsCheck), nullptr);  // plain again
  // Live: the kept SYN check and the new HTTPS one, the DNS check freed;
  // staged holds two of its own.
  EXPECT_EQ(liveChecks, 2 + 2);
}

TEST_F(CountingChecks, ReplacingAMethodFreesTheOldCheck) {
  {
    Profile profile;
    profile.setSynCheck(kSynCheckMethodRfc);
    EXPECT_EQ(liveChecks, 1);
    profile.setSynCheck(kSynCheckMethodRfc);  // unchanged: no new object
    EXPECT_EQ(liveChecks, 1);
    profile.setSynCheck(kSynCheckMethodProxy);
    // Still 1 after the change of method: the new check was built and the old one freed.
    EXPECT_EQ(liveChecks, 1);
    EXPECT_EQ(static_cast<CountingCheck *>(profile.synCheck)->method, kSynCheckMethodProxy);
    // A subclass built as a plug-in would build it is never taken for plain.
    EXPECT_FALSE(profile.synCheck->isPlain());
    profile.setSynCheck(kCheckMethodNone);
    EXPECT_EQ(liveChecks, 0);
    EXPECT_TRUE(profile.synCheck->isPlain());
    profile.defaultVerdict = 1;
    EXPECT_EQ(profile.synCheck->check(nullptr, nullptr, &profile, 0, nullptr), 1);

    profile.setSynAckCheck(kSynCheckMethodRfc);
    profile.setDnsCheck(kDnsCheckMethodForceTcp);
    // Two counted checks exist at this point, so the 0 below shows that reset() frees them as well
    // as putting plain ones in their place.
    profile.reset();  // plain checks everywhere
    EXPECT_EQ(liveChecks, 0);
    EXPECT_EQ(profile.synAckCheckMethod, kCheckMethodNone);
    // Leaves one counted check alive at the end of the block, so that the last count depends on
    // the destructor and not on reset().
    profile.setHttpsSynCheck(kSynCheckMethodRfc);
  }
  EXPECT_EQ(liveChecks, 0);  // the destructor frees its checks
}
