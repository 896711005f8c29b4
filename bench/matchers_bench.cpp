// Costs of the profile matchers on a full-size frame and on an HTTP request.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "HTTPMatch.h"
#include "HostMatch.h"
#include "PatternMatch.h"

namespace {

constexpr size_t kPayloadOffset = 54;

std::vector<uint8_t> frameWith(const std::string &payload, size_t size) {
  std::vector<uint8_t> frame(std::max(size, kPayloadOffset + payload.size()), 'x');
  memcpy(frame.data() + kPayloadOffset, payload.data(), payload.size());
  return frame;
}

const std::string kRequest =
    "GET /catalogue/item?id=42 HTTP/1.1\r\nHost: www.shop.test\r\nUser-Agent: Mozilla/5.0 (X11; Linux "
    "x86_64)\r\nAccept: text/html,application/xhtml+xml\r\nAccept-Language: en-GB,en;q=0.9\r\n"
    "Cookie: session=0123456789abcdef\r\nConnection: keep-alive\r\n\r\n";

}  // namespace

// The worst case of a sliding pattern: no match in a 1514-byte frame.
static void BM_PatternSlidingMiss(benchmark::State &state) {
  std::vector<uint8_t> frame = frameWith("", 1514);
  PatternMatch patterns;
  const uint8_t needle[] = "EVILPAYLOAD";
  for (int i = 0; i < state.range(0); i++)
    patterns.addPattern(needle, 0, sizeof(needle) - 1, PatternMatch::kAnyFromPayload);
  for (auto _ : state)
    benchmark::DoNotOptimize(patterns.match(frame.data(), frame.size(), kPayloadOffset));
}
BENCHMARK(BM_PatternSlidingMiss)->Arg(1)->Arg(4);

static void BM_PatternFixed(benchmark::State &state) {
  std::vector<uint8_t> frame = frameWith(kRequest, 0);
  PatternMatch patterns;
  patterns.addPattern(reinterpret_cast<const uint8_t *>("GET"), 0, 3, PatternMatch::kFixedFromPayload);
  for (auto _ : state)
    benchmark::DoNotOptimize(patterns.match(frame.data(), frame.size(), kPayloadOffset));
}
BENCHMARK(BM_PatternFixed);

static void BM_HostMatch(benchmark::State &state) {
  std::vector<uint8_t> frame = frameWith(kRequest, 0);
  HostMatch hosts;
  hosts.addHost("other.test");
  hosts.addHost("shop.test");
  for (auto _ : state) benchmark::DoNotOptimize(hosts.match(frame.data(), frame.size(), kPayloadOffset));
}
BENCHMARK(BM_HostMatch);

static void BM_HTTPMatchAnyMiss(benchmark::State &state) {
  std::vector<uint8_t> frame = frameWith(kRequest, 0);
  HTTPMatch rules;
  rules.addRule("User-Agent: ", "curl");
  rules.addRule("X-Forwarded-For: ", "10.66.");
  for (auto _ : state) benchmark::DoNotOptimize(rules.matchAny(frame.data(), frame.size(), kPayloadOffset));
}
BENCHMARK(BM_HTTPMatchAnyMiss);
