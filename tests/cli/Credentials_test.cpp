// Where the credentials come from, in order: -a, the environment, a private
// file, the shipped default.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Credentials.h"
#include "MemoryStream.h"
#include "TempDir.h"

using testsupport::MemoryStream;
using testsupport::TempDir;
using testsupport::writeFile;

// Checks how a user:password text is split and which source wins when several offer one. The
// option text, environment text, home folder and error stream are all arguments of resolve, so the
// tests set each source directly. The second test adds sources from weakest to strongest while the
// weaker ones stay in place, so each step shows that the new one wins over them.
TEST(Credentials, SplitsAtTheFirstColon) {
  Credentials c = Credentials::parse("admin:p:a@ss/w%rd");
  EXPECT_EQ(c.user, "admin");
  EXPECT_EQ(c.password, "p:a@ss/w%rd");
  c = Credentials::parse("lonely");
  EXPECT_EQ(c.user, "lonely");
  EXPECT_EQ(c.password, "");
}

TEST(Credentials, ResolvesInOrder) {
  TempDir dir;
  MemoryStream err;
  std::string file = dir.file(Credentials::kFileName);

  Credentials c = Credentials::resolve(nullptr, nullptr, dir.path(), err.get());
  EXPECT_EQ(c.user, "quill");
  EXPECT_EQ(c.password, "bremo");

  writeFile(file, "fileuser:filepass\nignored\n");
  // The mode is set explicitly because a usual umask would leave the file readable by others, and
  // it would then be passed over.
  chmod(file.c_str(), 0600);
  c = Credentials::resolve(nullptr, nullptr, dir.path(), err.get());
  EXPECT_EQ(c.user + ":" + c.password, "fileuser:filepass");

  c = Credentials::resolve(nullptr, "envuser:envpass", dir.path(), err.get());
  EXPECT_EQ(c.user + ":" + c.password, "envuser:envpass");
  // An empty environment text counts as not set, so the file supplies the user again.
  c = Credentials::resolve(nullptr, "", dir.path(), err.get());
  EXPECT_EQ(c.user, "fileuser");

  c = Credentials::resolve("optuser:optpass", "envuser:envpass", dir.path(), err.get());
  EXPECT_EQ(c.user + ":" + c.password, "optuser:optpass");
  EXPECT_EQ(err.text(), "");
}

TEST(Credentials, IgnoresAFileOthersCanRead) {
  TempDir dir;
  std::string file = dir.file(Credentials::kFileName);
  writeFile(file, "fileuser:filepass\n");
  for (mode_t mode : {0640, 0604, 0660}) {
    chmod(file.c_str(), mode);
    // A new stream for each mode keeps an earlier warning from satisfying the check below.
    MemoryStream err;
    Credentials c = Credentials::resolve(nullptr, nullptr, dir.path(), err.get());
    EXPECT_EQ(c.user, "quill") << mode;
    EXPECT_NE(err.text().find("Ignoring " + file), std::string::npos) << mode;
  }
}
