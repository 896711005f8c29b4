// The request mailbox across real threads: a processing thread judges a
// stream of packets and serves the mailbox at the top of each pass, while the
// test thread sends requests as the engine does; at the end, control threads
// that take turns under one lock send back to back to one or more bridges.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bridge.h"
#include "DecisionFixture.h"
#include "IPSet.h"
#include "LogCapture.h"
#include "Profile.h"
#include "Utils.h"

using namespace testsupport;
using VS = VirtualScrubber;

namespace {

// One bridge and its processing thread. The thread keeps each packet's verdict
// so the test can see what the packets that followed a request met.
class ProcessingThread {
 public:
  static constexpr size_t kMaxPackets = 1 << 22;

  ProcessingThread(Bridge &bridge, Bytes frame) : bridge(bridge), frame(std::move(frame)), verdicts(kMaxPackets) {
    thread = std::thread([this] { run(); });
  }
  ~ProcessingThread() { finish(); }
  void finish() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }

  pthread_t handle() { return thread.native_handle(); }
  // Requests carried out; read it after finish() (the join orders it).
  uint64_t served() const { return requests.load(std::memory_order_relaxed); }

  // Number of packets judged so far.
  size_t judged() const { return processed.load(std::memory_order_acquire); }
  // Waits until `more` packets beyond `from` have been judged; the verdict of
  // every packet judged from `from` on.
  std::vector<int32_t> verdictsFrom(size_t from, size_t more = 20) {
    while (judged() < from + more) std::this_thread::yield();
    std::vector<int32_t> out;
    for (size_t i = from; i < from + more; i++) out.push_back(verdicts[i % kMaxPackets]);
    return out;
  }

 private:
  void run() {
    size_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      // The mailbox first, then the next packet.
      if (bridge.request.pending() != UI_REQ_NONE) {
        bridge.runDatapathRequest();
        // Relaxed: only this thread writes it, and it is read after the join.
        requests.store(requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      }
      Bytes copy = frame;
      PacketInfo p{};
      p.frame = copy.data();
      p.length = static_cast<uint16_t>(copy.size());
      bridge.countReceived(Bridge::kWan, p.length);
      verdicts[i % kMaxPackets] = bridge.bridgePacket(&p, Bridge::kWan);
      processed.store(++i, std::memory_order_release);
    }
  }

  Bridge &bridge;
  Bytes frame;
  std::vector<int32_t> verdicts;
  std::atomic<size_t> processed{0};
  std::atomic<uint64_t> requests{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

bool allEqual(const std::vector<int32_t> &v, int32_t value) {
  for (int32_t x : v)
    if (x != value) return false;
  return true;
}

IpPrefix prefixOf(const char *text) {
  IpPrefix p;
  EXPECT_EQ(parsePrefix(text, &p), 0) << text;
  return p;
}

class Mailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set(1700000000, 0);
    time.tick();
    options.htSize = 1024;
    options.htMaxNumFlows = 4096;
    bridge.reset(new Bridge(options, 0, 0, time));
    target.reset(new VirtualScrubber(time));
    target->setName("t1");
    target->profileDefault->allDrop = 1;   // marks the target's traffic
    target->profileBlack->allDrop = 1;
    bridge->registerScrubber(target.get());
  }
  void TearDown() override {
    worker.reset();
    bridge.reset();
    target.reset();
  }

  // Sends one request to the bridge as the engine does and checks that the
  // packets judged after it answered met the change.
  int32_t send(int32_t code, const DatapathArgs &args, std::shared_ptr<const void> keepAlive = {}) {
    DatapathRequest *mailbox = &bridge->request;
    DatapathSend s;
    s.code = code;
    s.fill = [&](size_t, DatapathArgs &a) { a = args; };
    s.keepAlive = std::move(keepAlive);
    return sendDatapathRequest(&mailbox, 1, s);
  }
  std::vector<int32_t> after() { return worker->verdictsFrom(worker->judged()); }
  DatapathArgs named(const char *prefix = nullptr, int32_t kind = 0) {
    DatapathArgs a;
    a.setName("t1");
    if (prefix) a.prefix = prefixOf(prefix);
    a.kind = kind;
    return a;
  }
  void start() { worker.reset(new ProcessingThread(*bridge, udpFrame(1, 2, filler(8)))); }

  FakeClock clock;
  TimeSource time{&clock};
  Options options;
  std::unique_ptr<VirtualScrubber> target;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<ProcessingThread> worker;
};

TEST_F(Mailbox, EveryCodeIsAppliedBeforeTheNextPacket) {
  start();
  EXPECT_TRUE(allEqual(after(), 0));  // the default object, in bypass
  EXPECT_EQ(send(UI_REQ_STATE, {}), 0);

  // Targets.
  EXPECT_EQ(send(UI_REQ_VICTIM_ADD, named("198.19.0.0/16")), 0);
  EXPECT_TRUE(allEqual(after(), 1));
  EXPECT_EQ(send(UI_REQ_VICTIM_ADD, named("198.19.0.0/16")), -1);  // clash
  EXPECT_EQ(send(UI_REQ_VICTIM_DEL, named("198.19.0.0/16")), 0);
  EXPECT_TRUE(allEqual(after(), 0));
  DatapathArgs bulk;
  BulkRow row{};
  row.prefix = prefixOf("198.19.0.0/24");
  strcpy(row.name, "t1");
  bulk.rows = {row, row};
  EXPECT_EQ(send(UI_REQ_VICTIM_ADD_BULK, bulk), 1);  // the second is a clash
  EXPECT_TRUE(allEqual(after(), 1));
  EXPECT_EQ(send(UI_REQ_VICTIM_DEL_BULK, bulk), 1);
  EXPECT_TRUE(allEqual(after(), 0));
  EXPECT_EQ(send(UI_REQ_VICTIM_ADD, named("198.19.0.0/16")), 0);

  // Profiles: the staged copy lets everything pass again.
  auto staged = std::make_shared<Profile>();
  staged->kind = kProfileDefault;
  DatapathArgs update = named(nullptr, kProfileDefault);
  update.profile = staged.get();
  EXPECT_EQ(send(UI_REQ_PROFILE_UPDATE, update, staged), 0);
  EXPECT_TRUE(allEqual(after(), 0));

  // The target's source list.
  DatapathArgs black = named("198.18.0.1/32", kProfileBlack);
  black.lifetimeSeconds = 60;
  EXPECT_EQ(send(UI_REQ_ATTACKER_ADD, black), 0);
  EXPECT_TRUE(allEqual(after(), 1));
  EXPECT_EQ(send(UI_REQ_ATTACKER_SEARCH_DYNAMIC, named("198.18.0.1")), IPSet::kKindBlack + 1);
  EXPECT_EQ(send(UI_REQ_ATTACKER_LIST, named(nullptr, kProfileBlack)), 0);
  int32_t rows = 0;
  AttackerRow *list = bridge->request.takeListItems(&rows);
  ASSERT_EQ(rows, 1);
  EXPECT_EQ(list[0].kind, static_cast<int32_t>(kProfileBlack));
  EXPECT_EQ(list[0].lifetime, 60u);
  EXPECT_EQ(list[0].added, 1700000000u);
  free(list);
  EXPECT_EQ(send(UI_REQ_ATTACKER_LIST, named(nullptr, kProfileWhite)), 0);
  EXPECT_EQ(bridge->request.listCount(), 0);
  EXPECT_EQ(send(UI_REQ_ATTACKER_DEL, named("198.18.0.1/32")), 0);
  EXPECT_TRUE(allEqual(after(), 0));

  DatapathArgs attackers;
  BulkRow a{};
  a.prefix = prefixOf("198.18.0.0/24");
  strcpy(a.name, "t1");
  a.kind = kProfileBlack;
  attackers.rows = {a};
  attackers.setName("t1");
  EXPECT_EQ(send(UI_REQ_ATTACKER_ADD_BULK, attackers), 1);
  EXPECT_TRUE(allEqual(after(), 1));
  EXPECT_EQ(send(UI_REQ_ATTACKER_SEARCH_DYNAMIC, named("198.18.0.1")), -1);  // no time added: a stored entry
  EXPECT_EQ(send(UI_REQ_ATTACKER_DEL_BULK, attackers), 1);
  EXPECT_TRUE(allEqual(after(), 0));

  EXPECT_EQ(send(UI_REQ_ATTACKER_ADD, black), 0);
  EXPECT_EQ(send(UI_REQ_ATTACKER_PURGE_DYNAMIC, named()), 0);
  EXPECT_EQ(bridge->request.listCount(), 1);
  EXPECT_TRUE(allEqual(after(), 0));

  auto *swapped = new IPSet(VS::onListEntryRemoved, nullptr, &time);
  swapped->addProfilePrefix(prefixOf("198.18.0.0/16"), kProfileBlack, 0, 0);
  DatapathArgs swap = named();
  swap.set = swapped;
  EXPECT_EQ(send(UI_REQ_ATTACKERS_SWAP, swap), 0);
  EXPECT_TRUE(allEqual(after(), 1));
  EXPECT_EQ(send(UI_REQ_ATTACKER_PURGE_ALL, named()), 0);
  EXPECT_EQ(bridge->request.listCount(), 1);
  EXPECT_TRUE(allEqual(after(), 0));

  // The global attacker set is asked before the target's list.
  DatapathArgs global;
  global.prefix = prefixOf("198.18.0.0/16");
  global.kind = kProfileBlack;
  EXPECT_EQ(send(UI_REQ_GLOBAL_ATTACKER_ADD, global), 0);
  EXPECT_TRUE(allEqual(after(), 1));
  EXPECT_EQ(send(UI_REQ_GLOBAL_ATTACKER_DEL, global), 0);
  EXPECT_TRUE(allEqual(after(), 0));
  auto *globals = new IPSet(IPSet::profileCountCallback, nullptr, &time);
  globals->addProfilePrefix(prefixOf("198.18.0.1/32"), kProfileBlack, 0, 0);
  DatapathArgs globalSwap;
  globalSwap.set = globals;
  EXPECT_EQ(send(UI_REQ_GLOBAL_ATTACKERS_SWAP, globalSwap), 0);
  EXPECT_TRUE(allEqual(after(), 1));
  EXPECT_EQ(send(UI_REQ_GLOBAL_ATTACKER_PURGE_ALL, {}), 0);
  EXPECT_EQ(bridge->request.listCount(), 1);
  EXPECT_TRUE(allEqual(after(), 0));

  // Peer policies; the routing codes leave a bridge-mode result unchanged.
  DatapathArgs peer;
  peer.mac[5] = 9;
  EXPECT_EQ(send(UI_REQ_PEER_POLICY_ADD, peer), 0);
  EXPECT_EQ(send(UI_REQ_PEER_POLICY_DEL, peer), 0);
  EXPECT_EQ(send(UI_REQ_PEER_POLICY_DEL, peer), -1);
  EXPECT_EQ(send(UI_REQ_ARP_TABLE_UPDATE, {}), -1);
  EXPECT_EQ(send(UI_REQ_ROUTING_TABLE_ADD, {}), -1);
  EXPECT_EQ(send(UI_REQ_ROUTING_TABLE_DEL, {}), -1);
  EXPECT_EQ(send(99, {}), -1);
  EXPECT_EQ(send(UI_REQ_NONE, {}), -1);
  EXPECT_EQ(send(UI_REQ_STATE, {}), 0);  // nothing above left the mailbox stuck

  // Unknown targets leave -1.
  DatapathArgs nobody;
  nobody.setName("nobody");
  EXPECT_EQ(send(UI_REQ_ATTACKER_PURGE_ALL, nobody), -1);

  worker.reset();
  // Parked sets are the ones the swaps replaced.
  EXPECT_NE(target->retiredList, nullptr);
  EXPECT_NE(bridge->retiredGlobalAttackers, nullptr);
  bridge->unregisterScrubber("t1");
}

TEST_F(Mailbox, TimedOutRequestIsNeverOverwritten) {
  LogCapture log(Trace::kWarning);
  // Far longer than the sender's poll budget takes, even on a loaded machine.
  bridge->hangTestMicros = 1500000;
  start();
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  EXPECT_EQ(send(UI_REQ_HANG_TEST, {}, token), -1);
  token.reset();
  EXPECT_TRUE(log.contains("Datapath update request [UI_REQ_HANG_TEST] timed out!"));
  EXPECT_FALSE(watch.expired());  // kept while the bridge has not answered

  // The bridge is still asleep: a new request is refused, nothing is written.
  auto staged = std::make_shared<Profile>();
  DatapathArgs update = named(nullptr, kProfileDefault);
  update.profile = staged.get();
  EXPECT_EQ(send(UI_REQ_PROFILE_UPDATE, update, staged), -1);
  EXPECT_TRUE(log.contains("Datapath update request [UI_REQ_PROFILE_UPDATE] refused"));
  EXPECT_FALSE(bridge->request.post(UI_REQ_STATE, {}));

  while (!bridge->request.acknowledged()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(bridge->request.result(), 0);
  EXPECT_TRUE(bridge->request.reclaim());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(send(UI_REQ_STATE, {}), 0);
  EXPECT_EQ(send(UI_REQ_VICTIM_ADD, named("198.19.0.0/16")), 0);
  EXPECT_TRUE(allEqual(after(), 1));
  bridge->unregisterScrubber("t1");
}

TEST_F(Mailbox, NothingIsLost) {
  start();
  constexpr int kEntries = 300;
  for (int i = 0; i < kEntries; i++) {
    DatapathArgs add = named(nullptr, kProfileGray);
    add.prefix.version = 4;
    add.prefix.prefixLength = 32;
    uint8_t address[4] = {203, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    memcpy(add.prefix.address, address, 4);
    ASSERT_EQ(send(UI_REQ_ATTACKER_ADD, add), 0) << i;
  }
  EXPECT_EQ(send(UI_REQ_ATTACKER_LIST, named()), 0);
  int32_t rows = 0;
  AttackerRow *list = bridge->request.takeListItems(&rows);
  ASSERT_EQ(rows, kEntries);
  for (int i = 0; i < kEntries; i++) {
    EXPECT_EQ(list[i].prefix.address[3], static_cast<uint8_t>(i));
    EXPECT_EQ(list[i].kind, static_cast<int32_t>(kProfileGray));
  }
  free(list);
  bridge->unregisterScrubber("t1");
}

TEST_F(Mailbox, OneRequestToSeveralBridges) {
  Bridge second(options, 1, 0, time);
  VirtualScrubber other(time);
  other.setName("t1");
  other.profileDefault->allDrop = 1;
  second.registerScrubber(&other);
  start();
  ProcessingThread secondThread(second, udpFrame(1, 2, filler(8)));

  DatapathRequest *mailboxes[] = {&bridge->request, &second.request};
  int32_t results[2] = {9, 9};
  DatapathSend s;
  s.code = UI_REQ_VICTIM_ADD;
  s.fill = [&](size_t, DatapathArgs &a) { a = named("198.19.0.0/16"); };
  s.perMailboxResults = results;
  EXPECT_EQ(sendDatapathRequest(mailboxes, 2, s), 0);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_TRUE(allEqual(after(), 1));
  EXPECT_TRUE(allEqual(secondThread.verdictsFrom(secondThread.judged()), 1));

  // Listing mode answers the last non-negative result, normal mode the last
  // non-zero one.
  s.code = UI_REQ_ATTACKER_ADD;
  s.fill = [&](size_t, DatapathArgs &a) {
    a = named("198.18.0.1/32", kProfileBlack);
    a.lifetimeSeconds = 30;
  };
  EXPECT_EQ(sendDatapathRequest(mailboxes, 2, s), 0);
  s.code = UI_REQ_ATTACKER_SEARCH_DYNAMIC;
  s.fill = [&](size_t i, DatapathArgs &a) {
    a = named("198.18.0.1");
    if (i == 1) a.setName("nobody");
  };
  s.listMode = true;
  EXPECT_EQ(sendDatapathRequest(mailboxes, 2, s), IPSet::kKindBlack + 1);
  EXPECT_EQ(results[0], IPSet::kKindBlack + 1);
  EXPECT_EQ(results[1], -1);
  s.listMode = false;
  EXPECT_EQ(sendDatapathRequest(mailboxes, 2, s), -1);

  // A stopped engine gives up.
  std::atomic<bool> stopped{true};
  s.code = UI_REQ_STATE;
  s.listMode = false;
  s.stopped = &stopped;
  EXPECT_EQ(sendDatapathRequest(mailboxes, 2, s), -1);
  while (!bridge->request.acknowledged() || !second.request.acknowledged()) std::this_thread::yield();
  bridge->unregisterScrubber("t1");
  second.unregisterScrubber("t1");
  DatapathArgs del = named("198.19.0.0/16");
  s.code = UI_REQ_VICTIM_DEL;
  s.stopped = nullptr;
  s.fill = [&](size_t, DatapathArgs &a) { a = del; };
  EXPECT_EQ(sendDatapathRequest(mailboxes, 2, s), 0);
}

// --- single-thread cases ------------------------------------------------

TEST(MailboxTargets, DefaultObjectIsReplacedAndRestored) {
  LogCapture log(Trace::kDebug);
  DecisionFixture fx;
  VirtualScrubber *d = fx.bridge->defaultVirtualScrubber();
  EXPECT_EQ(d->refCount, 2);
  DatapathArgs all;
  parsePrefix("0.0.0.0/0", &all.prefix);
  all.setName("t1");
  EXPECT_EQ(fx.request(UI_REQ_VICTIM_ADD, all), 0);
  EXPECT_TRUE(log.contains("[DATAPATH] Overwriting default Virtual Scrubber"));
  EXPECT_EQ(d->refCount, 1);
  EXPECT_EQ(fx.target->refCount, 3);
  Ipv4Options ip = wanIp();
  ip.dst = 0x0A000001;
  Bytes elsewhere = udpFrame(1, 2, filler(8), ip);
  fx.send(elsewhere, Bridge::kWan);
  EXPECT_EQ(fx.target->counter(VS::kReceivedPackets), 1u);

  EXPECT_EQ(fx.request(UI_REQ_VICTIM_DEL, all), 0);
  EXPECT_TRUE(log.contains("[DATAPATH] Restoring default Virtual Scrubber"));
  EXPECT_EQ(d->refCount, 2);
  EXPECT_EQ(fx.target->refCount, 2);

  DatapathArgs clash;
  parsePrefix("198.19.0.0/16", &clash.prefix);
  clash.setName("t1");
  EXPECT_EQ(fx.request(UI_REQ_VICTIM_ADD, clash), -1);
  EXPECT_TRUE(log.contains("Virtual Scrubber 't1' subnet clash"));
  DatapathArgs missing;
  parsePrefix("10.9.0.0/16", &missing.prefix);
  missing.setName("ghost");
  EXPECT_EQ(fx.request(UI_REQ_VICTIM_ADD, missing), -1);
  EXPECT_TRUE(log.contains("Virtual Scrubber 'ghost' not found in the local archive"));
}

TEST(MailboxRouting, ArpAndRouteTables) {
  LogCapture log(Trace::kDebug);
  BridgeOptions o;
  o.routing = true;
  DecisionFixture fx(o);
  DatapathArgs a;
  a.arp.side = Bridge::kLan;
  a.arp.ipVersion = 4;
  uint8_t gateway[4] = {198, 19, 0, 254};
  memcpy(a.arp.address, gateway, 4);
  a.arp.mac[5] = 0x42;
  EXPECT_EQ(fx.request(UI_REQ_ARP_TABLE_UPDATE, a), -1);  // result unchanged
  a.route.gatewayVersion = 4;
  memcpy(a.route.gateway, gateway, 4);
  a.route.prefixVersion = 4;
  a.route.prefixLength = 16;
  uint8_t net[4] = {198, 19, 0, 0};
  memcpy(a.route.prefix, net, 4);
  fx.request(UI_REQ_ROUTING_TABLE_ADD, a);
  EXPECT_TRUE(log.contains("[DATAPATH] Adding routing table entry to datapath"));
  EXPECT_TRUE(log.contains("[DATAPATH] Routing table entry added to datapath"));
  Bytes frame = udpFrame(1, 2, filler(8));
  EXPECT_EQ(fx.send(frame, Bridge::kWan), 0);
  EXPECT_EQ(frame[5], 0x42);
  fx.request(UI_REQ_ROUTING_TABLE_DEL, a);
  Bytes again = udpFrame(1, 2, filler(8));
  EXPECT_EQ(fx.send(again, Bridge::kWan), 1);  // no route any more
}

TEST(MailboxList, ListsEntriesAddedSince) {
  DecisionFixture fx;
  fx.addSource("203.0.113.1/32", IPSet::kKindWhite, 5);
  fx.addSource("203.0.113.2/32", IPSet::kKindBlack, 10);
  DatapathArgs since;
  since.setName("t1");
  since.since = 6;
  EXPECT_EQ(fx.request(UI_REQ_ATTACKER_LIST, since), 0);
  int32_t rows = 0;
  AttackerRow *list = fx.bridge->request.takeListItems(&rows);
  ASSERT_EQ(rows, 1);
  EXPECT_EQ(list[0].prefix.address[3], 2);
  free(list);
}

// --- back-to-back senders --------------------------------------------------

#if defined(__SANITIZE_THREAD__)
#define TARVEX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVEX_UNDER_TSAN 1
#endif
#endif

// How long a case of weight 1 sends.
#ifdef TARVEX_UNDER_TSAN
constexpr auto kStressTime = std::chrono::milliseconds(500);
#else
constexpr auto kStressTime = std::chrono::milliseconds(400);
#endif
// Polls a sender may spend on one request (after the first thousand each
// one yields): seconds, far beyond any answer of a live bridge, so running
// out of it means a stuck mailbox.
constexpr uint32_t kPollBudget = 10000000;

// A bridge with the target "t1" and its processing thread.
struct LoadedBridge {
  LoadedBridge(const Options &options, uint32_t id, TimeSource &time) : bridge(options, id, 0, time), target(time) {
    target.setName("t1");
    bridge.registerScrubber(&target);
    thread.reset(new ProcessingThread(bridge, udpFrame(1, 2, filler(8))));
  }
  ~LoadedBridge() {
    thread.reset();
    bridge.unregisterScrubber("t1");
  }
  Bridge bridge;
  VirtualScrubber target;
  std::unique_ptr<ProcessingThread> thread;
};

// Interrupts the given threads with a signal whose handler does nothing,
// every few microseconds while it lives: each signal stops its thread at a
// random point for a moment, as a preemption would, and so widens every
// window between two of the thread's steps.
class Interrupter {
 public:
  explicit Interrupter(std::vector<pthread_t> targets) : targets(std::move(targets)) {
    // Installed once and kept: a signal still pending when the interrupter
    // stops must not meet the default action.
    static const bool installed = [] {
      struct sigaction action {};
      action.sa_handler = [](int) {};
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      return sigaction(SIGUSR2, &action, nullptr) == 0;
    }();
    EXPECT_TRUE(installed);
    thread = std::thread([this] { run(); });
  }
  ~Interrupter() {
    stop.store(true);
    thread.join();
  }

 private:
  void run() {
    // Relaxed: a flag on its own; nothing is read through it.
    while (!stop.load(std::memory_order_relaxed)) {
      for (pthread_t target : targets) pthread_kill(target, SIGUSR2);
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  }

  std::vector<pthread_t> targets;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Request n of the stream. Rounds of three work on one address each: add it
// with a kind, look it up, delete it. The lookup answers the kind only when
// the add ran before it, the delete answers 0 only when the entry is there,
// and the address and kind change every round, so a request that is lost,
// run twice or run out of turn changes an answer.
struct StreamRequest {
  int32_t code;
  int32_t expected;
  DatapathArgs args;
};
StreamRequest streamRequest(uint64_t n) {
  static constexpr int32_t kCodes[3] = {UI_REQ_ATTACKER_ADD, UI_REQ_ATTACKER_SEARCH_DYNAMIC, UI_REQ_ATTACKER_DEL};
  uint64_t round = n / 3;
  StreamRequest r;
  r.code = kCodes[n % 3];
  r.args.setName("t1");
  r.args.prefix.version = 4;
  r.args.prefix.prefixLength = 32;
  uint8_t address[4] = {10, static_cast<uint8_t>(round >> 16), static_cast<uint8_t>(round >> 8),
                        static_cast<uint8_t>(round)};
  memcpy(r.args.prefix.address, address, 4);
  r.args.kind = static_cast<int32_t>(kProfileDefault + round % 4);
  r.expected = r.code == UI_REQ_ATTACKER_SEARCH_DYNAMIC ? r.args.kind + 1 : 0;
  return r;
}

std::string wrongAnswer(uint64_t n, const StreamRequest &r, const std::vector<int32_t> &answers) {
  std::string text = "request " + std::to_string(n) + " [" + Utils::uiRequestName(r.code) + "] expected " +
                     std::to_string(r.expected) + ", bridges answered";
  for (int32_t answer : answers) text += " " + std::to_string(answer);
  return text;
}

// How the control threads send, taking turns under one lock:
// - kEngine: as the engine, through sendDatapathRequest, holding the lock
//   until every bridge has answered;
// - kPipelined: a thread posts and lets the lock go; the next one waits for
//   the answers, checks them and posts its own request the moment every
//   mailbox reads idle (the request is built before the wait).
enum class Senders { kEngine, kPipelined };

struct StressCase {
  const char *name;
  Senders senders;
  size_t bridges;
  int weight;  // of kStressTime
};

void PrintTo(const StressCase &c, std::ostream *out) { *out << c.name; }

class MailboxStress : public ::testing::TestWithParam<StressCase> {};

// Four control threads send the stream back to back (the senders busy-poll
// instead of sleeping) while every bridge thread serves its mailbox between
// packets and is interrupted at random points. Every answer of every bridge
// is checked, and each bridge carried out exactly the requests sent.
TEST_P(MailboxStress, BackToBackRequestsAreCarriedOutOnceAndInOrder) {
  const StressCase &c = GetParam();
  FakeClock clock;
  TimeSource time{&clock};
  time.tick();
  Options options;
  options.htSize = 1024;
  options.htMaxNumFlows = 4096;
  std::vector<std::unique_ptr<LoadedBridge>> bridges;
  std::vector<DatapathRequest *> mailboxes;
  for (size_t i = 0; i < c.bridges; i++) {
    bridges.emplace_back(new LoadedBridge(options, static_cast<uint32_t>(i), time));
    mailboxes.push_back(&bridges.back()->bridge.request);
  }

  std::mutex requestLock;
  uint64_t sent = 0;    // requests posted so far, under requestLock
  std::string failure;  // the first wrong answer, under requestLock
  const auto deadline = std::chrono::steady_clock::now() + c.weight * kStressTime;
  // Whole rounds only, so that every address added is deleted again.
  auto done = [&] { return sent % 3 == 0 && std::chrono::steady_clock::now() >= deadline; };

  auto engine = [&] {
    std::vector<int32_t> answers(mailboxes.size());
    for (;;) {
      std::lock_guard<std::mutex> hold(requestLock);
      if (!failure.empty() || done()) return;
      uint64_t n = sent++;
      StreamRequest r = streamRequest(n);
      DatapathSend s;
      s.code = r.code;
      s.fill = [&](size_t, DatapathArgs &a) { a = r.args; };
      s.perMailboxResults = answers.data();
      s.pollBudget = kPollBudget;
      s.pollMicros = 0;
      std::fill(answers.begin(), answers.end(), -100);
      int32_t result = sendDatapathRequest(mailboxes.data(), mailboxes.size(), s);
      bool right = result == r.expected;
      for (int32_t answer : answers) right = right && answer == r.expected;
      if (!right) failure = wrongAnswer(n, r, answers) + ", the send " + std::to_string(result);
    }
  };

  auto pipelined = [&] {
    std::vector<int32_t> answers(mailboxes.size());
    for (;;) {
      std::lock_guard<std::mutex> hold(requestLock);
      if (!failure.empty()) return;
      StreamRequest next = streamRequest(sent);
      bool last = done();
      if (sent > 0) {
        StreamRequest previous = streamRequest(sent - 1);
        for (size_t i = 0; i < mailboxes.size(); i++) {
          answers[i] = -100;
          for (uint32_t polls = 1; !mailboxes[i]->acknowledged() && polls <= kPollBudget; polls++)
            if (polls > 1000) std::this_thread::yield();
          if (mailboxes[i]->acknowledged()) answers[i] = mailboxes[i]->result();
        }
        bool right = true;
        for (int32_t answer : answers) right = right && answer == previous.expected;
        if (!right) {
          failure = wrongAnswer(sent - 1, previous, answers) + " (-100: no answer)";
          return;
        }
      }
      if (last) return;
      for (size_t i = 0; i < mailboxes.size(); i++)
        if (!mailboxes[i]->post(next.code, next.args)) {
          failure = "request " + std::to_string(sent) + " refused by bridge " + std::to_string(i);
          return;
        }
      sent++;
    }
  };

  std::vector<pthread_t> bridgeThreads;
  for (auto &b : bridges) bridgeThreads.push_back(b->thread->handle());
  std::unique_ptr<Interrupter> interrupter(new Interrupter(bridgeThreads));
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; i++) {
    if (c.senders == Senders::kEngine)
      senders.emplace_back(engine);
    else
      senders.emplace_back(pipelined);
  }
  for (std::thread &t : senders) t.join();
  interrupter.reset();
  ASSERT_EQ(failure, "");
  std::printf("[ stream   ] %llu requests to %zu bridge(s)\n", static_cast<unsigned long long>(sent), bridges.size());
  EXPECT_GT(sent, 3u);

  // The mailboxes are still usable with the engine's own poll, and every
  // address added was deleted again.
  DatapathSend list;
  list.code = UI_REQ_ATTACKER_LIST;
  list.listMode = true;
  list.fill = [](size_t, DatapathArgs &a) { a.setName("t1"); };
  EXPECT_EQ(sendDatapathRequest(mailboxes.data(), mailboxes.size(), list), 0);
  for (size_t i = 0; i < bridges.size(); i++) {
    EXPECT_EQ(mailboxes[i]->listCount(), 0) << "bridge " << i;
    bridges[i]->thread->finish();
    EXPECT_EQ(bridges[i]->thread->served(), sent + 1) << "bridge " << i;
  }
}

// One pipelined bridge answers and is posted to again fastest: the sharpest
// probe of a mailbox that can stick, so it runs longest.
INSTANTIATE_TEST_SUITE_P(Senders, MailboxStress,
                         ::testing::Values(StressCase{"EngineOneBridge", Senders::kEngine, 1, 1},
                                           StressCase{"EngineThreeBridges", Senders::kEngine, 3, 1},
                                           StressCase{"PipelinedOneBridge", Senders::kPipelined, 1, 4},
                                           StressCase{"PipelinedThreeBridges", Senders::kPipelined, 3, 1}),
                         [](const ::testing::TestParamInfo<StressCase> &info) { return std::string(info.param.name); });

}  // namespace
