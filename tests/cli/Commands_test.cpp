// The command set against a recording HTTP server: every command form and
// the exact request it sends, help, completion, bulk uploads, and passwords
// kept out of URLs, debug output and the history.
#include <gtest/gtest.h>

#include <algorithm>

#include "AttackerUpload.h"
#include "Commands.h"
#include "MemoryStream.h"
#include "RecordingHttpServer.h"
#include "TempDir.h"

using testsupport::MemoryStream;
using testsupport::RecordedRequest;
using testsupport::RecordingHttpServer;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A command set wired to a local server through a real client. Each member is declared after those
// it is built from, so destruction runs from the commands back to the server.
struct Bench {
  RecordingHttpServer server;
  HostTable hosts;
  MemoryStream out, err;
  std::unique_ptr<RestClient> client;
  std::unique_ptr<Commands> commands;

  explicit Bench(bool debug = false) {
    // The standing answer is a success, so a line that is accepted and sent returns 0 unless a
    // test sets another reply.
    server.setReply(200, RecordingHttpServer::envelope(200, "OK", "box", R"({"return":"success"})"));
    hosts.add("127.0.0.1:" + std::to_string(server.port()));
    // Command results and debug text go to out through the client, while the commands get err for
    // their own messages.
    client = std::make_unique<RestClient>(hosts, RestSettings{Credentials::parse("a:b"), "", debug}, out.get());
    commands = std::make_unique<Commands>(*client, err.get());
  }
  // Gives the command set a modifiable copy, so the caller's text stays as it was for the failure
  // messages.
  int run(const std::string &text) {
    std::string line = text;
    return commands->run(line);
  }
  std::vector<std::string> complete(const std::string &typed) {
    std::vector<std::string> candidates;
    commands->complete(typed, candidates);
    return candidates;
  }
};

// Compares whole strings, so a trailing blank in a candidate matters: "hostname " and "hostname"
// are different entries.
bool has(const std::vector<std::string> &list, const std::string &item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Each row runs one typed line and compares the full request target, so the order of the query
// fields and their percent-encoding are fixed here too.
TEST(Commands, EveryFormSendsItsRequest) {
  Bench bench;
  // Words exactly at the two width limits and one character past them: 31 and 32, 255 and 256.
  const std::string l255(255, 'n'), l256(256, 'n'), w31(31, 'w'), w32(32, 'w');
  struct Case {
    // Blanks around and between words do not count: "  target   7  stats " is read like "target 7
    // stats". A tab does not separate words, so "status\tnow" is unknown.
    std::string line;
    // Reserved characters in values are encoded: a blank becomes %20, a slash %2F, a colon %3A and
    // an asterisk %2A. Some words change the request: purging "all" or "*" sends action=purge, a
    // list name sends list_del, and a pattern given as "-" sends an empty value. A setting without
    // a usable value turns into a read, as "mirror 2 foo" reads the sampling rate and source port
    // 70000 falls back to reading /profile/udp.
    std::string target;  // "" when nothing is sent
    // 0 when the request succeeded, -1 when a word is too long, -2 when the line matches no
    // command form. Nothing is sent for the last two.
    int result;
    std::string body;    // the POST body, "" for a GET
  } cases[] = {
      {"  status  ", "/status", 0, ""},
      {"s", "/status", 0, ""},
      {"hangtest", "/hangtest", 0, ""},
      {"stats", "/stats", 0, ""},
      {"hostname", "/hostname", 0, ""},
      {"hostname  edge-1 extra", "/hostname?action=update&value=edge-1", 0, ""},
      {"desc my  box & co", "/desc?action=update&value=my%20box%20%26%20co", 0, ""},
      {"desc", "/desc", 0, ""},
      {"users", "/users?action=list", 0, ""},
      {"useradd bob admin s3cr&t=x", "/users?action=add&username=bob&group=admin", 0, R"({"password":"s3cr&t=x"})"},
      {"usermod bob ops \"q\"", "/users?action=update&username=bob&group=ops", 0, R"({"password":"\"q\""})"},
      {"usermod bob ops", "/users?action=update&username=bob&group=ops", 0, ""},
      {"userdel bob", "/users?action=del&username=bob", 0, ""},
      {"bypass", "/bypass", 0, ""},
      {"bypass enable", "/bypass?action=enable", 0, ""},
      {"mirror 1 type forwarded", "/mirror/1/type?action=update&value=forwarded", 0, ""},
      {"mirror 1 type", "/mirror/1/type", 0, ""},
      {"mirror 1 direction wan", "/mirror/1/direction?action=update&value=wan", 0, ""},
      {"mirror 1 direction", "/mirror/1/direction", 0, ""},
      {"mirror 1 sampling 100", "/mirror/1/sampling?action=update&value=100", 0, ""},
      {"mirror 2 foo", "/mirror/2/sampling", 0, ""},
      {"mirror 2", "/mirror/2/sampling", 0, ""},
      {"mirror x type all", "", -2, ""},
      {"peer", "/peers?action=list", 0, ""},
      {"peer add 00:11:22:33:44:55 policy drop", "/peers?action=add&address=00%3A11%3A22%3A33%3A44%3A55&policy=drop", 0, ""},
      {"peer del 00:11:22:33:44:55", "/peers?action=del&address=00%3A11%3A22%3A33%3A44%3A55", 0, ""},
      {"neigh", "/neigh?action=list", 0, ""},
      {"ip", "/ip?action=list", 0, ""},
      {"ip WAN set 10.0.0.1/24", "/ip?action=update&interface=WAN&value=10.0.0.1%2F24", 0, ""},
      {"route", "/route?action=list", 0, ""},
      {"route add 10.1.0.0/16 gw 10.0.0.254", "/route?action=add&destination=10.1.0.0%2F16&gw=10.0.0.254", 0, ""},
      {"route del default", "/route?action=del&destination=default", 0, ""},
      {"vlan", "/vlan/id?action=list", 0, ""},
      {"vlan id 10 reforge 20", "/vlan/id/10/reforge?action=update&value=20", 0, ""},
      {"vlan id 10", "/vlan/id/10/reforge", 0, ""},
      {"vlan id 10 reforge", "/vlan/id/10/reforge", 0, ""},
      {"debug", "/debug", 0, ""},
      {"debug 3", "/debug?action=update&value=3", 0, ""},
      {"list targets", "/targets?action=list", 0, ""},
      {"add target web1 10.0.0.0/24", "/targets?action=add&target_id=web1&subnet=10.0.0.0%2F24", 0, ""},
      {"del target web1 10.0.0.0/24", "/targets?action=del&target_id=web1&subnet=10.0.0.0%2F24", 0, ""},
      {"purge target *", "/targets?action=target_del&target_id=%2A", 0, ""},
      // Target commands.
      {"target 7", "", -2, ""},
      {"  target   7  stats ", "/targets/stats?target_id=7", 0, ""},
      {"target 7 desc front  web", "/targets/desc?target_id=7&action=update&value=front%20web", 0, ""},
      {"target 7 desc", "/targets/desc?target_id=7", 0, ""},
      {"target 7 vlan reforge 100", "/targets/vlan/reforge?target_id=7&action=update&value=100", 0, ""},
      {"target 7 vlan reforge", "/targets/vlan/reforge?target_id=7", 0, ""},
      {"target 7 type dns", "/targets/type?target_id=7&action=update&value=dns", 0, ""},
      {"target 7 type", "/targets/type?target_id=7", 0, ""},
      {"target 7 plugins", "/targets/plugins?target_id=7", 0, ""},
      {"target 7 plugins enable http", "/targets/plugins?target_id=7&action=enable&plugin=http", 0, ""},
      {"target 7 plugins disable *", "/targets/plugins?target_id=7&action=disable&plugin=%2A", 0, ""},
      {"target 7 frob", "", -2, ""},
      // A target's attacker lists.
      {"target 7 attackers showlists", "/attackers?target_id=7&action=list_ls", 0, ""},
      {"target 7 attackers purge dynamic", "/attackers/dynamic?target_id=7&action=purge", 0, ""},
      {"target 7 attackers purge all", "/attackers?target_id=7&action=purge", 0, ""},
      {"target 7 attackers purge *", "/attackers?target_id=7&action=purge", 0, ""},
      {"target 7 attackers purge l1", "/attackers?target_id=7&action=list_del&list=l1", 0, ""},
      {"target 7 attackers show l1 black 10 5", "/attackers?target_id=7&action=list&list=l1&profile=black&offset=10&limit=5", 0, ""},
      {"target 7 attackers show l1 * 10", "/attackers?target_id=7&action=list&list=l1&profile=%2A&offset=10", 0, ""},
      {"target 7 attackers show dynamic *", "/attackers?target_id=7&action=list&list=dynamic&profile=%2A", 0, ""},
      {"target 7 attackers add l1 10.1.2.0/24 black 60", "/attackers?target_id=7&action=add&list=l1&subnet=10.1.2.0%2F24&profile=black&lifetime=60", 0, ""},
      {"target 7 attackers add l1 10.1.2.0/24 black", "/attackers?target_id=7&action=add&list=l1&subnet=10.1.2.0%2F24&profile=black", 0, ""},
      {"target 7 attackers del l1 10.1.2.0/24", "/attackers?target_id=7&action=del&list=l1&subnet=10.1.2.0%2F24", 0, ""},
      {"target 7 attackers search * black 10.1.2.3", "/attackers?target_id=7&action=search&list=%2A&profile=black&subnet=10.1.2.3", 0, ""},
      {"target 7 attackers dynamic autopurging enable", "/attackers/dynamic/autopurging?target_id=7&action=enable", 0, ""},
      {"target 7 attackers dynamic autopurging", "/attackers/dynamic/autopurging?target_id=7", 0, ""},
      {"target 7 attackers dynamic expiration 600", "/attackers/dynamic/expiration?target_id=7&action=update&value=600", 0, ""},
      {"target 7 attackers dynamic expiration", "/attackers/dynamic/expiration?target_id=7", 0, ""},
      {"target 7 attackers ignoreglobal enable", "/attackers/global/ignore?target_id=7&action=enable", 0, ""},
      {"target 7 attackers ignoreglobal", "/attackers/global/ignore?target_id=7", 0, ""},
      {"target 7 attackers frob", "", -2, ""},
      // The global lists.
      {"attackers global showlists", "/attackers/global?action=list_ls", 0, ""},
      {"attackers global purge all", "/attackers/global?action=purge", 0, ""},
      {"attackers global purge *", "/attackers/global?action=purge", 0, ""},
      {"attackers global purge g1", "/attackers/global?action=list_del&list=g1", 0, ""},
      {"attackers global show g1 gray 0 50", "/attackers/global?action=list&list=g1&profile=gray&offset=0&limit=50", 0, ""},
      {"attackers global show g1 gray 20", "/attackers/global?action=list&list=g1&profile=gray&offset=20", 0, ""},
      {"attackers global show * *", "/attackers/global?action=list&list=%2A&profile=%2A", 0, ""},
      {"attackers global add g1 2001:db8::/32 white 30", "/attackers/global?action=add&list=g1&subnet=2001%3Adb8%3A%3A%2F32&profile=white&lifetime=30", 0, ""},
      {"attackers global add g1 10.9.0.0/16 white", "/attackers/global?action=add&list=g1&subnet=10.9.0.0%2F16&profile=white", 0, ""},
      {"attackers global del g1 10.9.0.0/16", "/attackers/global?action=del&list=g1&subnet=10.9.0.0%2F16", 0, ""},
      {"attackers global search g1 * 10.9.0.1", "", -2, ""},
      // Profile settings: the longest field path of the shared table wins.
      {"target 7 profile white udp src 53 drop enable", "/profile/udp/src/53/drop?target_id=7&profile=white&action=enable", 0, ""},
      {"target 7 profile gray threshold 100", "/profile/threshold?target_id=7&profile=gray&action=update&value=100", 0, ""},
      {"target 7 profile gray udp rate src 5", "/profile/udp/rate/src?target_id=7&profile=gray&action=update&value=5", 0, ""},
      {"target 7 profile default tcp syn check auto", "/profile/tcp/syn/check?target_id=7&profile=default&action=update&value=auto", 0, ""},
      {"target 7 profile black tcp", "/profile/tcp?target_id=7&profile=black", 0, ""},
      {"target 7 profile black tcp extra", "/profile/tcp?target_id=7&profile=black", 0, ""},
      {"target 7 profile black pattern 2 drop -", "/profile/pattern/2/drop?target_id=7&profile=black&action=update&value=", 0, ""},
      {"target 7 profile black pattern 2 drop string,any,a b&c", "/profile/pattern/2/drop?target_id=7&profile=black&action=update&value=string%2Cany%2Ca%20b%26c", 0, ""},
      {"target 7 profile black nosuch", "", -2, ""},
      {"target 7 profile black tcpx enable", "", -2, ""},
      {"target 7 profile black udp src 70000 drop enable", "/profile/udp?target_id=7&profile=black", 0, ""},
      // Word widths: 31 characters, 255 for a list's subnet or file and a
      // password; a longer word refuses the line.
      {"hostname " + w31, "/hostname?action=update&value=" + w31, 0, ""},
      {"hostname " + w32, "", -1, ""},
      {"target " + w32 + " stats", "", -1, ""},
      {"target 7 attackers del l1 " + l255, "/attackers?target_id=7&action=del&list=l1&subnet=" + l255, 0, ""},
      {"target 7 attackers del l1 " + l256, "", -1, ""},
      {"target 7 attackers del " + w32 + " x", "", -1, ""},
      {"useradd bob admin " + l255, "/users?action=add&username=bob&group=admin", 0, R"({"password":")" + l255 + R"("})"},
      {"useradd bob admin " + l256, "", -1, ""},
      {"statusx", "", -2, ""},
      {"status\tnow", "", -2, ""},
  };
  for (const Case &c : cases) {
    // The server keeps its requests across rows, so each row is judged by the growth of the list.
    size_t before = bench.server.requests().size();
    EXPECT_EQ(bench.run(c.line), c.result) << c.line;
    std::vector<RecordedRequest> requests = bench.server.requests();
    // A refused line must leave the list unchanged. The row ends here because the last request
    // would belong to an earlier row.
    if (c.target.empty()) {
      EXPECT_EQ(requests.size(), before) << c.line;
      continue;
    }
    // Fatal on purpose: without a new request, back() would give an earlier row's request, or none
    // at all.
    ASSERT_EQ(requests.size(), before + 1) << c.line;
    EXPECT_EQ(requests.back().target, c.target) << c.line;
    // Only lines that carry a password have a body and use POST; "usermod bob ops" without one
    // stays a GET.
    EXPECT_EQ(requests.back().method, c.body.empty() ? "GET" : "POST") << c.line;
    EXPECT_EQ(requests.back().body, c.body) << c.line;
  }
  // The refusal is reported on the normal output. It is looked for once, after all rows, so it
  // does not tell which line caused it.
  EXPECT_NE(bench.out.text().find("ERROR: a word is longer than 31 characters"), std::string::npos);
}

// Covers the three places where a typed password could leak: the request target, the debug output
// and the stored history.
TEST(Commands, PasswordsStayOutOfUrlsDebugAndHistory) {
  // Debug output is on, as the client then prints the request URLs.
  Bench bench(true);
  ASSERT_EQ(bench.run("useradd bob admin hunter2"), 0);
  ASSERT_EQ(bench.run("usermod bob admin hunter3"), 0);
  // Both passwords start with "hunter", so one search finds either.
  for (const RecordedRequest &request : bench.server.requests())
    EXPECT_EQ(request.target.find("hunter"), std::string::npos) << request.target;
  std::string out = bench.out.text();
  // Shows that the debug text was really printed; without this the next check would also pass on
  // empty output.
  EXPECT_NE(out.find("/users?action=add&username=bob&group=admin"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter"), std::string::npos) << out;

  EXPECT_TRUE(bench.commands->keepInHistory("status"));
  // Without a third argument there is no password, so the line may be kept: the decision depends
  // on the words given, not on the command name alone.
  EXPECT_TRUE(bench.commands->keepInHistory("usermod bob admin"));
  EXPECT_FALSE(bench.commands->keepInHistory("usermod bob admin secret"));
  // Leading and doubled blanks must not hide the password from the check.
  EXPECT_FALSE(bench.commands->keepInHistory("  useradd  bob admin secret"));
}

// The help joins the plain commands with rows made for the profile settings; samples of both kinds
// are looked up.
TEST(Commands, HelpListsCommandsAndProfileRows) {
  Bench bench;
  ASSERT_EQ(bench.run("help"), 0);
  std::string out = bench.out.text();
  // The 22 characters are "status" and "stats" with their line ends (7 + 6) and "hostname" with a
  // blank (9), which fixes the order of the first entries.
  EXPECT_EQ(out.compare(0, 22, "status\nstats\nhostname "), 0) << out;
  // Each sample begins and ends with a line end, so it matches only a complete help line and not a
  // part of a longer one.
  for (const char *text : {"\nusermod NAME GROUP [PASSWORD]\n", "\ntarget ID plugins disable PLUGIN_NAME|*\n",
                           "\ntarget ID profile white|gray|black|default bypass [enable|disable]\n",
                           "\ntarget ID profile white|gray|black|default threshold [MBITPS]\n",
                           "\ntarget ID profile white|gray|black|default ip\n",
                           "\ntarget ID profile white|gray|black|default udp src NUM drop [enable|disable]\n",
                           "\ntarget ID profile white|gray|black|default tcp syn check_method [rfc|proxy|disable]\n",
                           "\ntarget ID profile white|gray|black|default http request host NUM pass [HOSTNAME|-]\n"})
    EXPECT_NE(out.find(text), std::string::npos) << text;
  // The last ten characters are two lines of five, so help and quit close the list.
  EXPECT_EQ(out.substr(out.size() - 10), "help\nquit\n");
  // The help is produced locally, without asking a host.
  EXPECT_TRUE(bench.server.requests().empty());
}

// A candidate is the complete new line, not just the missing word. A trailing blank in it means
// that more words can follow.
TEST(Commands, CompletionOffersWholeLines) {
  Bench bench;
  struct Case {
    // An unfinished word is completed before anything after it is offered: "profile whi" leads to
    // "profile white ", never to "profile whi bypass". Values typed by the user are carried over,
    // as the port 5 in "udp src 5". A word of 32 characters gets no offer, matching the width at
    // which running the line is refused.
    std::string typed;
    // Lines that must be among the candidates; others may appear beside them, and the order is not
    // checked.
    std::vector<std::string> offered;
    // Lines that must be missing, mostly neighbours that differ from the typed text in one word.
    std::vector<std::string> notOffered;
  } cases[] = {
      {"", {"quit", "help", "status", "hostname ", "target ", "list targets"}, {}},
      {"hostn", {"hostname "}, {"help", "status"}},
      {"hostname e", {"hostname e"}, {}},
      {"q", {"quit"}, {"help"}},
      {"target 7 attackers sh", {"target 7 attackers show ", "target 7 attackers showlists"}, {"target 7 attackers add "}},
      {"target 7 attackers show l1 * 0", {"target 7 attackers show l1 * 0 "}, {}},
      {"target 7 pro", {"target 7 profile ", "target 7 profile white ", "target 7 profile gray "}, {"target 7 desc "}},
      {"target 7 profile white ", {"target 7 profile white bypass", "target 7 profile white udp src "}, {}},
      {"target 7 profile white udp src 5",
       {"target 7 profile white udp src 5 drop", "target 7 profile white udp src 5 accept"},
       {"target 7 profile white udp dst 5 drop"}},
      {"target 7 profile white tcp syn ch",
       {"target 7 profile white tcp syn check", "target 7 profile white tcp syn check_method"},
       {"target 7 profile white tcp syn rate src"}},
      {"target 7 profile whi", {"target 7 profile white "}, {"target 7 profile whi bypass"}},
      {"hostname " + std::string(32, 'x'), {}, {"hostname " + std::string(32, 'x')}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> candidates = bench.complete(c.typed);
    for (const std::string &line : c.offered) EXPECT_TRUE(has(candidates, line)) << c.typed << " -> " << line;
    for (const std::string &line : c.notOffered) EXPECT_FALSE(has(candidates, line)) << c.typed << " -> " << line;
  }
}

// Runs one small file through each form of the load command, for a target and for the global
// lists, with and without a lifetime.
TEST(Commands, BulkUploadSendsCheckedAddresses) {
  Bench bench;
  TempDir dir;
  std::string file = dir.file("attackers.txt");
  writeFile(file, "10.0.0.1\n# a comment\n  192.168.0.0/24 more text\nfe80::1\n2001:db8::1\n" + std::string(600, '1') +
                      "\n10.0.0.2;x\n");
  // The file name is not part of the request. A lifetime is sent only when it is usable: 60
  // appears in the target, while -5 is left out and the upload still goes ahead.
  struct Case {
    std::string line;
    std::string target;
  } cases[] = {
      {"target 7 attackers load l1 " + file + " black", "/attackers?target_id=7&action=add-fast&list=l1&profile=black"},
      {"target 7 attackers load l1 " + file + " black 60",
       "/attackers?target_id=7&action=add-fast&list=l1&profile=black&lifetime=60"},
      {"target 7 attackers load l1 " + file + " black -5", "/attackers?target_id=7&action=add-fast&list=l1&profile=black"},
      {"attackers global load g1 " + file + " gray", "/attackers/global?action=add-fast&list=g1&profile=gray"},
      {"attackers global load g1 " + file + " gray 30", "/attackers/global?action=add-fast&list=g1&profile=gray&lifetime=30"},
  };
  for (const Case &c : cases) {
    size_t before = bench.server.requests().size();
    ASSERT_EQ(bench.run(c.line), 0) << c.line;
    std::vector<RecordedRequest> requests = bench.server.requests();
    // The whole file fits into one batch, so each command adds exactly one request.
    ASSERT_EQ(requests.size(), before + 1) << c.line;
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, c.target);
    // The body is a JSON array of the accepted addresses in file order, the same for each form of
    // the command.
    EXPECT_EQ(requests.back().body, R"(["10.0.0.1","192.168.0.0/24","10.0.0.2"])");
  }
  // 3 of 6 lines that are no comment: 50 % after the one batch.
  std::string out = bench.out.text();
  // The stream collects the output of all five uploads; the first nine characters are the first
  // one's. The closing 100% is added because skipped lines kept the batch's own figure at 50%.
  EXPECT_EQ(out.substr(0, 9), "50% 100%\n") << out;
  EXPECT_NE(bench.err.text().find("Skipped 3 lines of " + file +
                                  ": 2 not an address (first at line 4), 1 longer than 511 characters (first at line 6)\n"),
            std::string::npos)
      << bench.err.text();

  // A file that cannot be found fails the command, and the message names it.
  EXPECT_EQ(bench.run("target 7 attackers load l1 " + dir.file("missing") + " black"), -1);
  EXPECT_NE(bench.err.text().find("Config file " + dir.file("missing") + " not found\n"), std::string::npos);
}

// Checks that cutting a long list into several requests loses, repeats and reorders nothing.
TEST(Commands, BulkUploadOfManyLinesGoesInBatches) {
  Bench bench;
  TempDir dir;
  std::string file = dir.file("many.txt"), text, expected;
  for (int i = 0; i < 20000; i++) {
    std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    text += address + "\n";
    // The inside of the JSON array without its brackets, with a comma before each address but the
    // first.
    expected += (i ? ",\"" : "\"") + address + "\"";
  }
  writeFile(file, text);
  ASSERT_EQ(bench.run("target 7 attackers load big " + file + " black"), 0);
  std::vector<RecordedRequest> requests = bench.server.requests();
  // With a single request the checks below would say nothing about batching.
  ASSERT_GE(requests.size(), 2u);
  std::string joined;
  for (const RecordedRequest &request : requests) {
    // A body stays at least one byte below the batch size, brackets included.
    EXPECT_LE(request.body.size(), AttackerUpload::kBatchBytes - 1);
    // Must hold before the lines below: on a shorter body front() and back() could not be used,
    // and size() - 2 could wrap round to a huge length.
    ASSERT_GE(request.body.size(), 2u);
    EXPECT_EQ(request.body.front(), '[');
    EXPECT_EQ(request.body.back(), ']');
    // Drops each body's brackets and puts back the comma that the cut replaced. The result equals
    // the expected text only if batches are cut between whole entries.
    joined += (joined.empty() ? "" : ",") + request.body.substr(1, request.body.size() - 2);
  }
  EXPECT_EQ(joined, expected);

  // Rising percentages, one per batch (the last one's is 100 %), then the
  // end of the line.
  std::string out = bench.out.text();
  ASSERT_EQ(out.back(), '\n');
  unsigned previous = 0, shown = 0, percent;
  const char *at = out.c_str();
  int used;
  // %n stores how many characters were read and is not counted in the result, so 1 means that a
  // number was found. On "50% 100%" the first pass gives 50 and used = 3, then the blank is
  // skipped and 100 is read. At the end of the text sscanf returns EOF and the loop stops.
  while (std::sscanf(at, "%u%%%n", &percent, &used) == 1) {
    // Starting from 0, the first figure must be at least 1 and none may repeat.
    EXPECT_GT(percent, previous) << out;
    previous = percent;
    shown++;
    at += used;
    while (*at == ' ') at++;
  }
  EXPECT_EQ(previous, 100u) << out;
  // No figure is printed beyond those of the batches: every line was accepted, so the last batch
  // reaches 100% by itself, unlike in the small file with skipped lines.
  EXPECT_EQ(shown, requests.size()) << out;
  // With no line skipped there is no summary.
  EXPECT_TRUE(bench.err.text().empty()) << bench.err.text();

  // The first failing batch ends the upload.
  bench.server.setReply(200, RecordingHttpServer::envelope(200, "OK", "box", R"({"return":"error"})"));
  // The same file needed at least two requests above, so stopping early can be told from a
  // complete upload.
  ASSERT_EQ(bench.run("attackers global load big " + file + " black"), -1);
  // Exactly one request more: the refused batch is neither repeated nor followed by the next one.
  EXPECT_EQ(bench.server.requests().size(), requests.size() + 1);
}
