// The SYN RFC check's acceptance set: the default table, the slot orders,
// and the once-a-second adaptation to the good-SYN rate.
#include "SynRFCCheck.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DNSCheck.h"
#include "Profile.h"
#include "VirtualScrubber.h"

namespace {

// Drives SynRFCCheck with a made-up clock and a running total of good SYNs, then reads its public
// fields directly. The slot tests pin the fixed tables first, because the level rows take their
// expected counts from them. Each row replays a list of seconds through updateLevel, whose first
// call only sets the baseline for the differences that follow. The last test reaches the same
// class through Profile settings and checks which objects the profile holds.
constexpr uint32_t kStart = 1700000000;

TEST(SynRfcSlots, DefaultTable) {
  const SynRFCCheck::SlotSet &slots = SynRFCCheck::defaultSlots();
  // Refused: slot 0 and the gaps between the ranges.
  std::set<int> refused = {0, 179, 207, 212, 213, 214, 215, 216, 221, 222, 223, 224, 225, 231, 232, 233,
                           235, 236, 237, 238, 239, 243, 244, 247, 249, 255};
  // Walks the whole table, so a slot missing from the refused list must be accepted, including
  // those above 255.
  for (int slot = 0; slot < SynRFCCheck::kSlots; slot++)
    EXPECT_EQ(slots.test(slot), refused.count(slot) == 0) << "slot " << slot;
  EXPECT_EQ(SynRFCCheck().accepted, slots);
}

TEST(SynRfcSlots, EachOrderHolds256DistinctSlots) {
  for (int32_t type : {kTargetWeb, kTargetDns, kTargetGame, kTargetIsp, kTargetHsp}) {
    const uint16_t *order = SynRFCCheck::slotOrder(type);
    // A repeated slot would shrink this set, and the counts of 256 minus the level in the rows
    // below would no longer hold. The set is sorted, so its two ends bound every entry.
    std::set<int> seen(order, order + SynRFCCheck::kOrderLength);
    EXPECT_EQ(seen.size(), 256u) << "type " << type;
    EXPECT_GE(*seen.begin(), 1) << "type " << type;
    EXPECT_LT(*seen.rbegin(), SynRFCCheck::kSlots) << "type " << type;
  }
  // These compare pointers: game and ISP targets share one array, and HSP targets use the web one.
  EXPECT_EQ(SynRFCCheck::slotOrder(kTargetGame), SynRFCCheck::slotOrder(kTargetIsp));
  EXPECT_NE(SynRFCCheck::slotOrder(kTargetDns), SynRFCCheck::slotOrder(kTargetWeb));
  EXPECT_EQ(SynRFCCheck::slotOrder(kTargetHsp), SynRFCCheck::slotOrder(kTargetWeb));
}

// A run of seconds: the good SYNs counted in each (a negative entry skips
// that many seconds without a packet), then the level and the set.
struct LevelRow {
  const char *name;
  int32_t threshold;
  int32_t type;
  bool sessionOnly;
  std::vector<int64_t> perSecond;
  int32_t level;
  // Compared as a set, so the order written here does not matter; empty means not compared.
  std::vector<int> lastAccepted;  // exactly these slots, when given
  int acceptedCount;              // -1: not compared
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const LevelRow &row, std::ostream *out) { *out << row.name; }

class SynRfcLevel : public ::testing::TestWithParam<LevelRow> {};

TEST_P(SynRfcLevel, Row) {
  const LevelRow &row = GetParam();
  SynRFCCheck check;
  uint64_t good = 0;
  uint32_t second = kStart;
  // Baseline call at total 0, so that the first entry counts as the increase of exactly one
  // second.
  check.updateLevel(good, second, row.threshold, row.type, row.sessionOnly);
  for (int64_t n : row.perSecond) {
    if (n < 0) {
      // Only the clock moves. After -2 the next entry adds one more second, so updateLevel sees a
      // jump of three.
      second += static_cast<uint32_t>(-n);
      continue;
    }
    good += static_cast<uint64_t>(n);
    check.updateLevel(good, ++second, row.threshold, row.type, row.sessionOnly);
  }
  EXPECT_EQ(check.level, row.level);
  // A row must not end with a negative entry: the clock would then be ahead of the last call and
  // this would fail.
  EXPECT_EQ(check.lastSecond, second);
  EXPECT_EQ(check.lastGoodSyn, good);
  if (!row.lastAccepted.empty()) {
    SynRFCCheck::SlotSet expected;
    for (int slot : row.lastAccepted) expected.set(slot);
    EXPECT_EQ(check.accepted, expected);
  }
  if (row.acceptedCount >= 0) {
    EXPECT_EQ(static_cast<int>(check.accepted.count()), row.acceptedCount);
  }
}

const int kDefaultCount = static_cast<int>(SynRFCCheck::defaultSlots().count());
// Fifteen steps of 16 give 240; the sixteenth would give 256 and meets the cap of 253, which
// leaves 256 - 253 = 3 slots.
const std::vector<int64_t> k16SecondsAt2000(16, 2000);

// Each level takes one slot from the 256 of the order. With a threshold of 1000, 1099 and 901 are
// just inside the band and 899 just outside. A gap costs 8 once, however many seconds it spans: 32
// becomes 24 after -2. Row names hold spaces and signs that test names do not allow, hence the
// index.
INSTANTIATE_TEST_SUITE_P(
    Rows, SynRfcLevel,
    ::testing::Values(
        LevelRow{"2000 good SYNs over a threshold of 1000 raise the level by 16", 1000, kTargetWeb, false, {2000}, 16, {},
                 256 - 16},
        LevelRow{"16 such seconds cap it at 253: three web slots remain", 1000, kTargetWeb, false, k16SecondsAt2000, 253,
                 {299, 99, 100}, -1},
        LevelRow{"the same for a DNS target", 1000, kTargetDns, false, k16SecondsAt2000, 253, {299, 100, 99}, -1},
        LevelRow{"the same for a game target", 1000, kTargetGame, false, k16SecondsAt2000, 253, {29, 30, 99}, -1},
        LevelRow{"within 10 % of the threshold the level stays", 1000, kTargetWeb, false, {2000, 2000, 1000, 1099, 901}, 32,
                 {}, 256 - 32},
        LevelRow{"below 90 % it falls by 4", 1000, kTargetWeb, false, {2000, 2000, 899}, 28, {}, 256 - 28},
        LevelRow{"a skipped second lowers it by 8", 1000, kTargetWeb, false, {2000, 2000, -2, 1000}, 24, {}, 256 - 24},
        LevelRow{"at 8 or less a skipped second makes it 0", 1000, kTargetWeb, false, {2000, 899, 899, -3, 1000}, 0, {},
                 256},
        LevelRow{"with the threshold off the set never changes", -1, kTargetWeb, false, k16SecondsAt2000, 0, {},
                 kDefaultCount},
        LevelRow{"a threshold of 0 is off as well", 0, kTargetGame, true, k16SecondsAt2000, 0, {}, kDefaultCount},
        LevelRow{"level 0 in session-only mode is the default table", 1000, kTargetWeb, true, {2000, 0, 0, 0, 0}, 0, {},
                 kDefaultCount},
        LevelRow{"level 0 otherwise is the whole order of the type", 1000, kTargetDns, false, {0}, 0, {}, 256}),
    [](const ::testing::TestParamInfo<LevelRow> &info) { return "Row" + std::to_string(info.index); });

TEST(SynRfcLevel, ThresholdOffLeavesAnAdaptedSetAlone) {
  SynRFCCheck check;
  check.updateLevel(0, kStart, 1000, kTargetWeb, false);
  check.updateLevel(2000, kStart + 1, 1000, kTargetWeb, false);
  SynRFCCheck::SlotSet adapted = check.accepted;
  // Without an adapted set the comparison at the end would prove nothing.
  ASSERT_EQ(check.level, 16);
  // Turned off: level and applied level 0, the set as it was.
  check.updateLevel(4000, kStart + 2, -1, kTargetWeb, false);
  EXPECT_EQ(check.level, 0);
  EXPECT_EQ(check.appliedLevel, 0);
  EXPECT_EQ(check.accepted, adapted);
}

// The profile's setters put the check classes in their slots.
TEST(CheckSlots, MethodsMakeTheirChecks) {
  Profile profile;
  ASSERT_EQ(profile.applySetting("TCP.SYN.CHECK_METHOD", "RFC"), Profile::kSettingApplied);
  ASSERT_EQ(profile.applySetting("DNS.REQUEST.CHECK_METHOD", "FORCETCP"), Profile::kSettingApplied);
  // One TCP setting fills three slots, so all three are checked.
  for (Check *check : {profile.synCheck, profile.httpsSynCheck, profile.synAckCheck})
    EXPECT_NE(dynamic_cast<SynRFCCheck *>(check), nullptr);
  EXPECT_NE(dynamic_cast<DNSCheck *>(profile.dnsCheck), nullptr);

  // The state of a check whose method stays survives a copy.
  auto *rfc = static_cast<SynRFCCheck *>(profile.synCheck);
  // A marker value, which shows below that the object and its state were kept.
  rfc->level = 48;
  Profile staged;
  staged.applySetting("TCP.SYN.CHECK_METHOD", "RFC");
  staged.applySetting("DNS.REQUEST.CHECK_METHOD", "FORCETCP");
  profile.copyFrom(staged);
  // The same pointer means copyFrom kept the object and did not take the staged one.
  EXPECT_EQ(profile.synCheck, rfc);
  EXPECT_EQ(rfc->level, 48);

  ASSERT_EQ(profile.applySetting("TCP.SYN.CHECK_METHOD", "DISABLED"), Profile::kSettingApplied);
  ASSERT_EQ(profile.applySetting("DNS.REQUEST.CHECK_METHOD", "DISABLED"), Profile::kSettingApplied);
  // A disabled method leaves a plain check in the slot, so callers can still call through the
  // pointer.
  for (Check *check : {profile.synCheck, profile.httpsSynCheck, profile.synAckCheck, profile.dnsCheck})
    EXPECT_TRUE(check->isPlain());
}

}  // namespace
