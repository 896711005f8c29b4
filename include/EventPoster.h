// The producer side of one event ring: builds a ScrubEvent and stores it in
// the ring under the ring's producer lock, so that a processing thread and the
// engine's housekeeping can both post into the ring of that thread.
#pragma once

#include <cstdint>

#include "EventQueue.h"
#include "Mutex.h"

class EventPoster {
 public:
  // thread: the queue number that events carry.
  explicit EventPoster(int32_t thread = 0) : thread(thread) {}
  EventPoster(const EventPoster &) = delete;
  EventPoster &operator=(const EventPoster &) = delete;

  // The ring is attached by the engine before the thread runs; null drops
  // every event.
  void attach(EventQueue *ring) { queue = ring; }
  EventQueue *ring() const { return queue; }
  int32_t threadNumber() const { return thread; }

  // An event that is not new and has a duration is a continuation. An event
  // that cannot be allocated is dropped without a message; a full ring frees
  // it and logs "Event queue is full!". True when the event was queued.
  bool post(int32_t type, int32_t reason, bool isNew, uint32_t epoch, int32_t duration,
            const char *target);

 private:
  EventQueue *queue = nullptr;
  Mutex producerLock;
  int32_t thread;
};
