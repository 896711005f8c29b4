// Binding the Xandri library, each case in a fresh process: the library
// state is process-wide and never retried, and this test program itself
// never binds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ForkedChild.h"
#include "KjTestUtil.h"
#include "TempDir.h"

namespace {

using testsupport::readFile;
using testsupport::runForked;
using testsupport::TempDir;

struct BindCase {
  const char *name;
  std::string path;
  bool bound;
  std::string out;  // a line expected on standard output ("" none)
  std::string err;  // a line expected on standard error ("" none)
};

// What a child printed, with its stdout and stderr sent to files.
struct ChildOutput {
  std::string out, err;
};

std::string redirect(const TempDir &dir) {
  fflush(stdout);
  fflush(stderr);
  if (freopen(dir.file("out").c_str(), "w", stdout) == nullptr ||
      freopen(dir.file("err").c_str(), "w", stderr) == nullptr)
    return "cannot redirect output";
  return "";
}

std::string expectLine(const std::string &what, const std::string &text, const std::string &line) {
  if (line.empty()) return text.empty() ? "" : what + " not empty: " + text;
  return text.find(line + "\n") != std::string::npos ? "" : what + " lacks [" + line + "]: " + text;
}

TEST(KjXandriBind, EachLibraryBindsOrIsNamedInAFreshProcess) {
  const std::string missing = "/nonexistent/libxandri.so.6.1.0";
  const BindCase cases[] = {
      {"stand-in", kjtest::standinPath(), true, "", ""},
      {"older revision", kjtest::standinPath("rev14802"), true, "",
       "*** xandri library version mismatch, expected API rev.14803 (6.1.0) found rev.14802 "
       "(6.0.9-14802-standin) ***"},
      {"one symbol missing", kjtest::standinPath("no_categories_file"), false,
       "*** xandri_load_categories_file not found, please install latest xandri library ***",
       "*** " + kjtest::standinPath("no_categories_file") + " not found or missing symbols ***"},
      {"no library", missing, false, "*** " + missing + " not found, please install it ***",
       "*** " + missing + " not found or missing symbols ***"},
  };
  for (const BindCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kjbind");
    std::string result = runForked([&]() -> std::string {
      std::string r = redirect(dir);
      if (!r.empty()) return r;
      setenv("XANDRI_LIB_PATH", c.path.c_str(), 1);
      KjTable *t = zorvik_kj_table_new(KJ_FLAG_DPI, 1000, 0, 0, 0);
      bool made = t != nullptr;
      zorvik_kj_table_free(t);
      // The state stays as the first attempt left it.
      int available = kj_xandri_available();
      setenv("XANDRI_LIB_PATH", kjtest::standinPath().c_str(), 1);
      int later = kj_xandri_available();
      fflush(stdout);
      fflush(stderr);
      bool revisionOk = c.err.find("mismatch") == std::string::npos;
      if (made != (c.bound && revisionOk)) return std::string("table made: ") + (made ? "yes" : "no");
      if (available != int(c.bound) || later != available) return "binding state changed";
      return "";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(expectLine("stdout", readFile(dir.file("out")), c.out), "");
    EXPECT_EQ(expectLine("stderr", readFile(dir.file("err")), c.err), "");
  }
}

// A table without deep-packet inspection needs no library at all.
TEST(KjXandriBind, TablesWithoutInspectionDoNotBind) {
  TempDir dir("kjbind");
  std::string result = runForked([&]() -> std::string {
    std::string r = redirect(dir);
    if (!r.empty()) return r;
    setenv("XANDRI_LIB_PATH", "/nonexistent/libxandri.so", 1);
    KjTable *t = zorvik_kj_table_new(0, 100, 0, 0, 0);
    if (t == nullptr) return "no table";
    zorvik_kj_table_free(t);
    fflush(stdout);
    return "";
  });
  EXPECT_EQ(result, "");
  EXPECT_EQ(readFile(dir.file("out")), "");
}

}  // namespace
