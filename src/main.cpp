// tarvex: reads its options from the command line, or from a configuration
// file named as the only argument, builds the engine, runs its housekeeping
// once a second until a stop signal, and tears everything down.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "DynPlugin.h"
#include "Options.h"
#include "RESTServer.h"
#include "Tarvex.h"
#include "Trace.h"
#include "Utils.h"

namespace {

// SIGINT, SIGTERM and SIGUSR1 are blocked in every thread and taken by one
// thread of their own, so nothing runs inside a signal handler. The first
// stop signal records the request for the main thread; a second ends the
// process at once with status 0. SIGUSR1 runs the plug-ins' signal hooks.
class Signals {
 public:
  // Blocks the signals; must run before any other thread starts, so that all
  // of them inherit the mask. Signals that come meanwhile wait, pending.
  Signals() {
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }

  // Starts taking them (after daemonising: a fork keeps only its caller).
  void arm(DynPlugin *pluginTable) {
    plugins = pluginTable;
    std::thread([this] { run(); }).detach();
  }

  bool stopRequested() {
    std::lock_guard<std::mutex> guard(lock);
    return requested;
  }

  // Waits up to the time, or until a stop is requested.
  void sleepFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, timeout, [this] { return requested; });
  }

 private:
  void run() {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal == SIGUSR1) {
        if (plugins) plugins->signalPlugins();
        continue;
      }
      std::lock_guard<std::mutex> guard(lock);
      if (requested) {
        TRACE(Trace::kNormal, "Ok I am leaving now");
        _exit(0);
      }
      TRACE(Trace::kNormal, "Shutting down...");
      requested = true;
      changed.notify_all();
    }
  }

  sigset_t signals;
  std::mutex lock;
  std::condition_variable changed;
  bool requested = false;
  DynPlugin *plugins = nullptr;
};

// Start-up in the fixed order, the main loop, then the tear-down. Start-up
// failures return their status at once; the process ends right after.
int runDaemon(Options &options, Signals &signals) {
  auto trace = std::make_unique<Trace>(Options::cstr(options.logPath), Options::cstr(options.statsLogPath));
  int level = options.debugLevel < 0 ? 0 : options.debugLevel;
  trace->setTraceLevel(static_cast<uint8_t>(level > Trace::kMaxLevel ? Trace::kMaxLevel : level));
  Trace::setGlobal(trace.get());
  struct GlobalTrace {
    ~GlobalTrace() { Trace::setGlobal(nullptr); }
  } globalTrace;

  auto plugins = std::make_unique<DynPlugin>();
  plugins->loadPlugins();

  if (options.daemon) {
    TRACE(Trace::kDebug, "Daemonization..");
    Utils::daemonize();
  }
  signals.arm(plugins.get());
  const char *pidPath = options.pidPath.empty() ? nullptr : options.pidPath.c_str();
  if (pidPath) Utils::writePidFile(pidPath);
  // The PID file goes with the process, whichever way start-up ends.
  struct PidFile {
    const char *path;
    ~PidFile() {
      if (path) unlink(path);
    }
  } pidFile{pidPath};

  TRACE(Trace::kDebug, "Creating RRD folder..");
  umask(0);

  TRACE(Trace::kDebug, "Starting REST server..");
  std::unique_ptr<RESTServer> restServer;
  try {
    restServer = std::make_unique<RESTServer>(options.httpAddress.c_str(), options.httpPort, options.httpsPort,
                                              options.httpPort > 0, options.httpsPort > 0, options.docsRoot.c_str());
  } catch (const char *text) {
    TRACE(Trace::kError, "Error: %s", text);
    return 1;
  }

  TRACE(Trace::kDebug, "Creating engine instance..");
  std::unique_ptr<Tarvex> engine;
  try {
    engine = std::make_unique<Tarvex>(options, plugins.get());
  } catch (const char *text) {
    TRACE(Trace::kError, "Error: %s", text);
    return 1;
  } catch (int) {
    return 1;
  }
  TRACE(Trace::kDebug, "Registering REST server..");
  engine->setRESTServer(restServer.get());

  TRACE(Trace::kDebug, "Initializing engine..");
  try {
    if (engine->init() != 0) return 1;
  } catch (int) {
    return 1;
  }

  // The PID file stays removable by the user the daemon becomes.
  if (options.dropPrivileges && !Utils::dropPrivileges(options.user.c_str(), "nobody", pidPath)) return 1;
  if (!Utils::mkdirs(options.rrdRoot.c_str()) || !Utils::isWritableDir(options.rrdRoot.c_str())) return 1;

  TRACE(Trace::kDebug, "Starting engine..");
  if (engine->start() != 0) return 1;
  TRACE(Trace::kDebug, "Boot done.");

  while (!engine->isStopped()) {
    if (signals.stopRequested()) {
      engine->shutdown();
      break;
    }
    engine->housekeeping();
    signals.sleepFor(std::chrono::seconds(1));
  }

  // No request reaches the engine once it has left the REST server.
  engine->unregisterFromRESTServer();
  plugins->unloadPlugins();
  engine.reset();
  restServer.reset();
  return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
  srand(static_cast<unsigned>(time(nullptr)));
  // Lives as long as the process: its thread may take a signal at any time.
  // Held by a static, so that leak checkers see it as reachable at exit.
  static Signals *const process = new Signals();
  Signals &signals = *process;

  std::unique_ptr<Options> options;
  try {
    options = std::make_unique<Options>();
  } catch (int) {
    return 1;
  }

  bool configFile = argc == 2 && argv[1][0] != '-';
  int rc = configFile ? options->loadConfigFile(argv[1]) : options->parseCommandLine(argc, argv);
  if (rc < 0) return 255;

  return runDaemon(*options, signals);
}
