// Requests per second on loopback against one REST server, measured with wrk
// in the same run: authenticated API calls (HTTP Basic and session cookie,
// checked in a real redis-server) beside static files of the same server,
// then the same with 200 clients dripping their headers a byte a second; and
// static files with 50 kept-alive clients beside nginx serving the same file
// on the same cores. The server runs in a child process of its own, so that
// its CPU time is its own; each figure comes with the slowest request.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "BenchTraffic.h"
#include "Ports.h"
#include "RESTServer.h"
#include "RawHttp.h"
#include "Redis.h"
#include "RedisServer.h"
#include "TempDir.h"
#include "UserStore.h"
#include "Utils.h"

namespace {

constexpr const char *kSessionId = "0123456789abcdef0123456789abcdef";
constexpr const char *kServerCores = "0-3";  // the REST server and nginx
constexpr const char *kClientCores = "4-11"; // wrk
constexpr int kSeconds = 4;

// Users and sessions as the daemon keeps them; every API path answers "success".
class BenchEngine : public UserStore {
 public:
  using UserStore::UserStore;
  int handleRequest(RESTConnection *connection, const char *, const char *uri, const char *, const char *,
                    const char *) override {
    RESTServer::sendFunctionResult(connection, uri, "success");
    return 0;
  }
};

void pinTo(const char *cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int first = 0, last = 0;
  std::sscanf(cores, "%d-%d", &first, &last);
  for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; cpu++) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

struct Run {
  double rate = 0, worstMs = 0, cpuCores = 0;
  bool ok = false;
};

// Sums the CPU of a process and its children (nginx's workers).
double treeSeconds(pid_t pid) {
  double total = benchtraffic::processSeconds(pid);
  FILE *children = std::fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(), "r");
  if (!children) return total;
  int child;
  while (std::fscanf(children, "%d", &child) == 1) total += benchtraffic::processSeconds(child);
  std::fclose(children);
  return total;
}

// One wrk run; its rate, slowest request and the server's CPU (with its
// child processes when tree is set).
Run runWrk(uint16_t port, const std::string &path, const std::vector<std::string> &headers, int connections,
           pid_t server, bool tree = false) {
  std::string command = std::string("taskset -c ") + kClientCores + " wrk -t4 -c" + std::to_string(connections) +
                        " -d" + std::to_string(kSeconds) + "s";
  for (const std::string &header : headers) command += " -H '" + header + "'";
  command += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  auto cpu = [&] { return tree ? treeSeconds(server) : benchtraffic::processSeconds(server); };
  double cpuBefore = cpu();
  FILE *pipe = popen(command.c_str(), "r");
  Run run;
  if (!pipe) return run;
  char line[512];
  std::string text;
  while (fgets(line, sizeof(line), pipe)) text += line;
  pclose(pipe);
  run.cpuCores = (cpu() - cpuBefore) / kSeconds;
  size_t at = text.find("Requests/sec:");
  if (at != std::string::npos) run.rate = atof(text.c_str() + at + 13);
  // "Latency  avg  stdev  max  +/- stdev": max is the third figure.
  at = text.find("Latency");
  if (at != std::string::npos) {
    char avg[32], stdev[32], max[32];
    if (std::sscanf(text.c_str() + at + 7, "%31s %31s %31s", avg, stdev, max) == 3) {
      double value = atof(max);
      std::string unit = max + std::string(max).find_first_not_of("0123456789.");
      run.worstMs = unit == "us" ? value / 1000 : unit == "s" ? value * 1000 : unit == "m" ? value * 60000 : value;
    }
  }
  // A connection that reaches the server's keep-alive request limit is
  // closed after its reply, which wrk counts as a read error: those are
  // allowed, any other socket error is not.
  bool errors = text.find("Non-2xx") != std::string::npos;
  at = text.find("Socket errors:");
  if (at != std::string::npos) {
    unsigned long connect = 0, read = 0, write = 0, timeout = 0;
    std::sscanf(text.c_str() + at, "Socket errors: connect %lu, read %lu, write %lu, timeout %lu", &connect, &read,
                &write, &timeout);
    double requests = run.rate * kSeconds;
    errors = errors || connect || write || timeout ||
             double(read) > requests / RESTServer::kKeepAliveRequests + connections;
  }
  run.ok = run.rate > 0 && !errors;
  if (!run.ok) std::fprintf(stderr, "%s\n", text.c_str());
  return run;
}

struct Environment {
  testsupport::RedisServer redisServer;
  testsupport::TempDir docs{"tarvex-bench"};
  testsupport::TempDir nginxDir{"tarvex-nginx"};
  pid_t server = -1, nginx = -1;
  uint16_t port = 0, nginxPort = 0;
  std::string basic, cookie;

  Environment() {
    {
      Redis redis(redisServer.host(), redisServer.port(), 0);
      char hash[Utils::kPasswordHashSize];
      Utils::hashPassword("bench-password", hash, sizeof(hash));
      redis.set("tarvex.user.admin.password", hash);
      redis.set((std::string("sessions.") + kSessionId).c_str(), "admin", 86400);
    }
    testsupport::writeFile(docs.file("site.css"), std::string(4096, 'c'));
    // nginx's workers run as another user.
    chmod(docs.path().c_str(), 0755);
    chmod(docs.file("site.css").c_str(), 0644);
    startServer();
    startNginx();
    std::string plain = "admin:bench-password";
    unsigned char encoded[64];
    int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char *>(plain.data()),
                            static_cast<int>(plain.size()));
    basic = "Authorization: Basic " + std::string(reinterpret_cast<char *>(encoded), static_cast<size_t>(n));
    cookie = std::string("Cookie: session=") + kSessionId + "; user=admin";
  }

  ~Environment() {
    for (pid_t pid : {server, nginx}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  // The REST server in a child process on the server cores.
  void startServer() {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    fflush(stdout);
    server = fork();
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      pinTo(kServerCores);
      Redis redis(redisServer.host(), redisServer.port(), 0);
      BenchEngine engine(&redis);
      // As the daemon does: a connection of the user store per worker.
      engine.openConnections(redisServer.host(), redisServer.port(), 0, RESTListener::Limits().workers);
      std::unique_ptr<RESTServer> rest;
      uint16_t bound = 0;
      for (int attempt = 0; attempt < 10 && !rest; attempt++) {
        bound = testsupport::freeLoopbackPort();
        try {
          rest = std::make_unique<RESTServer>("127.0.0.1", bound, 0, true, false, docs.path().c_str());
        } catch (const char *) {
        }
      }
      if (!rest) _exit(1);
      rest->setEngine(&engine);
      if (write(ready[1], &bound, sizeof(bound)) != sizeof(bound)) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    if (read(ready[0], &port, sizeof(port)) != sizeof(port)) throw std::runtime_error("REST server did not start");
    close(ready[0]);
  }

  // nginx from Debian with a configuration of its own, never the service.
  void startNginx() {
    nginxPort = testsupport::freeLoopbackPort();
    std::string dir = nginxDir.path();
    testsupport::writeFile(
        nginxDir.file("nginx.conf"),
        "worker_processes 4;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n"
        "events { worker_connections 4096; }\n"
        "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n"
        "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
        "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n"
        "  scgi_temp_path " + dir + "/scgi;\n"
        "  types { text/css css; }\n"
        "  server { listen 127.0.0.1:" + std::to_string(nginxPort) + "; root " + docs.path() + "; }\n}\n");
    nginx = fork();
    if (nginx == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      pinTo(kServerCores);
      execlp("nginx", "nginx", "-c", nginxDir.file("nginx.conf").c_str(), "-p", dir.c_str(), "-g", "daemon off;",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; i++) {
      int fd = testsupport::connectTo(nginxPort);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    nginx = -1;
  }

  static Environment &get() {
    static Environment environment;
    return environment;
  }
};

void report(benchmark::State &state, const char *name, const Run &run) {
  state.counters[std::string(name) + "_req_s"] = run.rate;
  state.counters[std::string(name) + "_worst_ms"] = run.worstMs;
  state.counters[std::string(name) + "_cpu_cores"] = run.cpuCores;
  if (!run.ok) state.SkipWithError((std::string(name) + " failed").c_str());
}

// Authenticated API calls beside static files; every JSON reply closes its
// connection, so the static files are also asked for one per connection
// (and, for reference, kept alive).
void apiBesideStatic(benchmark::State &state, bool slowClients) {
  Environment &env = Environment::get();
  // 200 clients sending their request a byte a second, reconnecting when
  // the server ends them.
  std::unique_ptr<testsupport::Drippers> slow;
  if (slowClients)
    slow = std::make_unique<testsupport::Drippers>(
        env.port, 200, "GET /status HTTP/1.1\r\nHost: x\r\n" + env.basic + "\r\n\r\n", 1000, true);
  Run basic, session, staticClose, staticKept;
  for (auto _ : state) {
    staticKept = runWrk(env.port, "/site.css", {}, 50, env.server);
    staticClose = runWrk(env.port, "/site.css", {"Connection: close"}, 50, env.server);
    basic = runWrk(env.port, "/status", {env.basic, "User-Agent: curl/bench"}, 50, env.server);
    session = runWrk(env.port, "/status", {env.cookie, "User-Agent: curl/bench"}, 50, env.server);
  }
  report(state, "static_keepalive", staticKept);
  report(state, "static_close", staticClose);
  report(state, "api_basic", basic);
  report(state, "api_session", session);
  state.counters["basic_vs_static"] = staticClose.rate > 0 ? basic.rate / staticClose.rate : 0;
  state.counters["session_vs_static"] = staticClose.rate > 0 ? session.rate / staticClose.rate : 0;
}

// The slow clients' effect alone: Basic API runs with and without 200
// dripping clients, alternated, so that the machine's load swings fall on
// both alike; the medians and their ratio (goal: at most 10% lower).
void slowClientsEffect(benchmark::State &state) {
  Environment &env = Environment::get();
  std::vector<double> without, with;
  for (auto _ : state) {
    for (int round = 0; round < 4; round++) {
      Run plain = runWrk(env.port, "/status", {env.basic, "User-Agent: curl/bench"}, 50, env.server);
      testsupport::Drippers slow(env.port, 200, "GET /status HTTP/1.1\r\nHost: x\r\n" + env.basic + "\r\n\r\n",
                                 1000, true);
      Run dripped = runWrk(env.port, "/status", {env.basic, "User-Agent: curl/bench"}, 50, env.server);
      slow.stop();
      if (!plain.ok || !dripped.ok) {
        state.SkipWithError("api_basic failed");
        return;
      }
      without.push_back(plain.rate);
      with.push_back(dripped.rate);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double a = median(without), b = median(with);
  state.counters["api_basic_req_s"] = a;
  state.counters["api_basic_with_slow_req_s"] = b;
  state.counters["with_slow_vs_without"] = a > 0 ? b / a : 0;  // goal: >= 0.90
}

}  // namespace

static void BM_ApiWithAndWithout200SlowClients(benchmark::State &state) { slowClientsEffect(state); }
BENCHMARK(BM_ApiWithAndWithout200SlowClients)->Iterations(1)->Unit(benchmark::kSecond);

static void BM_ApiBesideStatic(benchmark::State &state) { apiBesideStatic(state, false); }
BENCHMARK(BM_ApiBesideStatic)->Iterations(1)->Unit(benchmark::kSecond);

static void BM_ApiBesideStaticWith200SlowClients(benchmark::State &state) { apiBesideStatic(state, true); }
BENCHMARK(BM_ApiBesideStaticWith200SlowClients)->Iterations(1)->Unit(benchmark::kSecond);

// The same 4 KiB file from this server and from nginx, 50 kept-alive
// clients, both servers on the same four cores.
static void BM_StaticKeepAliveBesideNginx(benchmark::State &state) {
  Environment &env = Environment::get();
  if (env.nginx <= 0) {
    state.SkipWithError("nginx did not start");
    return;
  }
  Run ours, nginx;
  for (auto _ : state) {
    ours = runWrk(env.port, "/site.css", {}, 50, env.server);
    nginx = runWrk(env.nginxPort, "/site.css", {}, 50, env.nginx, true);
  }
  report(state, "tarvex", ours);
  report(state, "nginx", nginx);
  state.counters["ratio"] = nginx.rate > 0 ? ours.rate / nginx.rate : 0;
}
BENCHMARK(BM_StaticKeepAliveBesideNginx)->Iterations(1)->Unit(benchmark::kSecond);
