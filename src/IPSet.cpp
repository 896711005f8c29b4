/*
 * Keeps IPv4 and IPv6 prefixes in two Patricia trees, each entry carrying a data pointer, a
 * timestamp and a timeout. Entries are also linked in one circular list, which serves walks and
 * bulk removal, and those with a nonzero timeout sit in a min-heap ordered by due time, which
 * expire() drains. Tree, list, heap and count must change together, so additions go through
 * insertEntry() and removals through removeEntry(). The remaining code turns text, files and Redis
 * hashes into prefixes, and prefixes back into text.
 */
#include "IPSet.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Redis.h"
#include "RedisKeys.h"
#include "TimeSource.h"
#include "Trace.h"

namespace {

constexpr size_t kLineSize = 256;     // 255 characters and the terminator
constexpr size_t kExpireBatch = 64;   // due entries gathered per pass of a filtered expire

// Bits within 0..maxbits, else logged.
bool validBits(int bits, int maxbits) {
  if (bits >= 0 && bits <= maxbits) return true;
  TRACE(Trace::kWarning, "Invalid key [bits=%d][maxbits=%d]", bits, maxbits);
  return false;
}

// When the entry's lifetime runs out; saturates instead of wrapping.
inline uint64_t dueTime(const patricia_node_t *node) {
  uint64_t due = node->timestamp + node->timeout;
  return due < node->timestamp ? UINT64_MAX : due;
}

// A null filter accepts every entry, so entries holding null data cannot be selected on their own.
inline bool matches(const patricia_node_t *node, const void *filter) { return !filter || node->entry->data == filter; }

void fillPrefix(const patricia_node_t *node, IpPrefix *out) {
  memset(out, 0, sizeof(*out));
  out->prefixLength = node->prefix->bitlen;
  out->version = node->prefix->family == AF_INET ? 4 : 6;
  memcpy(out->address, node->prefix->add.bytes, node->prefix->family == AF_INET ? 4 : 16);
}

// A decimal number of one to three digits filling [text, end).
bool parseSmallNumber(const char *text, const char *end, unsigned *value) {
  size_t length = static_cast<size_t>(end - text);
  if (length == 0 || length > 3) return false;
  unsigned v = 0;
  for (const char *p = text; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  *value = v;
  return true;
}

// Strict IPv4 text: one to four dot-separated parts of at most 255.
int parseIPv4Parts(const char *text, uint8_t bytes[4]) {
  int parts = 0;
  const char *p = text;
  for (;;) {
    const char *end = p;
    while (*end && *end != '.') end++;
    unsigned value;
    // The count is tested first, so a fifth part is refused before it could be written past the
    // array.
    if (parts == 4 || !parseSmallNumber(p, end, &value) || value > 255) return -1;
    bytes[parts++] = static_cast<uint8_t>(value);
    if (*end == '\0') return parts;
    p = end + 1;
  }
}

// The shared end of both IPv4 parsers.
void finishIPv4(const uint8_t bytes[4], int parts, int bits, IpPrefix *out) {
  memset(out, 0, sizeof(*out));
  out->version = 4;
  out->prefixLength = bits;
  memcpy(out->address, bytes, 4);
  if (parts < bits / 8) TRACE(Trace::kWarning, "Found ip smaller than netmask\n");
}

// Splits "address/bits" into the address (copied) and the text after '/'.
bool splitPrefix(const char *text, char *address, size_t size, const char **bitsText) {
  const char *slash = strchr(text, '/');
  size_t length = slash ? static_cast<size_t>(slash - text) : strlen(text);
  if (length == 0 || length >= size) return false;
  memcpy(address, text, length);
  address[length] = '\0';
  *bitsText = slash ? slash + 1 : nullptr;
  return true;
}

}  // namespace

namespace {

// Clears the whole key, so an IPv4 key leaves no stray bytes behind its four address bytes.
// Address bits beyond the prefix length are not masked here.
int initKey(prefix_t *key, uint16_t family, const uint8_t *address, size_t bytes, int bits, int maxbits) {
  if (!validBits(bits, maxbits)) return -1;
  memset(key, 0, sizeof(*key));
  key->family = family;
  key->bitlen = static_cast<uint16_t>(bits);
  memcpy(key->add.bytes, address, bytes);
  return 0;
}

}  // namespace

int initIPv4Key(prefix_t *key, const uint8_t address[4], int bits, int maxbits) {
  return initKey(key, AF_INET, address, 4, bits, maxbits);
}

int initIPv6Key(prefix_t *key, const uint8_t address[16], int bits, int maxbits) {
  return initKey(key, AF_INET6, address, 16, bits, maxbits);
}

// Names are compared with their case; null and unknown names give 0.
int IPSet::kindFromName(const char *name) {
  if (!name) return 0;
  if (strcmp(name, "DEFAULT") == 0) return kKindDefault;
  if (strcmp(name, "WHITE") == 0) return kKindWhite;
  if (strcmp(name, "BLACK") == 0) return kKindBlack;
  if (strcmp(name, "GRAY") == 0) return kKindGray;
  return 0;
}

// Without an explicit owner the callback receives this set, which is what profileCountCallback()
// expects. A budget of 0 leaves expire() unlimited.
IPSet::IPSet(IPSetFreeCallback callback, void *owner, TimeSource *clock, uint32_t budget)
    : freeOwner(owner ? owner : this), freeCallback(callback), purgeBudget(budget), timeSource(clock) {
  Init_Patricia(&tree4, 32);
  Init_Patricia(&tree6, 128);
}

IPSet::~IPSet() {
  // Data is released through the list while the nodes still exist; the trees are then cleared
  // without a callback, so nothing is released twice.
  if (freeCallback && entryList) {
    patricia_node_t *node = entryList;
    do {
      freeCallback(node->entry->data, freeOwner);
      node = node->entryNext;
    } while (node != entryList);
  }
  Clear_Patricia(&tree4, nullptr, nullptr);
  Clear_Patricia(&tree6, nullptr, nullptr);
}

// The data pointer carries the kind plus one, so a stored 3 means kind 2. The owner must be an
// IPSet, and the counters stop at zero.
void IPSet::profileCountCallback(void *data, void *owner) {
  auto *set = static_cast<IPSet *>(owner);
  int kind = static_cast<int>(reinterpret_cast<uintptr_t>(data)) - 1;
  if (kind == kKindWhite && set->whiteCount > 0) set->whiteCount--;
  if (kind == kKindBlack && set->blackCount > 0) set->blackCount--;
}

// Entry list: circular, entryList is the oldest entry.
void IPSet::linkEntry(patricia_node_t *node) {
  if (!entryList) {
    // A sole entry points at itself, so entryNext is non-null for every linked node. insertEntry()
    // and removePrefix() use that as the membership test.
    node->entryNext = node->entryPrev = node;
    entryList = node;
    return;
  }
  // The entry before the oldest is the newest, so appending needs no search.
  patricia_node_t *tail = entryList->entryPrev;
  node->entryPrev = tail;
  node->entryNext = entryList;
  tail->entryNext = node;
  entryList->entryPrev = node;
}

void IPSet::unlinkEntry(patricia_node_t *node) {
  if (node->entryNext == node) {
    entryList = nullptr;
  } else {
    node->entryPrev->entryNext = node->entryNext;
    node->entryNext->entryPrev = node->entryPrev;
    if (entryList == node) entryList = node->entryNext;
  }
  // Null links mark the node as no longer a member.
  node->entryNext = node->entryPrev = nullptr;
}

void IPSet::heapPlace(size_t at, patricia_node_t *node) {
  expiryHeap[at] = node;
  // Stored one higher than the position, so that 0 can mean "not in the heap".
  node->expiryIndex = static_cast<uint32_t>(at + 1);
}

// Moves later-due parents down into the gap and places the node once at the end. From position 4
// the parent is (4 - 1) / 2 = 1.
void IPSet::heapSiftUp(size_t at) {
  patricia_node_t *node = expiryHeap[at];
  uint64_t due = dueTime(node);
  while (at > 0) {
    size_t parent = (at - 1) / 2;
    if (dueTime(expiryHeap[parent]) <= due) break;
    heapPlace(at, expiryHeap[parent]);
    at = parent;
  }
  heapPlace(at, node);
}

void IPSet::heapSiftDown(size_t at) {
  size_t n = expiryHeap.size();
  patricia_node_t *node = expiryHeap[at];
  uint64_t due = dueTime(node);
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) break;
    // Picks the earlier-due child, since the one moved up becomes the parent of the other.
    // Position 1 has children 3 and 4.
    if (child + 1 < n && dueTime(expiryHeap[child + 1]) < dueTime(expiryHeap[child])) child++;
    if (dueTime(expiryHeap[child]) >= due) break;
    heapPlace(at, expiryHeap[child]);
    at = child;
  }
  heapPlace(at, node);
}

bool IPSet::heapPush(patricia_node_t *node) {
  if (!expiryHeap.push_back(node)) return false;
  heapSiftUp(expiryHeap.size() - 1);
  return true;
}

// Fills the gap with the last element, so the array stays dense. The node must be in the heap, as
// an expiryIndex of 0 would give no valid position.
void IPSet::heapErase(patricia_node_t *node) {
  size_t at = node->expiryIndex - 1;
  node->expiryIndex = 0;
  patricia_node_t *last = expiryHeap.back();
  expiryHeap.pop_back();
  if (last == node) return;
  heapPlace(at, last);
  // The moved element may come from another subtree and be due earlier than its new parent or
  // later than its new children, so both directions are tried. The second call starts from
  // wherever the first one left it.
  heapSiftUp(at);
  heapSiftDown(last->expiryIndex - 1);
}

// Adds a prefix or replaces the entry already stored under it. A replaced entry has its old data
// released, its hits reset and its place moved to the newest end of the list. On -1 the callback
// has not been run for the new data, which stays with the caller.
int IPSet::insertEntry(patricia_tree_t *tree, prefix_t *key, void *data, uint64_t timestamp, uint64_t timeout) {
  patricia_node_t *node = patricia_lookup(tree, key);
  if (!node) return -1;
  // Membership is the entry link, not the data: entries may hold data 0.
  if (node->entryNext) {
    if (freeCallback) freeCallback(node->entry->data, freeOwner);
    unlinkEntry(node);
    // Must happen before the timestamp and timeout change: the heap order relies on the due times
    // of the nodes in it.
    if (node->expiryIndex) heapErase(node);
  } else {
    count++;
  }
  node->entry->data = data;
  node->timestamp = timestamp;
  node->timeout = timeout;
  node->entry->hits = 0;
  linkEntry(node);
  // A timeout of 0 means the entry never expires, so it stays out of the heap. If the heap cannot
  // grow, the entry is taken out completely, even when it replaced an older one, which is why
  // count drops in both cases.
  if (timeout != 0 && !heapPush(node)) {
    unlinkEntry(node);
    node->entry->data = nullptr;
    patricia_remove(tree, node);
    count--;
    return -1;
  }
  return 0;
}

// Releases the data and detaches the node from list, heap and tree. It leaves count alone, so each
// caller lowers it.
void IPSet::removeEntry(patricia_tree_t *tree, patricia_node_t *node) {
  if (freeCallback) freeCallback(node->entry->data, freeOwner);
  unlinkEntry(node);
  if (node->expiryIndex) heapErase(node);
  node->entry->data = nullptr;
  patricia_remove(tree, node);
}

// Returns -2 when the prefix is not a member, including when the tree has a node for it that is
// not linked as an entry.
int IPSet::removePrefix(patricia_tree_t *tree, prefix_t *key) {
  // An exact search leaves the tree untouched when the prefix is absent.
  patricia_node_t *node = patricia_search_exact(tree, key);
  if (!node || !node->entryNext) return -2;
  removeEntry(tree, node);
  count--;
  return 0;
}

int IPSet::addIPv4(const uint8_t address[4], int bits, void *data, uint64_t timestamp, uint64_t timeout) {
  prefix_t key;
  if (initIPv4Key(&key, address, bits) < 0) return -1;
  return insertEntry(&tree4, &key, data, timestamp, timeout);
}

int IPSet::addIPv6(const uint8_t address[16], int bits, void *data, uint64_t timestamp, uint64_t timeout) {
  prefix_t key;
  if (initIPv6Key(&key, address, bits) < 0) return -1;
  return insertEntry(&tree6, &key, data, timestamp, timeout);
}

int IPSet::addProfilePrefix(const IpPrefix &prefix, int kind, uint64_t timestamp, uint64_t timeout) {
  void *data = profileData(kind);
  int rc;
  if (prefix.version == 4)
    rc = addIPv4(prefix.address, prefix.prefixLength, data, timestamp, timeout);
  else if (prefix.version == 6)
    rc = addIPv6(prefix.address, prefix.prefixLength, data, timestamp, timeout);
  else
    return -1;
  // Counted only after the insert, because replacing an entry may first run profileCountCallback()
  // for the old one. Replacing white by white then goes down one and up one, leaving the count
  // unchanged.
  if (rc != 0) return rc;
  if (kind == kKindWhite) whiteCount++;
  if (kind == kKindBlack) blackCount++;
  return 0;
}

int IPSet::removeIPv4(const uint8_t address[4], int bits) {
  prefix_t key;
  if (initIPv4Key(&key, address, bits) < 0) return -1;
  return removePrefix(&tree4, &key);
}

int IPSet::removeIPv6(const uint8_t address[16], int bits) {
  prefix_t key;
  if (initIPv6Key(&key, address, bits) < 0) return -1;
  return removePrefix(&tree6, &key);
}

void *IPSet::refuseBits(int bits, int maxbits) {
  validBits(bits, maxbits);
  return nullptr;
}

// Finds the best matching prefix that covers the address. The output pointers may be null and are
// written only when a node is found. An entry stored with null data also returns null, but its
// outputs are filled.
void *IPSet::lookupIPv4Details(const uint8_t address[4], int bits, IpPrefix *prefix, uint64_t *timestamp,
                               uint64_t *hits) const {
  if (!validBits(bits, 32)) return nullptr;
  patricia_node_t *node = patricia_best_ipv4(&tree4, hostOrderIPv4(address), static_cast<uint32_t>(bits));
  if (!node) return nullptr;
  if (prefix) fillPrefix(node, prefix);
  if (timestamp) *timestamp = node->timestamp;
  if (hits) *hits = node->entry->hits;
  return node->entry->data;
}

void *IPSet::lookupIPv6Details(const uint8_t address[16], int bits, IpPrefix *prefix, uint64_t *timestamp,
                               uint64_t *hits) const {
  if (!validBits(bits, 128)) return nullptr;
  patricia_node_t *node = patricia_best_ipv6(&tree6, address, static_cast<uint32_t>(bits));
  if (!node) return nullptr;
  if (prefix) fillPrefix(node, prefix);
  if (timestamp) *timestamp = node->timestamp;
  if (hits) *hits = node->entry->hits;
  return node->entry->data;
}

// Matches only this address with this length, unlike the best-match lookup. Null means absent, a
// bad length or an entry with null data.
void *IPSet::findExactIPv4(const uint8_t address[4], int bits) {
  prefix_t key;
  if (initIPv4Key(&key, address, bits) < 0) return nullptr;
  patricia_node_t *node = patricia_search_exact(&tree4, &key);
  return node ? node->entry->data : nullptr;
}

void *IPSet::findExactIPv6(const uint8_t address[16], int bits) {
  prefix_t key;
  if (initIPv6Key(&key, address, bits) < 0) return nullptr;
  patricia_node_t *node = patricia_search_exact(&tree6, &key);
  return node ? node->entry->data : nullptr;
}

int IPSet::removeMatching(void *filter, bool timedOnly) {
  int removed = 0;
  // The list is circular and its head may be removed on the way, so the walk is bounded by the
  // starting count instead of by returning to the head.
  int remaining = count;
  patricia_node_t *node = entryList;
  while (node && remaining-- > 0) {
    patricia_node_t *next = node->entryNext;
    if ((!timedOnly || node->timeout != 0) && matches(node, filter)) {
      removeEntry(treeOf(node), node);
      count--;
      removed++;
    }
    // When the last entry goes, next still points at that removed node, so the empty list has to
    // end the walk.
    node = entryList ? next : nullptr;
  }
  return removed;
}

int IPSet::removeEntries(void *filter) { return removeMatching(filter, false); }

int IPSet::removeTimed(void *filter) { return removeMatching(filter, true); }

// Removes entries whose due time is strictly before now and returns how many, at most purgeBudget
// when that is nonzero. Timestamps and timeouts must be in the clock's microseconds. Without a
// clock nothing expires.
int IPSet::expire(void *filter) {
  if (!timeSource) return 0;
  uint64_t now = timeSource->micros();
  size_t budget = purgeBudget ? purgeBudget : SIZE_MAX;
  size_t removed = 0;

  if (!filter) {
    // The root is always the earliest due, so the loop can stop at the first one that is not.
    while (removed < budget && !expiryHeap.empty() && dueTime(expiryHeap[0]) < now) {
      patricia_node_t *node = expiryHeap[0];
      removeEntry(treeOf(node), node);
      count--;
      removed++;
    }
    return static_cast<int>(removed);
  }

  // The due entries form the top of the heap. Each pass walks that region in
  // pre-order (no stack: heap positions lead the way), gathers a batch of
  // matching entries and removes them; entries of other data are stepped over.
  patricia_node_t *batch[kExpireBatch];
  while (removed < budget && !expiryHeap.empty() && dueTime(expiryHeap[0]) < now) {
    // With a budget of 100, the first pass may gather 64 entries and the second 36.
    size_t limit = budget - removed < kExpireBatch ? budget - removed : kExpireBatch;
    size_t found = 0;
    size_t n = expiryHeap.size();
    size_t at = 0;
    for (;;) {
      if (expiryHeap[at]->entry->data == filter) {
        batch[found++] = expiryHeap[at];
        if (found == limit) break;
      }
      size_t left = 2 * at + 1;
      // A child that is not due has no due descendants, so its whole subtree can be skipped.
      if (left < n && dueTime(expiryHeap[left]) < now) {
        at = left;
        continue;
      }
      // Climb to the nearest right sibling still inside the region.
      bool done = true;
      while (at > 0) {
        // Left children have odd positions. From 3 the sibling is 4; if that is not due, the climb
        // goes to 1 and tries 2. Reaching 0 means the region is finished.
        if (at & 1) {
          size_t sibling = at + 1;
          if (sibling < n && dueTime(expiryHeap[sibling]) < now) {
            at = sibling;
            done = false;
            break;
          }
        }
        at = (at - 1) / 2;
      }
      if (done) break;
    }
    // Removal waits until the walk is over because heapErase() moves entries to other positions.
    for (size_t i = 0; i < found; i++) {
      removeEntry(treeOf(batch[i]), batch[i]);
      count--;
    }
    removed += found;
    // A batch below its limit means the walk covered the whole due region, so no match is left. A
    // full batch may have stopped early, and the walk starts again from the root.
    if (found < limit) break;
  }
  return static_cast<int>(removed);
}

// Visits entries from oldest to newest whose timestamp is at least since. A negative callback
// result stops the walk and is returned; otherwise the result is the number of entries visited.
int IPSet::walk(void *filter, uint64_t since, IPSetWalkCallback callback, void *context) const {
  int visited = 0;
  patricia_node_t *node = entryList;
  if (!node) return 0;
  do {
    patricia_node_t *next = node->entryNext;
    if (node->timestamp >= since && matches(node, filter)) {
      IpPrefix prefix;
      fillPrefix(node, &prefix);
      int rc = callback(prefix, node->entry->data, node->timestamp, node->timeout, node->entry->hits, context);
      if (rc < 0) return rc;
      visited++;
    }
    node = next;
  } while (node != entryList);
  return visited;
}

int IPSet::clear() {
  int removed = removeEntries(nullptr);
  // Set explicitly because the free callback may be one that does not maintain these counters.
  whiteCount = 0;
  blackCount = 0;
  return removed;
}

// Returns -3 for text that does not parse, otherwise the result of the add or remove. Added
// entries have timeout 0 and so never expire.
int IPSet::applyText(const char *text, void *data, bool add) {
  IpPrefix prefix;
  if (parsePrefix(text, &prefix) < 0) {
    TRACE(Trace::kError, "Error parsing subnet %s\n", text ? text : "");
    return -3;
  }
  TRACE(Trace::kDebug, "Rule '%s' = '%p' \n", text, data);
  if (prefix.version == 4)
    return add ? addIPv4(prefix.address, prefix.prefixLength, data, 0, 0)
               : removeIPv4(prefix.address, prefix.prefixLength);
  return add ? addIPv6(prefix.address, prefix.prefixLength, data, 0, 0)
             : removeIPv6(prefix.address, prefix.prefixLength);
}

int IPSet::loadFile(const char *path, void *data) {
  if (!path) return -1;
  FILE *file = fopen(path, "r");
  if (!file) {
    TRACE(Trace::kError, "Error opening %s", path);
    return -1;
  }
  int added = 0;
  char line[kLineSize];
  while (fgets(line, sizeof(line), file)) {
    size_t length = strlen(line);
    // fgets keeps the newline, so a full buffer without one means the line goes on. The rest is
    // consumed so that it is not read as a rule of its own.
    if (length == sizeof(line) - 1 && line[length - 1] != '\n' && !feof(file)) {
      // Longer than a line may be: skip the rest of it.
      int c;
      while ((c = fgetc(file)) != EOF && c != '\n') {
      }
      TRACE(Trace::kWarning, "Skipping over-long line in %s", path);
      continue;
    }
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    if (length == 0 || line[0] == '#') continue;
    if (applyText(line, data, true) == 0) added++;
  }
  fclose(file);
  return added;
}

void IPSet::dump() const {
  patricia_node_t *node = entryList;
  if (!node) return;
  char text[kPrefixTextSize];
  do {
    TRACE(Trace::kInfo, "[IPSET] %s", prefix_toa2x(node->prefix, text, 1));
    node = node->entryNext;
  } while (node != entryList);
}

// Reads two levels: one hash whose keys are list names, then for each list a hash mapping subnets
// to kind names. A list that cannot be read is skipped, and the result counts the prefixes added.
int IPSet::loadAttackersLists(Redis &redis, const char *name) {
  RedisKey listsKey = RedisKeys::attackerLists(name);
  if (!listsKey) {
    TRACE(Trace::kWarning, "Attacker lists of '%s' not loaded: key too long", name);
    return 0;
  }
  std::vector<std::string> lists;
  redis.hashKeys(listsKey.c_str(), lists);
  int added = 0;
  for (const std::string &list : lists) {
    TRACE(Trace::kDebug, "Loading List %s.%s", name, list.c_str());
    RedisKey listKey = RedisKeys::attackers(name, list.c_str());
    if (!listKey) {
      TRACE(Trace::kWarning, "Attacker list %s.%s not loaded: key too long", name, list.c_str());
      continue;
    }
    std::vector<std::string> subnets, kinds;
    std::vector<bool> found;
    redis.hashKeys(listKey.c_str(), subnets);
    if (redis.hashGetMany(listKey.c_str(), subnets, kinds, found) < 0) continue;
    for (size_t i = 0; i < subnets.size(); i++) {
      // Keys and values come from separate calls, so a key may have no value by the time it is
      // fetched.
      if (!found[i]) continue;
      const std::string &subnet = subnets[i], &kindName = kinds[i];
      TRACE(Trace::kDebug, "Loading Attacker %s.%s.%s %s", name, list.c_str(), subnet.c_str(), kindName.c_str());
      // Stored texts may predate the strict parser: read them as they were
      // read when stored, and say what is skipped or read differently.
      IpPrefix prefix;
      if (parsePrefixTolerant(subnet.c_str(), &prefix) < 0) {
        TRACE(Trace::kWarning, "Skipping attacker %s.%s.%s: unparsable subnet", name, list.c_str(),
              subnet.c_str());
        continue;
      }
      IpPrefix strict;
      // The strict parser serves only to detect text that it would refuse; the tolerant result is
      // the one stored.
      if (parsePrefix(subnet.c_str(), &strict) < 0) {
        char text[kPrefixTextSize];
        TRACE(Trace::kWarning, "Attacker %s.%s.%s read as %s", name, list.c_str(), subnet.c_str(),
              formatPrefix(prefix, text));
      }
      if (addProfilePrefix(prefix, kindFromName(kindName.c_str()), 0, 0) == 0) added++;
    }
  }
  return added;
}

int parseAddress(const char *text, IpAddress *out) {
  if (!text) return -1;
  IpAddress address;
  memset(&address, 0, sizeof(address));
  if (strchr(text, ':')) {
    if (inet_pton(AF_INET6, text, address.address) != 1) return -1;
    address.version = 6;
  } else {
    struct in_addr in;
    if (inet_aton(text, &in) == 0) return -1;
    memcpy(address.address, &in, 4);
    address.version = 4;
  }
  *out = address;
  return 0;
}

// Without a slash the prefix is a single address, /32 or /128. On failure the output is left
// unchanged.
int parsePrefix(const char *text, IpPrefix *out) {
  if (!text) return -1;
  char address[INET6_ADDRSTRLEN];
  const char *bitsText;
  if (!splitPrefix(text, address, sizeof(address), &bitsText)) return -1;
  unsigned bits = 0;
  if (bitsText && !parseSmallNumber(bitsText, bitsText + strlen(bitsText), &bits)) return -1;

  if (strchr(address, ':')) {
    IpPrefix prefix;
    memset(&prefix, 0, sizeof(prefix));
    if (inet_pton(AF_INET6, address, prefix.address) != 1) return -1;
    if (!bitsText) bits = 128;
    if (bits > 128) return -1;
    prefix.version = 6;
    prefix.prefixLength = static_cast<int32_t>(bits);
    *out = prefix;
    return 0;
  }
  uint8_t bytes[4] = {};
  int parts = parseIPv4Parts(address, bytes);
  if (parts < 1) return -1;
  if (!bitsText) bits = 32;
  if (bits > 32) return -1;
  finishIPv4(bytes, parts, static_cast<int>(bits), out);
  return 0;
}

int parsePrefixTolerant(const char *text, IpPrefix *out) {
  if (!text) return -1;
  while (isspace(static_cast<unsigned char>(*text))) text++;
  std::string trimmed(text);
  while (!trimmed.empty() && isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  char address[INET6_ADDRSTRLEN];
  const char *bitsText;
  if (!splitPrefix(trimmed.c_str(), address, sizeof(address), &bitsText)) return -1;
  // strtol stops at the first non-digit, so "/24x" reads as 24. The -1 is replaced by the full
  // length below.
  long bits = bitsText ? strtol(bitsText, nullptr, 10) : -1;

  if (strchr(address, ':')) {
    IpPrefix prefix;
    memset(&prefix, 0, sizeof(prefix));
    if (!bitsText) bits = 128;
    if (bits < 0 || bits > 128 || inet_pton(AF_INET6, address, prefix.address) != 1) return -1;
    prefix.version = 6;
    prefix.prefixLength = static_cast<int32_t>(bits);
    *out = prefix;
    return 0;
  }
  unsigned part[4] = {};
  int parts = sscanf(address, "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
  if (parts < 1) return -1;
  if (!bitsText) bits = 32;
  if (bits < 0 || bits > 32) return -1;
  uint8_t bytes[4];
  // Keeps the low eight bits of each part, so 300 becomes 44 where the strict parser would refuse
  // it.
  for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(part[i] & 0xFF);
  finishIPv4(bytes, parts, static_cast<int>(bits), out);
  return 0;
}

// A bad length returns a constant string and leaves the buffer unwritten, so callers must use the
// returned pointer. Versions other than 4 are treated as IPv6.
const char *formatPrefix(const IpPrefix &prefix, char *buffer) {
  prefix_t key;
  int rc = prefix.version == 4 ? initIPv4Key(&key, prefix.address, prefix.prefixLength)
                               : initIPv6Key(&key, prefix.address, prefix.prefixLength);
  if (rc < 0) return "(Null)";
  return prefix_toa2x(&key, buffer, 1);
}

int normalisePrefix(const char *text, char *out, size_t outSize) {
  IpPrefix prefix;
  if (!out || outSize == 0 || parsePrefix(text, &prefix) < 0) return 0;
  char buffer[kPrefixTextSize];
  // Any pointer other than the buffer means formatting failed.
  if (formatPrefix(prefix, buffer) != buffer) {
    TRACE(Trace::kError, "Cannot write the address of subnet %s", text);
    return 0;
  }
  size_t length = strlen(buffer);
  // Equality is refused too, since the terminator needs a byte; out is not touched on failure.
  if (length >= outSize) return 0;
  memcpy(out, buffer, length + 1);
  return 1;
}
