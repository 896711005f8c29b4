// Costs of the profile matchers on a full-size frame and on an HTTP request.
//
// The payload pattern rows set the one-pass search of PatternMatch against
// today's code: the pattern-by-pattern search PatternMatch used before, kept
// here as it was (TodaysPatternMatch). The patterns never match, so every
// frame is searched to its end. Each row gives ns per frame (the time column
// and ns_per_frame) and Mpps on one core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchFrames.h"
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

// Today's code: each pattern in turn, memchr to the next copy of its first
// byte, then memcmp of the rest. The list itself is kept by a PatternMatch;
// match() stays out of line, as it was in its own source file, with the search
// loop inlined into it.
class TodaysPatternMatch {
 public:
  using Pattern = PatternMatch::Pattern;

  int32_t addPattern(const uint8_t *bytes, uint16_t offset, uint16_t length, int32_t mode) {
    return list.addPattern(bytes, offset, length, mode);
  }

  __attribute__((noinline)) bool match(const uint8_t *frame, size_t length, uint16_t payloadOffset) const {
    for (uint32_t i = 0; i < list.size(); i++) {
      const Pattern &pattern = list.at(i);
      bool fromPayload = pattern.mode == PatternMatch::kFixedFromPayload ||
                         pattern.mode == PatternMatch::kAnyFromPayload;
      if (fromPayload && payloadOffset == 0) continue;
      size_t start = pattern.offset + (fromPayload ? payloadOffset : 0u);

      if (pattern.mode == PatternMatch::kAnyFromFrame || pattern.mode == PatternMatch::kAnyFromPayload) {
        if (slide(frame, length, start, pattern)) return true;
      } else if (start + pattern.length <= length &&
                 memcmp(frame + start, pattern.data, pattern.length) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  static bool slide(const uint8_t *frame, size_t length, size_t start, const Pattern &pattern) {
    if (pattern.length == 0) return start <= length;
    if (start + pattern.length > length) return false;
    const size_t last = length - pattern.length;  // the last position that fits
    size_t at = start;
    while (at <= last) {
      const void *hit = memchr(frame + at, pattern.data[0], last - at + 1);
      if (!hit) return false;
      at = static_cast<const uint8_t *>(hit) - frame;
      if (memcmp(frame + at + 1, pattern.data + 1, pattern.length - 1u) == 0) return true;
      at++;
    }
    return false;
  }

  PatternMatch list;
};

// What the frames carry after their 54 bytes of headers.
enum Payload { kText, kRandom, kFiller, kOneByte, kTwoBytes };

// Web text: markup, prose and headers, none of the patterns in it.
const char kWebText[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: max-age=600\r\n\r\n"
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Catalogue - the shop"
    "</title><link rel=\"stylesheet\" href=\"/static/site.css\"></head><body><div class=\"item\">"
    "<h2>Walking boots</h2><p>These boots are made for long days on rough ground: a stiff sole, a "
    "soft lining and laces that stay tied in the rain. Sizes from 36 to 47, in brown or grey.</p>"
    "<a href=\"/catalogue/item?id=42&amp;colour=brown\">more about this item</a></div>\n";

// Patterns an operator might drop, none found in the frames above.
const char *const kAttacks[] = {
    "union select", "/etc/passwd", "cmd.exe /c", "<script>alert", "../../../", "wget http://",
    "xp_cmdshell", "eval(base64_decode", "/bin/sh -i", "DROP TABLE", "${jndi:ldap", "<?php system",
    "onerror=prompt", "\x90\x90\x90\x90\x90\x90", "SELECT password", "() { :; };"};

std::vector<uint8_t> patternFrame(Payload payload, size_t size) {
  benchframes::Bytes frame = benchframes::tcpFrame(4, 0, 0x18, static_cast<uint16_t>(size - kPayloadOffset));
  std::mt19937 rng(7);
  for (size_t i = kPayloadOffset; i < size; i++) {
    switch (payload) {
      case kText: frame[i] = static_cast<uint8_t>(kWebText[(i - kPayloadOffset) % (sizeof kWebText - 1)]); break;
      case kRandom: frame[i] = static_cast<uint8_t>(rng()); break;
      case kFiller: frame[i] = 'x'; break;
      case kOneByte: frame[i] = 'a'; break;
      case kTwoBytes: frame[i] = (i - kPayloadOffset) % 2 ? 'Z' : 'Q'; break;
    }
  }
  return frame;
}

// Sliding patterns, half from the frame start and half from the payload
// start. The last two payloads meet patterns made to fail late at every place
// where they could begin: a run of "a" ending in "b" (every place passes a
// first-byte search), and "QZ" repeated ending in "e" (every other place also
// holds both of the pattern's rarest bytes, as the one-pass search anchors on).
template <class Matcher>
void addAttacks(Matcher &patterns, Payload payload, int64_t count) {
  for (int64_t i = 0; i < count; i++) {
    std::string bytes = kAttacks[i % 16];
    if (payload == kOneByte) bytes = std::string(39 + i, 'a') + "b";
    if (payload == kTwoBytes) {
      bytes.clear();
      for (int64_t k = 0; k < 20 + i; k++) bytes += "QZ";
      bytes += "e";
    }
    int32_t mode = i % 2 ? PatternMatch::kAnyFromFrame : PatternMatch::kAnyFromPayload;
    patterns.addPattern(reinterpret_cast<const uint8_t *>(bytes.data()), 0,
                        static_cast<uint16_t>(bytes.size()), mode);
  }
}

void reportRate(benchmark::State &state) {
  double frames = static_cast<double>(state.iterations());
  state.counters["Mpps"] = benchmark::Counter(frames / 1e6, benchmark::Counter::kIsRate);
  state.counters["ns_per_frame"] =
      benchmark::Counter(frames / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: payload kind, pattern count, frame size.
template <class Matcher>
void judge(benchmark::State &state, Matcher &patterns) {
  Payload payload = static_cast<Payload>(state.range(0));
  std::vector<uint8_t> frame = patternFrame(payload, static_cast<size_t>(state.range(2)));
  addAttacks(patterns, payload, state.range(1));
  if (patterns.match(frame.data(), frame.size(), kPayloadOffset)) state.SkipWithError("a pattern matched");
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    benchmark::DoNotOptimize(patterns.match(frame.data(), frame.size(), kPayloadOffset));
  }
  reportRate(state);
}

void patternRows(benchmark::internal::Benchmark *b) {
  b->ArgNames({"payload", "patterns", "bytes"});
  for (int64_t count : {1, 4, 16})
    for (int64_t size : {64, 1500}) b->Args({kText, count, size});
  for (Payload payload : {kRandom, kFiller, kOneByte, kTwoBytes}) b->Args({payload, 4, 1500});
}

}  // namespace

static void BM_PatternsToday(benchmark::State &state) {
  TodaysPatternMatch patterns;
  judge(state, patterns);
}
BENCHMARK(BM_PatternsToday)->Apply(patternRows);

static void BM_PatternsOnePass(benchmark::State &state) {
  PatternMatch patterns;
  judge(state, patterns);
}
BENCHMARK(BM_PatternsOnePass)->Apply(patternRows);

// The same with the 16-place scan, as on a CPU without AVX2.
static void BM_PatternsOnePassSse2(benchmark::State &state) {
  PatternMatch patterns;
  patterns.useWideScan(false);
  judge(state, patterns);
}
BENCHMARK(BM_PatternsOnePassSse2)->Apply(patternRows);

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
