// tarvex-cli against the daemon's real RESTServer, with users in a real
// redis-server and a request handler that records what it receives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "CliApp.h"
#include "Commands.h"
#include "MemoryStream.h"
#include "Process.h"
#include "RecordingHttpServer.h"
#include "Redis.h"
#include "RedisServer.h"
#include "RestClient.h"
#include "RestTestServer.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "Utils.h"

using namespace testsupport;

namespace {

// Answers "/fail..." with the result "error"; everything else as TestEngine.
class Engine : public TestEngine {
 public:
  using TestEngine::TestEngine;
  // The test is on the prefix, so any path that begins with "/fail" is answered here. Such
  // requests do not reach TestEngine and are therefore missing from calls().
  int handleRequest(RESTConnection *connection, const char *clientIp, const char *uri, const char *query,
                    const char *body, const char *user) override {
    if (std::string(uri).compare(0, 5, "/fail") == 0) {
      RESTServer::sendFunctionResult(connection, uri, "error", "it broke");
      return 0;
    }
    return TestEngine::handleRequest(connection, clientIp, uri, query, body, user);
  }
};

// The result of one run: its exit status, and its normal output followed by its error output.
struct Outcome {
  int status;
  std::string out;
};

// Gives each test its own redis-server, users, request handler and home folder. The web server
// starts when a test calls startHttp, which leaves room to add users first or to run a different
// daemon.
class CliAgainstDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connection must exist before the engine, which is given its pointer.
    redis = std::make_unique<Redis>(redisServer.host(), redisServer.port(), 0);
    engine = std::make_unique<Engine>(redis.get());
    addUser("quill", "bremo");
    addUser("ops", "p@ss w/%rd#?&=+");
    // The host name is static state of RESTServer, shared by all tests in the process. It is
    // cleared here and in TearDown, because a leftover name would change the headings or output of
    // another test.
    RESTServer::setHostname("");
  }
  void TearDown() override { RESTServer::setHostname(""); }

  // Stores a hash, not the password itself, under the user's key. A failed ASSERT leaves this
  // helper but does not stop the caller.
  void addUser(const std::string &user, const std::string &password) {
    char hash[Utils::kPasswordHashSize];
    ASSERT_TRUE(Utils::hashPassword(password.c_str(), hash, sizeof(hash)));
    ASSERT_EQ(redisServer.command({"SET", "tarvex.user." + user + ".password", hash}), "OK");
  }

  void startHttp() {
    rest = std::make_unique<RestTestServer>(docs.path());
    rest->server().setEngine(engine.get());
  }

  // The program's own start and -C, in this process.
  Outcome oneShot(std::vector<std::string> args) {
    // Two streams are used and joined at the end, so the result does not show how normal and error
    // output were interleaved.
    MemoryStream out, err;
    CliEnvironment env;
    env.homeDir = home.path();
    env.out = out.get();
    env.err = err.get();
    CliApp app(env);
    args.insert(args.begin(), "tarvex-cli");
    std::vector<char *> argv;
    // These pointers refer to the strings in args, so args must not change from here until parsing
    // is done.
    for (std::string &arg : args) argv.push_back(arg.data());
    int status = app.parseCommandLine(static_cast<int>(argv.size()), argv.data());
    // Any other status means that the command line already settled the outcome, and it is returned
    // without running a command.
    if (status == CliApp::kContinue) {
      Commands commands(app.client());
      status = app.runOneShot(commands);
    }
    return {status, out.text() + err.text()};
  }

  // Reads the port from the running server, so startHttp must come first.
  std::string http() const { return "127.0.0.1:" + std::to_string(rest->httpPort()); }

  RedisServer redisServer;
  std::unique_ptr<Redis> redis;
  std::unique_ptr<Engine> engine;
  TempDir docs{"tarvex-docs"};
  TempDir home{"tarvex-home"};
  // Declared last and so destroyed first: the server is gone before the engine and the document
  // folder it was given.
  std::unique_ptr<RestTestServer> rest;
};

}  // namespace

TEST_F(CliAgainstDaemon, StatusWithCredentials) {
  startHttp();
  // The shipped default credentials.
  Outcome run = oneShot({"-c", http(), "-C", "status"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "return: success\nuser: quill\nquery: \nbody_length: 0\n");

  // A password full of characters that a URL would mangle.
  run = oneShot({"-c", http(), "-a", "ops:p@ss w/%rd#?&=+", "-C", "status"});
  EXPECT_EQ(run.status, 0) << run.out;
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].uri, "/status");
  EXPECT_FALSE(calls[0].hasQuery);
  EXPECT_EQ(calls[0].user, "quill");
  EXPECT_EQ(calls[1].user, "ops");
  EXPECT_EQ(calls[1].clientIp, "127.0.0.1");

  // Refused credentials reach no handler.
  run = oneShot({"-c", http(), "-a", "ops:wrong", "-C", "status"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "ERROR: authentication failure\n");
  // The count is still 2, one for each accepted run above.
  EXPECT_EQ(engine->calls().size(), 2u);
}

TEST_F(CliAgainstDaemon, QueryValuesArriveEscaped) {
  startHttp();
  // Both spaces after the command word are dropped, while the single ones inside the value are
  // kept and sent as %20.
  Outcome run = oneShot({"-c", http(), "-C", "desc  my box & co=1?#%"});
  EXPECT_EQ(run.status, 0) << run.out;
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uri, "/desc");
  EXPECT_EQ(calls[0].query, "action=update&value=my%20box%20%26%20co%3D1%3F%23%25");
  std::string value;
  // Decoding with the daemon's own function closes the circle: the value comes out as it was
  // typed.
  ASSERT_TRUE(RESTServer::getQueryVar(calls[0].query.c_str(), "value", value));
  EXPECT_EQ(value, "my box & co=1?#%");
}

TEST_F(CliAgainstDaemon, TwoHostsOneDown) {
  startHttp();
  std::string down = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  Outcome run = oneShot({"-c", down, "-c", http(), "-C", "status"});
  // One failed host is enough for status 255, although the second host is still asked and its
  // reply is printed.
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out.rfind("#0\nERROR: REST request failure (", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(")\n#1\nreturn: success\nuser: quill\n"), std::string::npos) << run.out;
  EXPECT_EQ(engine->calls().size(), 1u);

  // Once the daemons tell their names, the names head their replies.
  RESTServer::setHostname("edge-1");
  MemoryStream out;
  HostTable hosts;
  hosts.add(http());
  hosts.add(http());
  RestClient client(hosts, {Credentials::parse("quill:bremo"), "", false}, out.get());
  // No name is known during the first call, so it prints "#0" and "#1". Its replies carry the
  // name, and the second call prints "edge-1" twice because both entries lead to the same daemon.
  EXPECT_EQ(client.call("status", nullptr, false), 0);
  EXPECT_EQ(client.call("status", nullptr, false), 0);
  EXPECT_EQ(out.text(), "#0\n#1\nedge-1\nedge-1\n");
}

TEST_F(CliAgainstDaemon, ErrorReplies) {
  startHttp();
  MemoryStream out;
  HostTable hosts;
  hosts.add(http());
  RestClient client(hosts, {Credentials::parse("quill:bremo"), "", false}, out.get());
  EXPECT_EQ(client.call("unknown/path", nullptr, true), -1);
  EXPECT_EQ(out.text(), "Error 404: Not Found\n");
  EXPECT_EQ(client.call("fail", nullptr, true), -1);
  EXPECT_EQ(out.text(), "Error 404: Not Found\n");  // a failed result prints nothing itself
  EXPECT_EQ(client.call("a//b", nullptr, true), -1);
  EXPECT_EQ(out.text(), "Error 404: Not Found\nError 400: /a//b\n");
  // The handler saw the unknown path; "/a//b" was stopped before it.
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uri, "/unknown/path");
}

TEST_F(CliAgainstDaemon, HttpsOnlyDaemonAfterTheRetry) {
  TempDir certDir;
  TestCertificate certificate = TestCertificate::create(certDir.path());
  std::string pem = certDir.file("ssl-cert.pem");
  // The daemon takes one PEM file, so key and certificate are joined into it.
  ASSERT_TRUE(shell("cat " + certificate.keyFile + " " + certificate.certFile + " > " + pem));

  std::unique_ptr<RESTServer> daemon;
  uint16_t port = 0;
  // Another process may take the port between its choice and the daemon's bind. The constructor
  // then throws, and the next attempt picks a new port, up to ten times.
  for (int attempt = 0; attempt < 10 && !daemon; attempt++) {
    port = freeLoopbackPort();
    try {
      daemon = std::make_unique<RESTServer>("127.0.0.1", 0, port, false, true, docs.path().c_str(), pem.c_str());
    } catch (const char *) {
    }
  }
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->isHttpsEnabled());
  daemon->setEngine(engine.get());
  std::string host = "127.0.0.1:" + std::to_string(port);

  // A port in the host text applies to HTTP and HTTPS alike, so the first plain attempt reaches
  // the TLS port and fails before the retry succeeds.
  Outcome run = oneShot({"--ca-file", certificate.certFile, "-c", host, "-C", "status"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "return: success\nuser: quill\nquery: \nbody_length: 0\n");

  // In one session: the first command finds HTTPS, later ones go straight there.
  MemoryStream out;
  HostTable hosts;
  hosts.add(host);
  RestClient client(hosts, {Credentials::parse("quill:bremo"), certificate.certFile, false}, out.get());
  EXPECT_EQ(client.call("status", nullptr, false), 0);
  // The client works on the caller's table, not on a copy, so what it learned is visible here and
  // the port change below takes effect for it.
  EXPECT_TRUE(hosts.at(0).useHttps);
  // This server stands on the HTTP port as a trap: a client that fell back to plain HTTP would
  // leave a request in its record.
  RecordingHttpServer plain;
  plain.setReply(200, RecordingHttpServer::envelope(200, "OK", "impostor", R"({"return":"success"})"));
  hosts.at(0).httpPort = static_cast<uint32_t>(plain.port());
  EXPECT_EQ(client.call("stats", nullptr, false), 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(plain.requests().size(), 0u);
  auto calls = engine->calls();
  // One call came from the one-shot run and two from the session.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].uri, "/stats");

  // Without the CA file, the daemon's own certificate is refused.
  run = oneShot({"-s", "-c", host, "-C", "status"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out.rfind("ERROR: REST request failure (", 0), 0u) << run.out;
  EXPECT_EQ(engine->calls().size(), 3u);
}

// The program itself, as an operator runs it.
TEST_F(CliAgainstDaemon, ProgramExitStatus) {
  startHttp();
  TempDir dir;
  // Errors go to the same file as normal output, so the exact comparison below also shows that
  // none were printed. Giving -a keeps credentials from the environment or home folder out of the
  // run.
  std::string command = std::string(TARVEX_BINARY_DIR) + "/cli/tarvex-cli -c " + http() +
                        " -a quill:bremo -C status >" + dir.file("out") + " 2>&1";
  int rc = system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  EXPECT_EQ(readFile(dir.file("out")), "return: success\nuser: quill\nquery: \nbody_length: 0\n");
}

// A password with ':' in it, and a body far over the web server's own small
// limit for form bodies (libcurl sends every body as a form).
TEST_F(CliAgainstDaemon, ColonPasswordsAndLargeBodies) {
  addUser("colon", "a:b:");
  startHttp();
  // The split is at the first colon, so the user is "colon" and the password is "a:b:", with its
  // final colon.
  Outcome run = oneShot({"-c", http(), "-a", "colon:a:b:", "-C", "status"});
  EXPECT_EQ(run.status, 0) << run.out;

  HostTable hosts;
  ASSERT_EQ(hosts.add(http()), HostTable::AddResult::Added);
  MemoryStream out;
  RestSettings settings;
  settings.credentials = Credentials::parse("quill:bremo");
  RestClient client(hosts, settings, out.get());
  std::string body = "[";
  for (int i = 0; i < 20000; i++) body += "\"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\",";
  // Overwrites the last comma, which makes the text a valid JSON array.
  body.back() = ']';
  ASSERT_GT(body.size(), 300000u);
  EXPECT_EQ(client.call("attackers/global?action=add-fast&list=l&profile=black", body.c_str(), false), 0)
      << out.text();
  auto calls = engine->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().body, body);
}

// A daemon that accepts and never answers: the program gives up within its
// time-out with the transport error and status 255, and tries no HTTPS.
TEST(CliTimeOut, SilentListenerEndsWith255) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one, and getsockname reads it back below.
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
  // There is no accept call. The kernel completes connections from the backlog, so the client
  // connects and then waits for a reply.
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length);
  std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  auto start = std::chrono::steady_clock::now();
  ProcessResult run = runProgram({std::string(TARVEX_BINARY_DIR) + "/cli/tarvex-cli", "--timeout", "2", "-c", host,
                                  "-a", "quill:bremo", "-C", "status"});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(listener);
  EXPECT_EQ(run.status, 255) << run.out << run.err;
  EXPECT_EQ(run.out, "ERROR: REST request failure (no reply within 2 s)\n");
  // The lower bound shows that the time-out was really waited for. The upper one lies below 4 s,
  // so a second attempt that waited another 2 s would fail the test.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.5);
}
