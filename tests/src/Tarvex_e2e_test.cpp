// The daemon on its main road, in the namespace lab: tarvex bridges real
// traffic between two veth pairs through its processing threads, answers the
// system paths of the REST API, refuses to start on bad devices or without
// Redis, survives a datapath hang, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "DaemonLab.h"
#include "HttpClient.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

#define SKIP_UNLESS_ROOT() \
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces"

std::map<std::string, uint64_t> linkCounters(const NetNs &ns, const std::string &device) {
  std::map<std::string, uint64_t> counters;
  for (const char *name : {"rx_packets", "tx_packets"}) {
    std::string text = ns.output("cat /sys/class/net/" + device + "/statistics/" + name);
    counters[name] = std::stoull(text.empty() ? "0" : text);
  }
  return counters;
}

// TCP segments of a capture, and how many were seen twice: the same
// addresses, ports, IP id, sequence number and length.
std::pair<size_t, size_t> segmentsAndDuplicates(const NetNs &ns, const std::string &pcap) {
  std::string out = ns.output(
      "tcpdump -nn -tt -r " + pcap + " -v tcp 2>/dev/null | "
      "awk '/^[0-9]/ {id=$0; sub(/.* id /, \"\", id); sub(/,.*/, \"\", id)} "
      "/ > / {seg=$0; sub(/, options.*/, \"\", seg); print id \" \" seg}' > " + pcap + ".txt; "
      "wc -l < " + pcap + ".txt; sort " + pcap + ".txt | uniq -d | wc -l");
  size_t segments = 0, duplicates = 0;
  sscanf(out.c_str(), "%zu %zu", &segments, &duplicates);
  return {segments, duplicates};
}

// Ping and a 10 MB TCP transfer from the WAN host to the LAN host: every
// reply, the data whole, and no frame delivered twice.
void expectPingAndTcpCrossOnce(DaemonLab &lab) {
    std::string ping = lab.wan.output("ping -c 5 -i 0.2 -W 2 " + lab.lanHost + " 2>&1");
    EXPECT_NE(ping.find(" 0% packet loss"), std::string::npos) << ping;
    EXPECT_EQ(ping.find("DUP!"), std::string::npos) << ping;

    std::string pcap = lab.dir.file("lan.pcap");
    // What reaches the LAN host from the WAN host, resets aside (the kernel
    // sends them with IP id 0, so two of them look alike).
    lab.lan.run("tcpdump -i " + lab.lanLink.nameA + " -B 32768 --immediate-mode -U -nn -s 96 -w " + pcap + " 'tcp port 5301 and src host " +
                lab.wanHost + " and tcp[tcpflags] & tcp-rst == 0' >/dev/null 2>" + lab.dir.file("tcpdump.err") + " & echo $! > " +
                lab.dir.file("tcpdump.pid"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto before = linkCounters(lab.lan, lab.lanLink.nameA);
    auto sentBefore = linkCounters(lab.wan, lab.wanLink.nameA);
    std::string why;
    EXPECT_TRUE(lab.tcpTransfer(10 * 1024 * 1024, &why)) << why;
    auto after = linkCounters(lab.lan, lab.lanLink.nameA);
    auto sentAfter = linkCounters(lab.wan, lab.wanLink.nameA);
    lab.lan.run("sleep 0.5; kill -INT $(cat " + lab.dir.file("tcpdump.pid") + "); sleep 0.5");
    // Every frame the LAN host got was sent once by the WAN host, and back.
    EXPECT_LE(after["rx_packets"] - before["rx_packets"], sentAfter["tx_packets"] - sentBefore["tx_packets"]);
    EXPECT_LE(sentAfter["rx_packets"] - sentBefore["rx_packets"], after["tx_packets"] - before["tx_packets"]);
    auto [segments, duplicates] = segmentsAndDuplicates(lab.lan, pcap);
    // 10 MB in segments of at most 1448 bytes.
    EXPECT_GE(segments, 10485760u / 1448) << readFile(lab.dir.file("tcpdump.err"));
    EXPECT_EQ(duplicates, 0u) << lab.lan.output("sort " + pcap + ".txt | uniq -d | head -5");
}

}  // namespace

// Ping and a 10 MB TCP transfer cross the bridge both ways once each, for
// one queue and four; /status reports the running engine; SIGTERM ends it
// with status 0 and removes the PID file.
TEST(TarvexLab, BridgesPingAndTcpAndStopsOnSigterm) {
  SKIP_UNLESS_ROOT();
  for (int queues : {1, 4}) {
    SCOPED_TRACE("queues " + std::to_string(queues));
    DaemonLab lab(queues);
    lab.setAdminPassword();
    lab.start();
    ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();
    EXPECT_EQ(access(lab.pidPath.c_str(), F_OK), 0);

    std::string status = lab.api("/status");
    EXPECT_EQ(statusMember(status, "function"), "/status");
    EXPECT_EQ(statusMember(status, "watchdog"), "processing");
    EXPECT_EQ(statusMember(status, "threads"), std::to_string(queues));
    EXPECT_EQ(statusMember(status, "capture_mode"), "RSS");
    EXPECT_EQ(statusMember(status, "sw-bypass"), "disabled");
    EXPECT_EQ(statusMember(status, "hw-bypass"), "not-available");
    EXPECT_EQ(statusMember(status, "topology"), "1");
    EXPECT_EQ(statusMember(status, "version"), "1.11.261013");
    EXPECT_EQ(jsonMember(status, "data.wan.0.interface"), lab.wanLink.nameB) << status;
    EXPECT_EQ(jsonMember(status, "data.lan.0.interface"), lab.lanLink.nameB) << status;

    expectPingAndTcpCrossOnce(lab);

    std::string stats = lab.api("/stats");
    EXPECT_EQ(statusMember(stats, "function"), "/stats") << stats;

    lab.signal(SIGTERM);
    EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
    EXPECT_NE(access(lab.pidPath.c_str(), F_OK), 0);
    EXPECT_NE(lab.log().find("Shutting down..."), std::string::npos);
  }
}

// Start-up failures end the process with the status and message of each.
TEST(TarvexLab, StartUpFailures) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab;
  auto withArgs = [&](std::vector<std::string> args, const std::string &option, const std::string &value) {
    for (size_t i = 0; i + 1 < args.size(); i++)
      if (args[i] == option) args[i + 1] = value;
    return args;
  };
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> messages;
  };
  const std::string wanEnd = lab.wanLink.nameB, lanEnd = lab.lanLink.nameB;
  const std::vector<Case> cases = {
      {"redis down", withArgs(lab.daemonArgs(), "-D", "127.0.0.1:1"), 255,
       {"ERROR: tarvex requires redis server to be up and running",
        "ERROR: Please start it and try again or specify a different redis server"}},
      {"unknown device", withArgs(lab.daemonArgs(), "-i", "tvxnosuchdev"), 1,
       {"ERROR: Error reading device tvxnosuchdev info (please make sure zorvik.ko is loaded)"}},
      {"unequal ports", withArgs(lab.daemonArgs(), "-i", wanEnd + "," + lanEnd), 1,
       {"ERROR: Number of WAN (2) and LAN (1) interfaces does not match"}},
      {"software distribution over two ports", [&] {
         auto args = withArgs(lab.daemonArgs(), "-i", wanEnd + "," + lanEnd);
         args.push_back("-w");
         return args;
       }(), 1, {"ERROR: Bonding is not supported with software distribution yet, please disable it"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(lab.logPath.c_str());
    lab.start(c.args);
    EXPECT_EQ(lab.waitExit(std::chrono::seconds(15)), c.status);
    std::string log = lab.log();
    for (const std::string &message : c.messages) EXPECT_NE(log.find(message), std::string::npos) << log;
    // A lost Redis ends the process without clean-up; other failures do not
    // leave the PID file behind.
    if (c.status == 1) {
      EXPECT_NE(access(lab.pidPath.c_str(), F_OK), 0);
    }
  }
}

// "/hangtest" keeps every processing thread for 20 s: "/status" says "hang"
// meanwhile (its health request is refused while the hang request is still
// in the mailbox, and answered), the log has the time-out, and the engine
// comes back to "processing" afterwards.
TEST(TarvexLab, HangTestShowsHangThenProcessing) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab(2);
  lab.setAdminPassword();
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

  std::string reply = lab.api("/hangtest");
  EXPECT_EQ(statusMember(reply, "return"), "success") << reply;
  EXPECT_TRUE(lab.waitForLog("Datapath update request [UI_REQ_HANG_TEST] timed out!", std::chrono::seconds(2)));
  std::string during = lab.api("/status");
  EXPECT_EQ(statusMember(during, "watchdog"), "hang") << during;
  EXPECT_TRUE(lab.waitForLog("Datapath update request [UI_REQ_STATE] refused: an earlier request is still pending",
                             std::chrono::seconds(2)))
      << lab.log();
  // The bridge is not forwarding either: a ping now gets no answer in time.
  std::string ping = lab.wan.output("ping -c 1 -W 1 " + lab.lanHost + " 2>&1");
  EXPECT_NE(ping.find("100% packet loss"), std::string::npos) << ping;

  EXPECT_TRUE(lab.waitReady(std::chrono::seconds(30))) << lab.log();
  EXPECT_EQ(statusMember(lab.api("/status"), "watchdog"), "processing");
  ping = lab.wan.output("ping -c 2 -W 2 " + lab.lanHost + " 2>&1");
  EXPECT_NE(ping.find(" 0% packet loss"), std::string::npos) << ping;
  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
}

// The other system paths answer in the envelope and keep what they change
// where the paths say: Redis for the host name, description and bypass,
// memory for the event debug level and learning.
TEST(TarvexLab, SystemPaths) {
  SKIP_UNLESS_ROOT();
  DaemonLab lab;
  lab.setAdminPassword();
  lab.redisCli("HSET tarvex.targets web1 198.19.210.0/25");
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

  struct Case {
    std::string request, member, expected;
  };
  const std::vector<Case> cases = {
      {"/", "watchdog", "processing"},
      {"/status", "targets", "1"},
      {"/debug?action=update&value=3", "level", "3"},
      {"/debug?action=update&value=abc", "level", "0"},
      {"/hostname?action=update&value=scrubber-7", "hostname", "scrubber-7"},
      {"/hostname", "hostname", "scrubber-7"},
      {"/status", "hostname", "scrubber-7"},
      {"/desc?action=update&value=edge%20one", "desc", "edge one"},
      {"/desc", "desc", "edge one"},
      {"/bypass?action=enable", "status", "enabled"},
      {"/status", "sw-bypass", "enabled"},
      {"/bypass", "status", "enabled"},
      {"/bypass?action=disable", "status", "disabled"},
      {"/learn?target_id=web1&action=enable", "status", "enabled"},
      {"/learn?target_id=web1&action=on", "status", "disabled"},
      {"/learn?action=enable", "return", "error"},
      {"/learn?action=enable", "description", "invalid target id"},
  };
  for (const Case &c : cases) {
    std::string reply = lab.api(c.request);
    EXPECT_EQ(statusMember(reply, c.member), c.expected) << c.request << ": " << reply;
    EXPECT_EQ(jsonMember(reply, "envelope_ver"), "1.0") << c.request;
  }
  EXPECT_EQ(lab.redisCli("GET tarvex.hostname"), "scrubber-7\n");
  EXPECT_EQ(lab.redisCli("GET tarvex.desc"), "edge one\n");
  EXPECT_EQ(lab.redisCli("EXISTS tarvex.bypass"), "0\n");
  EXPECT_EQ(jsonMember(lab.api("/bypass?action=toggle"), "status"), "404");
  EXPECT_EQ(jsonMember(lab.api("/nosuchpath"), "status"), "404");
  // What a browser meets: the login page, its form posted to "/authorize",
  // then the pages behind it with the session cookie.
  lab.daemon.runIn([&] {
    std::string base = "http://127.0.0.1:" + std::to_string(lab.httpPort);
    HttpReply login = httpGet(base + "/", {}, "Mozilla/5.0");
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(login.header("Location"), "/login.html");
    HttpReply page = httpGet(base + "/login.html", {}, "Mozilla/5.0");
    EXPECT_EQ(page.status, 200);
    for (const char *field : {"action=\"/authorize\"", "name=\"user\"", "name=\"password\"", "method=\"POST\""})
      EXPECT_NE(page.body.find(field), std::string::npos) << field;
    HttpRequest form;
    form.method = "POST";
    form.url = base + "/authorize";
    form.body = "user=admin&password=" + std::string(DaemonLab::kAdminPassword) + "&redirect=";
    form.withBody = true;
    form.userAgent = "Mozilla/5.0";
    HttpReply in = httpRequest(form);
    EXPECT_EQ(in.status, 302);
    EXPECT_EQ(in.header("Location"), "/monitor.html");
    std::string cookies = "session=" + in.cookie("session") + "; user=admin";
    for (const char *name : {"/index.html", "/monitor.html"}) {
      HttpRequest get;
      get.url = base + name;
      get.cookies = cookies;
      get.userAgent = "Mozilla/5.0";
      HttpReply reply = httpRequest(get);
      EXPECT_EQ(reply.status, 200) << name;
      EXPECT_NE(reply.body.find("/status"), std::string::npos) << name;
    }
  });
  // The log keeps the password out of logged queries.
  lab.api("/status?password=hunter2");
  EXPECT_EQ(lab.log().find("hunter2"), std::string::npos);
  lab.signal(SIGTERM);
  EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0);
}

// The daemon on zero-copy devices: "vq:" SimNic devices (model 2) on the
// daemon's veth ends, one channel and four. Ping and TCP cross once each, a
// processing thread per channel, the zero-copy queues opened, and SIGTERM
// still ends it cleanly.
TEST(TarvexLab, BridgesOnZeroCopyDevices) {
  SKIP_UNLESS_ROOT();
  for (int channels : {1, 4}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    DaemonLab lab(channels);
    if (lab.hugepages.empty()) GTEST_SKIP() << "no hugetlbfs mount for the cluster";
    lab.setAdminPassword();
    lab.start(lab.simNicArgs(2, channels));
    ASSERT_TRUE(lab.waitReady()) << lab.output() << lab.log();

    std::string status = lab.api("/status");
    EXPECT_EQ(statusMember(status, "threads"), std::to_string(channels)) << status;
    EXPECT_EQ(jsonMember(status, "data.wan.0.interface"), "vq:" + lab.wanLink.nameB) << status;
    EXPECT_EQ(jsonMember(status, "data.lan.0.interface"), "vq:" + lab.lanLink.nameB) << status;
    for (int q = 0; q < channels; q++)
      for (const std::string *end : {&lab.wanLink.nameB, &lab.lanLink.nameB})
        EXPECT_NE(lab.log().find("Opening vq:" + *end + "@" + std::to_string(q) + " [RX]"), std::string::npos)
            << lab.log();

    expectPingAndTcpCrossOnce(lab);

    lab.signal(SIGTERM);
    EXPECT_EQ(lab.waitExit(std::chrono::seconds(10)), 0) << lab.log();
  }
}
