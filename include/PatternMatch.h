// Payload byte patterns of one profile: a frame holding any of them at the
// configured place is dropped.
//
// Besides the list itself, each addition files the pattern in a probe table
// kept in four runs: fixed from the frame, fixed from the payload, sliding
// from the frame, sliding from the payload. match() checks the fixed ones one
// by one and searches for the sliding ones four at a time, each four in one
// pass over the frame: a block of places (16, or 32 with AVX2) is compared
// with two anchor bytes of each pattern, its two rarest, and only the places
// where both agree are compared in full.
#pragma once

#include <cstddef>
#include <cstdint>

struct PatternProbe;

class PatternMatch {
 public:
  // Where a pattern is compared.
  static constexpr int32_t kFixedFromFrame = 0;
  static constexpr int32_t kAnyFromFrame = 1;
  static constexpr int32_t kFixedFromPayload = 2;
  static constexpr int32_t kAnyFromPayload = 3;

  struct Pattern {
    uint16_t offset;
    uint8_t *data;
    uint16_t length;
    int32_t mode;
  };

  PatternMatch();
  ~PatternMatch() { clear(); }
  PatternMatch(const PatternMatch &) = delete;
  PatternMatch &operator=(const PatternMatch &) = delete;

  // 0, or -1 when memory runs out (a failed growth leaves the list empty).
  int32_t addPattern(const uint8_t *bytes, uint16_t offset, uint16_t length, int32_t mode);
  // True when a pattern is found; payloadOffset 0 means no TCP/UDP payload.
  bool match(const uint8_t *frame, size_t length, uint16_t payloadOffset) const;
  void clear();
  // Replaces this list with copies of the other's; the last addition's result.
  int32_t copyFrom(const PatternMatch &other);

  uint32_t size() const { return count; }
  const Pattern &at(uint32_t index) const { return patterns[index]; }

  // The 32-place scan is used when the CPU has AVX2. Tests turn it off to run
  // the 16-place one; returns whether the wide scan is now in use.
  bool useWideScan(bool on);

 private:
  static constexpr int kRuns = 4;

  Pattern *patterns = nullptr;
  uint32_t count = 0;
  PatternProbe *probes = nullptr;  // count entries, run after run
  uint32_t runSize[kRuns] = {};    // entries of each run
  bool wide;
};
