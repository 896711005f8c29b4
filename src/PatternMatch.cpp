#include "PatternMatch.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Trace.h"

// One pattern as match() compares it.
struct PatternProbe {
  const uint8_t *data;  // the pattern's own bytes
  uint16_t offset;
  uint16_t length;
  // Sliding probes only: the indices of the two anchor bytes, the first no
  // later than the second.
  uint16_t firstAt;
  uint16_t secondAt;
};

namespace {

using Probe = PatternProbe;

// The probe runs, in the order match() takes them.
enum Run { kFixedFrame, kFixedPayload, kSlidingFrame, kSlidingPayload };

typedef uint8_t Vec16 __attribute__((vector_size(16)));
typedef uint8_t Vec32 __attribute__((vector_size(32)));

bool cpuHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// How common each byte is in ordinary traffic (web text, headers, binary
// fields), from 255 down; bytes left out of the list count as rarest. The
// anchors are a pattern's rarest bytes, so that few places get past them.
struct Commonness {
  uint8_t of[256];

  constexpr Commonness() : of() {
    constexpr char kMostFirst[] =
        " \0etaoins\xffrhldcu\r\n/.m=\"<>:-,0123456789pfgwyb\x01\x02\x03vk_&;?%()'\t"
        "ETAOINSRHLDCUMPFGWYBVKjxqzJXQZ#+!*@[]{}|\\^`~$";
    for (size_t i = 0; i + 1 < sizeof kMostFirst; i++)
      of[static_cast<uint8_t>(kMostFirst[i])] = static_cast<uint8_t>(255 - i);
  }
};
constexpr Commonness kCommonness;

Run runOf(int32_t mode, uint16_t length) {
  bool fromPayload = mode == PatternMatch::kFixedFromPayload || mode == PatternMatch::kAnyFromPayload;
  // An empty pattern is found wherever its search may start, as a fixed one is.
  bool sliding = (mode == PatternMatch::kAnyFromFrame || mode == PatternMatch::kAnyFromPayload) && length;
  if (sliding) return fromPayload ? kSlidingPayload : kSlidingFrame;
  return fromPayload ? kFixedPayload : kFixedFrame;
}

// The anchors: the rarest byte of the pattern, and the next rarest, best one
// of another value (two different bytes cannot both repeat at every place).
Probe probeFor(const uint8_t *data, uint16_t offset, uint16_t length) {
  Probe probe{data, offset, length, 0, 0};
  if (length < 2) return probe;
  uint16_t rarest = 0;
  const uint8_t *common = kCommonness.of;
  for (uint16_t i = 1; i < length; i++)
    if (common[data[i]] < common[data[rarest]]) rarest = i;
  auto score = [&](uint16_t i) { return common[data[i]] + (data[i] == data[rarest] ? 256 : 0); };
  uint16_t other = rarest == 0 ? 1 : 0;
  for (uint16_t i = 0; i < length; i++)
    if (i != rarest && score(i) < score(other)) other = i;
  probe.firstAt = std::min(rarest, other);
  probe.secondAt = std::max(rarest, other);
  return probe;
}

bool foundAt(const Probe &probe, size_t start, const uint8_t *frame, size_t length) {
  return start + probe.length <= length &&
         (probe.length == 0 || memcmp(frame + start, probe.data, probe.length) == 0);
}

// The vector helpers take and give vectors by reference: each scan below is
// flattened, so they are compiled into it, for its width.
template <class V>
inline void load(V &vector, const uint8_t *bytes) {
  memcpy(&vector, bytes, sizeof vector);
}

template <class V>
inline void splat(V &vector, uint8_t byte) {
  vector = V{} + byte;
}

inline uint32_t bits(const Vec16 &lanes) {
  __m128i x;
  memcpy(&x, &lanes, sizeof x);
  return static_cast<uint32_t>(_mm_movemask_epi8(x));
}

[[gnu::target("avx2")]] inline uint32_t bits(const Vec32 &lanes) {
  __m256i x;
  memcpy(&x, &lanes, sizeof x);
  return static_cast<uint32_t>(_mm256_movemask_epi8(x));
}

// The sliding probes of one frame: the first `frameRun` count from the frame
// start, the others (up to `all`) from the payload start.
struct Search {
  const Probe *probes;
  uint32_t frameRun;
  uint32_t all;
  const uint8_t *frame;
  size_t length;
  size_t payloadOffset;

  size_t startOf(uint32_t i) const { return probes[i].offset + (i < frameRun ? 0 : payloadOffset); }
};

// G probes (up to four) searched in one pass, their anchors in registers.
//
// A block is the kStep bytes from frame position q. Lane i of probe g stands
// for the pattern placed with its first anchor at q + i, that is at position
// q + i - firstAt: the first anchors of all G probes are compared with one
// aligned load, the second anchors with one load each, secondAt - firstAt
// further on. Only lanes where both agree are compared in full.
template <class V, uint32_t G>
inline bool slideGroup(const Search &s, uint32_t first) {
  constexpr size_t kStep = sizeof(V);
  const Probe *probes = s.probes + first;
  V want1[G], want2[G];
  // The places q + i worth comparing for each probe: from its start to the
  // last place where it fits, both plus its first anchor.
  size_t lowest[G], highest[G];
  bool fits[G];
  size_t apart[G];  // from the first anchor to the second
  size_t from = SIZE_MAX, to = 0;
  size_t reach = 0;  // the furthest second-anchor load, beyond a block's own bytes
#pragma GCC unroll 4
  for (uint32_t g = 0; g < G; g++) {
    const Probe &probe = probes[g];
    splat(want1[g], probe.data[probe.firstAt]);
    splat(want2[g], probe.data[probe.secondAt]);
    apart[g] = probe.secondAt - probe.firstAt;
    reach = std::max(reach, apart[g]);
    size_t start = s.startOf(first + g);
    fits[g] = start + probe.length <= s.length;
    lowest[g] = start + probe.firstAt;
    highest[g] = s.length - std::min<size_t>(s.length, probe.length) + probe.firstAt;
    if (!fits[g]) continue;
    from = std::min(from, lowest[g]);
    to = std::max(to, highest[g]);
  }
  if (from > to) return false;

  // The lanes of probe g found in the block at q, compared in full.
  auto confirm = [&](uint32_t g, uint32_t lanes, size_t q) {
    const Probe &probe = probes[g];
    for (; lanes; lanes &= lanes - 1) {
      size_t anchor = q + static_cast<size_t>(__builtin_ctz(lanes));
      if (anchor < lowest[g]) continue;  // before the pattern's start
      size_t position = anchor - probe.firstAt;
      if (position + probe.length <= s.length && memcmp(s.frame + position, probe.data, probe.length) == 0)
        return true;
    }
    return false;
  };

  // Lane i set where both anchors of probe g agree at q + i; `at` holds the
  // frame's bytes from q.
  auto hitsAt = [&](V &hits, const V &at, uint32_t g, size_t q) {
    V further;
    load(further, s.frame + q + apart[g]);
    hits = (at == want1[g]) & (further == want2[g]);
  };

  // The whole group on the block at q.
  auto block = [&](size_t q) {
    V at, hits, any = {};
    load(at, s.frame + q);
    for (uint32_t g = 0; g < G; g++) {
      hitsAt(hits, at, g, q);
      any |= hits;
    }
    if (__builtin_expect(bits(any) == 0, 1)) return false;
    for (uint32_t g = 0; g < G; g++) {
      hitsAt(hits, at, g, q);
      if (confirm(g, bits(hits), q)) return true;
    }
    return false;
  };

  // Probe g alone on the block at q.
  auto alone = [&](uint32_t g, size_t q) {
    V at, hits;
    load(at, s.frame + q);
    hitsAt(hits, at, g, q);
    uint32_t lanes = bits(hits);
    return lanes && confirm(g, lanes, q);
  };

  // From the aligned block that holds `from`, when there is one.
  size_t misalign = reinterpret_cast<uintptr_t>(s.frame + from) % kStep;
  size_t q = misalign <= from ? from - misalign : from;
  if (s.length >= kStep + reach) {
    size_t end = std::min(to, s.length - kStep - reach);  // the last block start
    for (; q <= end; q += kStep)
      if (block(q)) return true;
  }

  // The group's next block would read past the frame. Each probe finishes on
  // its own, up to a last block that ends where the frame does; in a frame
  // too short for one block, place by place (fewer than kStep of them).
  for (uint32_t g = 0; g < G; g++) {
    if (!fits[g] || q > highest[g]) continue;
    if (s.length >= kStep + apart[g]) {
      size_t last = s.length - kStep - apart[g];
      for (size_t b = q; b < last; b += kStep)
        if (alone(g, b)) return true;
      if (alone(g, last)) return true;
      continue;
    }
    const Probe &probe = probes[g];
    for (size_t anchor = std::max(q, lowest[g]); anchor <= highest[g]; anchor++)
      if (s.frame[anchor] == probe.data[probe.firstAt] && s.frame[anchor + apart[g]] == probe.data[probe.secondAt] &&
          memcmp(s.frame + anchor - probe.firstAt, probe.data, probe.length) == 0)
        return true;
  }
  return false;
}

// Each group size in a function of its own, compiled for its scan width.
template <uint32_t G>
[[gnu::noinline, gnu::flatten]] bool narrowGroup(const Search &s, uint32_t first) {
  return slideGroup<Vec16, G>(s, first);
}

template <uint32_t G>
[[gnu::noinline, gnu::flatten, gnu::target("avx2")]] bool wideGroup(const Search &s, uint32_t first) {
  return slideGroup<Vec32, G>(s, first);
}

using GroupScan = bool (*)(const Search &, uint32_t);
constexpr GroupScan kNarrow[4] = {narrowGroup<1>, narrowGroup<2>, narrowGroup<3>, narrowGroup<4>};
constexpr GroupScan kWide[4] = {wideGroup<1>, wideGroup<2>, wideGroup<3>, wideGroup<4>};

// Short frames: each probe on its own, its rarest byte found by memchr. Below
// a few vector blocks this costs less than setting up a group.
constexpr size_t kShortFrame = 128;

bool slideShort(const Search &s) {
  for (uint32_t i = 0; i < s.all; i++) {
    const Probe &probe = s.probes[i];
    size_t start = s.startOf(i);
    if (start + probe.length > s.length) continue;
    const uint8_t anchor = probe.data[probe.firstAt];
    const uint8_t *at = s.frame + start + probe.firstAt;
    const uint8_t *last = s.frame + (s.length - probe.length) + probe.firstAt;
    while (at <= last && (at = static_cast<const uint8_t *>(memchr(at, anchor, static_cast<size_t>(last - at) + 1)))) {
      if (memcmp(at - probe.firstAt, probe.data, probe.length) == 0) return true;
      at++;
    }
  }
  return false;
}

// The sliding probes, four at a time.
bool slide(const Search &s, const GroupScan *scans) {
  if (s.length < kShortFrame) return slideShort(s);
  for (uint32_t first = 0; first < s.all; first += 4)
    if (scans[std::min(s.all - first, 4u) - 1](s, first)) return true;
  return false;
}

}  // namespace

PatternMatch::PatternMatch() : wide(cpuHasAvx2()) {}

bool PatternMatch::useWideScan(bool on) {
  wide = on && cpuHasAvx2();
  return wide;
}

int32_t PatternMatch::addPattern(const uint8_t *bytes, uint16_t offset, uint16_t length,
                                 int32_t mode) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(length ? length : 1));
  if (!copy) {
    TRACE(Trace::kError, "Memory allocation failure (%d)", 1);
    return -1;
  }
  if (length) memcpy(copy, bytes, length);

  // Both arrays grow by one; either failing is the array failing to grow.
  Pattern *grown = static_cast<Pattern *>(realloc(patterns, (count + 1) * sizeof(Pattern)));
  if (grown) patterns = grown;
  Probe *grownProbes = grown ? static_cast<Probe *>(realloc(probes, (count + 1) * sizeof(Probe))) : nullptr;
  if (grownProbes) probes = grownProbes;
  if (!grown || !grownProbes) {
    TRACE(Trace::kError, "Memory allocation failure (realloc)");
    free(copy);
    clear();
    return -1;
  }
  patterns[count] = Pattern{offset, copy, length, mode};

  // The probe goes at the end of its run.
  Run run = runOf(mode, length);
  uint32_t slot = 0;
  for (int r = 0; r <= run; r++) slot += runSize[r];
  memmove(probes + slot + 1, probes + slot, (count - slot) * sizeof(Probe));
  probes[slot] = probeFor(copy, offset, length);
  runSize[run]++;
  count++;
  return 0;
}

bool PatternMatch::match(const uint8_t *frame, size_t length, uint16_t payloadOffset) const {
  const Probe *fixedFrame = probes;
  const Probe *fixedPayload = fixedFrame + runSize[kFixedFrame];
  const Probe *sliding = fixedPayload + runSize[kFixedPayload];
  for (const Probe *probe = fixedFrame; probe < fixedPayload; probe++)
    if (foundAt(*probe, probe->offset, frame, length)) return true;

  // Without a TCP or UDP payload the payload patterns are left out.
  if (payloadOffset)
    for (const Probe *probe = fixedPayload; probe < sliding; probe++)
      if (foundAt(*probe, size_t{probe->offset} + payloadOffset, frame, length)) return true;
  uint32_t all = runSize[kSlidingFrame] + (payloadOffset ? runSize[kSlidingPayload] : 0);
  if (all == 0) return false;
  Search search{sliding, runSize[kSlidingFrame], all, frame, length, payloadOffset};
  return slide(search, wide ? kWide : kNarrow);
}

void PatternMatch::clear() {
  for (uint32_t i = 0; i < count; i++) free(patterns[i].data);
  free(patterns);
  free(probes);
  patterns = nullptr;
  probes = nullptr;
  count = 0;
  for (uint32_t &size : runSize) size = 0;
}

int32_t PatternMatch::copyFrom(const PatternMatch &other) {
  if (&other == this) return 0;
  clear();
  int32_t result = 0;
  for (uint32_t i = 0; i < other.count; i++) {
    const Pattern &pattern = other.patterns[i];
    result = addPattern(pattern.data, pattern.offset, pattern.length, pattern.mode);
  }
  return result;
}
