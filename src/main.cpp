// tarvex: reads its options from the command line, or from a configuration
// file named as the only argument.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "Options.h"
#include "RESTServer.h"
#include "Trace.h"

namespace {

// SIGINT and SIGTERM are blocked in every thread and taken by one thread of
// their own, so nothing runs inside a signal handler. The first asks the main
// thread to stop; a second ends the process at once.
class StopSignals {
 public:
  // Must run before any other thread starts, so that all of them inherit the mask.
  StopSignals() {
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([this] { run(); }).detach();
  }

  // True once a stop was asked for; waits at most the given time for one.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [this] { return requested; });
  }

 private:
  void run() {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      std::lock_guard<std::mutex> guard(lock);
      if (requested) {
        TRACE(Trace::kNormal, "Ok I am leaving now");
        _exit(0);
      }
      requested = true;
      changed.notify_all();
    }
  }

  sigset_t signals;
  std::mutex lock;
  std::condition_variable changed;
  bool requested = false;
};

// Logger, REST server, then the wait for a stop request. The engine is not
// there yet: the REST server answers with its start-up reply meanwhile.
int runDaemon(const Options &options) {
  auto trace = std::make_unique<Trace>(Options::cstr(options.logPath), Options::cstr(options.statsLogPath));
  int level = options.debugLevel < 0 ? 0 : options.debugLevel;
  trace->setTraceLevel(static_cast<uint8_t>(level > Trace::kMaxLevel ? Trace::kMaxLevel : level));
  Trace::setGlobal(trace.get());

  // Lives as long as the process: its thread may take a signal at any time.
  StopSignals &stopSignals = *new StopSignals();
  int status = 0;
  {
    std::unique_ptr<RESTServer> restServer;
    TRACE(Trace::kDebug, "Starting REST server..");
    try {
      restServer = std::make_unique<RESTServer>(options.httpAddress.c_str(), options.httpPort, options.httpsPort,
                                                options.httpPort > 0, options.httpsPort > 0,
                                                options.docsRoot.c_str());
    } catch (const char *text) {
      TRACE(Trace::kError, "Error: %s", text);
      status = 1;
    }
    if (restServer) {
      while (!stopSignals.waitFor(std::chrono::seconds(1))) {
      }
      TRACE(Trace::kNormal, "Shutting down...");
    }
  }

  Trace::setGlobal(nullptr);
  return status;
}

}  // namespace

int main(int argc, char *argv[]) {
  srand(static_cast<unsigned>(time(nullptr)));

  std::unique_ptr<Options> options;
  try {
    options = std::make_unique<Options>();
  } catch (int) {
    return 1;
  }

  bool configFile = argc == 2 && argv[1][0] != '-';
  int rc = configFile ? options->loadConfigFile(argv[1]) : options->parseCommandLine(argc, argv);
  if (rc < 0) return 255;

  return runDaemon(*options);
}
