// KJ flow export: ended flows per second delivered to a ZMQ subscriber
// without counter gaps, beside a bare libzmq publisher that sends the same
// payloads (two frames each, CURVE with the same keys) to the same
// subscriber in the same run. Goal: kj at least half the peer's rate.
//
// Both sides send in bursts of 256 messages (4096 flows for kj) below the
// publisher's high-water mark and wait until the burst has arrived, so a
// gap would be a loss of the code under test. Counters: flows per second
// of each side and their ratio, gaps, the slowest burst (send to last
// arrival) in ms, CPU ns per flow of the process (the subscriber's thread
// and libzmq's I/O threads included, on both sides). The exporter's queue
// costs no memory of its own: it links the flow records.
#include <benchmark/benchmark.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchClock.h"
#include "KjExportMessages.h"
#include "../tests/capture/flowtable/KjTestUtil.h"
#include "Ports.h"
#include "flowtable/kj_export.h"

namespace {

using benchclock::cpuSeconds;
using benchclock::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kBursts = 40;
constexpr int kMessagesPerBurst = 256;
constexpr int kFlowsPerBurst = kMessagesPerBurst * 16;
const char kServerSecret[] = "Tc!t^YmL/r+ks.%:)iI6K6+>+sc0e$3em2l-m*SC";

// A CURVE server subscriber on its own thread: counts messages and flows,
// checks that counters follow one another, keeps the first payload.
class Subscriber {
 public:
  explicit Subscriber(const std::string &endpoint) {
    context = zmq_ctx_new();
    socket = zmq_socket(context, ZMQ_SUB);
    int one = 1, zero = 0, timeout = 50;
    zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &one, sizeof(one));
    zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, kServerSecret, 41);
    zmq_setsockopt(socket, ZMQ_RCVHWM, &zero, sizeof(zero));
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
    zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof(zero));
    zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
    zmq_bind(socket, endpoint.c_str());
    thread = std::thread([this] { run(); });
  }
  ~Subscriber() {
    stop = true;
    thread.join();
    zmq_close(socket);
    zmq_ctx_destroy(context);
  }
  // Forget the counter and the payload: the next message starts anew.
  void restart() {
    fresh = true;
    gaps = 0;
    havePayload = false;
  }
  std::atomic<uint64_t> messages{0}, gaps{0};
  std::string firstPayload;
  std::atomic<bool> havePayload{false};

 private:
  void run() {
    char head[64];
    std::vector<char> body(70000);
    uint32_t expected = 0;
    while (!stop) {
      int n = zmq_recv(socket, head, sizeof(head), 0);
      if (n < 0) continue;
      int m = zmq_recv(socket, body.data(), body.size(), 0);
      if (n != 24 || m < 0) continue;
      testsupport::KjFrameHeader h;
      testsupport::decodeKjHeader(reinterpret_cast<uint8_t *>(head), 24, &h);
      if (!fresh && h.counter != expected) gaps++;
      fresh = false;
      expected = h.counter + 1;
      if (!havePayload) {
        firstPayload.assign(body.data(), size_t(m));
        havePayload = true;
      }
      messages++;
    }
  }
  void *context, *socket;
  std::thread thread;
  std::atomic<bool> stop{false}, fresh{true};
};

bool waitFor(Subscriber &s, uint64_t messages, int ms = 5000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (s.messages.load() < messages) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

struct Side {
  double flowsPerSecond = 0, worstBurstMs = 0, cpuNsPerFlow = 0;
  uint64_t gaps = 0;
};

// Sends one message at a time until the subscriber has one, then times
// kBursts bursts: prepare(b) outside the clock, sendBurst() until the
// burst has arrived.
template <class One, class Prepare, class Burst>
Side timeBursts(Subscriber &sub, One sendOne, Prepare prepare, Burst sendBurst) {
  Side side;
  uint64_t start = sub.messages.load();
  for (int i = 0; i < 100 && sub.messages.load() == start; i++) {
    sendOne();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sub.restart();
  double busy = 0, cpu = 0;
  int done = 0;
  for (int b = 0; b < kBursts; b++, done++) {
    prepare(b);
    uint64_t target = sub.messages.load() + kMessagesPerBurst;
    double c0 = cpuSeconds();
    auto t0 = Clock::now();
    sendBurst();
    if (!waitFor(sub, target)) break;
    double s = seconds(t0, Clock::now());
    cpu += cpuSeconds() - c0;
    busy += s;
    side.worstBurstMs = std::max(side.worstBurstMs, s * 1000);
  }
  double flows = double(done) * kFlowsPerBurst;
  side.gaps = sub.gaps.load();
  side.flowsPerSecond = busy > 0 ? flows / busy : 0;
  side.cpuNsPerFlow = flows > 0 ? cpu * 1e9 / flows : 0;
  return side;
}

Side runExporter(Subscriber &sub, const std::string &ep) {
  KjTable *t = zorvik_kj_table_new(0, 4096, 0, 0, 0);
  kj_export_configure(t, ep.c_str(), nullptr, 1, 0, 1);
  KjFlow *source = kjtest::account(t, kjtest::v4(0xC6120001, 40000, 0xC6130001, 80, 6, 1'700'000'000));
  source->dir0.packets = 12345;
  source->dir0.bytes = 9876543;
  std::vector<KjFlow *> flows(kFlowsPerBurst);
  Side side = timeBursts(
      sub,
      [&] {
        zorvik_kj_export_flow(kj_flow_slice_copy(source), t);
        kj_export_housekeeping(t);
      },
      [&](int) {
        for (auto &f : flows) f = kj_flow_slice_copy(source);
      },
      [&] {
        for (KjFlow *f : flows) zorvik_kj_export_flow(f, t);
        kj_export_housekeeping(t);
      });
  zorvik_kj_table_free(t);
  return side;
}

Side runPeer(Subscriber &sub, const std::string &ep, const std::string &payload) {
  void *context = zmq_ctx_new();
  void *socket = zmq_socket(context, ZMQ_PUB);
  char pub[41], sec[41];
  zmq_curve_keypair(pub, sec);
  int linger = 1000;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
  zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, KJ_EXPORT_DEFAULT_SERVER_KEY, 41);
  zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, pub, 41);
  zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, sec, 41);
  zmq_connect(socket, ep.c_str());
  uint32_t counter = 0;
  auto send = [&] {
    uint8_t head[24] = {'f', 'l', 'o', 'w'};
    head[16] = 2;
    uint16_t n = uint16_t(payload.size());
    memcpy(head + 18, &n, 2);
    head[20] = uint8_t(counter >> 24), head[21] = uint8_t(counter >> 16);
    head[22] = uint8_t(counter >> 8), head[23] = uint8_t(counter);
    zmq_send(socket, head, sizeof(head), ZMQ_SNDMORE);
    zmq_send(socket, payload.data(), payload.size(), 0);
    counter++;
  };
  Side side = timeBursts(sub, send, [](int) {}, [&] {
    for (int m = 0; m < kMessagesPerBurst; m++) send();
  });
  zmq_close(socket);
  zmq_ctx_destroy(context);
  return side;
}

void BM_KjExportVsBareZmq(benchmark::State &state) {
  kjtest::useStandin();
  for (auto _ : state) {
    std::string ep = "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    Subscriber sub(ep);
    Side kj = runExporter(sub, ep);
    if (!sub.havePayload) {
      state.SkipWithError("the exporter delivered nothing");
      return;
    }
    std::string payload = sub.firstPayload;
    Side peer = runPeer(sub, ep, payload);
    state.counters["kj_flows_per_s"] = kj.flowsPerSecond;
    state.counters["peer_flows_per_s"] = peer.flowsPerSecond;
    state.counters["kj_over_peer"] = kj.flowsPerSecond / peer.flowsPerSecond;
    state.counters["kj_gaps"] = double(kj.gaps);
    state.counters["peer_gaps"] = double(peer.gaps);
    state.counters["kj_worst_burst_ms"] = kj.worstBurstMs;
    state.counters["peer_worst_burst_ms"] = peer.worstBurstMs;
    state.counters["kj_cpu_ns_per_flow"] = kj.cpuNsPerFlow;
    state.counters["peer_cpu_ns_per_flow"] = peer.cpuNsPerFlow;
    state.counters["payload_bytes"] = double(sub.firstPayload.size());
  }
}
BENCHMARK(BM_KjExportVsBareZmq)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
