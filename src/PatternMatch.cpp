#include "PatternMatch.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Trace.h"

namespace {

// The widest scan step, and how far into a pattern its anchors may lie.
constexpr size_t kWidest = 32;
constexpr uint16_t kAnchorWindow = 32;

}  // namespace

struct PatternMatch::Probe {
  const uint8_t *data;  // the pattern's own bytes
  uint16_t offset;
  uint16_t length;
  uint8_t firstAt;  // the anchor indices, below kAnchorWindow (sliding probes only)
  uint8_t secondAt;
  uint8_t first[kWidest];  // data[firstAt] repeated, for the vector compares
  uint8_t second[kWidest];
};

namespace {

using Probe = PatternMatch::Probe;

typedef uint8_t Vec16 __attribute__((vector_size(16)));
typedef uint8_t Vec32 __attribute__((vector_size(32)));

bool cpuHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// How common a byte is in ordinary traffic, from 0 (rare) to 3. The anchors
// are a pattern's rarest bytes, so that few positions get past them.
int commonness(uint8_t byte) {
  if (byte == 0 || byte == ' ' || byte == 0xff || (byte && strchr("etaoinsrhl", byte))) return 3;
  if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte < 4 ||
      (byte && strchr("\r\n/.,:;=-_&", byte)))
    return 2;
  if (byte < 0x80) return 1;  // capitals, other signs and control bytes
  return 0;
}

PatternMatch::Run runOf(int32_t mode, uint16_t length) {
  bool fromPayload = mode == PatternMatch::kFixedFromPayload || mode == PatternMatch::kAnyFromPayload;
  // An empty pattern is found wherever its search may start, as a fixed one is.
  bool sliding = (mode == PatternMatch::kAnyFromFrame || mode == PatternMatch::kAnyFromPayload) && length;
  if (sliding) return fromPayload ? PatternMatch::kSlidingPayload : PatternMatch::kSlidingFrame;
  return fromPayload ? PatternMatch::kFixedPayload : PatternMatch::kFixedFrame;
}

Probe probeFor(const uint8_t *data, uint16_t offset, uint16_t length) {
  Probe probe;
  memset(&probe, 0, sizeof probe);
  probe.data = data;
  probe.offset = offset;
  probe.length = length;
  uint16_t window = std::min(length, kAnchorWindow);
  if (window == 0) return probe;
  uint8_t first = 0;
  for (uint8_t i = 1; i < window; i++)
    if (commonness(data[i]) < commonness(data[first])) first = i;
  // The second anchor: the next rarest, best a byte other than the first.
  auto score = [&](uint8_t i) { return commonness(data[i]) * 2 + (data[i] == data[first]); };
  uint8_t second = window == 1 ? 0 : (first == 0 ? 1 : 0);
  for (uint8_t i = 0; i < window; i++)
    if (i != first && score(i) < score(second)) second = i;
  probe.firstAt = first;
  probe.secondAt = second;
  memset(probe.first, data[first], kWidest);
  memset(probe.second, data[second], kWidest);
  return probe;
}

bool foundAt(const Probe &probe, size_t start, const uint8_t *frame, size_t length) {
  return start + probe.length <= length &&
         (probe.length == 0 || memcmp(frame + start, probe.data, probe.length) == 0);
}

// The vector helpers take and give vectors by reference: they are always
// inlined, and so are compiled for the scan that calls them.
template <class V>
[[gnu::always_inline]] inline void load(V &vector, const uint8_t *bytes) {
  memcpy(&vector, bytes, sizeof vector);
}

[[gnu::always_inline]] inline uint32_t bits(const Vec16 &lanes) {
  __m128i x;
  memcpy(&x, &lanes, sizeof x);
  return static_cast<uint32_t>(_mm_movemask_epi8(x));
}

[[gnu::always_inline]] inline uint32_t bits(const Vec32 &lanes) {
  __m128i low, high;
  memcpy(&low, &lanes, sizeof low);
  memcpy(&high, reinterpret_cast<const uint8_t *>(&lanes) + sizeof low, sizeof high);
  return static_cast<uint32_t>(_mm_movemask_epi8(low)) |
         static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16;
}

// Lane i set where position i of the block at `bytes` holds both anchors.
template <class V>
[[gnu::always_inline]] inline void anchorsAt(V &hits, const Probe &probe, const uint8_t *bytes) {
  V got1, got2, want1, want2;
  load(got1, bytes + probe.firstAt);
  load(got2, bytes + probe.secondAt);
  load(want1, probe.first);
  load(want2, probe.second);
  hits = (got1 == want1) & (got2 == want2);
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

// One block of positions from `at`, whose bytes (and those the anchors reach)
// are at `bytes`: the frame itself, or a padded copy of its end.
template <class V>
[[gnu::always_inline]] inline bool block(const Search &s, const uint8_t *bytes, size_t at) {
  V any = {};
  for (uint32_t i = 0; i < s.all; i++) {
    V hits;
    anchorsAt(hits, s.probes[i], bytes);
    any |= hits;
  }
  if (__builtin_expect(bits(any) == 0, 1)) return false;

  // Some anchors agree: compare those positions in full, within each probe's
  // own range (from its start, and wholly inside the frame).
  for (uint32_t i = 0; i < s.all; i++) {
    V hits;
    anchorsAt(hits, s.probes[i], bytes);
    const Probe &probe = s.probes[i];
    size_t start = s.startOf(i);
    for (uint32_t lanes = bits(hits); lanes; lanes &= lanes - 1) {
      size_t position = at + static_cast<size_t>(__builtin_ctz(lanes));
      if (position >= start && position + probe.length <= s.length &&
          memcmp(s.frame + position, probe.data, probe.length) == 0)
        return true;
    }
  }
  return false;
}

template <class V>
[[gnu::always_inline]] inline bool slide(const Search &s, uint8_t reach) {
  // The positions worth a look: from the earliest start to the last place
  // where some pattern still fits.
  size_t from = SIZE_MAX, to = 0;
  for (uint32_t i = 0; i < s.all; i++) {
    size_t start = s.startOf(i);
    if (start + s.probes[i].length > s.length) continue;
    from = std::min(from, start);
    to = std::max(to, s.length - s.probes[i].length);
  }
  if (from > to) return false;

  constexpr size_t kStep = sizeof(V);
  size_t at = from;
  for (; at <= to && at + kStep + reach <= s.length; at += kStep)
    if (block<V>(s, s.frame + at, at)) return true;
  if (at > to) return false;

  // The anchors of the last positions would be read past the frame: a copy of
  // its end, padded with zeros, stands in (fewer than kStep + reach bytes).
  uint8_t tail[4 * kWidest] = {};
  memcpy(tail, s.frame + at, s.length - at);
  for (size_t done = 0; at + done <= to; done += kStep)
    if (block<V>(s, tail + done, at + done)) return true;
  return false;
}

bool slideNarrow(const Search &s, uint8_t reach) { return slide<Vec16>(s, reach); }

__attribute__((target("avx2"))) bool slideWide(const Search &s, uint8_t reach) {
  return slide<Vec32>(s, reach);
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

  // File the probe at the end of its run.
  Run run = runOf(mode, length);
  uint32_t slot = 0;
  for (int r = 0; r <= run; r++) slot += runSize[r];
  memmove(probes + slot + 1, probes + slot, (count - slot) * sizeof(Probe));
  probes[slot] = probeFor(copy, offset, length);
  runSize[run]++;
  count++;
  if (run == kSlidingFrame || run == kSlidingPayload)
    reach = std::max({reach, probes[slot].firstAt, probes[slot].secondAt});
  return 0;
}

bool PatternMatch::match(const uint8_t *frame, size_t length, uint16_t payloadOffset) const {
  const Probe *probe = probes;
  for (const Probe *end = probe + runSize[kFixedFrame]; probe < end; probe++)
    if (foundAt(*probe, probe->offset, frame, length)) return true;
  for (const Probe *end = probe + runSize[kFixedPayload]; probe < end && payloadOffset; probe++)
    if (foundAt(*probe, size_t{probe->offset} + payloadOffset, frame, length)) return true;
  probe = probes + runSize[kFixedFrame] + runSize[kFixedPayload];

  // Without a TCP or UDP payload the payload patterns are left out.
  uint32_t all = runSize[kSlidingFrame] + (payloadOffset ? runSize[kSlidingPayload] : 0);
  if (all == 0) return false;
  Search search{probe, runSize[kSlidingFrame], all, frame, length, payloadOffset};
  return wide ? slideWide(search, reach) : slideNarrow(search, reach);
}

void PatternMatch::clear() {
  for (uint32_t i = 0; i < count; i++) free(patterns[i].data);
  free(patterns);
  free(probes);
  patterns = nullptr;
  probes = nullptr;
  count = 0;
  for (uint32_t &size : runSize) size = 0;
  reach = 0;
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
