#include "EventDispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <iterator>
#include <json-c/json.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "Process.h"
#include "TempDir.h"

using testsupport::FakeClock;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

constexpr int64_t kStart = 1700000000;

void writeScript(const std::string &path, const std::string &body, mode_t mode = 0755) {
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), mode);
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The members of a JSON object, in order, as name and text of the value.
std::vector<std::pair<std::string, std::string>> membersOf(const std::string &line) {
  std::vector<std::pair<std::string, std::string>> out;
  json_object *object = json_tokener_parse(line.c_str());
  if (!object || !json_object_is_type(object, json_type_object)) {
    json_object_put(object);
    return out;
  }
  json_object_object_foreach(object, key, value) {
    out.emplace_back(key, json_object_is_type(value, json_type_string)
                              ? json_object_get_string(value)
                              : json_object_to_json_string(value));
  }
  json_object_put(object);
  return out;
}

std::string member(const std::string &line, const std::string &name) {
  for (auto &m : membersOf(line))
    if (m.first == name) return m.second;
  return "<missing>";
}

class EventDispatcherTest : public ::testing::Test {
 protected:
  EventDispatcherTest() : clock(kStart), timeSource(&clock) {
    mkdir(events.c_str(), 0755);
    writeScript(dir.file("events/record"), "cat >> " + output);
  }

  TempDir dir{"tarvex-events"};
  std::string events = dir.file("events");
  std::string output = dir.file("received");
  FakeClock clock;
  TimeSource timeSource;
};

}  // namespace

// Two rings drained in registration order; a script that appends its input
// gets one JSON line per event with every member, in order, ids increasing.
TEST_F(EventDispatcherTest, ScriptReceivesOneLinePerEventInOrder) {
  std::atomic<uint32_t> debugLevel{0};
  EventDispatcher dispatcher(&timeSource, events.c_str(), &debugLevel);
  EventQueue *engine = dispatcher.addQueue();
  EventQueue *bridge = dispatcher.addQueue();
  ASSERT_TRUE(bridge->post(ScrubEvent::create(0, 2, true, false, 1700000100, 17, 3, "web1")));
  ASSERT_TRUE(bridge->post(ScrubEvent::create(0, 2, false, true, 1700000101, 12, 3, "web1")));
  ASSERT_TRUE(engine->post(ScrubEvent::create(7, 5, true, false, 1700000102, 0, 0, "")));
  ASSERT_TRUE(bridge->post(ScrubEvent::create(0, 2, false, false, 1700000130, 0, 3, "web1")));
  debugLevel.store(4);  // as the REST handler would, after the events were posted

  EXPECT_EQ(dispatcher.drain(), 4u);
  EXPECT_EQ(dispatcher.dispatchedCount(), 4u);

  std::string text = readFile(output);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "no empty line after an event";
  std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), 4u) << text;

  const std::vector<std::string> names = {"uniqid", "id",       "status", "type",      "reason",     "epoch",
                                          "time",   "duration", "thread", "target_id", "debug_level"};
  for (size_t i = 0; i < lines.size(); i++) {
    std::vector<std::string> got;
    for (auto &m : membersOf(lines[i])) got.push_back(m.first);
    EXPECT_EQ(got, names) << lines[i];
    uint64_t id = i + 1;
    EXPECT_EQ(member(lines[i], "id"), std::to_string(id));
    EXPECT_EQ(member(lines[i], "uniqid"), std::to_string(static_cast<uint64_t>(kStart) << 32 | id));
    EXPECT_EQ(member(lines[i], "debug_level"), "4");
    EXPECT_TRUE(std::regex_match(member(lines[i], "time"),
                                 std::regex(R"([A-Z][a-z]{2} \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \S+)")))
        << member(lines[i], "time");
  }
  // The engine's ring was registered first.
  EXPECT_EQ(member(lines[0], "type"), "7");
  EXPECT_EQ(member(lines[0], "reason"), "5");
  EXPECT_EQ(member(lines[0], "target_id"), "");
  EXPECT_EQ(member(lines[0], "status"), "new");
  EXPECT_EQ(member(lines[1], "status"), "new");
  EXPECT_EQ(member(lines[1], "epoch"), "1700000100");
  EXPECT_EQ(member(lines[1], "duration"), "17");
  EXPECT_EQ(member(lines[1], "thread"), "3");
  EXPECT_EQ(member(lines[1], "target_id"), "web1");
  EXPECT_EQ(member(lines[2], "status"), "continuation");
  EXPECT_EQ(member(lines[3], "status"), "terminated");
  EXPECT_EQ(member(lines[3], "duration"), "0");

  // Nothing is left to dispatch.
  EXPECT_EQ(dispatcher.drain(), 0u);
  EXPECT_EQ(linesOf(readFile(output)).size(), 4u);
}

TEST_F(EventDispatcherTest, NewFlagWinsOverContinuation) {
  EventDispatcher dispatcher(&timeSource, events.c_str());
  ScrubEvent *event = ScrubEvent::create(1, 4, true, true, 1700000000, 9, 0, "dns");
  std::string line = dispatcher.formatEvent(*event, 1);
  EXPECT_EQ(member(line, "status"), "new");
  EXPECT_EQ(member(line, "debug_level"), "0");  // no level given
  delete event;
}

// Only executable regular files whose names do not begin with a dot run; a
// failing script does not stop the others.
TEST_F(EventDispatcherTest, SkipsDotFilesNonExecutablesAndSurvivesFailures) {
  std::string stray = dir.file("stray");
  writeScript(dir.file("events/.hidden"), "cat >> " + stray);
  writeScript(dir.file("events/plain"), "cat >> " + stray, 0644);
  writeScript(dir.file("events/broken"), "exit 3");
  writeScript(dir.file("events/deaf"), "exec true");  // never reads its input
  mkdir(dir.file("events/folder").c_str(), 0755);

  EventDispatcher dispatcher(&timeSource, events.c_str());
  EventQueue *queue = dispatcher.addQueue();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(queue->post(ScrubEvent::create(3, 0, false, false, 1, 0, 0, "x")));
  EXPECT_EQ(dispatcher.drain(), 3u);
  EXPECT_EQ(linesOf(readFile(output)).size(), 3u);
  EXPECT_EQ(readFile(stray), "");
}

// A script path longer than 256 characters is skipped, never cut into the
// path of another file.
TEST_F(EventDispatcherTest, OverlongScriptPathIsSkippedNotCut) {
  std::string prefix = events + "/";
  std::string longName(250, 's');
  std::string cutName = longName.substr(0, EventDispatcher::kMaxScriptPath - prefix.size());
  ASSERT_LT(cutName.size(), longName.size());
  std::string stray = dir.file("stray");
  writeScript(prefix + longName, "cat >> " + stray);
  writeScript(prefix + cutName, "cat >> " + stray);

  EventDispatcher dispatcher(&timeSource, events.c_str());
  EventQueue *queue = dispatcher.addQueue();
  ASSERT_TRUE(queue->post(ScrubEvent::create(3, 0, false, false, 1, 0, 0, "x")));
  EXPECT_EQ(dispatcher.drain(), 1u);
  EXPECT_EQ(linesOf(readFile(output)).size(), 1u);
  EXPECT_EQ(linesOf(readFile(stray)).size(), 1u) << "only the script whose path fits runs";
}

// Event content reaches the script as data only: no shell sees it.
TEST_F(EventDispatcherTest, TargetNameIsNeverInterpreted) {
  std::string marker = dir.file("pwned");
  std::string name = "\"; touch " + marker + "; echo '$(id)`id`";
  EventDispatcher dispatcher(&timeSource, events.c_str());
  EventQueue *queue = dispatcher.addQueue();
  ASSERT_TRUE(queue->post(ScrubEvent::create(8, 6, true, false, 1, 30, 1, name.c_str())));
  EXPECT_EQ(dispatcher.drain(), 1u);
  std::vector<std::string> lines = linesOf(readFile(output));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(member(lines[0], "target_id"), name.substr(0, 63));
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
}

// A full ring refuses the 63rd event with the warning; once drained, every
// later event gets through.
TEST_F(EventDispatcherTest, FullRingLosesNoLaterEventOnceDrained) {
  testsupport::LogCapture capture;
  EventDispatcher dispatcher(&timeSource, events.c_str());
  EventQueue *queue = dispatcher.addQueue();
  uint32_t posted = 0;
  for (int i = 0; i < 63; i++)
    if (queue->post(ScrubEvent::create(4, 0, false, false, 1000 + i, 0, 0, "syn"))) posted++;
  EXPECT_EQ(posted, 62u);
  EXPECT_TRUE(capture.contains("WARNING: Event queue is full!"));
  EXPECT_EQ(dispatcher.drain(), 62u);

  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 40; i++)
      ASSERT_TRUE(queue->post(ScrubEvent::create(4, 0, false, false, 2000 + round * 40 + i, 0, 0, "syn")));
    EXPECT_EQ(dispatcher.drain(), 40u);
  }

  std::vector<std::string> lines = linesOf(readFile(output));
  ASSERT_EQ(lines.size(), 182u);
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(member(lines[i], "id"), std::to_string(i + 1));
    uint32_t epoch = i < 62 ? 1000 + static_cast<uint32_t>(i) : 2000 + static_cast<uint32_t>(i - 62);
    EXPECT_EQ(member(lines[i], "epoch"), std::to_string(epoch));
  }
}

TEST_F(EventDispatcherTest, MissingFolderConsumesEventsSilently) {
  EventDispatcher dispatcher(&timeSource, dir.file("nowhere").c_str());
  EventQueue *queue = dispatcher.addQueue();
  for (int i = 0; i < 10; i++) ASSERT_TRUE(queue->post(ScrubEvent::create(6, 0, false, false, 1, 0, 0, "u")));
  EXPECT_EQ(dispatcher.drain(), 10u);
  EXPECT_EQ(dispatcher.dispatchedCount(), 10u);
  EXPECT_EQ(queue->tryPop(), nullptr);
}

TEST(EventDispatcher, DefaultFolder) {
  EventDispatcher dispatcher(nullptr);
  EXPECT_EQ(dispatcher.scriptDir(), "/usr/share/tarvex/scripts/callbacks/events");
  EXPECT_TRUE(dispatcher.isStopped());
}

namespace {

bool threadNamed(const char *name) {
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (comm == std::string(name) + "\n") found = true;
  }
  closedir(dir);
  return found;
}

}  // namespace

// Thread "E" drains on its own: every event posted while it runs reaches a
// quick script as one JSON line, and stop then finds nothing to drop.
TEST_F(EventDispatcherTest, ThreadDeliversEveryEventAsOneLine) {
  testsupport::LogCapture capture;
  EventDispatcher dispatcher(&timeSource, events.c_str());
  EventQueue *queue = dispatcher.addQueue();
  dispatcher.start();
  EXPECT_FALSE(dispatcher.isStopped());
  EXPECT_TRUE(threadNamed("E"));
  constexpr uint32_t kRounds = 3, kPerRound = 50;  // a round fits in the ring
  for (uint32_t round = 0; round < kRounds; round++) {
    for (uint32_t i = 0; i < kPerRound; i++)
      ASSERT_TRUE(queue->post(ScrubEvent::create(0, 3, i == 0, i > 0, round * kPerRound + i, 10, 0, "game")));
    size_t want = (round + 1) * kPerRound;
    // A script per event: on a loaded machine (or under a sanitizer) a
    // round can take many seconds; the wait ends as soon as it is through.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (linesOf(readFile(output)).size() < want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  dispatcher.stop();
  EXPECT_TRUE(dispatcher.isStopped());
  EXPECT_EQ(dispatcher.droppedCount(), 0u);
  EXPECT_FALSE(capture.contains("dropped"));
  std::string text = readFile(output);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), kRounds * kPerRound);
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(membersOf(lines[i]).size(), 11u) << lines[i];
    EXPECT_EQ(member(lines[i], "id"), std::to_string(i + 1));
    EXPECT_EQ(member(lines[i], "epoch"), std::to_string(i));
    EXPECT_EQ(member(lines[i], "status"), i % kPerRound == 0 ? "new" : "continuation");
  }
}

// Scripts that never end (one sleeps 60 s with a child, one never reads its
// input) while events pour in at 1000/s: stop still returns within 2 s, logs
// the events it drops once, and leaves none of the scripts' processes behind.
// Every event taken from the producer is either dispatched or dropped. With
// the default bound stop cuts the running script short; with a short one the
// scripts are killed by their bound while the dispatcher runs.
TEST_F(EventDispatcherTest, StopIsPromptWithStuckScriptsUnderLoad) {
  struct Case {
    const char *name;
    uint32_t timeoutMs;
  };
  const Case cases[] = {{"default bound", EventDispatcher::kScriptTimeoutMs}, {"short bound", 300}};
  std::string pids = dir.file("pids");
  writeScript(dir.file("events/sleeper"), "read line\necho $$ >> " + pids + "\nsleep 60 &\necho $! >> " + pids + "\nwait");
  writeScript(dir.file("events/deaf"), "echo $$ >> " + pids + "\nexec sleep 60");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(pids.c_str());
    testsupport::LogCapture capture;
    EventDispatcher dispatcher(&timeSource, events.c_str());
    dispatcher.scriptTimeoutMs = c.timeoutMs;
    EventQueue *queue = dispatcher.addQueue();
    uint64_t accepted = 0;
    // One event waits at start so that scripts run from the first pass.
    if (queue->post(ScrubEvent::create(2, 1, true, false, 1, 0, 0, "flood"))) accepted++;
    dispatcher.start();

    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 1500; i++) {
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(i));
      if (queue->post(ScrubEvent::create(2, 1, false, true, 2 + i, 1, 0, "flood"))) accepted++;
    }
    auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (testsupport::pidsIn(pids).empty() && std::chrono::steady_clock::now() < ready)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(testsupport::pidsIn(pids).empty()) << "no script started";

    auto stopBegin = std::chrono::steady_clock::now();
    dispatcher.stop();
    auto stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopBegin);
    EXPECT_LT(stopTook.count(), 2000);
    EXPECT_TRUE(dispatcher.isStopped());

    EXPECT_GT(dispatcher.droppedCount(), 0u);
    EXPECT_EQ(dispatcher.dispatchedCount() + dispatcher.droppedCount(), accepted);
    std::string log = capture.log();
    std::regex dropLine(R"(Event dispatcher stopped: (\d+) queued events dropped)");
    auto found = std::sregex_iterator(log.begin(), log.end(), dropLine);
    ASSERT_EQ(std::distance(found, std::sregex_iterator()), 1) << "one line with the count";
    EXPECT_EQ((*found)[1].str(), std::to_string(dispatcher.droppedCount()));
    EXPECT_TRUE(capture.contains("did not end in time: killed"));

    std::vector<int> started = testsupport::pidsIn(pids);
    for (int pid : started) EXPECT_TRUE(testsupport::processEnded(pid)) << "pid " << pid << " still runs";
    if (c.timeoutMs < 1000) {
      EXPECT_GE(started.size(), 3u) << "both scripts ran and were killed";
    }
  }
}
