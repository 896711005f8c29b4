// Requests per second on loopback against one REST server: authenticated API
// calls (HTTP Basic and session cookie, checked in a real redis-server) and
// static files from its document root.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <httplib.h>
#include <openssl/evp.h>

#include "Ports.h"
#include "RESTServer.h"
#include "Redis.h"
#include "RedisServer.h"
#include "TempDir.h"
#include "UserStore.h"
#include "Utils.h"

namespace {

constexpr const char *kSessionId = "0123456789abcdef0123456789abcdef";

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

struct Environment {
  testsupport::RedisServer redisServer;
  Redis redis{redisServer.host(), redisServer.port(), 0};
  BenchEngine engine{&redis};
  testsupport::TempDir docs{"tarvex-bench"};
  std::unique_ptr<RESTServer> rest;
  uint16_t port = 0;
  std::string basic;

  Environment() {
    char hash[Utils::kPasswordHashSize];
    Utils::hashPassword("bench-password", hash, sizeof(hash));
    redis.set("tarvex.user.admin.password", hash);
    engine.setSession("admin", kSessionId);
    redis.expire((std::string("sessions.") + kSessionId).c_str(), 86400);
    testsupport::writeFile(docs.file("site.css"), std::string(4096, 'c'));
    testsupport::writeFile(docs.file("monitor.html"), "<html>" + std::string(4096, 'm') + "</html>");

    for (int attempt = 0; attempt < 10 && !rest; attempt++) {
      port = testsupport::freeLoopbackPort();
      try {
        rest = std::make_unique<RESTServer>("127.0.0.1", port, 0, true, false, docs.path().c_str());
      } catch (const char *) {
      }
    }
    if (!rest) throw std::runtime_error("cannot start the REST server");
    rest->setEngine(&engine);

    std::string plain = "admin:bench-password";
    unsigned char encoded[64];
    int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char *>(plain.data()),
                            static_cast<int>(plain.size()));
    basic = "Basic " + std::string(reinterpret_cast<char *>(encoded), static_cast<size_t>(n));
  }

  static Environment &get() {
    static Environment environment;
    return environment;
  }
};

void run(benchmark::State &state, const std::string &path, const httplib::Headers &headers) {
  Environment &environment = Environment::get();
  httplib::Client client("127.0.0.1", environment.port);
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto reply = client.Get(path.c_str(), headers);
    if (!reply || reply->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(reply->body.size());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

static void BM_StaticFile(benchmark::State &state) {
  run(state, "/site.css", {{"User-Agent", "bench"}});
}
BENCHMARK(BM_StaticFile)->UseRealTime()->Threads(1)->Threads(4);

static void BM_AuthenticatedPageSession(benchmark::State &state) {
  run(state, "/monitor.html",
      {{"User-Agent", "bench"}, {"Cookie", std::string("session=") + kSessionId + "; user=admin"}});
}
BENCHMARK(BM_AuthenticatedPageSession)->UseRealTime()->Threads(1)->Threads(4);

static void BM_AuthenticatedApiBasic(benchmark::State &state) {
  run(state, "/status", {{"User-Agent", "curl/bench"}, {"Authorization", Environment::get().basic}});
}
BENCHMARK(BM_AuthenticatedApiBasic)->UseRealTime()->Threads(1)->Threads(4);

static void BM_AuthenticatedApiSession(benchmark::State &state) {
  run(state, "/status",
      {{"User-Agent", "curl/bench"}, {"Cookie", std::string("session=") + kSessionId + "; user=admin"}});
}
BENCHMARK(BM_AuthenticatedApiSession)->UseRealTime()->Threads(1)->Threads(4);
