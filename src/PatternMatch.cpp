#include "PatternMatch.h"

#include <cstdlib>
#include <cstring>

#include "Trace.h"

int32_t PatternMatch::addPattern(const uint8_t *bytes, uint16_t offset, uint16_t length,
                                 int32_t mode) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(length ? length : 1));
  if (!copy) {
    TRACE(Trace::kError, "Memory allocation failure (%d)", 1);
    return -1;
  }
  if (length) memcpy(copy, bytes, length);

  Pattern *grown = static_cast<Pattern *>(realloc(patterns, (count + 1) * sizeof(Pattern)));
  if (!grown) {
    TRACE(Trace::kError, "Memory allocation failure (realloc)");
    free(copy);
    clear();
    return -1;
  }
  patterns = grown;
  patterns[count++] = Pattern{offset, copy, length, mode};
  return 0;
}

namespace {

// Every position from start where the whole pattern fits; memchr skips to the
// candidates that begin with the pattern's first byte.
bool slide(const uint8_t *frame, size_t length, size_t start, const PatternMatch::Pattern &pattern) {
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

}  // namespace

bool PatternMatch::match(const uint8_t *frame, size_t length, uint16_t payloadOffset) const {
  for (uint32_t i = 0; i < count; i++) {
    const Pattern &pattern = patterns[i];
    bool fromPayload = pattern.mode == kFixedFromPayload || pattern.mode == kAnyFromPayload;
    if (fromPayload && payloadOffset == 0) continue;
    size_t start = pattern.offset + (fromPayload ? payloadOffset : 0u);

    if (pattern.mode == kAnyFromFrame || pattern.mode == kAnyFromPayload) {
      if (slide(frame, length, start, pattern)) return true;
    } else if (start + pattern.length <= length &&
               memcmp(frame + start, pattern.data, pattern.length) == 0) {
      return true;
    }
  }
  return false;
}

void PatternMatch::clear() {
  for (uint32_t i = 0; i < count; i++) free(patterns[i].data);
  free(patterns);
  patterns = nullptr;
  count = 0;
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
