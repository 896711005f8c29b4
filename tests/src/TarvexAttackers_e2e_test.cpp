// Profiles and attacker lists through the running daemon in the namespace
// lab: a profile setting changes what the threads do with the next packet;
// stored lists are kept in Redis and found by search; dynamic entries live
// in the datapath only and expire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaemonLab.h"
#include "HttpClient.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Each test starts its own daemon with one target, web1, changes it over the HTTP API and compares
// several views of the result: the reply, the keys in Redis and whether pings get through. The
// small helpers pull one value out of a JSON reply as text, so numbers are compared as strings and
// a missing path reads as an empty string. The steps inside a test build on each other, since
// later counts and key listings rely on what earlier requests left behind. The fixture starts the
// daemon before each test and requires a clean exit after it.
std::string member(const std::string &reply, const std::string &path) { return jsonMember(reply, path); }

// The request names one target, so its counters are at index 0.
std::string counter(const DaemonLab &lab, const std::string &target, const std::string &name) {
  return member(lab.api("/targets/stats?target_id=" + target), "data.targets.0.counters." + name);
}

std::string result(const std::string &reply) { return member(reply, "data.return"); }

// Holds a lab with two processing threads; some expectations below count entries per thread.
class TarvexAttackers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    lab = std::make_unique<DaemonLab>(2);
    lab->setAdminPassword();
    // Gives the WAN host a second source address, so one machine can ping both as the attacker and
    // as an unlisted neighbour.
    lab->wan.run("ip addr add " + attacker + "/24 dev " + lab->wanLink.nameA);
    lab->start();
    ASSERT_TRUE(lab->waitReady()) << lab->output() << lab->log();
    ASSERT_EQ(result(lab->api("/targets?action=add&target_id=web1&subnet=198.19.210.0/25")), "success");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no lab was made.
    if (!lab) return;
    lab->signal(SIGTERM);
    // A daemon that hangs or fails on SIGTERM fails the test, whatever the test itself checked.
    EXPECT_EQ(lab->waitExit(std::chrono::seconds(10)), 0);
  }

  const std::string attacker = "198.19.210.3";
  std::unique_ptr<DaemonLab> lab;
};

}  // namespace

TEST_F(TarvexAttackers, ProfileSettingStopsAndRestoresPing) {
  const std::string icmp = "/profile/icmp/drop?target_id=web1&profile=default";
  // Without an action the same path reads the setting.
  EXPECT_EQ(member(lab->api(icmp), "data.value"), "disabled");
  EXPECT_EQ(result(lab->api(icmp + "&action=enable")), "success");
  // The request says "default", but the key carries the profile name in upper case. redisCli
  // output keeps its final newline.
  EXPECT_EQ(lab->redisCli("HGET tarvex.web1.profiles.DEFAULT ICMP.DROP"), "TRUE\n");
  EXPECT_EQ(member(lab->api(icmp), "data.value"), "enabled");
  EXPECT_EQ(lab->pingReplies(lab->wanHost, 3), 0);
  // Exactly the three pings above were counted, so nothing else on the link was dropped.
  EXPECT_EQ(counter(*lab, "web1", "discarded_pkts"), "3");
  EXPECT_EQ(member(lab->api("/profile/icmp?target_id=web1&profile=default"), "data.drop_all"), "enabled");

  EXPECT_EQ(result(lab->api(icmp + "&action=disable")), "success");
  // Switching off removes the field; no FALSE is stored.
  EXPECT_EQ(lab->redisCli("HEXISTS tarvex.web1.profiles.DEFAULT ICMP.DROP"), "0\n");
  EXPECT_EQ(lab->pingReplies(lab->wanHost, 3), 3);
  // Still 3: the pings that passed added nothing.
  EXPECT_EQ(counter(*lab, "web1", "discarded_pkts"), "3");

  // The four refusals, each leaving Redis as it was.
  struct Case {
    const char *request, *description;
  } refusals[] = {
      {"/profile/icmp/drop?target_id=web1&profile=purple&action=enable", "invalid target id or profile name"},
      {"/profile/icmp/drop?profile=default&action=enable", "invalid target id or profile name"},
      {"/profile/x/bypass?target_id=web1&profile=default&action=enable", "profile field not found"},
      {"/profile/udp/payload/min_len?target_id=web1&profile=default&action=update&value=ten",
       "invalid command or error parsing profile field"},
      {"/profile/ip/ttl/300/drop?target_id=web1&profile=default&action=enable",
       "invalid command or error parsing profile field"},
      {"/profile/pattern/1/drop?target_id=web1&profile=default&action=update&value=hex,12",
       "invalid command or error parsing profile field"},
      {"/profile/tcp?target_id=web1&profile=default&action=update&value=1",
       "invalid command or error parsing profile field"},
  };
  // The cases cover an unknown or missing name, an unknown path, a value that is no number, a TTL
  // of 300, a pattern with too few parts, and a group path that cannot be updated itself.
  for (const Case &c : refusals) {
    std::string reply = lab->api(c.request);
    EXPECT_EQ(result(reply), "error") << c.request << ": " << reply;
    EXPECT_EQ(member(reply, "data.description"), c.description) << c.request;
  }
  // Zero fields shows both that no refusal wrote anything and that the earlier disable left
  // nothing behind.
  EXPECT_EQ(lab->redisCli("HLEN tarvex.web1.profiles.DEFAULT"), "0\n");

  // Off values delete; the target id is the sanitised one.
  const std::string check = "/profile/tcp/syn/check?target_id=%20web1%20&profile=gray";
  // The %20 decodes to spaces around web1; the keys read below are those of plain web1. A setting
  // that was never stored reads as "auto".
  EXPECT_EQ(member(lab->api(check), "data.value"), "auto");
  EXPECT_EQ(result(lab->api(check + "&action=update&value=enable")), "success");
  EXPECT_EQ(lab->redisCli("HGET tarvex.web1.profiles.GRAY TCP.SYN.CHECK"), "ENABLED\n");
  EXPECT_EQ(result(lab->api(check + "&action=update&value=auto")), "success");
  EXPECT_EQ(lab->redisCli("HLEN tarvex.web1.profiles.GRAY"), "0\n");
  // The wildcards around web1 would also catch a key stored under the name with its spaces. Redis
  // drops a hash with its last field, so no key is left.
  EXPECT_EQ(lab->redisCli("KEYS 'tarvex.*web1*.profiles.*'"), "\n");
  lab->api("/profile/udp/src/53/drop?target_id=web1&profile=gray&action=enable");
  lab->api("/profile/udp/rate/src?target_id=web1&profile=gray&action=update&value=500");
  std::string udp = lab->api("/profile/udp?target_id=web1&profile=gray");
  // These replies show that the two updates above, whose own answers are not checked, took effect.
  // The rate that was not set reads as -1.
  EXPECT_EQ(member(udp, "data.src.drop"), "[ 53 ]") << udp;
  EXPECT_EQ(member(udp, "data.src_rate"), "500");
  EXPECT_EQ(member(udp, "data.dst_rate"), "-1");

  // Numbered texts and lists in their groups, read as the loader reads them.
  const std::string gray = "?target_id=web1&profile=gray";
  // %2B is an encoded plus sign; a bare one could be read as a space. The value holds type, offset
  // and data, separated by commas, and "payload+any" comes back as offset 0.
  EXPECT_EQ(result(lab->api("/profile/pattern/1/drop" + gray + "&action=update&value=hex,payload%2Bany,474554")),
            "success");
  EXPECT_EQ(result(lab->api("/profile/http/request/host/2/pass" + gray + "&action=update&value=example.org")),
            "success");
  EXPECT_EQ(result(lab->api("/profile/dns/request/type/1/drop" + gray + "&action=enable")), "success");
  std::string patterns = lab->api("/profile/pattern" + gray);
  EXPECT_EQ(member(patterns, "data.patterns"),
            "[ { \"id\": 1, \"type\": \"hex\", \"offset\": 0, \"data\": \"474554\" } ]")
      << patterns;
  // The host was stored under number 2 but is listed at index 0: the reply is a list, not indexed
  // by the number.
  EXPECT_EQ(member(lab->api("/profile/http/request/host" + gray), "data.hosts.0.host"), "example.org");
  // Set by number, listed by name: DNS type 1 is A.
  EXPECT_EQ(member(lab->api("/profile/dns" + gray), "data.dns.request.type.drop"), "[ \"A\" ]");
  std::string tcp = lab->api("/profile/tcp" + gray);
  EXPECT_EQ(member(tcp, "data.syn.check"), "auto") << tcp;
  EXPECT_EQ(member(tcp, "data.synack.src_rate"), "-1");
}

TEST_F(TarvexAttackers, BlackEntryBlocksIsStoredFoundAndDeleted) {
  // The attacker entry only names a profile; the drop itself is switched on in that profile, here
  // before the entry is added.
  EXPECT_EQ(result(lab->api("/profile/all/drop?target_id=web1&profile=black&action=enable")), "success");
  const std::string add = "/attackers?action=add&target_id=web1&list=blocked&profile=black&subnet=" + attacker;
  EXPECT_EQ(result(lab->api(add)), "success");
  EXPECT_EQ(lab->pingReplies(attacker, 3), 0);
  // Same link, other source: the block follows the address, not the host or the interface.
  EXPECT_EQ(lab->pingReplies(lab->wanHost, 2), 2);
  // A plain address is stored with /32, and searches return it in that form.
  EXPECT_EQ(lab->redisCli("HGET tarvex.web1.attackers.blocked " + attacker + "/32"), "BLACK\n");
  // This hash holds the number of entries of each list and has to change together with the list
  // itself.
  EXPECT_EQ(lab->redisCli("HGET tarvex.web1.attackerslists blocked"), "1\n");

  std::string found = lab->api("/attackers?action=search&target_id=web1&list=static&profile=*&subnet=" + attacker);
  EXPECT_EQ(member(found, "data.attackers.0.subnet"), attacker + "/32") << found;
  EXPECT_EQ(member(found, "data.attackers.0.profile"), "BLACK");
  EXPECT_EQ(member(found, "data.attackers.0.list"), "blocked");
  // With list=static only the stored copy is found, so there is no second result.
  EXPECT_EQ(member(found, "data.attackers.1"), "");
  // Every list: the threads hold the stored entry too, and say so.
  found = lab->api("/attackers?action=search&target_id=web1&list=*&profile=black&subnet=" + attacker);
  EXPECT_EQ(member(found, "data.attackers.0.list"), "blocked") << found;
  EXPECT_EQ(member(found, "data.attackers.1.list"), "dynamic");
  // Index 1 is the second of the lab's two threads, so the entry reached both.
  EXPECT_EQ(member(found, "data.attackers.1.threads.1.profile"), "BLACK");
  // The gray filter leaves out the stored BLACK entry, and the threads' own entry moves up to
  // index 0.
  EXPECT_EQ(member(lab->api("/attackers?action=search&target_id=web1&list=*&profile=gray&subnet=" + attacker),
                   "data.attackers.0.list"),
            "dynamic");
  std::string lists = lab->api("/attackers?action=list_ls&target_id=web1");
  EXPECT_EQ(member(lists, "data.lists"), "[ { \"list\": \"blocked\", \"size\": 1 } ]") << lists;

  // Moving it to another list keeps the counts in step.
  EXPECT_EQ(result(lab->api("/attackers?action=add&target_id=web1&list=other&profile=black&subnet=" + attacker)),
            "success");
  // One pair is left: adding the subnet to "other" took it out of "blocked", whose count reached
  // zero and was removed.
  EXPECT_EQ(lab->redisCli("HGETALL tarvex.web1.attackerslists"), "other\n1\n");

  EXPECT_EQ(result(lab->api("/attackers?action=del&target_id=web1&list=other&subnet=" + attacker)), "success");
  // The deletion reaches the threads as well as Redis, as the same source gets its replies again.
  EXPECT_EQ(lab->pingReplies(attacker, 3), 3);
  // EXISTS returns how many of the named keys exist, so 0 covers both.
  EXPECT_EQ(lab->redisCli("EXISTS tarvex.web1.attackerslists tarvex.web1.attackers.other"), "0\n");
  EXPECT_EQ(member(lab->api("/attackers?action=search&target_id=web1&list=*&profile=*&subnet=" + attacker),
                   "data.attackers"),
            "[ ]");

  // Refused inputs.
  for (const char *bad : {"&list=l&profile=black&subnet=198.19.210.3/33", "&list=l&profile=default&subnet=10.0.0.1",
                          "&list=dynamic&profile=black&subnet=10.0.0.1", "&list=&profile=black&subnet=10.0.0.1",
                          "&list=l&profile=black&subnet=10.0.0.1x"}) {
    // In turn: a mask above 32, a profile that attackers cannot have, the dynamic list without a
    // lifetime, an empty list name, and trailing text after the address.
    std::string reply = lab->api(std::string("/attackers?action=add&target_id=web1") + bad);
    EXPECT_EQ(member(reply, "data.description"), "invalid list id or subnet format or profile") << bad;
  }
  EXPECT_EQ(lab->redisCli("KEYS 'tarvex.web1.attackers*'"), "\n");
}

TEST_F(TarvexAttackers, DynamicEntryIsNotStoredAndExpires) {
  EXPECT_EQ(result(lab->api("/profile/all/drop?target_id=web1&profile=black&action=enable")), "success");
  EXPECT_EQ(member(lab->api("/attackers/dynamic/expiration?target_id=web1"), "data.value"), "3600");
  // With autopurging the threads remove what has run out.
  EXPECT_EQ(member(lab->api("/attackers/dynamic/autopurging?target_id=web1&action=enable"), "data.status"), "enabled");
  EXPECT_EQ(lab->redisCli("HGET tarvex.web1.settings AUTOPURGING"), "TRUE\n");
  // The lifetime is five seconds, so the steps down to the blocked ping have to finish within it.
  // Slower steps in between would let the entry expire early.
  EXPECT_EQ(result(lab->api("/attackers?action=add&target_id=web1&list=dynamic&profile=black&lifetime=5&subnet=" +
                            attacker)),
            "success");
  // No attacker key at all: the entry exists only in the threads.
  EXPECT_EQ(lab->redisCli("KEYS 'tarvex.web1.attackers*'"), "\n");
  std::string listed = lab->api("/attackers?action=list&target_id=web1&list=dynamic&profile=*");
  EXPECT_EQ(member(listed, "data.attackers.0.subnet"), attacker + "/32") << listed;
  EXPECT_EQ(member(listed, "data.attackers.0.profile"), "BLACK");
  EXPECT_EQ(member(listed, "data.attackers.0.lifetime"), "5");
  std::string found = lab->api("/attackers?action=search&target_id=web1&list=dynamic&profile=*&subnet=" + attacker);
  EXPECT_EQ(member(found, "data.attackers.0.list"), "dynamic") << found;
  EXPECT_EQ(member(found, "data.attackers.0.profile"), "BLACK");
  EXPECT_EQ(lab->pingReplies(attacker, 2), 0);

  // Gone once its lifetime has run out: the next packets pass. Datagrams
  // from many ports reach every thread, and each purges its own entries.
  std::string after;
  // Forty rounds of at least 250 ms give ten seconds or more for a lifetime of five. Traffic is
  // sent in every round because the purge happens as the threads handle packets.
  for (int i = 0; i < 40; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    lab->udpFromManyPorts(attacker, 16, 20);
    after = lab->api("/attackers?action=list&target_id=web1&list=dynamic&profile=*");
    if (member(after, "data.attackers") == "[ ]") break;
  }
  EXPECT_EQ(member(after, "data.attackers"), "[ ]") << after;
  // The empty list alone could be a matter of reporting; the ping shows that the block itself has
  // ended.
  EXPECT_EQ(lab->pingReplies(attacker, 2), 2);

  // Settings of the dynamic list and of the global lists.
  EXPECT_EQ(member(lab->api("/attackers/dynamic/autopurging?target_id=web1&action=disable"), "data.status"),
            "disabled");
  EXPECT_EQ(member(lab->api("/attackers/global/ignore?target_id=web1&action=enable"), "data.status"), "enabled");
  // "1h" is no plain number, so the answer still carries the old value.
  EXPECT_EQ(member(lab->api("/attackers/dynamic/expiration?target_id=web1&action=update&value=1h"), "data.value"),
            "3600");
  EXPECT_EQ(member(lab->api("/attackers/dynamic/expiration?target_id=web1&action=update&value=60"), "data.value"),
            "60");
  lab->api("/attackers?action=add&target_id=web1&list=dynamic&profile=gray&lifetime=60&subnet=10.9.0.0/16");
  std::string purged = lab->api("/attackers/dynamic?action=purge&target_id=web1");
  // The attacker's entry has expired, so one subnet is left. It is counted once in each of the two
  // threads, which makes 2.
  EXPECT_EQ(member(purged, "data.description"), "2 attackers removed") << purged;
}

TEST_F(TarvexAttackers, GlobalListsAndPaging) {
  // Five gray entries in g1 and one white in g2: later checks look for the last index that exists
  // and the first that does not.
  for (const char *subnet : {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16", "10.5.0.0/16"})
    ASSERT_EQ(result(lab->api(std::string("/attackers/global?action=add&list=g1&profile=gray&subnet=") + subnet)),
              "success");
  lab->api("/attackers/global?action=add&list=g2&profile=white&subnet=10.6.0.0/16");
  std::string all = lab->api("/attackers/global?action=list&list=*&profile=*&offset=0&limit=100");
  // Offset 2 and limit 2 out of five entries give two results, so index 1 exists and index 2 is
  // empty.
  std::string page = lab->api("/attackers/global?action=list&list=g1&profile=*&offset=2&limit=2");
  EXPECT_EQ(member(page, "data.attackers.2"), "") << page;
  EXPECT_NE(member(page, "data.attackers.1"), "");
  EXPECT_EQ(member(all, "data.attackers.6"), "") << all;
  EXPECT_NE(member(all, "data.attackers.5"), "");
  std::string gray = lab->api("/attackers/global?action=list&list=*&profile=gray");
  // The white entry of g2 is filtered out, which leaves indexes 0 to 4.
  EXPECT_EQ(member(gray, "data.attackers.5"), "") << gray;
  EXPECT_EQ(member(gray, "data.attackers.4.profile"), "GRAY");
  EXPECT_EQ(member(lab->api("/attackers/global?action=nosuch"), "data.description"), "invalid action");

  EXPECT_EQ(result(lab->api("/attackers/global?action=list_del&list=g2")), "success");
  // Deleting a list also removes its counter, so only g1 is still named.
  EXPECT_EQ(lab->redisCli("HKEYS tarvex.global.attackerslists"), "g1\n");
  EXPECT_EQ(result(lab->api("/attackers/global?action=purge")), "success");
  EXPECT_EQ(lab->redisCli("KEYS 'tarvex.global.*'"), "\n");
}

// One body of 100,000 subnets: how long the add takes, and how long other
// requests wait meanwhile. Entries that do not parse are counted back.
TEST_F(TarvexAttackers, AddFastOfManySubnets) {
  const int total = 100000;
  std::string file = lab->dir.file("bulk.json");
  {
    // The inner block closes the stream, so the whole body is on disk before it is posted.
    std::ofstream out(file);
    out << "[";
    // The index is spread over the last three octets, so each address is different: 99999 becomes
    // 10.1.134.159. Repeated ones would merge in the Redis hash and break the count below.
    for (int i = 0; i < total; i++)
      out << (i ? "," : "") << "\"10." << (i >> 16) << "." << ((i >> 8) & 255) << "." << (i & 255) << "/32\"";
    out << ",\"10.0.0.0/40\",\"nonsense\"]";
  }
  // Reads the daemon's resident memory from its VmRSS line. stol skips the padding and stops at
  // the unit; without such a line the result is 0.
  auto rssKiB = [&] {
    std::ifstream status("/proc/" + std::to_string(lab->pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return 0L;
  };
  long rssBefore = rssKiB();
  // A path under the configuration lock and one outside it.
  std::atomic<bool> done{false};
  // Only the second thread writes these, and they are read after the join, so they need no lock.
  std::vector<double> latencies[2];
  const char *paths[2] = {"/status", "/stats"};
  std::thread other([&] {
    for (int i = 0; !done.load(); i++) {
      auto start = std::chrono::steady_clock::now();
      // The lowest bit of i alternates between the two paths and picks the matching list of times.
      lab->api(paths[i & 1]);
      latencies[i & 1].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::string reply = lab->apiPost("/attackers?action=add-fast&target_id=web1&list=bulk&profile=black", file);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Must come before the join, as the other thread loops until it sees this.
  done = true;
  other.join();
  EXPECT_EQ(result(reply), "success") << reply;
  // The /40 mask and the word "nonsense" are the two; they do not stop the rest of the body from
  // being stored.
  EXPECT_EQ(member(reply, "data.description"), "2 entries refused");
  EXPECT_EQ(lab->redisCli("HLEN tarvex.web1.attackers.bulk"), std::to_string(total) + "\n");
  EXPECT_EQ(lab->redisCli("HGET tarvex.web1.attackerslists bulk"), std::to_string(total) + "\n");
  std::string lists = lab->api("/targets/stats?target_id=web1");
  EXPECT_NE(member(lists, "data.targets.0.counters.lists.0.black"), "0") << lists;
  // Times and memory are only printed, so a slow machine does not fail the test.
  printf("add-fast of %d subnets: %.2f s; daemon RSS %ld -> %ld KiB\n", total, seconds, rssBefore, rssKiB());
  for (int p = 0; p < 2; p++) {
    double worst = 0, sum = 0;
    for (double l : latencies[p]) {
      worst = std::max(worst, l);
      sum += l;
    }
    // A path may not have been asked at all if the add ends quickly; the check avoids dividing by
    // zero.
    printf("  %s meanwhile: %zu requests, mean %.1f ms, worst %.1f ms\n", paths[p], latencies[p].size(),
           latencies[p].empty() ? 0.0 : sum / latencies[p].size(), worst);
  }
}
