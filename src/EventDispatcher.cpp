#include "EventDispatcher.h"

#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <json-c/json.h>
#include <pthread.h>
#include <unistd.h>

#include "Trace.h"
#include "Utils.h"

namespace {

constexpr int kSleepSlices = 10;  // one second, in slices so that stop is prompt
constexpr useconds_t kSliceMicros = 100000;

const char *statusText(const ScrubEvent &event) {
  if (event.isNew) return "new";
  if (event.isContinuation) return "continuation";
  return "terminated";
}

}  // namespace

EventDispatcher::EventDispatcher(TimeSource *source, const char *scriptDir,
                                 const std::atomic<uint32_t> *level)
    : timeSource(source), scriptFolder(scriptDir ? scriptDir : kDefaultScriptDir), debugLevel(level) {}

EventDispatcher::~EventDispatcher() { stop(); }

EventQueue *EventDispatcher::addQueue() {
  EventQueue *queue = new (std::nothrow) EventQueue();
  if (!queue) throw 1;
  queues.emplace_back(queue);
  return queue;
}

void EventDispatcher::start() {
  if (thread.joinable()) return;
  stopped.store(false, std::memory_order_relaxed);
  thread = std::thread(&EventDispatcher::run, this);
  pthread_setname_np(thread.native_handle(), "E");
}

void EventDispatcher::stop() {
  // Relaxed: lone flags polled by thread "E"; the join orders the rest.
  stopping.store(true, std::memory_order_relaxed);
  stopped.store(true, std::memory_order_relaxed);
  if (thread.joinable()) thread.join();
  stopping.store(false, std::memory_order_relaxed);
  dropQueued();
}

// Events left in the rings are freed, not dispatched. Runs with no thread "E":
// the caller is the rings' only consumer now.
void EventDispatcher::dropQueued() {
  uint64_t count = 0;
  for (auto &queue : queues) {
    while (ScrubEvent *event = queue->tryPop()) {
      delete event;
      count++;
    }
  }
  if (count == 0) return;
  droppedEvents.fetch_add(count, std::memory_order_relaxed);
  TRACE(Trace::kWarning, "Event dispatcher stopped: %ju queued events dropped", static_cast<uintmax_t>(count));
}

void EventDispatcher::run() {
  if (core >= 0) Utils::bindToCore(static_cast<unsigned>(core));
  while (!stopped.load(std::memory_order_relaxed)) {
    drain();
    for (int i = 0; i < kSleepSlices && !stopped.load(std::memory_order_relaxed); i++)
      usleep(kSliceMicros);
  }
}

size_t EventDispatcher::drain() {
  size_t count = 0;
  for (auto &queue : queues) {
    while (!stopping.load(std::memory_order_relaxed)) {
      ScrubEvent *event = queue->tryPop();
      if (!event) break;
      dispatch(*event);
      delete event;
      count++;
    }
  }
  return count;
}

std::string EventDispatcher::formatEvent(const ScrubEvent &event, uint64_t counter) const {
  uint64_t start = timeSource ? timeSource->startTime() : 0;
  uint64_t uniqid = start << 32 | counter;

  char when[64] = "";
  time_t epoch = static_cast<time_t>(event.epoch);
  struct tm local;
  if (localtime_r(&epoch, &local)) strftime(when, sizeof(when), "%a %Y-%m-%d %H:%M:%S %Z", &local);

  json_object *object = json_object_new_object();
  json_object_object_add(object, "uniqid", json_object_new_int64(static_cast<int64_t>(uniqid)));
  json_object_object_add(object, "id", json_object_new_int64(static_cast<uint32_t>(counter)));
  json_object_object_add(object, "status", json_object_new_string(statusText(event)));
  json_object_object_add(object, "type", json_object_new_int(event.type));
  json_object_object_add(object, "reason", json_object_new_int(event.reason));
  json_object_object_add(object, "epoch", json_object_new_int64(event.epoch));
  json_object_object_add(object, "time", json_object_new_string(when));
  json_object_object_add(object, "duration", json_object_new_int(event.duration));
  json_object_object_add(object, "thread", json_object_new_int(event.thread));
  // The stored name is NUL-terminated within its 64 bytes; bound it anyway.
  json_object_object_add(object, "target_id",
                         json_object_new_string_len(event.target, static_cast<int>(strnlen(
                                                        event.target, sizeof(event.target)))));
  // Read without a lock: a single word that may change at any time.
  uint32_t level = debugLevel ? debugLevel->load(std::memory_order_relaxed) : 0;
  json_object_object_add(object, "debug_level", json_object_new_int64(level));
  std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
  json_object_put(object);
  return text;
}

void EventDispatcher::dispatch(const ScrubEvent &event) {
  uint64_t counter = eventCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t start = timeSource ? timeSource->startTime() : 0;
  TRACE(Trace::kVerbose, "Dispatching event %ju", static_cast<uintmax_t>(start << 32 | counter));
  runScripts(formatEvent(event, counter));
}

// Runs every executable of the events folder with the line on its standard
// input. The line goes without its line end: runScript adds one, so that the
// script reads exactly one line. Each run is bounded; once stop is called the
// running script is cut short and no later one starts.
void EventDispatcher::runScripts(const std::string &line) {
  DIR *dir = opendir(scriptFolder.c_str());
  if (!dir) return;
  Utils::ScriptLimits limits;
  limits.timeoutMs = scriptTimeoutMs;
  limits.graceMs = kStopGraceMs;
  limits.hurry = &stopping;
  while (struct dirent *entry = readdir(dir)) {
    if (stopping.load(std::memory_order_relaxed)) break;
    if (entry->d_name[0] == '.') continue;
    char path[kMaxScriptPath + 1];
    int length = snprintf(path, sizeof(path), "%s/%s", scriptFolder.c_str(), entry->d_name);
    // A cut path could name another file: skip it instead.
    if (length < 0 || static_cast<size_t>(length) > kMaxScriptPath) continue;
    bool killed = false;
    Utils::runScript(path, line.data(), line.size(), limits, &killed);
    if (killed) TRACE(Trace::kWarning, "Event script %s did not end in time: killed", path);
  }
  closedir(dir);
}
