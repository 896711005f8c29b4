// Payload byte patterns of one profile: a frame holding any of them at the
// configured place is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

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

  PatternMatch() = default;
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

 private:
  Pattern *patterns = nullptr;
  uint32_t count = 0;
};
