// An attack event: a target's alarm starts, goes on or ends, or a rate limit
// refused traffic. The producer allocates it; the event dispatcher frees it.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

struct ScrubEvent {
  static constexpr size_t kTargetSize = 64;  // 63 characters and the NUL

  int32_t type;
  int32_t reason;
  uint8_t isNew;           // first event of an alarm
  uint8_t isContinuation;  // extends a running alarm
  uint32_t epoch;          // Unix second of the event
  int32_t duration;        // seconds the alarm is expected to last
  int32_t thread;          // queue number of the posting bridge
  char target[kTargetSize];

  // A zeroed event on the heap, or null when memory is short. The target name
  // keeps its first 63 characters; null means none.
  static ScrubEvent *create(int32_t type, int32_t reason, bool isNew, bool isContinuation,
                            uint32_t epoch, int32_t duration, int32_t thread, const char *target) {
    ScrubEvent *event = new (std::nothrow) ScrubEvent{};
    if (!event) return nullptr;
    event->type = type;
    event->reason = reason;
    event->isNew = isNew ? 1 : 0;
    event->isContinuation = isContinuation ? 1 : 0;
    event->epoch = epoch;
    event->duration = duration;
    event->thread = thread;
    if (target) {
      size_t length = strnlen(target, kTargetSize - 1);
      memcpy(event->target, target, length);
      event->target[length] = '\0';
    }
    return event;
  }
};
