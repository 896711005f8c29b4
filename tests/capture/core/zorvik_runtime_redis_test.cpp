// The runtime manager against a real redis-server with a password: commands
// pushed on its list open and close hardware passage on every enabled
// handle. The handles are "pcap" handles over a capture file whose
// hardware-rule slots record what they are asked, as a card would keep it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrameLayers.h"
#include "PcapFile.h"
#include "RedisServer.h"
#include "TempDir.h"
#include "ZorvikNetnsUtil.h"
#include "core/zorvik_handle.h"
#include "zorvik.h"

namespace {

constexpr const char* kPassword = "runtime-s3cret";
constexpr const char* kList = "zorvik-runtime";

// The rules one handle's card holds.
struct Card {
  int defaultAction = -1;
  uint16_t nextId = 100;
  std::map<uint16_t, ZorvikHwRule> rules;
};

std::mutex cardsLock;
std::map<ZorvikHandle*, Card> cards;

int recordDefault(ZorvikHandle* h, int action) {
  std::lock_guard<std::mutex> g(cardsLock);
  cards[h].defaultAction = action;
  return 0;
}

int recordAdd(ZorvikHandle* h, ZorvikHwRule* rule) {
  std::lock_guard<std::mutex> g(cardsLock);
  Card& c = cards[h];
  rule->rule_id = c.nextId++;
  c.rules[rule->rule_id] = *rule;
  return 0;
}

int recordRemove(ZorvikHandle* h, uint16_t id) {
  std::lock_guard<std::mutex> g(cardsLock);
  return cards[h].rules.erase(id) ? 0 : -1;
}

// "src a.b.c.d" / "dst a.b.c.d" (IPv4) or "src6 ..." for each pass rule.
std::vector<std::string> passes(ZorvikHandle* h) {
  std::lock_guard<std::mutex> g(cardsLock);
  std::vector<std::string> out;
  for (const auto& [id, r] : cards[h].rules) {
    const auto& g4 = r.u.general;
    if (r.rule_type != 4 || g4.action != 2) {
      out.push_back("other");
      continue;
    }
    bool source = std::any_of(g4.src.v6, g4.src.v6 + 16, [](uint8_t b) { return b != 0; });
    const ZorvikIpAddress& a = source ? g4.src : g4.dst;
    const char* side = source ? "src" : "dst";
    char text[64];
    if (g4.ip_version == 4) {
      struct in_addr in = {htonl(a.v4)};
      inet_ntop(AF_INET, &in, text, sizeof(text));
      out.push_back(std::string(side) + " " + text);
    } else {
      inet_ntop(AF_INET6, a.v6, text, sizeof(text));
      out.push_back(std::string(side) + "6 " + text);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool within(int ms, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class RuntimeManager : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("one.pcap");
    ASSERT_TRUE(testsupport::writePcap(path_, DLT_EN10MB, {{testsupport::ethernet(0x0800, testsupport::filler(46))}}));
    setenv("ZORVIK_RUNTIME_MANAGER", kList, 1);
    useSettings(kPassword);
  }
  void TearDown() override {
    for (ZorvikHandle* h : handles_) zorvik_close(h);
    unsetenv("ZORVIK_RUNTIME_MANAGER");
    unsetenv("ZORVIK_REDIS_SETTINGS");
    std::lock_guard<std::mutex> g(cardsLock);
    cards.clear();
  }

  void useSettings(const std::string& password) {
    std::string settings = "127.0.0.1:" + std::to_string(redis_.port()) + ":" + password;
    setenv("ZORVIK_REDIS_SETTINGS", settings.c_str(), 1);
  }

  // An enabled handle whose card is recorded; enabling starts the manager.
  ZorvikHandle* enabledHandle() {
    ZorvikHandle* h = zorvik_open(("pcap:" + path_).c_str(), 128, 0);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return nullptr;
    h->ops.set_default_hw_action = recordDefault;
    h->ops.add_hw_rule = recordAdd;
    h->ops.remove_hw_rule = recordRemove;
    handles_.push_back(h);
    EXPECT_EQ(zorvik_enable(h), 0);
    return h;
  }

  void push(const std::string& command) { redis_.command({"RPUSH", kList, command}); }
  std::string listLength() { return redis_.command({"LLEN", kList}); }

  testsupport::RedisServer redis_{kPassword};
  testsupport::TempDir dir_{"zorvik-runtime"};
  std::string path_;
  std::vector<ZorvikHandle*> handles_;
};

using Passes = std::vector<std::string>;

TEST_F(RuntimeManager, PassRulesOnEveryHandleComeAndGo) {
  ZorvikHandle* a = enabledHandle();
  ZorvikHandle* b = enabledHandle();
  ASSERT_TRUE(a && b);
  {
    std::lock_guard<std::mutex> g(cardsLock);
    EXPECT_EQ(cards[a].defaultAction, 1) << "drop by default";
    EXPECT_EQ(cards[b].defaultAction, 1);
  }
  const Passes pair = {"dst 198.18.0.7", "src 198.18.0.7"};
  push("+198.18.0.7");
  EXPECT_TRUE(within(2000, [&] { return passes(a) == pair && passes(b) == pair; }))
      << "every enabled handle gets both rules";

  // The same address again installs nothing more.
  push("+198.18.0.7");
  push("+2001:db8::5");
  const Passes withV6 = {"dst 198.18.0.7", "dst6 2001:db8::5", "src 198.18.0.7", "src6 2001:db8::5"};
  EXPECT_TRUE(within(2000, [&] { return passes(a) == withV6 && passes(b) == withV6; }));

  push("-198.18.0.7");
  push("-2001:db8::5");
  EXPECT_TRUE(within(2000, [&] { return passes(a).empty() && passes(b).empty(); })) << "both rules go";
}

// Malformed commands, addresses that do not parse and '-' for an address
// never passed change nothing; the command after them still works. (A
// command of one character makes the manager wait a second, as an empty
// list does.)
TEST_F(RuntimeManager, MalformedCommandsChangeNothing) {
  ZorvikHandle* h = enabledHandle();
  ASSERT_NE(h, nullptr);
  for (const char* bad : {"+", "-", "x198.18.0.8", "*198.18.0.8", "+198.18.0.300", "+1.2", "+0.0.0.0",
                          "-198.18.0.9", "+2001:db8::zz", "+198.18.0.8 ", "+198.18.0.8.1"})
    push(bad);
  push("+198.18.0.10");
  EXPECT_TRUE(within(5000, [&] { return listLength() == "0" && !passes(h).empty(); }));
  EXPECT_EQ(passes(h), (Passes{"dst 198.18.0.10", "src 198.18.0.10"}));
}

// A handle enabled after an address was passed gets it too; a closed
// handle's card keeps what it had while the others go on.
TEST_F(RuntimeManager, HandlesJoinAndLeave) {
  ZorvikHandle* a = enabledHandle();
  ASSERT_NE(a, nullptr);
  push("+198.18.0.20");
  const Passes pair = {"dst 198.18.0.20", "src 198.18.0.20"};
  ASSERT_TRUE(within(2000, [&] { return passes(a) == pair; }));
  ZorvikHandle* b = enabledHandle();
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(within(2000, [&] { return passes(b) == pair; }));

  zorvik_close(a);
  handles_.erase(handles_.begin());
  push("-198.18.0.20");
  EXPECT_TRUE(within(2000, [&] { return passes(b).empty(); }));
  EXPECT_EQ(passes(a), pair) << "rules stay in the card of a closed handle";
}

// With a wrong password nothing is popped, the thread sleeps between tries
// and the failure is said once.
TEST_F(RuntimeManager, WrongPasswordStaysIdleAndQuiet) {
  useSettings("not-the-password");
  push("+198.18.0.30");
  zorviktest::StderrCapture err;
  double cpuBefore = cpuSeconds();
  ZorvikHandle* h = enabledHandle();
  ASSERT_NE(h, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double cpu = cpuSeconds() - cpuBefore;
  std::string text = err.text();
  EXPECT_LT(cpu, 0.2) << "CPU seconds over three seconds of retries";
  EXPECT_EQ(listLength(), "1") << "the command stays on the list";
  EXPECT_TRUE(passes(h).empty());
  EXPECT_EQ(count(text, "* Redis authentication failed"), 1u) << text;
  EXPECT_EQ(count(text, "NOAUTH"), 1u) << text;
}

}  // namespace
