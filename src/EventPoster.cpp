/*
 * Builds a ScrubEvent from the caller's values and queues it under a lock that admits one producer
 * at a time.
 */
#include "EventPoster.h"

bool EventPoster::post(int32_t type, int32_t reason, bool isNew, uint32_t epoch, int32_t duration,
                       const char *target) {
  if (!queue) return false;
  // An event that is not new and has no positive duration counts as terminated.
  bool continuation = !isNew && duration > 0;
  ScrubEvent *event =
      ScrubEvent::create(type, reason, isNew, continuation, epoch, duration, thread, target);
  if (!event) return false;
  producerLock.lock();
  bool queued = queue->post(event);
  producerLock.unlock();
  return queued;
}
