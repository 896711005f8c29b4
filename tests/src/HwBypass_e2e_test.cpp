// The bypass card through the running daemon in the namespace lab, with the
// stand-in driver preloaded into it: the card is found on the two veth ends,
// its watchdog is armed and kicked once a second, a housekeeping that stops
// (the process frozen, or every processing thread held by "/hangtest") lets
// the watchdog run out and the daemon reports it once, "/bypass" re-arms it,
// and SIGTERM engages the card while the threads still run. Without the
// control device the same commands take the interface ioctl.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonLab.h"
#include "HttpClient.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

#define SKIP_UNLESS_ROOT() \
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces"

// A lab whose daemon sees a bypass card on its two ports, WAN the master.
struct CardLab {
  DaemonLab lab;
  std::string state, events;

  // refuse: a command number the card answers with -1.
  explicit CardLab(const std::string &device = "present", int refuse = 0) {
    state = lab.dir.file("card");
    writeFile(state, "master " + lab.wanLink.nameB + "\nslave " + lab.lanLink.nameB + "\ndevice " + device +
                         "\nbypass 0\nperiod 0\nrefuse " + std::to_string(refuse) + "\n");
    writeFile(commandLogPath(), "");
    // The daemon gives up its privileges after the probe.
    chmod(state.c_str(), 0666);
    chmod(commandLogPath().c_str(), 0666);
    lab.environment = {"LD_PRELOAD=" + std::string(TARVEX_BINARY_DIR) +
                           "/tests/fakes/bpctl/libtarvex_bpctl_standin.so",
                       "TARVEX_BPCTL_STATE=" + state};
    events = lab.recordEvents();
    lab.setAdminPassword();
  }

  std::string commandLogPath() const { return state + ".log"; }
  std::vector<std::string> commands() const { return lines(readFile(commandLogPath())); }

  // One value of the card's state, "" when absent.
  std::string card(const std::string &key) const {
    for (const std::string &line : lines(readFile(state)))
      if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
    return "";
  }

  std::string hwBypass() const { return statusMember(lab.api("/status"), "hw-bypass"); }

  // Event lines of the card engaged by its watchdog.
  size_t watchdogEvents() const {
    size_t n = 0;
    for (const std::string &line : lines(readFile(events)))
      if (line.find("\"type\":7,") != std::string::npos && line.find("\"reason\":5,") != std::string::npos &&
          line.find("\"status\":\"new\"") != std::string::npos)
        n++;
    return n;
  }

  static std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

size_t countPrefix(const std::vector<std::string> &lines, const std::string &prefix) {
  size_t n = 0;
  for (const std::string &line : lines) n += line.compare(0, prefix.size(), prefix) == 0;
  return n;
}

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

// The housekeeping stops for longer than the watchdog period in two ways;
// either way the card goes into bypass, the daemon logs and posts it once,
// "/status" shows it, and "/bypass?action=disable" re-arms the watchdog.
TEST(HwBypassLab, WatchdogEngagesWhenHousekeepingStops) {
  SKIP_UNLESS_ROOT();
  for (const char *how : {"SIGSTOP", "/hangtest"}) {
    SCOPED_TRACE(how);
    CardLab c;
    DaemonLab &lab = c.lab;
    lab.start();
    ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
    ASSERT_TRUE(lab.waitForLog("Hw bypass watchdog set to 3200 msec", std::chrono::seconds(5))) << lab.log();
    EXPECT_NE(lab.log().find("Card with hw bypass detected"), std::string::npos);
    EXPECT_EQ(c.hwBypass(), "disabled");
    EXPECT_EQ(statusMember(lab.api("/status"), "sw-bypass"), "disabled");
    EXPECT_EQ(c.card("period"), "3200");

    // Kicks go out once a second (ioctl number 12 is the watchdog reset), and
    // the card stays out of bypass past its period.
    size_t kicks = countPrefix(c.commands(), "dev 12 ");
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_GE(countPrefix(c.commands(), "dev 12 "), kicks + 3);
    EXPECT_EQ(c.card("bypass"), "0");
    EXPECT_EQ(c.hwBypass(), "disabled");

    if (std::string(how) == "SIGSTOP") {
      lab.signal(SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(4500));
      lab.signal(SIGCONT);
    } else {
      EXPECT_EQ(statusMember(lab.api("/hangtest"), "return"), "success");
      EXPECT_TRUE(lab.waitForLog("Detected datapath hang or slowdown, skipping watchdog ping",
                                 std::chrono::seconds(5)));
    }
    ASSERT_TRUE(lab.waitForLog("Hardware bypass engaged by the watchdog!", std::chrono::seconds(10))) << lab.log();
    EXPECT_EQ(c.card("bypass"), "1");
    EXPECT_EQ(c.card("expired"), "1");
    EXPECT_EQ(c.hwBypass(), "enabled");
    EXPECT_TRUE(waitFor([&] { return c.watchdogEvents() > 0; }, std::chrono::seconds(5))) << readFile(c.events);
    // The card keeps answering bypass: still one log line and one event.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(occurrences(lab.log(), "Hardware bypass engaged by the watchdog!"), 1u);
    EXPECT_EQ(c.watchdogEvents(), 1u);

    // Once the threads answer again, disabling the bypass re-arms the card
    // and the kicks keep it out of bypass.
    ASSERT_TRUE(waitFor([&] { return statusMember(lab.api("/status"), "watchdog") == "processing"; },
                        std::chrono::seconds(30)));
    EXPECT_EQ(jsonMember(lab.api("/bypass?action=disable"), "data.status"), "disabled");
    EXPECT_EQ(c.card("bypass"), "0");
    EXPECT_EQ(c.card("period"), "3200");
    EXPECT_EQ(occurrences(lab.log(), "Hw bypass watchdog set to 3200 msec"), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(c.hwBypass(), "disabled");
    EXPECT_EQ(c.card("expired"), "1");
    EXPECT_EQ(c.watchdogEvents(), 1u);
  }
}

// The software bypass switch engages the card and disabling it re-arms the
// watchdog; without the control device every command takes the interface
// ioctl with the command number itself, with it the ioctl number is one more.
TEST(HwBypassLab, BypassSwitchOverBothDriverPaths) {
  SKIP_UNLESS_ROOT();
  for (const char *device : {"present", "absent"}) {
    SCOPED_TRACE(device);
    CardLab c(device);
    DaemonLab &lab = c.lab;
    lab.start();
    ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
    EXPECT_EQ(c.hwBypass(), "disabled");

    EXPECT_EQ(jsonMember(lab.api("/bypass?action=enable"), "data.status"), "enabled");
    EXPECT_EQ(c.hwBypass(), "enabled");
    EXPECT_EQ(c.card("bypass"), "1");
    EXPECT_EQ(c.card("period"), "0");
    EXPECT_EQ(jsonMember(lab.api("/bypass?action=disable"), "data.status"), "disabled");
    EXPECT_EQ(c.hwBypass(), "disabled");
    EXPECT_EQ(c.card("period"), "3200");
    // Switched on and off by request: no watchdog event.
    EXPECT_EQ(occurrences(lab.log(), "Hardware bypass engaged by the watchdog!"), 0u);

    const bool present = std::string(device) == "present";
    const std::string w = present ? std::to_string(lab.wanLink.ifindexB) : lab.wanLink.nameB;
    const std::string l = present ? std::to_string(lab.lanLink.ifindexB) : lab.lanLink.nameB;
    // Command numbers of the interface ioctl; the device's are one more.
    struct Step {
      int command;
      const std::string &port;
      const char *valueAndAnswer;
    };
    const Step steps[] = {
        {1, w, "0 1"},  {1, l, "0 0"},       {1, w, "0 1"},  {1, l, "0 0"},  // probe, then construction
        {14, w, "1 0"}, {16, w, "1 0"},      {18, w, "0 0"}, {12, w, "0 0"},  // card settings
        {5, w, "0 0"},  {29, w, "0 0"},      {8, w, "3000 3200"},             // armed at start
        {8, w, "0 0"},  {31, w, "0 0"},      {5, w, "1 0"},                   // enable
        {5, w, "0 0"},  {29, w, "0 0"},      {8, w, "3000 3200"},             // disable
    };
    std::vector<std::string> expected;
    for (const Step &s : steps)
      expected.push_back((present ? "dev " : "sock ") + std::to_string(s.command + (present ? 1 : 0)) + " " +
                         s.port + " " + s.valueAndAnswer);
    // State reads and kicks come in between; each device command follows
    // its probe.
    const std::string stateRead = present ? "dev 7 " : "sock 6 ", kick = present ? "dev 12 " : "sock 11 ";
    // A kick may be under way as the log is read: its probe is written
    // before its command, so a log that ends on a probe is read again.
    std::vector<std::string> log = c.commands();
    for (int i = 0; i < 40 && !log.empty() && log.back().compare(0, 6, "probe ") == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      log = c.commands();
    }
    std::vector<std::string> seen;
    size_t probes = 0, deviceCommands = 0, socketCommands = 0;
    for (const std::string &line : log) {
      if (line.compare(0, 6, "probe ") == 0) {
        probes++;
        continue;
      }
      deviceCommands += line.compare(0, 4, "dev ") == 0;
      socketCommands += line.compare(0, 5, "sock ") == 0;
      if (line.compare(0, stateRead.size(), stateRead) != 0 && line.compare(0, kick.size(), kick) != 0)
        seen.push_back(line);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(probes, deviceCommands);
    EXPECT_EQ(present ? socketCommands : deviceCommands, 0u);
  }
}

// SIGTERM engages the card while the processing threads still run, then
// the daemon ends with status 0 and the card stays engaged.
TEST(HwBypassLab, SigtermEngagesTheCardFirst) {
  SKIP_UNLESS_ROOT();
  CardLab c;
  DaemonLab &lab = c.lab;
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
  EXPECT_EQ(c.hwBypass(), "disabled");
  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(20)), 0) << lab.log();
  EXPECT_EQ(c.card("bypass"), "1");
  EXPECT_EQ(c.card("period"), "0");
  // The threads of the process when the bypass went on.
  std::string threads = "," + c.card("engage_threads") + ",";
  for (const char *name : {",BR,", ",RRD,", ",E,", ",T,"}) EXPECT_NE(threads.find(name), std::string::npos) << threads;
  std::vector<std::string> commands = c.commands();
  ASSERT_GE(commands.size(), 6u);
  const std::string wan = std::to_string(lab.wanLink.ifindexB);
  // Watchdog off, setting 31, bypass on, each after its probe: the last
  // commands.
  std::vector<std::string> tail(commands.end() - 6, commands.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"probe " + wan, "dev 9 " + wan + " 0 0", "probe " + wan,
                                            "dev 32 " + wan + " 0 0", "probe " + wan, "dev 6 " + wan + " 1 0"}));
}

// A pair whose master probe fails is no card: the daemon runs and says
// "not-available". A card that refuses a setting at construction stops the
// start with status 1.
TEST(HwBypassLab, CardThatIsNotUsable) {
  SKIP_UNLESS_ROOT();
  {
    CardLab c("present", 1);
    DaemonLab &lab = c.lab;
    lab.start();
    ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
    EXPECT_EQ(c.hwBypass(), "not-available");
    EXPECT_EQ(jsonMember(lab.api("/bypass?action=enable"), "data.status"), "enabled");
    EXPECT_EQ(c.hwBypass(), "not-available");
    EXPECT_EQ(lab.log().find("Card with hw bypass detected"), std::string::npos);
    EXPECT_EQ(lab.log().find("Hw bypass watchdog"), std::string::npos);
    EXPECT_EQ(c.card("bypass"), "0");
  }
  for (int setting : {14, 12}) {
    SCOPED_TRACE(setting);
    CardLab c("present", setting);
    c.lab.start();
    EXPECT_EQ(c.lab.waitExit(std::chrono::seconds(20)), 1) << c.lab.log();
    EXPECT_EQ(c.lab.log().find("Card with hw bypass detected"), std::string::npos);
  }
}
