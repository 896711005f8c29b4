// Thread "E": drains every event ring once a second and hands each event, as
// one JSON line, to every executable file of the events folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventQueue.h"
#include "ScrubEvent.h"
#include "TimeSource.h"

class EventDispatcher {
 public:
  static constexpr const char *kDefaultScriptDir = "/usr/share/tarvex/scripts/callbacks/events";
  static constexpr size_t kMaxScriptPath = 256;
  // A script that has not ended this long after its start is killed, with
  // every process of its group.
  static constexpr uint32_t kScriptTimeoutMs = 5000;
  // Once stop is called, the script that runs gets this long to end.
  static constexpr uint32_t kStopGraceMs = 500;

  // debugLevel is the options' event debug level, which the REST handler may
  // change at any time; null hands 0 to the scripts.
  explicit EventDispatcher(TimeSource *timeSource, const char *scriptDir = kDefaultScriptDir,
                           const std::atomic<uint32_t> *debugLevel = nullptr);
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher &) = delete;
  EventDispatcher &operator=(const EventDispatcher &) = delete;

  // A new ring, owned by the dispatcher, for one producer. Add every ring
  // before start. Throws the integer 1 when memory is short.
  EventQueue *addQueue();

  void start();
  // Ends the thread promptly: the script that runs gets kStopGraceMs, later
  // scripts and events are not run. Events still in the rings are freed and
  // counted as dropped, with one log line.
  void stop();
  bool isStopped() const { return stopped.load(std::memory_order_relaxed); }

  // One pass over every ring in registration order: each waiting event is
  // dispatched and freed; the pass ends early once stop is called. Returns how
  // many were dispatched. The thread's body; tests call it without the thread.
  size_t drain();

  // The event's JSON text without a line end; counter is its eventCounter value.
  std::string formatEvent(const ScrubEvent &event, uint64_t counter) const;

  uint64_t dispatchedCount() const { return eventCounter.load(std::memory_order_relaxed); }
  uint64_t droppedCount() const { return droppedEvents.load(std::memory_order_relaxed); }
  const std::string &scriptDir() const { return scriptFolder; }

  // Core for the thread, -1 for none; set before start.
  int32_t core = -1;
  // Bound of one script run; set before start.
  uint32_t scriptTimeoutMs = kScriptTimeoutMs;

 private:
  void run();
  void dispatch(const ScrubEvent &event);
  void runScripts(const std::string &line);
  void dropQueued();

  TimeSource *timeSource;
  std::string scriptFolder;
  std::vector<std::unique_ptr<EventQueue>> queues;
  std::atomic<bool> stopped{true};
  std::atomic<bool> stopping{false};  // set by stop until the thread has ended
  std::atomic<uint64_t> eventCounter{0};
  std::atomic<uint64_t> droppedEvents{0};
  const std::atomic<uint32_t> *debugLevel;
  std::thread thread;
};
