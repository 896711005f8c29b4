// The bypass card's command sequences over a scripted driver: which commands
// each operation sends to the master port, in which order, how answers turn
// into results, the watchdog's armed state, and the probe of the pair.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "SilicomHwBypass.h"

namespace {

using Command = std::tuple<int, int, int32_t>;  // command, ifindex, value

// Distinct from each other, from the 1 given to lo and from the 0 for an unknown name, so a
// recorded command shows which port it went to.
constexpr int kWan = 7, kLan = 9;

// A card whose master port is the LAN side; answers may be overridden per
// command number.
class ScriptedDriver : public BypassTransport {
 public:
  // Filled before the answer is chosen, so a command that fails is recorded too, with the value as
  // it was passed in.
  std::vector<Command> sent;
  // Keyed by command number alone: an entry answers for both ports and takes precedence over the
  // built-in answers.
  std::map<int, int> answers;
  int wanProbe = 0, lanProbe = 1;

  int command(int command, int ifindex, int32_t *value) override {
    sent.emplace_back(command, ifindex, *value);
    // Tested with count(), since an override may itself be 0 and operator[] would insert an entry
    // for every command asked about.
    if (answers.count(command)) return answers[command];
    switch (command) {
      case SilicomHwBypass::kMasterProbe:
        return ifindex == kWan ? wanProbe : ifindex == kLan ? lanProbe : -1;
      case SilicomHwBypass::kWatchdogPeriod:
        // 3000 is answered with 3200, while 0 stays 0. The granted period travels only in the
        // return value; *value is left as it was.
        return *value == 0 ? 0 : *value + 200;  // the card rounds the period up
      case SilicomHwBypass::kWatchdogReset:
        // Success for this command is 1, where the settings answer 0; a 0 here makes
        // kickWatchdog() return -1.
        return 1;
      default:
        return 0;
    }
  }
  int interfaceIndex(const char *name) override {
    std::string n = name;
    return n == "wan0" ? kWan : n == "lan0" ? kLan : n == "lo" ? 1 : 0;
  }
};

// A card built on the driver, with the construction's commands forgotten.
std::unique_ptr<SilicomHwBypass> makeCard(ScriptedDriver &driver) {
  // The card looks up "wan0" only after dropping the "zc:" prefix; with the prefix left on,
  // interfaceIndex() would answer 0 and construction would throw. The card keeps using the driver
  // it was given, so the driver has to outlive it.
  auto card = std::make_unique<SilicomHwBypass>("zc:wan0", "lan0", driver);
  driver.sent.clear();
  return card;
}

}  // namespace

TEST(SilicomHwBypass, OperationsSendTheirCommandsToTheMaster) {
  using B = SilicomHwBypass;
  struct Case {
    const char *name;
    std::map<int, int> answers;
    std::function<int(SilicomHwBypass &)> operation;
    // What the operation returns, which may differ from the driver's answer: a period answer of -5
    // comes back as -1.
    int result;
    std::vector<Command> commands;
  };
  // Turned into an int to share the signature of the other operations. A failed query (-1) reads
  // as not bypassed, the same as a 0.
  auto isBypassed = [](SilicomHwBypass &c) { return c.isBypassed() ? 1 : 0; };
  auto engage = [](SilicomHwBypass &c) { return c.engage(); };
  auto release = [](SilicomHwBypass &c) { return c.release(); };
  // Folds both outputs into one number: the granted period on success (3200 for a request of
  // 3000), otherwise the error code.
  auto arm = [](SilicomHwBypass &c) {
    uint32_t granted = 0;
    int rc = c.armWatchdog(3000, &granted);
    return rc == 0 ? static_cast<int>(granted) : rc;
  };
  const std::vector<Case> cases = {
      {"state_on", {{B::kBypassState, 1}}, isBypassed, 1, {{B::kBypassState, kLan, 0}}},
      {"state_off", {{B::kBypassState, 0}}, isBypassed, 0, {{B::kBypassState, kLan, 0}}},
      {"state_failed", {{B::kBypassState, -1}}, isBypassed, 0, {{B::kBypassState, kLan, 0}}},
      {"engage", {}, engage, 0, {{B::kWatchdogPeriod, kLan, 0}, {B::kSetting31, kLan, 0}, {B::kBypass, kLan, 1}}},
      {"engage_period_answer_positive",
       {{B::kWatchdogPeriod, 100}},
       engage,
       0,
       {{B::kWatchdogPeriod, kLan, 0}, {B::kSetting31, kLan, 0}, {B::kBypass, kLan, 1}}},
      {"engage_period_fails", {{B::kWatchdogPeriod, -1}}, engage, -1, {{B::kWatchdogPeriod, kLan, 0}}},
      {"engage_setting_answers_one",
       {{B::kSetting31, 1}},
       engage,
       -1,
       {{B::kWatchdogPeriod, kLan, 0}, {B::kSetting31, kLan, 0}}},
      {"release", {}, release, 0, {{B::kSetting31, kLan, 0}, {B::kWatchdogPeriod, kLan, 0}, {B::kBypass, kLan, 0}}},
      {"release_bypass_fails",
       {{B::kBypass, -1}},
       release,
       -1,
       {{B::kSetting31, kLan, 0}, {B::kWatchdogPeriod, kLan, 0}, {B::kBypass, kLan, 0}}},
      {"arm_grants_its_period",
       {},
       arm,
       3200,
       {{B::kBypass, kLan, 0}, {B::kSetting29, kLan, 0}, {B::kWatchdogPeriod, kLan, 3000}}},
      {"arm_setting_fails", {{B::kSetting29, -1}}, arm, -1, {{B::kBypass, kLan, 0}, {B::kSetting29, kLan, 0}}},
      {"arm_period_fails",
       {{B::kWatchdogPeriod, -5}},
       arm,
       -1,
       {{B::kBypass, kLan, 0}, {B::kSetting29, kLan, 0}, {B::kWatchdogPeriod, kLan, 3000}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDriver driver;
    auto card = makeCard(driver);
    // Set after construction, so that the overrides script only the operation under test.
    driver.answers = c.answers;
    EXPECT_EQ(c.operation(*card), c.result);
    // Comparing the whole list checks the order and also that a failing step ends the sequence:
    // when engage's period command answers -1, neither kSetting31 nor kBypass follows.
    EXPECT_EQ(driver.sent, c.commands);
  }
}

// The kick goes out only between an arm and the next engage or release.
TEST(SilicomHwBypass, KickNeedsAnArmedWatchdog) {
  using B = SilicomHwBypass;
  ScriptedDriver driver;
  auto owned = makeCard(driver);
  SilicomHwBypass &card = *owned;
  // -2 means not armed and is decided without asking the driver, which separates it from the -1 of
  // a kick the card refused.
  EXPECT_EQ(card.kickWatchdog(), -2);
  EXPECT_TRUE(driver.sent.empty());

  uint32_t granted = 0;
  ASSERT_EQ(card.armWatchdog(3000, &granted), 0);
  driver.sent.clear();
  EXPECT_EQ(card.kickWatchdog(), 0);
  driver.answers[B::kWatchdogReset] = 0;
  EXPECT_EQ(card.kickWatchdog(), -1);
  EXPECT_EQ(driver.sent, (std::vector<Command>{{B::kWatchdogReset, kLan, 0}, {B::kWatchdogReset, kLan, 0}}));

  // Each round arms again because the previous one disarmed. The reset answer is still overridden
  // to 0, so a kick that did reach the driver would give -1 instead of -2.
  for (auto disarm : {&SilicomHwBypass::engage, &SilicomHwBypass::release}) {
    ASSERT_EQ(card.armWatchdog(3000, &granted), 0);
    (card.*disarm)();
    driver.sent.clear();
    EXPECT_EQ(card.kickWatchdog(), -2);
    EXPECT_TRUE(driver.sent.empty());
  }
  // A failed arm leaves the watchdog unarmed.
  driver.answers[B::kWatchdogPeriod] = -1;
  // The release in the last round left the card unarmed, so the -2 below shows that this failed
  // attempt did not arm it.
  EXPECT_EQ(card.armWatchdog(3000, &granted), -1);
  EXPECT_EQ(card.kickWatchdog(), -2);
}

TEST(SilicomHwBypass, PairNeedsExactlyOneMaster) {
  struct Case {
    int wanProbe, lanProbe;
    bool supported;
    int master, slave;
  };
  // A probe of -1 is not taken for a 0: with 1 and -1 there is one master, yet the pair is refused
  // because the other port did not answer as a slave.
  const Case cases[] = {
      {1, 0, true, kWan, kLan}, {0, 1, true, kLan, kWan}, {1, 1, false, 0, 0},
      {0, 0, false, 0, 0},      {-1, 0, false, 0, 0},     {1, -1, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.wanProbe) + "/" + std::to_string(c.lanProbe));
    ScriptedDriver driver;
    driver.wanProbe = c.wanProbe;
    driver.lanProbe = c.lanProbe;
    EXPECT_EQ(SilicomHwBypass::isSupported("wan0", "vq:lan0", driver), c.supported);
    // Both ports are probed, WAN first, even when the first answer already rules the pair out, as
    // -1 does.
    EXPECT_EQ(driver.sent, (std::vector<Command>{{SilicomHwBypass::kMasterProbe, kWan, 0},
                                                 {SilicomHwBypass::kMasterProbe, kLan, 0}}));
    if (!c.supported) {
      EXPECT_THROW(SilicomHwBypass("wan0", "lan0", driver), int);
      continue;
    }
    SilicomHwBypass card("wan0", "lan0", driver);
    // The roles come from the probe, not from the argument order: with probes 0 and 1 the second
    // port becomes the master.
    EXPECT_EQ(card.masterIndex(), c.master);
    EXPECT_EQ(card.slaveIndex(), c.slave);
  }
}

// Construction writes the card settings to the master in their order; any
// that does not answer 0, or a port without an interface, fails it.
TEST(SilicomHwBypass, ConstructionWritesTheSettings) {
  using B = SilicomHwBypass;
  ScriptedDriver driver;
  SilicomHwBypass card("wan0", "lan0", driver);
  EXPECT_EQ(driver.sent, (std::vector<Command>{{B::kMasterProbe, kWan, 0},
                                               {B::kMasterProbe, kLan, 0},
                                               {B::kSetting14, kLan, 1},
                                               {B::kSetting16, kLan, 1},
                                               {B::kSetting18, kLan, 0},
                                               {B::kSetting12, kLan, 0}}));
  // A positive answer fails here, unlike in engage(), which accepts 100 from the period command.
  for (int setting : {B::kSetting14, B::kSetting16, B::kSetting18, B::kSetting12}) {
    SCOPED_TRACE(setting);
    ScriptedDriver failing;
    failing.answers[setting] = 1;
    EXPECT_THROW(SilicomHwBypass("wan0", "lan0", failing), int);
  }
  ScriptedDriver missing;
  // The first name is valid, so the empty command list shows that both names are resolved before
  // the first probe goes out.
  EXPECT_THROW(SilicomHwBypass("wan0", "nosuch0", missing), int);
  EXPECT_TRUE(missing.sent.empty());
}

// The cut is at the first colon only, so "vq:a:b" keeps its second one. What remains is limited to
// 31 characters: the last case drops 5 of its 36.
TEST(SilicomHwBypass, PortNamesLoseTheirModulePrefix) {
  const std::pair<const char *, const char *> cases[] = {
      {"eth1", "eth1"},
      {"zc:eth1", "eth1"},
      {"vq:a:b", "a:b"},
      {"zc:abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz01234"},
  };
  for (const auto &c : cases) EXPECT_EQ(bypassPortName(c.first), c.second) << c.first;
}
