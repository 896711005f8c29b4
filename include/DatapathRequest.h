// The one-slot request mailbox of a bridge: other threads change the bridge's
// target set, attacker sets, profiles, routing tables and peer policies
// through it, and the bridge's own thread carries the request out between
// two packets, so the datapath takes no lock.
//
// Every request carries a sequence number. The bridge carries the request
// out, clears the code and then acknowledges the sequence, so that one
// acknowledgement means the mailbox is idle. A sender may post only while
// everything posted before is acknowledged and the code reads 0: a request
// that timed out is never overwritten, and whatever a request references
// (held by the mailbox as a keep-alive) stays alive until the bridge has
// acknowledged it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ArpEntry.h"
#include "IpPrefix.h"

class IPSet;
class Profile;

// Request codes (names from Utils::uiRequestName).
constexpr int32_t UI_REQ_NONE = 0;
constexpr int32_t UI_REQ_STATE = 1;
constexpr int32_t UI_REQ_VICTIM_ADD = 2;
constexpr int32_t UI_REQ_VICTIM_ADD_BULK = 3;
constexpr int32_t UI_REQ_VICTIM_DEL = 4;
constexpr int32_t UI_REQ_VICTIM_DEL_BULK = 5;
constexpr int32_t UI_REQ_PROFILE_UPDATE = 6;
constexpr int32_t UI_REQ_ATTACKER_ADD = 7;
constexpr int32_t UI_REQ_ATTACKER_ADD_BULK = 8;
constexpr int32_t UI_REQ_ATTACKERS_SWAP = 9;
constexpr int32_t UI_REQ_ATTACKER_DEL = 10;
constexpr int32_t UI_REQ_ATTACKER_DEL_BULK = 11;
constexpr int32_t UI_REQ_ATTACKER_PURGE_DYNAMIC = 12;
constexpr int32_t UI_REQ_ATTACKER_PURGE_ALL = 13;
constexpr int32_t UI_REQ_ATTACKER_LIST = 14;
constexpr int32_t UI_REQ_ATTACKER_SEARCH_DYNAMIC = 15;
constexpr int32_t UI_REQ_GLOBAL_ATTACKER_ADD = 16;
constexpr int32_t UI_REQ_GLOBAL_ATTACKER_DEL = 17;
constexpr int32_t UI_REQ_GLOBAL_ATTACKERS_SWAP = 18;
constexpr int32_t UI_REQ_GLOBAL_ATTACKER_PURGE_ALL = 19;
constexpr int32_t UI_REQ_ARP_TABLE_UPDATE = 20;
constexpr int32_t UI_REQ_ROUTING_TABLE_ADD = 21;
constexpr int32_t UI_REQ_ROUTING_TABLE_DEL = 22;
constexpr int32_t UI_REQ_PEER_POLICY_ADD = 23;
constexpr int32_t UI_REQ_PEER_POLICY_DEL = 24;
constexpr int32_t UI_REQ_HANG_TEST = 25;

// One listed entry of UI_REQ_ATTACKER_LIST.
struct AttackerRow {
  IpPrefix prefix;
  int32_t kind;       // stored data - 1, 0 when none
  uint32_t added;     // seconds
  uint32_t lifetime;  // seconds
  uint32_t reserved;
  uint64_t hits;
};
static_assert(sizeof(AttackerRow) == 48, "48-byte row");

// One row of the bulk codes: a target's subnet (prefix and name) or an
// attacker (prefix, target name and kind). A carried-out row has its name
// cleared.
struct BulkRow {
  IpPrefix prefix;
  char name[64];
  int32_t kind;
  int32_t reserved;
};

// The arguments of a request; each code reads the fields its layout names.
struct DatapathArgs {
  IpPrefix prefix{};
  char name[64] = {};          // target
  int32_t kind = 0;            // profile kind, or a listing's kind filter (0 all)
  int32_t lifetimeSeconds = 0; // 0 none
  uint64_t since = 0;          // listing: entries added at or after, microseconds
  Profile *profile = nullptr;  // staged profile of an update; stays the sender's
  // New set of a swap; the datapath owns it then. The set it replaces is
  // parked (the target's retiredList, the bridge's retiredGlobalAttackers)
  // and freed by the next swap of the same kind.
  IPSet *set = nullptr;
  ArpEntry arp{};
  RouteEntry route{};
  uint8_t mac[6] = {};
  uint16_t policy = 0;
  std::vector<BulkRow> rows;   // bulk codes

  void setName(const char *target);
};

class DatapathRequest {
 public:
  DatapathRequest() = default;
  ~DatapathRequest();
  DatapathRequest(const DatapathRequest &) = delete;
  DatapathRequest &operator=(const DatapathRequest &) = delete;

  // Sender side (one sender at a time: the engine's request lock).
  // Posts a request; false, with nothing written, while an earlier request
  // has not been acknowledged, or for code 0 (it would never be carried
  // out). keepAlive is held until the bridge has acknowledged this request
  // and the next one is posted (or reclaim()).
  bool post(int32_t code, const DatapathArgs &arguments, std::shared_ptr<const void> keepAlive = {});
  // True once the bridge has carried out everything posted and left the
  // mailbox idle: the last request is acknowledged and the code is cleared.
  bool acknowledged() const {
    // Acquire pairs with the executor's release of the sequence: its results
    // and its cleared code are visible from here on.
    if (acknowledgedSequence.load(std::memory_order_acquire) != sent) return false;
    // Relaxed: read after the acquire above, so never older than the clear;
    // only this sender writes the code again.
    return code.load(std::memory_order_relaxed) == UI_REQ_NONE;
  }
  // Drops the keep-alive of an acknowledged request; false while pending.
  bool reclaim();
  uint64_t lastPosted() const { return sent; }
  // Results of the last acknowledged request.
  int32_t result() const { return requestResult; }
  int32_t listCount() const { return requestListCount; }
  // The rows of a listing; the caller frees them with free().
  AttackerRow *takeListItems(int32_t *count);

  // Executor side (the bridge's thread).
  int32_t pending() const {
    // Acquire pairs with the sender's release in post(): the arguments and
    // the sequence number are complete.
    return code.load(std::memory_order_acquire);
  }

 private:
  friend class Bridge;

  std::atomic<int32_t> code{UI_REQ_NONE};
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> acknowledgedSequence{0};
  DatapathArgs args;
  int32_t requestResult = -1;
  int32_t requestListCount = 0;
  AttackerRow *listItems = nullptr;  // malloc'ed by the executor

  uint64_t sent = 0;                     // sender only
  std::shared_ptr<const void> hold;      // sender only
};

// Sends one request to every mailbox and waits for all of them, as the engine
// does: the poll budget (polls of pollMicros each) is shared by all mailboxes.
// The arguments of mailbox i are given by fill(i, args). Returns -1 when a
// mailbox still holds an unacknowledged request (nothing is posted, logged),
// on a time-out (logged) or when stopped is set; else in normal mode the last
// non-zero result, in list mode the last non-negative one.
struct DatapathSend {
  int32_t code = UI_REQ_NONE;
  std::function<void(size_t index, DatapathArgs &args)> fill;
  std::shared_ptr<const void> keepAlive;
  bool listMode = false;
  int32_t *perMailboxResults = nullptr;
  const std::atomic<bool> *stopped = nullptr;
  uint32_t pollBudget = 1000;
  // 0: busy polls, yielding the processor between polls after the first
  // thousand, instead of sleeping.
  uint32_t pollMicros = 100;
};
int32_t sendDatapathRequest(DatapathRequest *const *mailboxes, size_t count, const DatapathSend &send);
