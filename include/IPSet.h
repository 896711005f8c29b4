// A set of IPv4 and IPv6 prefixes: each entry maps a prefix to a data word and
// carries a timestamp, a hit count and an optional lifetime. Lookups are
// longest-prefix matches that take no lock and allocate nothing. A set has no
// lock of its own: it belongs to one thread.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ChunkedArray.h"
#include "IpAddress.h"
#include "IpPrefix.h"
#include "patricia.h"

class Redis;
class TimeSource;

// Called as (data, owner) whenever an entry's data is dropped.
typedef void (*IPSetFreeCallback)(void *data, void *owner);
// Called per entry by IPSet::walk; a negative result stops the walk.
typedef int (*IPSetWalkCallback)(const IpPrefix &prefix, void *data, uint64_t timestamp, uint64_t timeout,
                                 uint64_t hits, void *context);

class IPSet {
 public:
  static constexpr uint32_t kDefaultPurgeBudget = 100;
  // Profile kinds as attacker entries store them (data = kind + 1).
  static constexpr int kKindDefault = 1;
  static constexpr int kKindWhite = 2;
  static constexpr int kKindBlack = 3;
  static constexpr int kKindGray = 4;
  // "DEFAULT" 1, "WHITE" 2, "BLACK" 3, "GRAY" 4, anything else 0.
  static int kindFromName(const char *name);

  // Without an owner the set itself is handed to the callback.
  IPSet(IPSetFreeCallback freeCallback, void *freeOwner, TimeSource *timeSource,
        uint32_t purgeBudget = kDefaultPurgeBudget);
  ~IPSet();
  IPSet(const IPSet &) = delete;
  IPSet &operator=(const IPSet &) = delete;

  // A free callback for attacker sets created without an owner: takes one off
  // the set's WHITE or BLACK count for the kind the data stands for.
  static void profileCountCallback(void *data, void *owner);
  static void *profileData(int kind) { return reinterpret_cast<void *>(static_cast<uintptr_t>(kind + 1)); }

  // Adding a prefix that is present replaces its data (the old data goes
  // through the free callback), times and lifetime, and resets its hits.
  // Lifetimes are microseconds, 0 for none. 0, or -1 for bad bits or no memory.
  int addIPv4(const uint8_t address[4], int bits, void *data, uint64_t timestamp, uint64_t timeout);
  int addIPv6(const uint8_t address[16], int bits, void *data, uint64_t timestamp, uint64_t timeout);
  int addProfilePrefix(const IpPrefix &prefix, int kind, uint64_t timestamp, uint64_t timeout);

  // 0 removed, -1 bad bits, -2 not present.
  int removeIPv4(const uint8_t address[4], int bits);
  int removeIPv6(const uint8_t address[16], int bits);

  // Longest covering prefix: its data, hits + 1; null when none covers.
  // Inline: the decision makes several per packet.
  void *bestMatchIPv4(const uint8_t address[4], int bits = 32) {
    if (bits == 32) {
      uint32_t slot = patricia_best_slot_ipv4(&tree4, hostOrderIPv4(address));
      return slot ? countHit(*patricia_slot_entry(tree4.slots, slot)) : nullptr;
    }
    if (static_cast<unsigned>(bits) > 32) return refuseBits(bits, 32);
    return countHit(patricia_best_ipv4(&tree4, hostOrderIPv4(address), static_cast<uint32_t>(bits)));
  }
  void *bestMatchIPv6(const uint8_t address[16], int bits = 128) {
    if (static_cast<unsigned>(bits) > 128) return refuseBits(bits, 128);
    return countHit(patricia_best_ipv6(&tree6, address, static_cast<uint32_t>(bits)));
  }
  // The profile kind (data - 1) of the longest covering prefix, hits + 1; 0 for none.
  int lookupProfileKindIPv4(const uint8_t address[4], int bits = 32) { return kindOf(bestMatchIPv4(address, bits)); }
  int lookupProfileKindIPv6(const uint8_t address[16], int bits = 128) {
    return kindOf(bestMatchIPv6(address, bits));
  }
  // As bestMatch, with the entry's prefix, timestamp and hits; hits unchanged.
  void *lookupIPv4Details(const uint8_t address[4], int bits, IpPrefix *prefix, uint64_t *timestamp,
                          uint64_t *hits) const;
  void *lookupIPv6Details(const uint8_t address[16], int bits, IpPrefix *prefix, uint64_t *timestamp,
                          uint64_t *hits) const;
  void *findExactIPv4(const uint8_t address[4], int bits);
  void *findExactIPv6(const uint8_t address[16], int bits);

  // Filters: null matches every entry. Each returns the number removed.
  int removeEntries(void *filter);
  int removeTimed(void *filter);
  // Removes entries whose lifetime has run out by the time source's clock, the
  // soonest due first, at most purgeBudget per call (0: no limit).
  int expire(void *filter);
  // Entries in insertion order with a timestamp of at least since; the number
  // visited, or the first negative callback result. The callback must not
  // change the set.
  int walk(void *filter, uint64_t since, IPSetWalkCallback callback, void *context) const;
  int clear();

  // Parses the text strictly; adds (no time, no lifetime) or removes it.
  // 0 ok, -1 bad bits, -2 not present, -3 unparsable.
  int applyText(const char *text, void *data, bool add);
  // One prefix per line ('#' comments, blank lines skipped); lines added, or -1.
  int loadFile(const char *path, void *data);
  void dump() const;

  // Adds every subnet of the attacker lists stored for a target ("global" for
  // the global lists); the number of entries added.
  int loadAttackersLists(Redis &redis, const char *name);

  // From now on the set is changed by a processing thread: no lookup table is
  // built, moved or dropped on the spot and new memory stays on ordinary
  // pages, so no insertion or removal waits on a build or a huge-page fault.
  // Sets built away from the datapath (before a swap) move their IPv4 table
  // to huge pages, and build their IPv6 trie, as they grow.
  void onDatapath() {
    if (tree4.datapath) return;
    patricia_set_datapath(&tree4);
    patricia_set_datapath(&tree6);
  }

  int32_t size() const { return count; }
  uint32_t timedEntries() const { return static_cast<uint32_t>(expiryHeap.size()); }

  patricia_tree_t tree4;
  patricia_tree_t tree6;
  void *freeOwner;
  IPSetFreeCallback freeCallback;
  int32_t count = 0;
  uint32_t purgeBudget;
  patricia_node_t *entryList = nullptr;  // first entry; circular, insertion order
  TimeSource *timeSource;
  uint64_t whiteCount = 0;
  uint64_t blackCount = 0;

 private:
  static uint32_t hostOrderIPv4(const uint8_t address[4]) {
    uint32_t a;
    memcpy(&a, address, sizeof(a));
    return ntohl(a);
  }
  static void *countHit(patricia_entry &entry) {
    entry.hits++;
    return entry.data;
  }
  static void *countHit(patricia_entry *entry) { return entry ? countHit(*entry) : nullptr; }
  static void *countHit(patricia_node_t *node) { return countHit(node ? node->entry : nullptr); }
  static int kindOf(void *data) { return data ? static_cast<int>(reinterpret_cast<uintptr_t>(data)) - 1 : 0; }
  // Logs the bad bit count; null.
  [[gnu::cold]] static void *refuseBits(int bits, int maxbits);

  int insertEntry(patricia_tree_t *tree, prefix_t *key, void *data, uint64_t timestamp, uint64_t timeout);
  int removePrefix(patricia_tree_t *tree, prefix_t *key);
  void removeEntry(patricia_tree_t *tree, patricia_node_t *node);
  int removeMatching(void *filter, bool timedOnly);
  patricia_tree_t *treeOf(const patricia_node_t *node) {
    return node->prefix->family == AF_INET ? &tree4 : &tree6;
  }

  void linkEntry(patricia_node_t *node);
  void unlinkEntry(patricia_node_t *node);

  // Entries with a lifetime, as a binary min-heap by due time.
  bool heapPush(patricia_node_t *node);
  void heapErase(patricia_node_t *node);
  void heapSiftUp(size_t at);
  void heapSiftDown(size_t at);
  void heapPlace(size_t at, patricia_node_t *node);
  ChunkedArray<patricia_node_t *> expiryHeap;
};

// Text parsers. parseAddress: IPv6 when the text has ':', else IPv4 in the
// inet_aton forms; 0 or -1.
int parseAddress(const char *text, IpAddress *out);
// "address[/bits]", strictly: IPv4 as one to four decimal parts of at most 255
// (missing parts are 0: "10/8" is 10.0.0.0/8), bits 0..32 (default 32); IPv6 as
// inet_pton takes it, bits 0..128 (default 128); nothing may follow. 0 or -1.
int parsePrefix(const char *text, IpPrefix *out);
// The forms stored data may hold: parts read as "%u.%u.%u.%u" keeping their low
// 8 bits, text after the numbers ignored. 0 or -1.
int parsePrefixTolerant(const char *text, IpPrefix *out);
// Parses the text and writes the standard address text and "/bits" into out
// (which may be the text itself); host bits are kept. 1, or 0 on a parse
// failure or when out is too small.
int normalisePrefix(const char *text, char *out, size_t outSize);
// "address/bits" of the prefix into a buffer of kPrefixTextSize bytes; returns
// the buffer, or "(Null)" when the prefix cannot be written.
const char *formatPrefix(const IpPrefix &prefix, char *buffer);
// Fills a stack key; -1 (logged) when bits is negative or above maxbits.
int initIPv4Key(prefix_t *key, const uint8_t address[4], int bits, int maxbits = 32);
int initIPv6Key(prefix_t *key, const uint8_t address[16], int bits, int maxbits = 128);
