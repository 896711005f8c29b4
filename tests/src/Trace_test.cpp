/*
 * Logs through Trace objects into a temporary folder or captured standard output, then reads the
 * text back and checks it. Together the tests pin down the line format, the level filter, the
 * choice between log file, stats file and standard output, and how files are created. lines()
 * splits what was written and body() strips the time and source prefix, so most comparisons need
 * no knowledge of the current time. The last two tests cover concurrent writers and the global
 * logger behind the TRACE macro.
 */
#include "Trace.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TempDir.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

// A final newline adds no empty element: "a\nb\n" gives two lines. Counts of lines in the tests
// rely on this.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The text after "<time> [source:line] ".
std::string body(const std::string &line) {
  // The search stops at the first "] ", so brackets later in the message survive. A line without a
  // prefix comes back whole.
  size_t close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

}  // namespace

TEST(Trace, LineFormat) {
  TempDir dir;
  Trace trace(dir.file("log").c_str(), nullptr);
  trace.log(Trace::kNormal, "src/Bridge.cpp", 123, "hello %d %s", 42, "world");
  std::string text = readFile(dir.file("log"));
  std::regex format(R"(^\d{2}/[A-Z][a-z]{2}/\d{4} \d{2}:\d{2}:\d{2} \[Bridge:123\] hello 42 world\n$)");
  EXPECT_TRUE(std::regex_match(text, format)) << text;
}

TEST(Trace, LevelPrefixes) {
  TempDir dir;
  Trace trace(dir.file("log").c_str(), nullptr);
  // The default level of 2 would drop the messages of levels 3 to 7.
  trace.setTraceLevel(7);
  for (int level = 0; level <= 7; level++) trace.log(level, "x", level, "m%d", level);
  std::vector<std::string> got = lines(readFile(dir.file("log")));
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(body(got[0]), "ERROR: m0");
  EXPECT_EQ(body(got[1]), "WARNING: m1");
  for (int level = 2; level <= 7; level++) EXPECT_EQ(body(got[level]), "m" + std::to_string(level));
}

TEST(Trace, AboveLevelWritesNothingAndOpensNoFile) {
  TempDir dir;
  std::string log = dir.file("log"), stats = dir.file("stats");
  Trace trace(log.c_str(), stats.c_str());
  EXPECT_EQ(trace.getTraceLevel(), 2);
  // The constructor has already created both files. Removing them makes a reopening visible: if a
  // suppressed line touched a file, it would be there again.
  unlink(log.c_str());
  unlink(stats.c_str());
  testing::internal::CaptureStdout();
  trace.log(3, "x", 1, "stats");
  trace.log(4, "x", 1, "info");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(access(log.c_str(), F_OK), 0);
  EXPECT_NE(access(stats.c_str(), F_OK), 0);
}

TEST(Trace, SetTraceLevelClampsAtSeven) {
  Trace trace;
  trace.setTraceLevel(200);
  EXPECT_EQ(trace.getTraceLevel(), 7);
  trace.setTraceLevel(0);
  EXPECT_EQ(trace.getTraceLevel(), 0);
}

TEST(Trace, TrailingNewlinesBecomeOne) {
  TempDir dir;
  Trace trace(dir.file("log").c_str(), nullptr);
  trace.log(2, "x", 1, "one\n\n\n");
  // A newline inside the message is kept, so "lines" becomes a second line of the file with no
  // prefix of its own and is compared whole below.
  trace.log(2, "x", 1, "two\nlines\n");
  std::vector<std::string> got = lines(readFile(dir.file("log")));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(body(got[0]), "one");
  EXPECT_EQ(body(got[1]), "two");
  EXPECT_EQ(got[2], "lines");
}

TEST(Trace, SourceNames) {
  // The name is the last path component without its last extension: "a/b.c.d" loses "a/", then
  // ".d", leaving "b.c". A path ending in a slash leaves an empty name.
  struct Case {
    const char *file;
    const char *name;
  } cases[] = {
      {"src/EventDispatcher.cpp", "EventDispatcher"},
      {"/a/b/Bridge.cpp", "Bridge"},
      {"Bridge", "Bridge"},
      {"dir/noext", "noext"},
      {"a/b.c.d", "b.c"},
      {"trailing/", ""},
  };
  TempDir dir;
  Trace trace(dir.file("log").c_str(), nullptr);
  for (const Case &c : cases) trace.log(2, c.file, 7, "m");
  std::vector<std::string> got = lines(readFile(dir.file("log")));
  // Must stop the test on a mismatch, since the loop below indexes cases by the position of the
  // line.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NE(got[i].find(std::string(" [") + cases[i].name + ":7] m"), std::string::npos) << got[i];
}

TEST(Trace, LongMessageIsCutAt1498Characters) {
  TempDir dir;
  Trace trace(dir.file("log").c_str(), nullptr);
  // Twice the limit and more, so the cut is certain. The limit applies to the formatted message
  // alone; the "WARNING: " prefix comes on top of the 1498 characters.
  std::string text(3000, 'a');
  trace.log(1, "x", 1, "%s", text.c_str());
  std::vector<std::string> got = lines(readFile(dir.file("log")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body(got[0]), "WARNING: " + std::string(1498, 'a'));
}

TEST(Trace, StatsLineRouting) {
  TempDir dir;
  std::string log = dir.file("log"), stats = dir.file("stats");
  {
    Trace trace(log.c_str(), stats.c_str());
    trace.setTraceLevel(3);
    trace.log(3, "x", 1, "stats line");
    trace.log(2, "x", 1, "normal line");
    EXPECT_EQ(lines(readFile(stats)).size(), 1u);
    EXPECT_EQ(body(lines(readFile(stats))[0]), "stats line");
    // The count of one also shows that the stats line was not copied into the main log.
    ASSERT_EQ(lines(readFile(log)).size(), 1u);
    EXPECT_EQ(body(lines(readFile(log))[0]), "normal line");
  }
  {
    // No stats path: level 3 goes with the rest.
    std::string other = dir.file("other");
    Trace trace(other.c_str(), nullptr);
    trace.setTraceLevel(3);
    trace.log(3, "x", 1, "stats line");
    ASSERT_EQ(lines(readFile(other)).size(), 1u);
    EXPECT_EQ(body(lines(readFile(other))[0]), "stats line");
  }
  {
    // Neither path: standard output.
    Trace trace;
    trace.setTraceLevel(3);
    testing::internal::CaptureStdout();
    trace.log(3, "x", 1, "stats line");
    trace.log(0, "x", 1, "error line");
    std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(body(got[0]), "stats line");
    EXPECT_EQ(body(got[1]), "ERROR: error line");
  }
}

TEST(Trace, UnopenableFileFallsBackToStandardOutput) {
  TempDir dir;
  // The parent folders do not exist, so the file cannot be created.
  std::string missing = dir.file("no/such/dir/log");
  Trace trace(missing.c_str(), nullptr);
  // The configured path is still reported, although output goes elsewhere.
  EXPECT_STREQ(trace.getLogPath(), missing.c_str());
  testing::internal::CaptureStdout();
  trace.log(2, "x", 1, "to stdout");
  std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body(got[0]), "to stdout");
}

TEST(Trace, FilesAreCreatedWithMode0640AndRecreatedAfterRemoval) {
  TempDir dir;
  std::string log = dir.file("log"), stats = dir.file("stats");
  // With an empty umask the mode on disk is exactly what the logger asked for. The files are
  // created by the constructor, so the old mask can return right after it.
  mode_t old = umask(0);
  Trace trace(log.c_str(), stats.c_str());
  umask(old);
  for (const std::string &path : {log, stats}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    EXPECT_EQ(st.st_size, 0);
  }
  // The logger is still alive here. The next line must land in a new file under the same path, not
  // in the removed one, as happens when a log is rotated away.
  unlink(log.c_str());
  trace.log(2, "x", 1, "again");
  EXPECT_EQ(lines(readFile(log)).size(), 1u);
}

TEST(Trace, LinesOfThreadsDoNotMix) {
  TempDir dir;
  Trace trace(dir.file("log").c_str(), nullptr);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&trace, t] {
      // A thread repeats one letter of its own, 'a' to 'h', 200 times. If two writes overlapped, a
      // line would show a foreign letter or a length other than 200; a lost line would show in the
      // total of 8 * 200 = 1600.
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) trace.log(2, "x", t, "%s", payload.c_str());
    });
  for (std::thread &t : threads) t.join();
  std::vector<std::string> got = lines(readFile(dir.file("log")));
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string &line : got) {
    std::string b = body(line);
    ASSERT_EQ(b.size(), 200u) << line;
    EXPECT_EQ(b.find_first_not_of(b[0]), std::string::npos) << line;
  }
}

TEST(Trace, GlobalLoggerAndMacro) {
  TempDir dir;
  {
    Trace trace(dir.file("log").c_str(), nullptr);
    Trace::setGlobal(&trace);
    // The global logger is the caller's object itself, not a copy, so its lifetime stays with the
    // caller.
    EXPECT_EQ(&Trace::global(), &trace);
    TRACE(Trace::kWarning, "via macro %d", 5);
  }
  // A deleted logger uninstalls itself.
  EXPECT_EQ(Trace::global().getLogPath(), nullptr);
  std::vector<std::string> got = lines(readFile(dir.file("log")));
  ASSERT_EQ(got.size(), 1u);
  // The macro takes the source name from the place of use. The line number is left open so that
  // edits above do not break the test.
  EXPECT_NE(got[0].find("[Trace_test:"), std::string::npos) << got[0];
  EXPECT_EQ(body(got[0]), "WARNING: via macro 5");
}
