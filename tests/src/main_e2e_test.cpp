// The tarvex program as a whole: REST server up after the options and the
// logger, the start-up reply while the engine is not there yet, and the stop
// signals: the first is recorded, a second ends the process at once with 0.
// A Redis server that is stopped (SIGSTOP) holds the engine's construction,
// which keeps the daemon in that window.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HttpClient.h"
#include "Process.h"
#include "RedisServer.h"
#include "TempDir.h"

using namespace testsupport;

namespace {

class Tarvex {
 public:
  Tarvex(const TempDir &dir, const std::vector<std::string> &args) {
    std::string program = std::string(TARVEX_BINARY_DIR) + "/src/tarvex";
    std::string out = dir.file("stdout");
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char *> argv;
      argv.push_back(program.data());
      for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Tarvex() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The exit status, or -1 when it has not ended within the time.
  int waitExit(std::chrono::milliseconds timeout) { return waitChildExit(&pid, static_cast<int>(timeout.count())); }
  void signal(int number) { kill(pid, number); }

 private:
  pid_t pid = -1;
};

// Waits until the port answers HTTP.
bool waitForHttp(const std::string &url) {
  for (int i = 0; i < 500; i++) {
    if (httpGet(url).status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A real Redis that accepts connections but answers nothing until resumed.
struct FrozenRedis {
  RedisServer redis;
  FrozenRedis() { kill(redis.pid(), SIGSTOP); }
  ~FrozenRedis() { kill(redis.pid(), SIGCONT); }
};

struct Daemon {
  FrozenRedis store;
  TempDir dir{"tarvex-main"};
  uint16_t port = freeLoopbackPort();
  std::string log = dir.file("tarvex.log");
  std::vector<std::string> args;
  Daemon() {
    mkdir(dir.file("docs").c_str(), 0755);
    writeFile(dir.file("docs/site.css"), "p {}");
    args = {"-i", "vq:eth1", "-x", "-H", std::to_string(port), "-s", "0", "-l", log, "-R", dir.file("docs"),
            "-t", "5", "-D", "127.0.0.1:" + std::to_string(store.redis.port())};
  }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace

TEST(TarvexMain, AnswersStartingUpAndStopsOnSignal) {
  for (int stopSignal : {SIGTERM, SIGINT}) {
    Daemon setup;
    Tarvex tarvex(setup.dir, setup.args);
    ASSERT_TRUE(waitForHttp(setup.url("/site.css"))) << readFile(setup.dir.file("stdout"));

    HttpReply api = httpGet(setup.url("/targets"), {basicAuthHeader("admin", "admin")});
    EXPECT_EQ(api.status, 500);
    EXPECT_EQ(jsonMember(api.body, "data.description"), "System is starting up");
    HttpReply page = httpGet(setup.url("/index.html"), {}, "Mozilla/5.0");
    EXPECT_EQ(page.status, 500);
    EXPECT_EQ(jsonMember(page.body, "data.description"), "System is starting up");
    EXPECT_EQ(httpGet(setup.url("/site.css")).body, "p {}");

    tarvex.signal(stopSignal);
    std::string log;
    for (int i = 0; i < 200 && log.find("Shutting down...") == std::string::npos; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      log = readFile(setup.log);
    }
    EXPECT_NE(log.find("Shutting down..."), std::string::npos) << log;
    // Recorded only: the engine is still being built.
    EXPECT_EQ(tarvex.waitExit(std::chrono::milliseconds(300)), -1);
    EXPECT_EQ(httpGet(setup.url("/site.css")).body, "p {}");

    tarvex.signal(stopSignal);
    EXPECT_EQ(tarvex.waitExit(std::chrono::seconds(10)), 0) << "signal " << stopSignal;
    log = readFile(setup.log);
    EXPECT_NE(log.find("HTTP server listening on port " + std::to_string(setup.port)), std::string::npos) << log;
    EXPECT_NE(log.find("Creating engine instance.."), std::string::npos) << log;
    EXPECT_NE(log.find("Ok I am leaving now"), std::string::npos) << log;
    EXPECT_EQ(httpGet(setup.url("/site.css")).status, 0);
  }
}

TEST(TarvexMain, RestServerThatCannotStartEndsWithStatus1) {
  Daemon setup;
  Tarvex first(setup.dir, setup.args);
  ASSERT_TRUE(waitForHttp(setup.url("/site.css")));

  TempDir other;
  std::vector<std::string> args = setup.args;
  args[8] = other.file("second.log");  // the "-l" value
  Tarvex second(other, args);
  EXPECT_EQ(second.waitExit(std::chrono::seconds(10)), 1);
  EXPECT_NE(readFile(other.file("second.log")).find("Error: Unable to start HTTP server"), std::string::npos);
  // Two signals, apart: a signal that is still pending takes no second one.
  first.signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitExit(std::chrono::seconds(10)), 0);
}
