/*
 * Applies settings by name and value to Profile objects and checks the resulting fields, the
 * return code and the logged text. The kAccepted table pairs a setting with a predicate on the
 * profile; one test runs the predicates, and another resolves the same names to prove that no row
 * of the settings table is left untested. The tests for refused values and unknown names first
 * load known values with preset, apply one bad setting, and then use presetHolds to show that
 * nothing moved. The last test keeps one profile over several calls to check that settings
 * accumulate.
 */
#include "ProfileSettings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>

#include "Profile.h"
#include "TraceCapture.h"

using testsupport::TraceCapture;

namespace {

using Expect = std::function<bool(const Profile &)>;

// One setting and the state it must lead to. The predicate sees a new Profile to which only this
// setting was applied, so it may also check what is absent, such as a bitset count of exactly 1.
struct Accepted {
  const char *name;
  const char *value;  // null: the field has no value
  Expect holds;
};

// True when the profile holds exactly one pattern with these properties. The size is checked
// before at(0), and the length before memcmp, so the comparison never runs past the shorter of the
// two buffers. The bytes are compared as raw data, which lets the expected text hold values such
// as "\xde\xad".
bool patternIs(const Profile &p, uint16_t offset, int32_t mode, const std::string &bytes) {
  if (p.patterns->size() != 1) return false;
  const PatternMatch::Pattern &pattern = p.patterns->at(0);
  return pattern.offset == offset && pattern.mode == mode && pattern.length == bytes.size() &&
         memcmp(pattern.data, bytes.data(), bytes.size()) == 0;
}

// TCP.SYN.CHECK_METHOD sets three methods at once, so they are checked together. RFC gives 1, 1, 1
// and DISABLED gives 0, 0, 0, while PROXY gives 2, 1, 1: it changes the plain SYN method and
// leaves the other two at 1.
bool synMethods(const Profile &p, uint32_t syn, uint32_t https, uint32_t synAck) {
  return p.synCheckMethod == syn && p.httpsSynCheckMethod == https && p.synAckCheckMethod == synAck;
}

// A name may appear several times with different values. A new row in the settings table needs at
// least one entry here, or EveryRowIsCovered fails. Worked numbers: source port 65589 - 65536 =
// 53, so the bit for port 53 is set. The value -1 is kept as -1 in the signed THRESHOLD, which
// then has no meter, but becomes UINT32_MAX in TCP.MSS.MAX. A rate of 0 leaves its meters empty,
// while the positive rates checked for meters must have created them.
const Accepted kAccepted[] = {
    // Flags by presence: the value is never read.
    {"BYPASS", "TRUE", [](const Profile &p) { return p.bypass == 1; }},
    {"ALL.DROP", "0", [](const Profile &p) { return p.allDrop == 1; }},
    {"ALL.ACCEPT", nullptr, [](const Profile &p) { return p.allAccept == 1; }},
    {"ICMP.DROP", "FALSE", [](const Profile &p) { return p.icmpDrop == 1; }},
    {"ICMP.ACCEPT", "1", [](const Profile &p) { return p.icmpAccept == 1; }},
    {"IPSEC.DROP", "1", [](const Profile &p) { return p.ipsecDrop == 1; }},
    {"IPSEC.ACCEPT", "1", [](const Profile &p) { return p.ipsecAccept == 1; }},
    {"GRE.DROP", "1", [](const Profile &p) { return p.greDrop == 1; }},
    {"GRE.ACCEPT", "1", [](const Profile &p) { return p.greAccept == 1; }},
    {"UDP.DROP", "1", [](const Profile &p) { return p.udpDrop == 1; }},
    {"UDP.ACCEPT", "1", [](const Profile &p) { return p.udpAccept == 1; }},
    {"UDP.FRAGMENT.DROP", "1", [](const Profile &p) { return p.udpFragmentDrop == 1; }},
    {"UDP.CHECKSUM0.DROP", "1", [](const Profile &p) { return p.udpChecksum0Drop == 1; }},
    {"TCP.DROP", "1", [](const Profile &p) { return p.tcpDrop == 1; }},
    {"TCP.ACCEPT", "1", [](const Profile &p) { return p.tcpAccept == 1; }},
    {"TCP.SYN.NOOPTION.DROP", "1", [](const Profile &p) { return p.tcpSynNoOptionDrop == 1; }},
    {"TCP.SYN.NOSEQNUM.DROP", "1", [](const Profile &p) { return p.tcpSynNoSeqNumDrop == 1; }},
    {"TCP.SYN.PAYLOAD.DROP", "1", [](const Profile &p) { return p.tcpSynPayloadDrop == 1; }},
    {"TCP.SYN.WL_SESSION_ONLY", "1",
     [](const Profile &p) { return p.synWlSessionOnly == 1 && p.synWlSessionOnlyActive == 1; }},
    {"TCP.SYNACK.WL_SESSION", "1", [](const Profile &p) { return p.synAckWlSession == 1; }},
    {"TCP.SYNACK.TCP_AMP_PROTECTION", "1", [](const Profile &p) { return p.synAckTcpAmpProtection == 1; }},
    {"TCP.SYN.AUTO_BLACKLIST", "1", [](const Profile &p) { return p.synAutoBlacklist == 1; }},
    // Numbered flags, found by the pattern of their name.
    {"IP.TTL.64.DROP", "1", [](const Profile &p) { return p.ttlDrop.test(64) && p.ttlDrop.count() == 1; }},
    {"IP.TTL.255.ACCEPT", "1", [](const Profile &p) { return p.ttlAccept.test(255); }},
    {"IP.TTL.0.DROP", "1", [](const Profile &p) { return p.ttlDrop.test(0); }},
    {"ICMP.TYPE.8.DROP", "1", [](const Profile &p) { return p.icmpTypeDrop.test(8); }},
    {"ICMP.TYPE.3.ACCEPT", "1", [](const Profile &p) { return p.icmpTypeAccept.test(3); }},
    {"DNS.REQUEST.TYPE.255.DROP", "1", [](const Profile &p) { return p.dnsTypeDrop.test(255); }},
    // Ports are set in network order, and taken modulo 65,536.
    {"UDP.DST.53.DROP", "1",
     [](const Profile &p) { return p.udpDstPortDrop.test(htons(53)) && p.udpDstPortDrop.count() == 1; }},
    {"UDP.SRC.65589.ACCEPT", "1", [](const Profile &p) { return p.udpSrcPortAccept.test(htons(53)); }},
    {"UDP.SRC.123.DROP", "1", [](const Profile &p) { return p.udpSrcPortDrop.test(htons(123)); }},
    {"UDP.DST.5353.ACCEPT", "1", [](const Profile &p) { return p.udpDstPortAccept.test(htons(5353)); }},
    {"TCP.SRC.0.DROP", "1", [](const Profile &p) { return p.tcpSrcPortDrop.test(0); }},
    {"TCP.SRC.22.ACCEPT", "1", [](const Profile &p) { return p.tcpSrcPortAccept.test(htons(22)); }},
    {"TCP.DST.80.DROP", "1", [](const Profile &p) { return p.tcpDstPortDrop.test(htons(80)); }},
    {"TCP.DST.65535.ACCEPT", "1", [](const Profile &p) { return p.tcpDstPortAccept.test(0xFFFF); }},
    // Numbers.
    {"THRESHOLD", "100", [](const Profile &p) { return p.thresholdMbps == 100 && p.thresholdMeter; }},
    {"THRESHOLD", "-1", [](const Profile &p) { return p.thresholdMbps == -1 && !p.thresholdMeter; }},
    {"RATE.SRC", "500", [](const Profile &p) { return p.rateSrc == 500 && !p.srcMeters.empty(); }},
    {"RATE.DST", "0", [](const Profile &p) { return p.rateDst == 0 && p.dstMeters.empty(); }},
    {"IPSEC.RATE.SRC", "10", [](const Profile &p) { return p.ipsecRateSrc == 10 && !p.ipsecSrcMeters.empty(); }},
    {"IPSEC.RATE.DST", "11", [](const Profile &p) { return p.ipsecRateDst == 11; }},
    {"GRE.RATE.SRC", "12", [](const Profile &p) { return p.greRateSrc == 12; }},
    {"GRE.RATE.DST", "13", [](const Profile &p) { return p.greRateDst == 13 && !p.greDstMeters.empty(); }},
    {"UDP.PAYLOAD.MIN_LEN", "8", [](const Profile &p) { return p.udpPayloadMinLen == 8; }},
    {"UDP.PAYLOAD.MAX_LEN", "1400", [](const Profile &p) { return p.udpPayloadMaxLen == 1400; }},
    {"UDP.FRAGMENT.PAYLOAD.MIN_LEN", "100", [](const Profile &p) { return p.udpFragmentPayloadMinLen == 100; }},
    {"UDP.FRAGMENT.PAYLOAD.MAX_LEN", "1000", [](const Profile &p) { return p.udpFragmentPayloadMaxLen == 1000; }},
    {"UDP.RATE.SRC", "14", [](const Profile &p) { return p.udpRateSrc == 14 && !p.udpSrcMeters.empty(); }},
    {"UDP.RATE.DST", "15", [](const Profile &p) { return p.udpRateDst == 15; }},
    {"TCP.MSS.MAX", "1460", [](const Profile &p) { return p.tcpMssMax == 1460; }},
    {"TCP.MSS.MAX", "-1", [](const Profile &p) { return p.tcpMssMax == UINT32_MAX; }},
    {"TCP.SYN.RFC.THRESHOLD", "2000", [](const Profile &p) { return p.synRfcThreshold == 2000; }},
    {"TCP.THRESHOLD", "3000", [](const Profile &p) {
       // The setting is in megabits per second and the meter's limit in bytes per second: 3000 *
       // 125000 = 375,000,000. The ull suffix makes the product unsigned 64-bit. The meter is
       // dereferenced, so applying the setting has to create it.
       return p.tcpThresholdMbps == 3000 && p.tcpThresholdMeter->limit == 3000 * 125000ull;
     }},
    {"TCP.SYN.RATE.SRC", "16", [](const Profile &p) { return p.synRateSrc == 16 && !p.synSrcMeters.empty(); }},
    {"TCP.SYN.RATE.DST", "17", [](const Profile &p) { return p.synRateDst == 17; }},
    {"TCP.SYNACK.RATE.SRC", "18", [](const Profile &p) { return p.synAckRateSrc == 18; }},
    {"TCP.SYNACK.RATE.DST", "19", [](const Profile &p) { return p.synAckRateDst == 19 && !p.synAckDstMeters.empty(); }},
    {"TCP.SYN.WL_THRESHOLD", "50", [](const Profile &p) { return p.synWlThreshold == 50; }},
    {"DNS.REQUEST.RATE.SRC", "20", [](const Profile &p) { return p.dnsRateSrc == 20 && !p.dnsSrcMeters.empty(); }},
    {"DNS.REQUEST.RATE.TRANSACTION_ID", "21", [](const Profile &p) {
       // Storing the number isn't enough: the rate also needs its own set of meters, separate from
       // those of the source rate.
       return p.dnsRateTransactionId == 21 && !p.dnsTransactionIdMeters.empty();
     }},
    {"DNS.REQUEST.THRESHOLD", "5000", [](const Profile &p) {
       // Unlike the TCP threshold above, this limit is the configured number itself, with no
       // conversion from megabits.
       return p.dnsThreshold == 5000 && p.dnsThresholdMeter->limit == 5000;
     }},
    {"DNS.REQUEST.SUBDOMAIN_MAX_LEN", "40", [](const Profile &p) { return p.dnsSubdomainMaxLen == 40; }},
    // Texts.
    {"DEFAULT", "DROP", [](const Profile &p) { return p.defaultVerdict == 1; }},
    {"DEFAULT", "PASS", [](const Profile &p) { return p.defaultVerdict == 0; }},
    {"TCP.SYN.CHECK", "ENABLED", [](const Profile &p) { return p.synCheckMode == kSynCheckEnabled; }},
    {"TCP.SYN.CHECK", "DISABLED", [](const Profile &p) { return p.synCheckMode == kSynCheckDisabled; }},
    {"TCP.SYN.CHECK", "THRESHOLD", [](const Profile &p) { return p.synCheckMode == kSynCheckThreshold; }},
    {"TCP.SYN.CHECK", "AUTO", [](const Profile &p) { return p.synCheckMode == kSynCheckAuto; }},
    {"TCP.SYN.CHECK_METHOD", "RFC", [](const Profile &p) { return synMethods(p, 1, 1, 1); }},
    {"TCP.SYN.CHECK_METHOD", "PROXY", [](const Profile &p) { return synMethods(p, 2, 1, 1); }},
    {"TCP.SYN.CHECK_METHOD", "DISABLED", [](const Profile &p) { return synMethods(p, 0, 0, 0); }},
    {"DNS.REQUEST.CHECK_METHOD", "FORCETCP", [](const Profile &p) { return p.dnsCheckMethod == 1; }},
    {"DNS.REQUEST.CHECK_METHOD", "DISABLED", [](const Profile &p) { return p.dnsCheckMethod == 0; }},
    {"PATTERN.1.DROP", "hex,payload+any,47 45 54",
     [](const Profile &p) { return patternIs(p, 0, PatternMatch::kAnyFromPayload, "GET"); }},
    {"PATTERN.0.DROP", "HEX,Payload+12,dead",
     [](const Profile &p) { return patternIs(p, 12, PatternMatch::kFixedFromPayload, "\xde\xad"); }},
    {"PATTERN.2.DROP", "string,12,abc",
     [](const Profile &p) { return patternIs(p, 12, PatternMatch::kFixedFromFrame, "abc"); }},
    {"PATTERN.32767.DROP", "string,ANY,a,b,c",
     [](const Profile &p) { return patternIs(p, 0, PatternMatch::kAnyFromFrame, "a,b,c"); }},
    {"HTTP.REQUEST.FIELD.1.DROP", "User-Agent: ,curl,x", [](const Profile &p) {
       // Only the first comma separates header from value. The header keeps its trailing space,
       // and the second comma stays in the value, giving "curl,x".
       return p.httpFields->size() == 1 && strcmp(p.httpFields->at(0).header, "User-Agent: ") == 0 &&
              strcmp(p.httpFields->at(0).value, "curl,x") == 0;
     }},
    {"HTTP.REQUEST.HOST.3.PASS", "shop.test", [](const Profile &p) {
       // The 3 in the name is a rule number and not a position: the only host is found at index 0.
       return p.httpHosts->size() == 1 && strcmp(p.httpHosts->at(0), "shop.test") == 0;
     }},
};

}  // namespace

TEST(ProfileSettings, EachSettingSetsItsField) {
  for (const Accepted &c : kAccepted) {
    // A new profile for each entry, so that several entries for one name, like the four values of
    // TCP.SYN.CHECK, can't pass on what an earlier one left behind.
    Profile profile;
    EXPECT_EQ(profile.applySetting(c.name, c.value), Profile::kSettingApplied) << c.name;
    // The null value of ALL.ACCEPT must not reach the stream as a char pointer, hence the
    // "(none)".
    EXPECT_TRUE(c.holds(profile)) << c.name << " = " << (c.value ? c.value : "(none)");
  }
}

// Walks the settings table and looks for an entry of kAccepted that resolves to each row. Numbered
// names count for their pattern row, so IP.TTL.64.DROP and IP.TTL.0.DROP both cover the same one.
TEST(ProfileSettings, EveryRowIsCovered) {
  size_t count;
  const ProfileSetting *rows = profileSettings(&count);
  for (size_t i = 0; i < count; i++) {
    bool covered = false;
    for (const Accepted &c : kAccepted) {
      // The lookup needs somewhere to put the number found in a name; its value plays no part
      // here.
      uint16_t number;
      // Compares addresses, which works only while findProfileSetting returns pointers into the
      // array that profileSettings hands out. A name that isn't found gives null and matches no
      // row.
      if (findProfileSetting(c.name, &number) == &rows[i]) covered = true;
    }
    EXPECT_TRUE(covered) << rows[i].name;
  }
}

// A profile with a known value in every field the refusals below aim at.
void preset(Profile &p) {
  // presetHolds spells out the same values, so a change here has to be made there too. No pattern,
  // HTTP field or HTTP host is added, which lets presetHolds expect those lists to be empty.
  const char *settings[][2] = {
      {"THRESHOLD", "7"},        {"RATE.SRC", "9"},         {"RATE.DST", "9"},
      {"TCP.MSS.MAX", "1400"},   {"UDP.PAYLOAD.MIN_LEN", "5"}, {"DEFAULT", "DROP"},
      {"TCP.SYN.CHECK", "ENABLED"}, {"TCP.SYN.CHECK_METHOD", "PROXY"},
      {"DNS.REQUEST.CHECK_METHOD", "FORCETCP"}, {"TCP.SYN.RFC.THRESHOLD", "3"},
  };
  // ASSERT_EQ leaves only this function, which is why it returns void; the calling test carries on
  // with a half-filled profile, and presetHolds then reports it. The literal 0 stands for the same
  // result as Profile::kSettingApplied.
  for (const auto &setting : settings) ASSERT_EQ(p.applySetting(setting[0], setting[1]), 0) << setting[0];
}

// Checks more than the plain numbers: the threshold and source meters must still exist, so a
// refused value can't have dropped them on the way. The three empty lists show that a refused rule
// wasn't appended before its value was found to be bad.
bool presetHolds(const Profile &p) {
  return p.thresholdMbps == 7 && p.thresholdMeter && p.rateSrc == 9 && !p.srcMeters.empty() &&
         p.rateDst == 9 && p.tcpMssMax == 1400 && p.udpPayloadMinLen == 5 && p.defaultVerdict == 1 &&
         p.synCheckMode == kSynCheckEnabled && synMethods(p, 2, 1, 1) && p.dnsCheckMethod == 1 &&
         p.synRfcThreshold == 3 && p.patterns->size() == 0 && p.httpFields->size() == 0 &&
         p.httpHosts->size() == 0;
}

// Each name here is known and only its value is bad. Numbers must be whole: "12abc", "1.5" and "
// 5" with its leading space are all refused. They must also fit: 3000000000 is above the signed
// 32-bit maximum of 2147483647, 99999999999 is above 4294967295, the twenty nines exceed 64 bits,
// and a pattern offset of 70000 exceeds 65535. Keywords are case-sensitive, so "drop" fails where
// "DROP" works, although a pattern accepts both "hex" and "HEX".
TEST(ProfileSettings, BadValuesAreRefusedAndLogged) {
  struct Refused {
    const char *name;
    const char *value;
    // A part of the expected log text, not the whole of it; some cases give only the end that
    // names the setting. Patterns whose data comes out with length 0, such as the hex text "zz",
    // have a message of their own with the rule number.
    const char *logged;
  } cases[] = {
      {"THRESHOLD", "fast", "Invalid value 'fast' for profile setting THRESHOLD"},
      {"THRESHOLD", nullptr, "Profile setting THRESHOLD has no value"},
      {"RATE.SRC", "12abc", "Invalid value '12abc' for profile setting RATE.SRC"},
      {"RATE.SRC", "", "Invalid value '' for profile setting RATE.SRC"},
      {"RATE.DST", "-", "Invalid value '-' for profile setting RATE.DST"},
      {"RATE.DST", " 5", "Invalid value ' 5' for profile setting RATE.DST"},
      {"RATE.DST", "3000000000", "Invalid value '3000000000' for profile setting RATE.DST"},
      {"TCP.MSS.MAX", "99999999999", "Invalid value '99999999999' for profile setting TCP.MSS.MAX"},
      {"TCP.SYN.RFC.THRESHOLD", "99999999999999999999", "for profile setting TCP.SYN.RFC.THRESHOLD"},
      {"UDP.PAYLOAD.MIN_LEN", "1.5", "Invalid value '1.5' for profile setting UDP.PAYLOAD.MIN_LEN"},
      {"DEFAULT", "drop", "Invalid value 'drop' for profile setting DEFAULT"},
      {"DEFAULT", nullptr, "Profile setting DEFAULT has no value"},
      {"TCP.SYN.CHECK", "SOMETIMES", "Invalid value 'SOMETIMES' for profile setting TCP.SYN.CHECK"},
      {"TCP.SYN.CHECK_METHOD", "MAGIC", "Invalid value 'MAGIC' for profile setting TCP.SYN.CHECK_METHOD"},
      {"DNS.REQUEST.CHECK_METHOD", "UDP", "Invalid value 'UDP' for profile setting DNS.REQUEST.CHECK_METHOD"},
      {"PATTERN.2.DROP", "hex,12", "Invalid value 'hex,12' for profile setting PATTERN.2.DROP"},
      {"PATTERN.3.DROP", "string,12,", "Invalid pattern #3 (len = 0)"},
      {"PATTERN.4.DROP", "hex,any,zz", "Invalid pattern #4 (len = 0)"},
      {"PATTERN.5.DROP", "string,12x,abc", "for profile setting PATTERN.5.DROP"},
      {"PATTERN.6.DROP", "string,70000,abc", "for profile setting PATTERN.6.DROP"},
      {"PATTERN.7.DROP", "string,,abc", "for profile setting PATTERN.7.DROP"},
      {"HTTP.REQUEST.FIELD.1.DROP", "no comma", "for profile setting HTTP.REQUEST.FIELD.1.DROP"},
      {"HTTP.REQUEST.FIELD.2.DROP", ",curl", "for profile setting HTTP.REQUEST.FIELD.2.DROP"},
      {"HTTP.REQUEST.HOST.1.PASS", "", "for profile setting HTTP.REQUEST.HOST.1.PASS"},
  };
  for (const Refused &c : cases) {
    Profile profile;
    preset(profile);
    // Created after preset, so the text searched below comes from the call under test.
    TraceCapture log(Trace::kWarning);
    // Refused is a different result from unknown: the name was found, but its value wasn't
    // accepted.
    EXPECT_EQ(profile.applySetting(c.name, c.value), Profile::kSettingRefused) << c.name;
    EXPECT_TRUE(presetHolds(profile)) << c.name << " = " << (c.value ? c.value : "(none)");
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
}

// Numbers in names are matched strictly. TTL and type numbers don't wrap as ports do, and rule
// numbers have an upper end: PATTERN.32767.DROP is accepted above, while PATTERN.40000.DROP is
// unknown. Letter case and extra text before or after a name count as well.
TEST(ProfileSettings, UnknownNamesChangeNothing) {
  const char *names[] = {
      "IP.TTL.300.DROP",    // TTL, ICMP and DNS type numbers stop at 255
      "ICMP.TYPE.256.ACCEPT", "DNS.REQUEST.TYPE.99999.DROP", "IP.TTL..DROP", "IP.TTL.x5.DROP",
      "IP.TTL.-5.DROP",     "IP.TTL.5.DROPPED", "XIP.TTL.5.DROP",
      "PATTERN.01.DROP",    // only the plain decimal form of a rule number
      "PATTERN.+1.DROP",    "PATTERN.40000.DROP", "HTTP.REQUEST.HOST.007.PASS",
      "all.drop",           "ALL.DROP.EXTRA", "NOPE", "",
  };
  for (const char *name : names) {
    Profile profile;
    preset(profile);
    TraceCapture log;
    // The value has the form of a pattern rule, so names like PATTERN.01.DROP are turned down for
    // the name and not for what follows it.
    EXPECT_EQ(profile.applySetting(name, "string,0,abc"), Profile::kSettingUnknown) << name;
    EXPECT_TRUE(presetHolds(profile)) << name;
    // preset sets none of these bits, so a number cut down to eight bits would show up here: TTL
    // 300 would become 44, ICMP type 256 would become 0 and DNS type 99999 would become 159.
    EXPECT_TRUE(profile.ttlDrop.none() && profile.icmpTypeAccept.none() && profile.dnsTypeDrop.none());
    EXPECT_TRUE(log.contains(std::string("Unrecognised profile setting ") + name)) << log.text();
  }
}

// Uses one profile throughout, unlike the tests above, to show that a later setting adds to the
// earlier ones instead of replacing them.
TEST(ProfileSettings, SettingsAddUpInOneProfile) {
  Profile profile;
  // Both rules have the same text and differ only in their number, yet they must be stored as two
  // patterns.
  for (const char *name : {"PATTERN.1.DROP", "PATTERN.2.DROP"}) ASSERT_EQ(profile.applySetting(name, "string,any,x"), 0);
  // These flags are set by presence, so a null value is accepted.
  ASSERT_EQ(profile.applySetting("IP.TTL.1.DROP", nullptr), 0);
  ASSERT_EQ(profile.applySetting("IP.TTL.2.DROP", nullptr), 0);
  EXPECT_EQ(profile.patterns->size(), 2u);
  EXPECT_EQ(profile.ttlDrop.count(), 2u);
  // A method set again with the same value keeps its checks.
  ASSERT_EQ(profile.applySetting("TCP.SYN.CHECK_METHOD", "PROXY"), 0);
  // Kept only for comparison and never dereferenced: after the second call, synCheck must still
  // point to the same object.
  Check *syn = profile.synCheck;
  ASSERT_EQ(profile.applySetting("TCP.SYN.CHECK_METHOD", "PROXY"), 0);
  EXPECT_EQ(profile.synCheck, syn);
}
