/*
 * Checks how option text, from an argument vector or a configuration file, ends up in the fields
 * of Options. Two tables pair option names and letters with a function that reads the field back;
 * the command-line tests run them through the long and short spellings and a configuration test
 * through the names. Small helpers build the argument vector or write the file, and tests use
 * fresh Options objects because parsed values stay in the object. Failures are judged by the
 * return value and the text captured from standard error. The remaining tests pin down defaults,
 * limits, path handling and the exact layout of the usage text.
 */
#include "Options.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "TempDir.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Parses the arguments (after the program name) into fresh options.
int parse(Options &options, std::vector<std::string> args) {
  // The program name goes in before argv is built, since inserting may move the strings that argv
  // points to. Those strings die when this function returns, while tests read the fields
  // afterwards, so the options must keep copies. Many tests call this in one process, so the
  // parser must also start afresh on each call.
  args.insert(args.begin(), "tarvex");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return options.parseCommandLine(static_cast<int>(args.size()), argv.data());
}

// Uses one fixed file name, so a second load in the same directory replaces the first
// configuration.
int load(Options &options, const TempDir &dir, const std::string &text) {
  std::string path = dir.file("tarvex.conf");
  writeFile(path, text);
  return options.loadConfigFile(path.c_str());
}

// The marker keeps an option that was never given apart from one given an empty value.
std::string text(const std::optional<std::string> &value) { return value ? *value : "<null>"; }

// One option with an argument, and how to read back the field it sets.
struct ValueOption {
  const char *name;
  char letter;
  const char *value;
  // Turns the field into text, so numbers, strings and combined values such as the Redis endpoint
  // fit in one table.
  std::function<std::string(const Options &)> field;
  // Not always the same as value: folder options lose a trailing slash, so "/srv/ev/" is read back
  // as "/srv/ev".
  const char *expected;
};

// A new option with an argument gets a row here and is then covered by both the command-line and
// the configuration-file test. Give it a value other than the field's default, or the row would
// pass even if the option did nothing.
const std::vector<ValueOption> &valueOptions() {
  static const std::vector<ValueOption> table = {
      {"dyn-list-purge-budget", 'b', "7", [](const Options &o) { return std::to_string(o.dynListPurgeBudget); }, "7"},
      {"cluster-id", 'c', "12", [](const Options &o) { return std::to_string(o.clusterId); }, "12"},
      {"dyn-list-purge-freq", 'f', "8", [](const Options &o) { return std::to_string(o.dynListPurgeFreq); }, "8"},
      {"thread-affinity", 'g', "0", [](const Options &o) { return text(o.threadAffinity); }, "0"},
      {"log-path", 'l', "/tmp/x.log", [](const Options &o) { return text(o.logPath); }, "/tmp/x.log"},
      {"lan-interface", 'o', "vq:eth2", [](const Options &o) { return text(o.lanInterface); }, "vq:eth2"},
      {"pid-path", 'p', "/run/t.pid", [](const Options &o) { return o.pidPath; }, "/run/t.pid"},
      {"balancer-affinity", 'r', "0:0", [](const Options &o) { return text(o.balancerAffinity); }, "0:0"},
      {"https-port", 's', "8443", [](const Options &o) { return std::to_string(o.httpsPort); }, "8443"},
      {"debug-level", 't', "5", [](const Options &o) { return std::to_string(o.debugLevel); }, "5"},
      {"user", 'u', "scrub", [](const Options &o) { return o.user; }, "scrub"},
      {"stats-log-path", 'y', "/tmp/s.log", [](const Options &o) { return text(o.statsLogPath); }, "/tmp/s.log"},
      {"ht-purge-budget", 'B', "9", [](const Options &o) { return std::to_string(o.htPurgeBudget); }, "9"},
      {"redis", 'D', "10.0.0.5:6380@2",
       [](const Options &o) { return o.redisHost + ":" + std::to_string(o.redisPort) + "@" + std::to_string(o.redisDb); },
       "10.0.0.5:6380@2"},
      {"http-address", 'G', "0.0.0.0", [](const Options &o) { return o.httpAddress; }, "0.0.0.0"},
      {"http-port", 'H', "8080", [](const Options &o) { return std::to_string(o.httpPort); }, "8080"},
      {"rrd-root", 'J', "/srv/rrd", [](const Options &o) { return o.rrdRoot; }, "/srv/rrd"},
      {"ht-max-num-flows", 'L', "1000", [](const Options &o) { return std::to_string(o.htMaxNumFlows); }, "1000"},
      {"aux-queues", 'O', "3", [](const Options &o) { return std::to_string(o.auxQueues); }, "3"},
      {"ht-purge-freq", 'P', "11", [](const Options &o) { return std::to_string(o.htPurgeFreq); }, "11"},
      {"event-script-dir", 'Q', "/srv/ev/", [](const Options &o) { return o.eventScriptDir; }, "/srv/ev"},
      {"docs-root", 'R', "/srv/web/", [](const Options &o) { return o.docsRoot; }, "/srv/web"},
      {"ht-size", 'S', "4096", [](const Options &o) { return std::to_string(o.htSize); }, "4096"},
      {"time-source-affinity", 'T', "3", [](const Options &o) { return std::to_string(o.timeSourceCore); }, "3"},
      {"other-affinity", 'W', "4", [](const Options &o) { return std::to_string(o.otherCore); }, "4"},
      {"debug-ip", '0', "198.18.0.9",
       [](const Options &o) {
         char t[INET_ADDRSTRLEN];
         // The field holds the address in network byte order, so it goes into in_addr unchanged.
         // The text is copied into a string before the local buffer disappears.
         in_addr a = {o.debugIp};
         return std::string(inet_ntop(AF_INET, &a, t, sizeof(t)));
       },
       "198.18.0.9"},
      {"wan-tx-interface", '1', "vq:eth3", [](const Options &o) { return text(o.wanTxInterface); }, "vq:eth3"},
      {"lan-tx-interface", '2', "vq:eth4", [](const Options &o) { return text(o.lanTxInterface); }, "vq:eth4"},
  };
  return table;
}

struct FlagOption {
  const char *name;
  char letter;
  // Can test more than one field: --asymmetric has to set mode to 2, and --connect-host must not
  // switch on routing as well.
  std::function<bool(const Options &)> set;
};

const std::vector<FlagOption> &flagOptions() {
  static const std::vector<FlagOption> table = {
      {"active-wait", 'a', [](const Options &o) { return o.activeWait; }},
      {"daemon", 'd', [](const Options &o) { return o.daemon; }},
      {"sw-distribution", 'w', [](const Options &o) { return o.swDistribution; }},
      {"asymmetric", 'A', [](const Options &o) { return o.mode == 2; }},
      {"gre-decapsulation", 'E', [](const Options &o) { return o.greDecapsulation; }},
      {"connect-host", 'X', [](const Options &o) { return o.connectHost && !o.routing; }},
      {"disable-offload", 'Z', [](const Options &o) { return o.disableOffload; }},
      {"force-promisc", '4', [](const Options &o) { return o.forcePromisc; }},
      {"no-tx-stack-injection", '5', [](const Options &o) { return o.noTxStackInjection; }},
      {"no-rx-stack-injection", '6', [](const Options &o) { return o.noRxStackInjection; }},
      {"tx-offload", '7', [](const Options &o) { return o.txOffload; }},
      {"rss-rehash", '8', [](const Options &o) { return o.rssRehash; }},
  };
  return table;
}

// Parsing fails without a WAN interface and without either a LAN interface or routing, so tests of
// other options add these arguments.
const std::vector<std::string> kInterfaces = {"-i", "vq:eth1", "-o", "vq:eth2"};

// The interfaces come after the option under test, and a later value wins. The table's row for
// --lan-interface therefore has to use the same vq:eth2 as kInterfaces.
std::vector<std::string> withInterfaces(std::vector<std::string> args) {
  args.insert(args.end(), kInterfaces.begin(), kInterfaces.end());
  return args;
}

}  // namespace

// The usage text repeats several of these defaults, among them cluster 99, trace level 2, HTTPS
// port 4443 and the Redis endpoint, and UsageText compares those rows literally. A changed default
// needs both tests changed.
TEST(Options, Defaults) {
  Options o;
  EXPECT_EQ(o.mode, 1u);
  EXPECT_EQ(o.clusterId, 99u);
  EXPECT_FALSE(o.activeWait || o.daemon || o.swDistribution || o.connectHost || o.routing);
  EXPECT_FALSE(o.noTxStackInjection || o.noRxStackInjection || o.txOffload || o.rssRehash);
  EXPECT_FALSE(o.forcePromisc || o.greDecapsulation || o.disableOffload);
  EXPECT_TRUE(o.dropPrivileges);
  EXPECT_EQ(o.debugLevel, 2);
  EXPECT_EQ(o.eventDebugLevel.load(), 0u);
  EXPECT_EQ(o.auxQueues, 0);
  // For cores, -1 means that none was chosen. Core 0 is a valid choice, so zero could not serve
  // for that.
  EXPECT_EQ(o.balancerCores[0], -1);
  EXPECT_EQ(o.balancerCores[1], -1);
  for (int32_t core : o.threadCores) EXPECT_EQ(core, -1);
  EXPECT_EQ(o.numThreadCores, 0);
  EXPECT_EQ(o.timeSourceCore, -1);
  EXPECT_EQ(o.otherCore, -1);
  EXPECT_EQ(o.user, "tarvex");
  EXPECT_EQ(o.docsRoot, "/usr/share/tarvex/httpdocs");
  EXPECT_EQ(o.eventScriptDir, "/usr/share/tarvex/scripts/callbacks/events");
  EXPECT_EQ(o.rrdRoot, "/var/tmp/tarvex/rrd");
  EXPECT_EQ(o.pidPath, "/var/tmp/tarvex.pid");
  EXPECT_FALSE(o.logPath || o.statsLogPath || o.wanInterface || o.lanInterface);
  EXPECT_FALSE(o.wanTxInterface || o.lanTxInterface || o.configFile || o.balancerAffinity || o.threadAffinity);
  EXPECT_EQ(o.httpAddress, "127.0.0.1");
  EXPECT_EQ(o.httpPort, 8880);
  EXPECT_EQ(o.httpsPort, 4443);
  EXPECT_EQ(o.redisHost, "127.0.0.1");
  EXPECT_EQ(o.redisPort, 6379u);
  EXPECT_EQ(o.redisDb, 0u);
  EXPECT_EQ(o.htSize, 33554464);
  EXPECT_EQ(o.htMaxNumFlows, 67108928);
  EXPECT_EQ(o.htPurgeBudget, 100);
  EXPECT_EQ(o.htPurgeFreq, 500);
  EXPECT_EQ(o.dynListPurgeBudget, 100);
  EXPECT_EQ(o.dynListPurgeFreq, 1000);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The working directory is taken when the object is constructed; the folder tests overwrite it
  // before parsing.
  EXPECT_EQ(o.workingDir, cwd);
  EXPECT_EQ(o.debugIp, 0u);
}

TEST(Options, LongAndShortFormsOfEveryValueOption) {
  for (const ValueOption &v : valueOptions()) {
    // For the cluster id these are --cluster-id=12, --cluster-id 12, -c 12 and -c12. The
    // two-element forms check that the next argument is consumed as the value.
    std::vector<std::vector<std::string>> forms = {
        {std::string("--") + v.name + "=" + v.value},
        {std::string("--") + v.name, v.value},
        {std::string("-") + v.letter, v.value},
        {std::string("-") + v.letter + v.value},
    };
    for (const std::vector<std::string> &form : forms) {
      // A new object for each form, so that a form that does nothing cannot pass on the value left
      // by the one before.
      Options o;
      ASSERT_EQ(parse(o, withInterfaces(form)), 0) << form[0];
      EXPECT_EQ(v.field(o), v.expected) << form[0];
    }
  }
}

TEST(Options, LongAndShortFormsOfEveryFlag) {
  for (const FlagOption &f : flagOptions()) {
    for (const std::string &form : {std::string("--") + f.name, std::string("-") + f.letter}) {
      Options o;
      ASSERT_EQ(parse(o, withInterfaces({form})), 0) << form;
      EXPECT_TRUE(f.set(o)) << form;
    }
  }
  Options o;
  ASSERT_EQ(parse(o, withInterfaces({"-ad"})), 0);  // bundled letters
  EXPECT_TRUE(o.activeWait && o.daemon);
}

// Adds -x instead of calling withInterfaces, which would append its own -i vq:eth1 and hide a form
// that was not understood.
TEST(Options, WanInterfaceBothForms) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--wan-interface=vq:eth1", "-x"}, {"-i", "vq:eth1", "-x"}}) {
    Options o;
    ASSERT_EQ(parse(o, args), 0);
    EXPECT_EQ(text(o.wanInterface), "vq:eth1");
  }
}

// Routing implies connectHost, but not the reverse: the table row for --connect-host demands that
// routing stays off.
TEST(Options, RoutingAloneSatisfiesTheLanRequirement) {
  Options o;
  ASSERT_EQ(parse(o, {"-i", "eth0", "--routing"}), 0);
  EXPECT_TRUE(o.routing);
  EXPECT_TRUE(o.connectHost);
  EXPECT_FALSE(o.lanInterface);
}

TEST(Options, MissingInterfacesEndStartUpWithTheUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{}, "\nPlease specify --wan-interface|-i <interface>\n\n"},
      {{"-o", "eth1"}, "\nPlease specify --wan-interface|-i <interface>\n\n"},
      {{"-i", "eth0"}, "\nPlease specify --lan-interface|-o <interface> (or use --routing|-x mode)\n\n"},
  };
  // With no arguments at all, only the WAN message appears: that interface is checked first and
  // the first one missing ends the parse.
  for (const Case &c : cases) {
    Options o;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // An expectation and not an assertion, so that a failure still reaches the two calls that end
    // the captures. A capture left open would disturb the next one on the same stream.
    EXPECT_EQ(parse(o, c.args), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, c.message + Options::usageText());
  }
}

// The numeric rows lie outside what is accepted: 65536 is one above the largest port, 256 one
// above the largest database number, and 99999999999 does not fit in 32 bits. A negative cluster
// id is refused, although the HTTP port takes -1 in the next test.
TEST(Options, CommandLineErrorsEndStartUp) {
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-option", "-i", "eth0", "-x"},
      {"-q", "-i", "eth0", "-x"},
      {"-i", "eth0", "-x", "--redis=10.0.0.5:65536"},
      {"-i", "eth0", "-x", "--redis=10.0.0.5@256"},
      {"-i", "eth0", "-x", "--redis=10.0.0.5:-1"},
      {"-i", "eth0", "-x", "--http-port=70000"},
      {"-i", "eth0", "-x", "-s", "65536"},
      {"-i", "eth0", "-x", "-c", "-1"},
      {"-i", "eth0", "-x", "--ht-size=99999999999"},
      {"-i", "eth0", "-x", "--http-port"},  // argument missing
  };
  for (const std::vector<std::string> &args : cases) {
    Options o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(o, args), -1) << args.back();
    std::string err = testing::internal::GetCapturedStderr();
    // Searches for the usage instead of comparing the whole output, because the text in front of
    // it depends on the error.
    EXPECT_NE(err.find(Options::usageText()), std::string::npos) << args.back();
  }
  // The largest values that fit are accepted.
  Options o;
  ASSERT_EQ(parse(o, {"-i", "eth0", "-x", "-D", "h:65535@255", "-H", "65535", "-s", "0"}), 0);
  EXPECT_EQ(o.redisPort, 65535u);
  EXPECT_EQ(o.redisDb, 255u);
  EXPECT_EQ(o.httpPort, 65535);
  EXPECT_EQ(o.httpsPort, 0);
}

// Text without a number is taken as 0, whereas a number that is too large ends start-up. The -1
// after -H is read as its argument despite the leading dash.
TEST(Options, NumbersThatDoNotParseAreZero) {
  Options o;
  ASSERT_EQ(parse(o, {"-i", "eth0", "-x", "--ht-size=abc", "-H", "-1"}), 0);
  EXPECT_EQ(o.htSize, 0);
  EXPECT_EQ(o.httpPort, -1);  // 0 or less disables HTTP
}

// Holds across spellings too: the long --user overrides the earlier -u.
TEST(Options, LaterValueWins) {
  Options o;
  ASSERT_EQ(parse(o, {"-i", "eth0", "-i", "eth9", "-x", "-u", "a", "--user=b"}), 0);
  EXPECT_EQ(text(o.wanInterface), "eth9");
  EXPECT_EQ(o.user, "b");
}

// The option is still known to the parser, so unlike a truly unknown one it does not stop
// start-up; it only leaves this line on standard error. setOption reports an unknown letter
// through its return value.
TEST(Options, BufferSizeIsAcceptedAndIgnored) {
  Options o;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse(o, {"-i", "eth0", "-x", "--buffer-size=1"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown option -3: Ignored.\n");
  EXPECT_EQ(o.setOption('q', "x"), Options::kOptionUnknown);
}

// Both options end the process, so each statement runs in a child process. The suffix DeathTest
// makes GoogleTest run this suite ahead of the ordinary ones.
TEST(OptionsDeathTest, HelpAndVersionExitWithZero) {
  EXPECT_EXIT(
      {
        Options o;
        parse(o, {"--help", "--no-such-option"});
      },
      testing::ExitedWithCode(0), "");
  // No interfaces are given, so the exit has to come before the check for them. In the same way,
  // --help above takes effect before the unknown option behind it is reached.
  EXPECT_EXIT(
      {
        Options o;
        parse(o, {"-V"});
      },
      testing::ExitedWithCode(0), "");
}

// The version and revision are also written in the header that UsageText expects, there without
// the "r"; a new version changes both places.
TEST(Options, VersionLine) { EXPECT_EQ(Options::versionLine(), "tarvex v.1.11.261013 (r1105)"); }

TEST(Options, RedisEndpoint) {
  struct Case {
    const char *text;
    const char *host;
    unsigned port, db;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", 6379, 0},
      {"10.0.0.5:6380@2", "10.0.0.5", 6380, 2},
      {"10.0.0.5@3", "10.0.0.5", 6379, 3},
      {"redis.local:7000", "redis.local", 7000, 0},
      {"", "127.0.0.1", 6379, 0},  // no host part: nothing changes
      {"host:abc", "host", 0, 0},
  };
  for (const Case &c : cases) {
    Options o;
    EXPECT_TRUE(o.parseRedisEndpoint(c.text)) << c.text;
    EXPECT_EQ(o.redisHost, c.host) << c.text;
    EXPECT_EQ(o.redisPort, c.port) << c.text;
    EXPECT_EQ(o.redisDb, c.db) << c.text;
  }
  Options o;
  // The host and database are fine here and only the port is too large, so the whole text has to
  // be checked before any field is set.
  EXPECT_FALSE(o.parseRedisEndpoint("other:70000@1"));
  EXPECT_EQ(o.redisHost, "127.0.0.1");  // a refused endpoint changes nothing
  EXPECT_EQ(o.redisDb, 0u);
  // Text beyond 63 characters is cut.
  std::string longHost(80, 'h');
  // Cutting is not an error: the call returns true and 63 of the 80 characters remain.
  EXPECT_TRUE(o.parseRedisEndpoint(longHost.c_str()));
  EXPECT_EQ(o.redisHost, std::string(63, 'h'));
}

// A relative folder is put behind the working directory, a leading "./" is dropped and a trailing
// slash removed. ".." is turned into "__", so "../web" yields /opt/x/__/web and does not climb to
// /opt/web.
TEST(Options, FoldersBecomeAbsoluteUnderTheWorkingDirectory) {
  struct Case {
    const char *given, *expected;
  } cases[] = {
      {"./web", "/opt/x/web"}, {"../web", "/opt/x/__/web"}, {"/srv/web/", "/srv/web"}, {"web/", "/opt/x/web"},
  };
  for (const Case &c : cases) {
    Options o;
    // Has to be set before parsing, because the folders are resolved while the options are read.
    o.workingDir = "/opt/x";
    ASSERT_EQ(parse(o, {"-i", "eth0", "-x", "-R", c.given, "-Q", c.given}), 0);
    EXPECT_EQ(o.docsRoot, c.expected);
    EXPECT_EQ(o.eventScriptDir, c.expected);
  }
  Options o;
  // Makes the joined path too long. The exact comparison below also shows that this error comes
  // without the usage text, unlike a bad number.
  o.workingDir = std::string(5000, 'w');
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse(o, {"-i", "eth0", "-x", "-R", "web"}), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to locate docs dir\n");
}

TEST(Options, AffinitiesAreTakenModuloTheProcessorCount) {
  uint32_t n = static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  Options o;
  ASSERT_EQ(parse(o, {"-i", "eth0", "-x", "-g", "1:2:3:9:-1", "-r", "5:-1"}), 0);
  ASSERT_EQ(o.numThreadCores, 5);
  // The ids are reduced as unsigned numbers, so -1 counts as 4294967295 and not as "no core". With
  // 8 processors 9 gives core 1 and -1 gives core 7; with 6 they both give core 3.
  uint32_t expected[] = {1 % n, 2 % n, 3 % n, 9 % n, 4294967295u % n};
  for (int i = 0; i < 5; i++) EXPECT_EQ(static_cast<uint32_t>(o.threadCores[i]), expected[i]) << i;
  // Slots behind the last id given keep their -1.
  EXPECT_EQ(o.threadCores[5], -1);
  EXPECT_EQ(static_cast<uint32_t>(o.balancerCores[0]), 5 % n);
  EXPECT_EQ(static_cast<uint32_t>(o.balancerCores[1]), 4294967295u % n);

  std::string many;
  // Builds "0:1:2:...:39", 40 ids for 32 slots. The surplus is dropped and parsing still succeeds.
  for (int i = 0; i < 40; i++) many += (i ? ":" : "") + std::to_string(i);
  Options m;
  ASSERT_EQ(parse(m, {"-i", "eth0", "-x", "--thread-affinity", many}), 0);
  EXPECT_EQ(m.numThreadCores, 32);
  EXPECT_EQ(static_cast<uint32_t>(m.threadCores[31]), 31 % n);
}

// Too large a count is lowered to 30 and accepted, where too large a port would be refused.
TEST(Options, AuxQueuesAtMostThirty) {
  Options o;
  ASSERT_EQ(parse(o, {"-i", "eth0", "-x", "-O", "64"}), 0);
  EXPECT_EQ(o.auxQueues, 30);
}

// ---------------------------------------------------------------- configuration file

TEST(OptionsConfigFile, LinesKeysAndValues) {
  TempDir dir;
  Options o;
  testing::internal::CaptureStderr();
  // Blanks around a line are removed. The key then ends at the last '=', or at the first blank if
  // there is no '=', and must match an option including its dashes. "--redis=a=b" is therefore
  // looked up as "--redis=a" with the value "b", and a value containing '=' cannot be written in
  // this form.
  int rc = load(o, dir,
                "# a comment\n"
                "\n"
                "   --wan-interface=vq:eth1   \n"
                "--lan-interface vq:eth2\n"
                "-H=8080\n"
                "--daemon\n"
                "-a\n"
                "--https-port\t9443 \n"
                "--user = spaced\n"          // the key keeps its blank: no match
                "http-address=10.1.1.1\n"     // no dashes: no match
                "--redis=a=b\n"               // split at the last '=': key --redis=a
                "--no-such-key=1\n"
                "--buffer-size=1\n"
                "  # indented comment\n"
                "--rrd-root = /srv/rrd\n"     // also no match
                "--pid-path=/run/a=b.pid\n"   // split at the last '=': no match
                "-l /tmp/t.log\n");
  // Collected before the assertion, which could otherwise leave the test with the capture still
  // open.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(text(o.configFile), dir.file("tarvex.conf"));
  EXPECT_EQ(text(o.wanInterface), "vq:eth1");
  EXPECT_EQ(text(o.lanInterface), "vq:eth2");
  EXPECT_EQ(o.httpPort, 8080);
  EXPECT_EQ(o.httpsPort, 9443);
  EXPECT_TRUE(o.daemon);
  EXPECT_TRUE(o.activeWait);
  // From here to the PID path, the fields whose lines did not match must still hold their
  // defaults. A key that is not recognised does not fail the load, whereas on the command line it
  // would.
  EXPECT_EQ(o.user, "tarvex");
  EXPECT_EQ(o.httpAddress, "127.0.0.1");
  EXPECT_EQ(o.redisHost, "127.0.0.1");
  EXPECT_EQ(o.rrdRoot, "/var/tmp/tarvex/rrd");
  EXPECT_EQ(o.pidPath, "/var/tmp/tarvex.pid");
  EXPECT_EQ(text(o.logPath), "/tmp/t.log");
  EXPECT_EQ(err, "Unknown option -3: Ignored.\n");  // unknown keys are silent
}

TEST(OptionsConfigFile, EveryOptionByName) {
  TempDir dir;
  // The WAN interface and routing let the load pass the interface check that follows the last
  // line.
  std::string body = "--wan-interface=eth0\n--routing\n";
  for (const ValueOption &v : valueOptions()) body += std::string("--") + v.name + "=" + v.value + "\n";
  // The row for X wants routing off, but the --routing line above turns it on, so that row is left
  // out here and in the check below.
  for (const FlagOption &f : flagOptions())
    if (f.letter != 'X') body += std::string("--") + f.name + "\n";
  Options o;
  ASSERT_EQ(load(o, dir, body), 0);
  // One object takes the whole file, so this also shows that no option overwrites the field of
  // another.
  for (const ValueOption &v : valueOptions()) EXPECT_EQ(v.field(o), v.expected) << v.name;
  for (const FlagOption &f : flagOptions()) {
    if (f.letter != 'X') {
      EXPECT_TRUE(f.set(o)) << f.name;
    }
  }
}

TEST(OptionsConfigFile, LongLinesAreReadInPieces) {
  TempDir dir;
  // 511 characters fill one read; the rest of the line is a line of its own.
  std::string first = "#" + std::string(510, 'c');
  Options o;
  ASSERT_EQ(load(o, dir, first + "--daemon\n-i eth0\n-x\n"), 0);
  EXPECT_TRUE(o.daemon);
}

TEST(OptionsConfigFile, MissingFileAndBadValues) {
  TempDir dir;
  Options o;
  std::string missing = dir.file("none.conf");
  testing::internal::CaptureStderr();
  EXPECT_EQ(o.loadConfigFile(missing.c_str()), -1);
  // The message has no line break and no usage text after it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Config file " + missing + " not found");

  Options bad;
  testing::internal::CaptureStderr();
  // A value out of range is as fatal in a file as on the command line, even after valid lines.
  EXPECT_EQ(load(bad, dir, "-i eth0\n-x\n--redis=h:99999\n"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(Options::usageText()), std::string::npos);

  Options noWan;
  testing::internal::CaptureStderr();
  // Loading a file ends with the same interface check as the command line, so a configuration has
  // to name its WAN interface itself.
  EXPECT_EQ(load(noWan, dir, "--routing\n"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nPlease specify --wan-interface|-i <interface>\n\n" + Options::usageText());
}

// ---------------------------------------------------------------- usage

TEST(Options, UsageText) {
  std::string usage = Options::usageText();
  // Pads the option column to 43 characters, where the bar begins. resize would also cut a longer
  // text, so left must not exceed that width.
  auto row = [](std::string left, const std::string &help) {
    left.resize(43, ' ');
    return left + "| " + help + "\n";
  };
  // Compared from the first character, so the header, the section order at the top and the first
  // row are all fixed.
  std::string expectedStart = "tarvex x86_64 v.1.11.261013 (1105)\n\nUsage:\n  tarvex -i <wan interface> -o <lan interface>\n\nOptions:\n\nINTERFACES\n" +
                              row("[--wan-interface|-i] <device>", "First device name (internet) (e.g. -i vq:eth1)");
  EXPECT_EQ(usage.substr(0, expectedStart.size()), expectedStart);
  std::string expectedEnd = "\nUTILITIES\n" + row("[--debug-level|-t] <level>", "Trace level (0..6) [Default: 2]") +
                            row("[--help|-h]", "Help") + row("[--version|-V]", "Print version");
  // Guards the subtraction below: for a shorter text the unsigned difference would wrap and substr
  // would throw.
  ASSERT_GE(usage.size(), expectedEnd.size());
  EXPECT_EQ(usage.substr(usage.size() - expectedEnd.size()), expectedEnd);
  // Sampled from the middle of the text. Since the padding is part of each row, a shifted column
  // fails as well as a changed word.
  for (const std::string &line : {
           std::string(43, ' ') + "| Note: RSS is automatically detected and a capture thread is spawned\n",
           std::string(43, ' ') + "| for each queue. Multiple interfaces are also supported with commas.\n",
           row("[--cluster-id|-c] <id>", "VQ cluster ID [Default: 99]"),
           row("[--user] <sys user>", "Run with the specified user [Default: tarvex]"),
           row("[--thread-affinity|-g] <id>[:<id>[..]]", "Bind capture/processing threads to core id (one for each RSS queue)"),
           row("[--event-script-dir|-Q] <dir>", "Event scripts directory [Default: /usr/share/tarvex/scripts/callbacks/events]"),
           row("[--redis|-D] <host[:port][@db-id]>", "Redis DB host[:port][@database id] [Default: 127.0.0.1:6379@0]"),
           row("[--https-port|-s] <port>", "HTTPs port for REST server [Default: 4443]"),
           std::string("\nWORKING MODE\n"), std::string("\nCPU AFFINITY\n"), std::string("\nAUX\n"),
           std::string("\nADVANCED SETTINGS\n"), std::string("\nPATHS\n"), std::string("\nAPI\n"),
       })
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  // Every line but the header block is a section title, an option row or empty.
  EXPECT_EQ(usage.find("\n\n\n"), std::string::npos);
}
