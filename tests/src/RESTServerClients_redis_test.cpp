// The REST server under hostile and heavy clients, over real HTTP and HTTPS
// with users in a real redis-server: slow and silent clients, more kept-alive
// clients than workers, replies that close, bad requests, time limits and
// the bound on connections.
#include "RESTServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "HttpClient.h"
#include "RawHttp.h"
#include "Redis.h"
#include "RedisServer.h"
#include "RestTestServer.h"
#include "TempDir.h"
#include "Utils.h"

using namespace testsupport;

namespace {

constexpr const char *kStatusRequest = "GET /status HTTP/1.1\r\nHost: x\r\nUser-Agent: curl\r\n";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis = std::make_unique<Redis>(redisServer.host(), redisServer.port(), 0);
    engine = std::make_unique<TestEngine>(redis.get());
    writeFile(docs.file("site.css"), std::string(4096, 'c'));
    char hash[Utils::kPasswordHashSize];
    ASSERT_TRUE(Utils::hashPassword("s3cret", hash, sizeof(hash)));
    ASSERT_EQ(redisServer.command({"SET", "tarvex.user.admin.password", hash}), "OK");
    auth = basicAuthHeader("admin", "s3cret");
  }

  void start(const RESTServer::Limits &limits = RESTServer::Limits(), bool https = false) {
    if (https) {
      certificate = makeCertificate(certDir.path());
      ASSERT_FALSE(certificate.empty());
    }
    httpPort = freeLoopbackPort();
    httpsPort = https ? freeLoopbackPort() : 0;
    rest = std::make_unique<RESTServer>("127.0.0.1", httpPort, httpsPort, true, https, docs.path().c_str(),
                                        https ? certificate.c_str() : nullptr, limits);
    rest->setEngine(engine.get());
  }

  HttpReply status(bool https) {
    HttpRequest request;
    request.url = std::string(https ? "https" : "http") + "://127.0.0.1:" +
                  std::to_string(https ? httpsPort : httpPort) + "/status";
    request.headers = {auth};
    request.userAgent = "curl/8";
    return httpRequest(request);
  }

  // A raw request on a new connection; the reply as it stands once the server closes.
  RawReply raw(const std::string &text, int timeoutMs = 3000) {
    int fd = connectTo(httpPort);
    EXPECT_GE(fd, 0);
    sendAll(fd, text);
    RawReply reply = readUntilClosed(fd, timeoutMs);
    close(fd);
    return reply;
  }

  RedisServer redisServer;
  std::unique_ptr<Redis> redis;
  std::unique_ptr<TestEngine> engine;
  TempDir docs{"tarvex-docs"}, certDir;
  std::string certificate, auth;
  uint16_t httpPort = 0, httpsPort = 0;
  std::unique_ptr<RESTServer> rest;
};

}  // namespace

// 200 clients that drip their headers a byte a second and 200 TCP
// connections that never start their TLS handshake: every other caller is
// still answered within a second, over HTTP and HTTPS, and once they go the
// process is back to its threads and descriptors.
TEST_F(ClientsTest, SlowAndSilentClientsLeaveTheServerToOthers) {
  start(RESTServer::Limits(), true);
  ASSERT_EQ(status(false).status, 200);
  ASSERT_EQ(status(true).status, 200);
  for (int i = 0; i < 50 && rest->openConnections() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  size_t threads = countEntries("/proc/self/task"), descriptors = countEntries("/proc/self/fd");

  std::vector<int> silent;
  for (int i = 0; i < 200; i++) {
    int fd = connectTo(httpsPort);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  Drippers drippers(httpPort, 200, std::string(kStatusRequest) + auth + "\r\n\r\n");
  ASSERT_TRUE(drippers.connected());

  double worst = 0;
  auto start = std::chrono::steady_clock::now();
  int asked = 0;
  while (secondsSince(start) < 3) {
    for (bool https : {false, true}) {
      auto before = std::chrono::steady_clock::now();
      HttpReply reply = status(https);
      double took = secondsSince(before);
      EXPECT_EQ(reply.status, 200) << (https ? "https: " : "http: ") << reply.error;
      EXPECT_LT(took, 1.0) << (https ? "https" : "http");
      worst = std::max(worst, took);
      asked++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(asked, 20);
  EXPECT_GE(rest->openConnections(), 400u);
  RecordProperty("worst_status_ms", static_cast<int>(worst * 1000));

  drippers.stop();
  for (int fd : silent) close(fd);
  for (int i = 0; i < 50 && (rest->openConnections() > 0 || countEntries("/proc/self/fd") > descriptors); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rest->openConnections(), 0u);
  EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
}

// Far more kept-alive clients than workers: each one's next request is
// answered at once, not after another client's keep-alive time.
TEST_F(ClientsTest, KeptAliveClientsBeyondTheWorkers) {
  RESTServer::Limits limits;
  limits.workers = 2;
  start(limits);
  std::vector<int> clients;
  for (int i = 0; i < 50; i++) clients.push_back(connectTo(httpPort));
  double worst = 0;
  for (int round = 0; round < 5; round++) {
    for (int fd : clients) {
      ASSERT_TRUE(sendAll(fd, "GET /site.css HTTP/1.1\r\nHost: x\r\n\r\n"));
      RawReply reply = readOneReply(fd, 2000);
      ASSERT_EQ(reply.status, 200) << reply.text;
      EXPECT_FALSE(reply.closed);
      worst = std::max(worst, reply.seconds);
    }
  }
  EXPECT_LT(worst, 0.5);
  EXPECT_EQ(rest->openConnections(), 50u);
  for (int fd : clients) close(fd);
}

// A reply that says "Connection: close" ends the connection right after it;
// one that does not keeps it for the next request.
TEST_F(ClientsTest, ConnectionCloseIsHonoured) {
  start();
  struct Case {
    std::string request;
    bool closes;
  } cases[] = {
      {std::string(kStatusRequest) + auth + "\r\n\r\n", true},  // every JSON reply closes
      {"GET /site.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
      {"GET /site.css HTTP/1.0\r\n\r\n", true},
      {"GET /site.css HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /site.css HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
  };
  for (const Case &c : cases) {
    int fd = connectTo(httpPort);
    ASSERT_TRUE(sendAll(fd, c.request));
    RawReply reply = readUntilClosed(fd, 1500);
    close(fd);
    EXPECT_EQ(reply.status, 200) << c.request;
    EXPECT_EQ(reply.closed, c.closes) << c.request;
    if (c.closes) {
      EXPECT_LT(reply.seconds, 0.5) << c.request;
      EXPECT_EQ(reply.text.find("Keep-Alive:"), std::string::npos) << reply.text;
      EXPECT_NE(reply.text.find("Connection: close"), std::string::npos) << reply.text;
    }
  }
}

// Requests a hostile client makes: each gets its status at once and the
// server goes on answering.
TEST_F(ClientsTest, BadRequestsGetTheirStatusAtOnce) {
  start();
  const size_t formSize = 10 * 1000 * 1000;
  for (const BadRequest &c : badRequests(auth, RESTServer::kMaxBodySize)) {
    RawReply reply = raw(c.request);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.text.substr(0, 200);
    EXPECT_LT(reply.seconds, 1.0) << c.name;
    EXPECT_TRUE(reply.closed) << c.name;
    EXPECT_EQ(status(false).status, 200) << "after " << c.name;
  }
  // The form body reached the engine whole.
  bool whole = false;
  for (const TestEngine::Call &call : engine->calls()) whole = whole || call.body.size() == formSize;
  EXPECT_TRUE(whole);
}

// Each part of a request has its time; a client past it is answered 408 (or
// just closed when it sent nothing) and the worker never waited for it.
TEST_F(ClientsTest, TimeLimitsOfEachPart) {
  RESTServer::Limits limits;
  limits.handshakeMs = limits.requestLineMs = limits.idleMs = 300;
  limits.headersMs = limits.bodyMs = 700;
  limits.workers = 1;
  start(limits, true);
  struct Case {
    const char *name;
    std::string first, drip;  // sent at once, then a byte every 100 ms
    uint16_t port;
    int status;  // 0: closed without a reply
    double after;
  } cases[] = {
      {"silent", "", "", httpPort, 0, 0.3},
      {"silent TLS", "", "", httpsPort, 0, 0.3},
      {"request line dripped", "GET /sta", "tus HTTP/1.1\r\n", httpPort, 408, 0.3},
      {"headers dripped", "GET /status HTTP/1.1\r\n", "Host: xxxxxxxxxx\r\n", httpPort, 408, 0.7},
      {"body dripped", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", std::string(100, 'b'), httpPort,
       408, 0.7},
      {"idle after a request", "GET /site.css HTTP/1.1\r\nHost: x\r\n\r\n", "", httpPort, 200, 0.3},
  };
  for (const Case &c : cases) {
    int fd = connectTo(c.port);
    ASSERT_GE(fd, 0);
    auto begin = std::chrono::steady_clock::now();
    sendAll(fd, c.first);
    std::atomic<bool> on{true};
    std::thread dripper([&] {
      for (size_t i = 0; i < c.drip.size() && on.load(); i++) {
        send(fd, &c.drip[i], 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    RawReply reply = readUntilClosed(fd, 3000);
    double took = secondsSince(begin);
    on = false;
    dripper.join();
    close(fd);
    EXPECT_TRUE(reply.closed) << c.name;
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.text;
    EXPECT_GE(took, c.after - 0.05) << c.name;
    EXPECT_LT(took, c.after + 0.6) << c.name;
  }
  // The one worker was free all along.
  EXPECT_EQ(status(false).status, 200);
  for (int i = 0; i < 50 && rest->openConnections() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rest->openConnections(), 0u);
}

// Past the bound on connections a client is refused at once, not queued;
// once the others go there is room again.
TEST_F(ClientsTest, ConnectionsOverTheBoundAreRefusedAtOnce) {
  RESTServer::Limits limits;
  limits.maxConnections = 4;
  start(limits);
  std::vector<int> held;
  for (int i = 0; i < 4; i++) held.push_back(connectTo(httpPort));
  for (int i = 0; i < 50 && rest->openConnections() < 4; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int extra = connectTo(httpPort);
  RawReply refused = readUntilClosed(extra, 1000);
  close(extra);
  EXPECT_EQ(refused.status, 503) << refused.text;
  EXPECT_TRUE(refused.closed);
  EXPECT_LT(refused.seconds, 0.5);
  EXPECT_EQ(status(false).status, 503);

  for (int fd : held) close(fd);
  for (int i = 0; i < 50 && rest->openConnections() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(status(false).status, 200);
}

// Bodies announced by clients still sending them count against one budget:
// past it the next is refused at once, and a body that ends frees its share.
TEST_F(ClientsTest, BodiesInFlightHaveOneBudget) {
  RESTServer::Limits limits;
  limits.maxBody = 1000;
  limits.maxBodiesInFlight = 1500;
  start(limits);
  auto post = [](size_t length) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  int first = connectTo(httpPort);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(sendAll(first, post(1000) + std::string(10, 'a')));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  int second = connectTo(httpPort);
  ASSERT_TRUE(sendAll(second, post(600)));
  RawReply refused = readUntilClosed(second, 1000);
  close(second);
  EXPECT_EQ(refused.status, 503) << refused.text;
  EXPECT_LT(refused.seconds, 0.5);

  int small = connectTo(httpPort);
  ASSERT_TRUE(sendAll(small, post(400) + std::string(400, 'b')));
  EXPECT_NE(readUntilClosed(small, 2000).status, 503);
  close(small);

  close(first);  // its share comes back when the connection goes
  for (int i = 0; i < 50 && rest->openConnections() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int third = connectTo(httpPort);
  ASSERT_TRUE(sendAll(third, post(1000) + std::string(1000, 'c')));
  EXPECT_NE(readUntilClosed(third, 2000).status, 503);
  close(third);
}

// A user name is read as the key schema writes it, at every login.
TEST_F(ClientsTest, UserNamesAreSanitisedAtLogin) {
  char hash[Utils::kPasswordHashSize];
  ASSERT_TRUE(Utils::hashPassword("pw", hash, sizeof(hash)));
  ASSERT_EQ(redisServer.command({"SET", "tarvex.user.ops_team.password", hash}), "OK");
  start();
  for (const char *name : {"ops.team", "ops team", " ops_team ", "ops'team"}) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(httpPort) + "/status";
    request.headers = {basicAuthHeader(name, "pw")};
    request.userAgent = "curl/8";
    HttpReply reply = httpRequest(request);
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_EQ(jsonMember(reply.body, "data.user"), "ops_team") << name;
  }

  HttpRequest login;
  login.method = "POST";
  login.url = "http://127.0.0.1:" + std::to_string(httpPort) + "/authorize";
  login.body = "user=ops.team&password=pw";
  login.withBody = true;
  login.userAgent = "Mozilla/5.0";
  HttpReply loggedIn = httpRequest(login);
  ASSERT_EQ(loggedIn.status, 302);
  EXPECT_EQ(loggedIn.cookie("user"), "ops_team");
  std::string session = loggedIn.cookie("session");
  EXPECT_EQ(redisServer.get("sessions." + session), "ops_team");

  HttpRequest withCookie;
  withCookie.url = "http://127.0.0.1:" + std::to_string(httpPort) + "/status";
  withCookie.userAgent = "curl/8";
  withCookie.cookies = "session=" + session + "; user=ops.team";
  EXPECT_EQ(httpRequest(withCookie).status, 200);
}
