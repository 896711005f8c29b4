// The history file: plain lines, mode 0600, at most 100 entries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "History.h"
#include "TempDir.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Drives the command history through load, add and save, and checks both the entries in memory and
// the file on disk. The tests write a file by hand, load it, change the list and read the result
// back, so the file format itself is pinned down. They also fix what happens at the edges:
// repeated lines, blank lines, a full list, a missing file, a link and an overlong path.
TEST(History, SavesPlainLinesPrivately) {
  TempDir dir;
  std::string path = History::pathIn(dir.path());
  EXPECT_EQ(path, dir.path() + "/.tarvex-cli-history");
  writeFile(path, "old\n");
  // The file starts out readable by everyone, so the 0600 seen after the save must come from save
  // itself.
  chmod(path.c_str(), 0644);

  History history;
  ASSERT_TRUE(history.load(path));
  history.add("status");
  history.add("status");  // a repeat of the last line is kept once
  history.add("target 7 stats");
  history.add("status");
  ASSERT_TRUE(history.save(path));
  EXPECT_EQ(readFile(path), "old\nstatus\ntarget 7 stats\nstatus\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  History again;
  ASSERT_TRUE(again.load(path));
  EXPECT_EQ(again.entries().size(), 4u);
  EXPECT_EQ(again.entries().back(), "status");
}

TEST(History, KeepsTheLast100Entries) {
  TempDir dir;
  std::string path = dir.file("history");
  std::string text;
  // Blank lines are not entries: of commands 0 to 149 the last 100 remain, so the first is "cmd
  // 50".
  for (int i = 0; i < 150; i++) text += "cmd " + std::to_string(i) + "\n\n";
  writeFile(path, text);
  History history;
  ASSERT_TRUE(history.load(path));
  ASSERT_EQ(history.entries().size(), 100u);
  EXPECT_EQ(history.entries().front(), "cmd 50");
  history.add("latest");
  EXPECT_EQ(history.entries().size(), 100u);
  EXPECT_EQ(history.entries().front(), "cmd 51");
  ASSERT_TRUE(history.save(path));
  std::string saved = readFile(path);
  EXPECT_EQ(saved.rfind("cmd 51\n", 0), 0u);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 100);
}

TEST(History, MissingUnreadableAndTooLongPaths) {
  TempDir dir;
  History history;
  EXPECT_TRUE(history.load(dir.file("none")));
  EXPECT_TRUE(history.entries().empty());
  // A link is never followed.
  writeFile(dir.file("target"), "secret\n");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(history.load(dir.file("link")));
  EXPECT_TRUE(history.entries().empty());
  // Saving into a folder that does not exist fails and leaves nothing behind.
  EXPECT_FALSE(history.save(dir.file("no/such/file")));

  // The suffix "/.tarvex-cli-history" has 20 characters, so 235 + 20 = 255 still fits, while 236 +
  // 20 = 256 yields an empty path.
  EXPECT_EQ(History::pathIn(std::string(255 - 20, 'h')).size(), 255u);
  EXPECT_EQ(History::pathIn(std::string(256 - 20, 'h')), "");
}
