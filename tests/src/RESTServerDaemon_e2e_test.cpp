// The running daemon's management port under a hostile client, in the
// namespace lab: bad requests each get their status at once from the real
// engine's server, 200 clients dripping their headers leave /status to the
// operator, and once they go the daemon is back to its threads and
// descriptors.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DaemonLab.h"
#include "HttpClient.h"
#include "RESTServer.h"
#include "RawHttp.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(DaemonRestPort, HostileClients) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  DaemonLab lab;
  lab.setAdminPassword();
  lab.start();
  ASSERT_TRUE(lab.waitReady()) << lab.log();
  const std::string proc = "/proc/" + std::to_string(lab.pid());
  const std::string auth = basicAuthHeader("admin", DaemonLab::kAdminPassword);
  NetNs::Enter in(lab.daemon);
  auto status = [&] {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(lab.httpPort) + "/status";
    request.headers = {auth};
    request.userAgent = "curl/8";
    return httpRequest(request);
  };
  ASSERT_EQ(status().status, 200);
  // The daemon closes its side of that request a moment after the reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t threads = countEntries(proc + "/task"), descriptors = countEntries(proc + "/fd");

  for (const BadRequest &c : badRequests(auth, RESTServer::kMaxBodySize)) {
    int fd = connectTo(lab.httpPort);
    ASSERT_GE(fd, 0) << c.name;
    sendAll(fd, c.request);
    RawReply reply = readUntilClosed(fd, 3000);
    close(fd);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.text.substr(0, 300);
    EXPECT_LT(reply.seconds, 1.0) << c.name;
    EXPECT_EQ(status().status, 200) << "after " << c.name;
  }

  Drippers drippers(lab.httpPort, 200, "GET /status HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n\r\n");
  ASSERT_TRUE(drippers.connected());
  auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < 3) {
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(status().status, 200);
    EXPECT_LT(secondsSince(before), 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(countEntries(proc + "/fd"), descriptors + 200);
  drippers.stop();
  for (int i = 0; i < 50 && countEntries(proc + "/fd") > descriptors; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(countEntries(proc + "/fd"), descriptors);
  EXPECT_EQ(countEntries(proc + "/task"), threads);
  EXPECT_EQ(status().status, 200);
}
