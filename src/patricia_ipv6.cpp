#include "patricia_ipv6.h"

#include <new>

#include "patricia.h"

static_assert(V6_CHUNK == PATRICIA_HUGE_CHUNK, "the trie is cut from the tree's chunks");

using namespace v6trie;

namespace {

constexpr size_t kRootBytes = kRootSlots * sizeof(uintptr_t);

inline bool isTable(uintptr_t word) { return word & kTableTag; }
inline bool isBucket(uintptr_t word) { return word & kBucketTag; }
inline Table *tableOf(uintptr_t word) { return reinterpret_cast<Table *>(word & kPointerMask); }
inline Bucket *bucketOf(uintptr_t word) { return reinterpret_cast<Bucket *>(word & kPointerMask); }
inline patricia_node_t *nodeOf(uintptr_t word) { return reinterpret_cast<patricia_node_t *>(word); }
inline uintptr_t wordOf(const patricia_node_t *node) { return reinterpret_cast<uintptr_t>(node); }

inline int lengthOf(const patricia_node_t *node) { return node ? node->prefix->bitlen : -1; }

inline Key maskOf(unsigned length) { return length == 0 ? 0 : ~static_cast<Key>(0) << (128 - length); }

// The key of a node's prefix, host bits cleared.
Key valueOf(const patricia_node_t *node) {
  return loadKey(node->prefix->add.bytes) & maskOf(node->prefix->bitlen);
}

// The bits of value below depth, width bits wide.
inline size_t chunkOf(Key value, unsigned depth, unsigned width) {
  return static_cast<size_t>(value >> (128 - depth - width)) & ((size_t(1) << width) - 1);
}

size_t bucketBytes(uint32_t count) { return sizeof(Bucket) + count * sizeof(Entry); }

// Tables start on a cache line.
constexpr size_t kTableBlock = (sizeof(Table) + 63) & ~size_t(63);
constexpr size_t kChunkHeader = 64;

// Cuts size bytes from the current chunk, starting a new chunk when it is
// full; null without memory.
void *carve(patricia_v6 *trie, size_t size, size_t align) {
  char *at = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(trie->next) + align - 1) & ~(align - 1));
  if (!trie->next || at + size > trie->end) {
    void *chunk = patricia_grow_chunk(trie->datapath);
    if (!chunk) return nullptr;
    *static_cast<void **>(chunk) = trie->chunks;
    trie->chunks = chunk;
    at = static_cast<char *>(chunk) + kChunkHeader;
    trie->end = static_cast<char *>(chunk) + V6_CHUNK;
  }
  trie->next = at + size;
  return at;
}

// A block of size bytes (a multiple of 16, at most kTableBlock); null without memory.
void *take(patricia_v6 *trie, size_t size) {
  void *&head = trie->freeBlocks[size / 16];
  void *block = head;
  if (block)
    head = *static_cast<void **>(block);
  else if (!(block = carve(trie, size, size == kTableBlock ? 64 : 16)))
    return nullptr;
  trie->bytes += size;
  return block;
}

void give(patricia_v6 *trie, void *block, size_t size) {
  void *&head = trie->freeBlocks[size / 16];
  *static_cast<void **>(block) = head;
  head = block;
  trie->bytes -= size;
}

// The slot word of a bucket: its pointer, tags and the parts its prefixes reach.
uintptr_t bucketWord(const Bucket *b) {
  uintptr_t reach = 0;
  for (uint32_t i = 0; i < b->count; i++) {
    const Entry &e = b->entries[i];
    unsigned span = e.length >= b->depth + kReachBits ? 0 : b->depth + kReachBits - e.length;
    uintptr_t bits = (uintptr_t(1) << (1u << span)) - 1;
    reach |= bits << (chunkOf(e.value, b->depth, kReachBits) & ~((1u << span) - 1));
  }
  return reinterpret_cast<uintptr_t>(b) | kBucketTag | (b->cover ? kCoverTag : 0) | reach << kReachShift;
}

void freeWord(patricia_v6 *trie, uintptr_t word) {
  if (isTable(word)) {
    Table *t = tableOf(word);
    for (uintptr_t slot : t->slots) freeWord(trie, slot);
    give(trie, t, kTableBlock);
  } else if (isBucket(word)) {
    give(trie, bucketOf(word), bucketBytes(bucketOf(word)->count));
  }
}

// A prefix of length covering the slot's whole range was added: the slot and
// everything below it name node where they named a shorter prefix.
void raise(uintptr_t *slot, patricia_node_t *node, int length) {
  uintptr_t word = *slot;
  if (isTable(word)) {
    Table *t = tableOf(word);
    if (lengthOf(t->cover) <= length) t->cover = node;
    for (uintptr_t &s : t->slots) raise(&s, node, length);
  } else if (isBucket(word)) {
    Bucket *b = bucketOf(word);
    if (lengthOf(b->cover) <= length) b->cover = node;
    *slot = bucketWord(b);
  } else if (lengthOf(nodeOf(word)) <= length) {
    *slot = wordOf(node);
  }
}

// A prefix covering the slot's whole range goes: what named it names cover.
void lower(uintptr_t *slot, const patricia_node_t *node, patricia_node_t *cover) {
  uintptr_t word = *slot;
  if (isTable(word)) {
    Table *t = tableOf(word);
    if (t->cover == node) t->cover = cover;
    for (uintptr_t &s : t->slots) lower(&s, node, cover);
  } else if (isBucket(word)) {
    Bucket *b = bucketOf(word);
    if (b->cover == node) b->cover = cover;
    *slot = bucketWord(b);
  } else if (nodeOf(word) == node) {
    *slot = wordOf(cover);
  }
}

// The slots of a table of width bits at depth that a prefix of length
// (depth < length <= depth + width) covers.
template <typename Apply>
void forRange(uintptr_t *slots, unsigned depth, unsigned width, Key value, unsigned length, Apply apply) {
  size_t count = size_t(1) << (depth + width - length);
  size_t first = chunkOf(value, depth, width) & ~(count - 1);
  for (size_t i = first; i < first + count; i++) apply(&slots[i]);
}

bool insertAt(patricia_v6 *trie, uintptr_t *slot, unsigned depth, const Entry &entry);

// A bucket of one more than kBucketMax prefixes at depth becomes a table.
bool splitBucket(patricia_v6 *trie, uintptr_t *slot, unsigned depth, Bucket *b) {
  auto *t = static_cast<Table *>(take(trie, kTableBlock));
  if (!t) return false;
  for (uintptr_t &s : t->slots) s = wordOf(b->cover);
  t->cover = b->cover;
  t->count = 0;
  t->depth = depth;
  *slot = reinterpret_cast<uintptr_t>(t) | kTableTag;
  // Shortest first, so that a longer prefix overrides what it lies in.
  bool complete = true;
  for (uint32_t i = b->count; i-- > 0 && complete;) complete = insertAt(trie, slot, depth, b->entries[i]);
  give(trie, b, bucketBytes(b->count));
  return complete;
}

// Adds the entry to the bucket of a slot, keeping it longest first.
bool bucketAdd(patricia_v6 *trie, uintptr_t *slot, unsigned depth, const Entry &entry) {
  Bucket *old = isBucket(*slot) ? bucketOf(*slot) : nullptr;
  uint32_t count = old ? old->count : 0;
  auto *b = static_cast<Bucket *>(take(trie, bucketBytes(count + 1)));
  if (!b) return false;
  if (old) {
    memcpy(static_cast<void *>(b), old, bucketBytes(count));
    give(trie, old, bucketBytes(count));
  } else {
    b->cover = nodeOf(*slot);
    b->depth = depth;
  }
  uint32_t at = count;
  while (at > 0 && b->entries[at - 1].length < entry.length) {
    b->entries[at] = b->entries[at - 1];
    at--;
  }
  b->entries[at] = entry;
  b->count = count + 1;
  *slot = bucketWord(b);
  if (b->count > kBucketMax && depth < 128) return splitBucket(trie, slot, depth, b);
  return true;
}

// Enters a prefix longer than depth below the slot, whose range is the
// prefix of depth bits.
bool insertAt(patricia_v6 *trie, uintptr_t *slot, unsigned depth, const Entry &entry) {
  for (;;) {
    if (!isTable(*slot)) return bucketAdd(trie, slot, depth, entry);
    Table *t = tableOf(*slot);
    t->count++;
    if (entry.length <= depth + kStrideBits) {
      forRange(t->slots, depth, kStrideBits, entry.value, entry.length,
               [&](uintptr_t *s) { raise(s, entry.node, static_cast<int>(entry.length)); });
      return true;
    }
    slot = &t->slots[chunkOf(entry.value, depth, kStrideBits)];
    depth += kStrideBits;
  }
}

Entry entryOf(patricia_node_t *node) {
  Entry e;
  e.value = valueOf(node);
  e.node = node;
  e.length = node->prefix->bitlen;
  return e;
}

// Collects the distinct prefixes longer than depth below a table.
void gather(uintptr_t word, unsigned depth, Entry *out, uint32_t *count) {
  auto add = [&](patricia_node_t *node) {
    if (lengthOf(node) <= static_cast<int>(depth)) return;
    for (uint32_t i = 0; i < *count; i++)
      if (out[i].node == node) return;
    if (*count < kBucketMax) out[(*count)++] = entryOf(node);
  };
  // A cover below the table may be a prefix of the table itself.
  if (isTable(word)) {
    add(tableOf(word)->cover);
    for (uintptr_t s : tableOf(word)->slots) gather(s, depth, out, count);
  } else if (isBucket(word)) {
    Bucket *b = bucketOf(word);
    add(b->cover);
    for (uint32_t i = 0; i < b->count; i++) add(b->entries[i].node);
  } else {
    add(nodeOf(word));
  }
}

// A table at depth holding few prefixes becomes a bucket again; false without
// memory (the table then stays).
bool collapse(patricia_v6 *trie, uintptr_t *slot) {
  Table *t = tableOf(*slot);
  Entry entries[kBucketMax];
  uint32_t count = 0;
  gather(*slot, t->depth, entries, &count);
  patricia_node_t *cover = t->cover;
  if (count == 0) {
    freeWord(trie, *slot);
    *slot = wordOf(cover);
    return true;
  }
  auto *b = static_cast<Bucket *>(take(trie, bucketBytes(count)));
  if (!b) return false;
  b->cover = cover;
  b->count = 0;
  b->depth = t->depth;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t at = b->count;
    while (at > 0 && b->entries[at - 1].length < entries[i].length) {
      b->entries[at] = b->entries[at - 1];
      at--;
    }
    b->entries[at] = entries[i];
    b->count++;
  }
  freeWord(trie, *slot);
  *slot = bucketWord(b);
  return true;
}

// Drops the entry of node from the bucket of a slot.
bool bucketRemove(patricia_v6 *trie, uintptr_t *slot, const patricia_node_t *node) {
  Bucket *b = bucketOf(*slot);
  uint32_t at = 0;
  while (at < b->count && b->entries[at].node != node) at++;
  if (at == b->count) return true;
  if (b->count == 1) {
    *slot = wordOf(b->cover);
    give(trie, b, bucketBytes(1));
    return true;
  }
  auto *smaller = static_cast<Bucket *>(take(trie, bucketBytes(b->count - 1)));
  if (!smaller) return false;
  smaller->cover = b->cover;
  smaller->depth = b->depth;
  smaller->count = 0;
  for (uint32_t i = 0; i < b->count; i++)
    if (i != at) smaller->entries[smaller->count++] = b->entries[i];
  give(trie, b, bucketBytes(b->count));
  *slot = bucketWord(smaller);
  return true;
}

}  // namespace

patricia_v6 *patricia_v6_build(const patricia_tree_t *tree) {
  auto *trie = new (std::nothrow) patricia_v6;
  if (!trie) return nullptr;
  trie->chunks = nullptr;
  trie->next = trie->end = nullptr;
  trie->datapath = false;  // built away from the datapath
  for (void *&head : trie->freeBlocks) head = nullptr;
  // The first table opens the first chunk.
  trie->root = static_cast<uintptr_t *>(carve(trie, kRootBytes, 64));
  if (!trie->root) {
    delete trie;
    return nullptr;
  }
  memset(trie->root, 0, kRootBytes);
  trie->bytes = kRootBytes;
  // Pre-order without recursion: a covering prefix before those inside it.
  patricia_node_t *stack[PATRICIA_MAXBITS + 1];
  size_t depth = 0;
  patricia_node_t *node = tree->head;
  while (node) {
    if (node->prefix && !patricia_v6_insert(trie, node)) {
      patricia_v6_free(trie);
      return nullptr;
    }
    if (node->l) {
      if (node->r) stack[depth++] = node->r;
      node = node->l;
    } else if (node->r) {
      node = node->r;
    } else {
      node = depth ? stack[--depth] : nullptr;
    }
  }
  return trie;
}

void patricia_v6_free(patricia_v6 *trie) {
  if (!trie) return;
  while (void *chunk = trie->chunks) {
    trie->chunks = *static_cast<void **>(chunk);
    patricia_huge_chunk_free(chunk);
  }
  delete trie;
}

bool patricia_v6_insert(patricia_v6 *trie, patricia_node_t *node) {
  Entry entry = entryOf(node);
  if (entry.length <= kRootBits) {
    forRange(trie->root, 0, kRootBits, entry.value, entry.length,
             [&](uintptr_t *s) { raise(s, node, static_cast<int>(entry.length)); });
    return true;
  }
  return insertAt(trie, &trie->root[chunkOf(entry.value, 0, kRootBits)], kRootBits, entry);
}

bool patricia_v6_remove(patricia_v6 *trie, patricia_tree_t *tree, patricia_node_t *node) {
  Key value = valueOf(node);
  unsigned length = node->prefix->bitlen;
  // Slots that name the prefix name the next shorter one covering it instead;
  // a prefix in a bucket is named by no slot.
  patricia_node_t *cover;
  if (length <= kRootBits) {
    cover = patricia_search_best2(tree, node->prefix, 0);
    forRange(trie->root, 0, kRootBits, value, length, [&](uintptr_t *s) { lower(s, node, cover); });
    return true;
  }
  uintptr_t *slot = &trie->root[chunkOf(value, 0, kRootBits)];
  unsigned depth = kRootBits;
  uintptr_t *shrink = nullptr;  // the shallowest table left with few prefixes
  for (;;) {
    if (!isTable(*slot)) {
      if (isBucket(*slot) && !bucketRemove(trie, slot, node)) return false;
      break;
    }
    Table *t = tableOf(*slot);
    t->count--;
    if (!shrink && t->count <= kCollapse) shrink = slot;
    if (length <= depth + kStrideBits) {
      cover = patricia_search_best2(tree, node->prefix, 0);
      forRange(t->slots, depth, kStrideBits, value, length, [&](uintptr_t *s) { lower(s, node, cover); });
      break;
    }
    slot = &t->slots[chunkOf(value, depth, kStrideBits)];
    depth += kStrideBits;
  }
  return !shrink || collapse(trie, shrink);
}
