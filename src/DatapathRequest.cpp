#include "DatapathRequest.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "Trace.h"
#include "Utils.h"

void DatapathArgs::setName(const char *target) {
  size_t length = strnlen(target, sizeof name - 1);
  memcpy(name, target, length);
  name[length] = '\0';
}

DatapathRequest::~DatapathRequest() { free(listItems); }

bool DatapathRequest::post(int32_t requestCode, const DatapathArgs &arguments,
                           std::shared_ptr<const void> keepAlive) {
  // Code 0 means "nothing pending": it cannot be posted.
  if (requestCode == UI_REQ_NONE || !acknowledged()) return false;
  hold.reset();  // the earlier request is done with what it referenced
  free(listItems);
  listItems = nullptr;
  args = arguments;
  requestResult = -1;
  requestListCount = 0;
  hold = std::move(keepAlive);
  // Relaxed: published by the release of the code below.
  sequence.store(++sent, std::memory_order_relaxed);
  // Release pairs with the executor's acquire in pending(): the arguments
  // and the sequence number are written before the code.
  code.store(requestCode, std::memory_order_release);
  return true;
}

bool DatapathRequest::reclaim() {
  if (!acknowledged()) return false;
  hold.reset();
  return true;
}

AttackerRow *DatapathRequest::takeListItems(int32_t *count) {
  AttackerRow *rows = listItems;
  if (count) *count = rows ? requestListCount : 0;
  listItems = nullptr;
  return rows;
}

namespace {
// Busy polls (pollMicros 0) before each further poll yields the processor.
constexpr uint32_t kPollSpins = 1000;
}  // namespace

int32_t sendDatapathRequest(DatapathRequest *const *mailboxes, size_t count, const DatapathSend &send) {
  const char *name = Utils::uiRequestName(send.code);
  if (send.code == UI_REQ_NONE) return -1;
  for (size_t i = 0; i < count; i++) {
    if (!mailboxes[i]->acknowledged()) {
      TRACE(Trace::kWarning, "Datapath update request [%s] refused: an earlier request is still pending", name);
      return -1;
    }
  }
  for (size_t i = 0; i < count; i++) {
    DatapathArgs args;
    if (send.fill) send.fill(i, args);
    mailboxes[i]->post(send.code, args, send.keepAlive);
  }

  // Relaxed: a flag on its own; nothing is read through it.
  auto stopped = [&] { return send.stopped && send.stopped->load(std::memory_order_relaxed); };
  uint32_t budget = send.pollBudget;
  int32_t result = 0;
  for (size_t i = 0; i < count; i++) {
    while (!mailboxes[i]->acknowledged() && budget > 0) {
      if (stopped()) return -1;
      budget--;
      if (send.pollMicros)
        std::this_thread::sleep_for(std::chrono::microseconds(send.pollMicros));
      else if (send.pollBudget - budget > kPollSpins)
        std::this_thread::yield();
    }
    if (budget == 0) {
      TRACE(Trace::kWarning, "Datapath update request [%s] timed out!", name);
      return -1;
    }
    if (stopped()) return -1;
    int32_t r = mailboxes[i]->result();
    if (send.perMailboxResults) send.perMailboxResults[i] = r;
    if (send.listMode ? r >= 0 : r != 0) result = r;
  }
  return result;
}
