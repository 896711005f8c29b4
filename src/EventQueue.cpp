/*
 * Queues events and takes ownership: an event that does not fit is deleted here, so callers must
 * not touch it after post.
 */
#include "EventQueue.h"

#include "Trace.h"

bool EventQueue::post(ScrubEvent *event) {
  if (!tryPush(event)) {
    delete event;
    TRACE(Trace::kWarning, "Event queue is full!");
    return false;
  }
  TRACE(Trace::kVerbose, "Event sent!");
  return true;
}
