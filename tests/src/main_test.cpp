// The tarvex program's start-up road: command line or configuration file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "Options.h"
#include "Ports.h"
#include "TempDir.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// One finished run: the exit code from 0 to 255, or -1 if the shell did not exit normally, with
// everything written to each stream.
struct Outcome {
  int status;
  std::string out, err;
};

// The shell splits args on spaces, so one string can carry several options. Each run overwrites
// the same two files in dir, which is why their text is copied into the result before returning.
Outcome runTarvex(const TempDir &dir, const std::string &args) {
  std::string out = dir.file("stdout"), err = dir.file("stderr");
  std::string command = std::string(TARVEX_BINARY_DIR) + "/src/tarvex " + args + " >" + out + " 2>" + err;
  // The return value is a wait status, not the exit code: on Linux an exit with 255 arrives as
  // 65280 (255 << 8), hence the macros below.
  int rc = system(command.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(out), readFile(err)};
}

// An accepted command line goes on to the engine, which needs Redis: the
// options point at a port where none listens, so the start ends there with
// status 255 and the connection's log line, after the logger and the REST
// server have started.
bool reachedEngine(const Outcome &outcome, const TempDir &dir) {
  std::string log = readFile(dir.file("log"));
  // Refused options also end with 255, so the status alone proves little; silent streams and both
  // log lines tell the two apart.
  return outcome.status == 255 && outcome.out + outcome.err == "" &&
         log.find("Creating engine instance..") != std::string::npos &&
         log.find("tarvex requires redis server to be up and running") != std::string::npos;
}

// Starts with a space so that callers can append it directly to other options. The log path must
// stay the one reachedEngine reads.
std::string restOptions(const TempDir &dir) {
  return " -H " + std::to_string(testsupport::freeLoopbackPort()) + " -s 0 -t 5 -l " + dir.file("log") +
         " -D 127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
}

}  // namespace

TEST(Main, HelpAndVersion) {
  TempDir dir;
  Outcome help = runTarvex(dir, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, Options::usageText());
  EXPECT_EQ(help.err, "");
  Outcome version = runTarvex(dir, "-V");
  EXPECT_EQ(version.status, 0);
  // Compared whole, so a change of version or revision in the program must be made here too.
  EXPECT_EQ(version.out, "tarvex v.1.11.261013 (r1105)\n");
}

TEST(Main, CommandLine) {
  TempDir dir;
  Outcome ok = runTarvex(dir, "-i vq:eth1 -x" + restOptions(dir));
  EXPECT_TRUE(reachedEngine(ok, dir)) << ok.status << ok.out << ok.err << readFile(dir.file("log"));

  Outcome noWan = runTarvex(dir, "");
  EXPECT_EQ(noWan.status, 255);
  EXPECT_EQ(noWan.out, "");
  EXPECT_EQ(noWan.err, "\nPlease specify --wan-interface|-i <interface>\n\n" + Options::usageText());

  Outcome unknown = runTarvex(dir, "-i eth0 -x --bogus");
  EXPECT_EQ(unknown.status, 255);
  EXPECT_NE(unknown.err.find(Options::usageText()), std::string::npos);

  // 65536 is one past 65535, the highest 16-bit port.
  Outcome badPort = runTarvex(dir, "-i eth0 -x --redis=127.0.0.1:65536");
  EXPECT_EQ(badPort.status, 255);

  // A single argument beginning with '-' is an option, not a file.
  Outcome single = runTarvex(dir, "-x");
  EXPECT_EQ(single.status, 255);
  EXPECT_NE(single.err.find("Please specify --wan-interface"), std::string::npos);
}

TEST(Main, ConfigurationFile) {
  TempDir dir;
  std::string good = dir.file("good.conf");
  // The comment line and the unknown key must not stop the start, since this file still has to
  // reach the engine.
  writeFile(good, "# scrubber\n--wan-interface=vq:eth1\n--routing\n--unknown-key=1\n--http-port=" +
                      std::to_string(testsupport::freeLoopbackPort()) + "\n--https-port=0\n--log-path=" +
                      dir.file("log") + "\n--debug-level=5\n--redis=127.0.0.1:" +
                      std::to_string(testsupport::freeLoopbackPort()) + "\n");
  Outcome ok = runTarvex(dir, good);
  EXPECT_TRUE(reachedEngine(ok, dir)) << ok.status << ok.out << ok.err << readFile(dir.file("log"));

  std::string missing = dir.file("missing.conf");
  Outcome none = runTarvex(dir, missing);
  EXPECT_EQ(none.status, 255);
  // An exact match: the message ends without a newline.
  EXPECT_EQ(none.err, "Config file " + missing + " not found");

  std::string noLan = dir.file("nolan.conf");
  // The WAN interface is given, so the complaint is about the LAN side; short options work in a
  // file too.
  writeFile(noLan, "-i eth0\n");
  Outcome bad = runTarvex(dir, noLan);
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(bad.err.find("Please specify --lan-interface|-o <interface> (or use --routing|-x mode)"),
            std::string::npos);
}
