// tarvex-cli -C against the real daemon in the namespace lab: a target, a
// profile setting and a bulk upload of attackers, all as an operator types
// them, checked through the daemon's API and its Redis.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "DaemonLab.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

struct CliRun {
  int status;
  std::string out;  // standard output and standard error
};

class TarvexCliDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    lab = std::make_unique<DaemonLab>();
    lab->setAdminPassword();
    lab->start();
    ASSERT_TRUE(lab->waitReady()) << lab->output() << lab->log();
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped the test, and then no lab was made.
    if (!lab) return;
    lab->signal(SIGTERM);
    // A daemon that crashed during the test or hangs at its end fails here: it must leave with 0
    // within 10 s of SIGTERM.
    EXPECT_EQ(lab->waitExit(std::chrono::seconds(10)), 0);
  }

  // One command through the program, run in the daemon's namespace.
  CliRun cli(const std::string &command) {
    std::string program = std::string(TARVEX_BINARY_DIR) + "/cli/tarvex-cli";
    // The shell appends the exit status to the text as a last "rc=" line. The single quotes keep
    // it from expanding the * of a search, so a command must not contain a single quote itself.
    std::string out = lab->daemon.output(program + " -a admin:" + DaemonLab::kAdminPassword + " -c 127.0.0.1:" +
                                         std::to_string(lab->httpPort) + " -C '" + command + "' 2>&1; echo \"rc=$?\"");
    // The last "rc=" is the shell's, even if the program prints one too: "return: success\nrc=0\n"
    // gives status 0 and the text before the mark.
    size_t mark = out.rfind("rc=");
    if (mark == std::string::npos) return {-1, out};
    return {std::stoi(out.substr(mark + 3)), out.substr(0, mark)};
  }

  std::unique_ptr<DaemonLab> lab;
};

}  // namespace

TEST_F(TarvexCliDaemon, TargetProfileAndBulkAttackers) {
  CliRun added = cli("add target web1 198.19.210.0/25");
  ASSERT_EQ(added.status, 0) << added.out;
  EXPECT_NE(added.out.find("return: success"), std::string::npos) << added.out;
  CliRun listed = cli("list targets");
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("web1"), std::string::npos) << listed.out;

  ASSERT_EQ(cli("target web1 profile default icmp drop enable").status, 0);
  CliRun read = cli("target web1 profile default icmp drop");
  ASSERT_EQ(read.status, 0) << read.out;
  EXPECT_NE(read.out.find("enabled"), std::string::npos) << read.out;
  // Typed as "enable", read back as "enabled", stored as "TRUE" under upper-case names.
  EXPECT_EQ(lab->redisCli("HGET tarvex.web1.profiles.DEFAULT ICMP.DROP"), "TRUE\n");
  ASSERT_EQ(cli("target web1 profile gray threshold 250").status, 0);
  EXPECT_EQ(lab->redisCli("HGET tarvex.web1.profiles.GRAY THRESHOLD"), "250\n");

  // 20,000 addresses, with a comment and a line that is no address.
  std::string file = lab->dir.file("attackers.txt"), text = "# from the edge routers\nnot-an-address\n";
  for (int i = 0; i < 20000; i++)
    text += "10." + std::to_string(100 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + "\n";
  writeFile(file, text);
  CliRun loaded = cli("target web1 attackers load edge " + file + " black");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_NE(loaded.out.find("100%\n"), std::string::npos) << loaded.out;
  // Without any progress text the first find gives npos, which isn't less, so the check fails then
  // too.
  EXPECT_LT(loaded.out.find("% "), loaded.out.find("100%\n")) << loaded.out;  // progress before the end
  EXPECT_NE(loaded.out.find("Skipped 1 lines of " + file + ": 1 not an address (first at line 2)"), std::string::npos)
      << loaded.out;
  EXPECT_EQ(lab->redisCli("HLEN tarvex.web1.attackers.edge"), "20000\n");

  CliRun lists = cli("target web1 attackers showlists");
  ASSERT_EQ(lists.status, 0) << lists.out;
  EXPECT_NE(lists.out.find("list: edge\n"), std::string::npos) << lists.out;
  EXPECT_NE(lists.out.find("size: 20000\n"), std::string::npos) << lists.out;
  CliRun shown = cli("target web1 attackers show edge black 0 5");
  ASSERT_EQ(shown.status, 0) << shown.out;
  size_t entries = 0;
  // Each entry shows its profile once, so counting these texts counts the entries.
  for (size_t at = shown.out.find("profile: BLACK"); at != std::string::npos; at = shown.out.find("profile: BLACK", at + 1))
    entries++;
  EXPECT_EQ(entries, 5u) << shown.out;
  // This is the last address in the file, so the end of the upload arrived too. A bare address
  // comes back as a /32.
  CliRun found = cli("target web1 attackers search edge * 10.100.78.31");
  ASSERT_EQ(found.status, 0) << found.out;
  EXPECT_NE(found.out.find("subnet: 10.100.78.31/32"), std::string::npos) << found.out;
}
