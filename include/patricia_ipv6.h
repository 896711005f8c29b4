// Host lookups of a large IPv6 prefix tree: a multibit trie with a 16-bit
// first table and 8-bit tables below it, whose slots hold the answer itself
// (the longest prefix covering the whole slot), a table for deeper bits, or a
// small bucket listing the few longer prefixes inside the slot. A lookup reads
// the first table, a table per further 8 bits where prefixes are dense, at
// most one bucket, and the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <endian.h>

struct patricia_node_t;
struct patricia_tree_t;

namespace v6trie {

using Key = unsigned __int128;

constexpr unsigned kRootBits = 16;
constexpr unsigned kStrideBits = 8;
constexpr size_t kRootSlots = size_t(1) << kRootBits;
constexpr size_t kSlots = size_t(1) << kStrideBits;
// A bucket holds at most this many prefixes; one more turns it into a table,
// and a table holding at most kCollapse prefixes turns back into a bucket.
constexpr unsigned kBucketMax = 16;
constexpr unsigned kCollapse = kBucketMax / 2;

// A slot word: a patricia_node_t pointer (or null) when untagged, else a tagged
// Bucket or Table pointer. A bucket's word also says whether its cover is set
// and, in the 16 bits above the user address space, which sixteenths of the
// slot (the next 4 bits) its prefixes reach, so that most hosts outside them
// are answered without reading the bucket.
constexpr uintptr_t kBucketTag = 1;
constexpr uintptr_t kTableTag = 2;
constexpr uintptr_t kCoverTag = 4;
constexpr uintptr_t kPointerMask = 0x0000FFFFFFFFFFF0ull;
constexpr unsigned kReachShift = 48;
constexpr unsigned kReachBits = 4;

struct Entry {
  Key value;  // the prefix, host bits cleared
  patricia_node_t *node;
  uint32_t length;
};

// The prefixes longer than its depth inside one slot, longest first.
struct Bucket {
  patricia_node_t *cover;  // longest prefix covering the whole slot
  uint32_t count;
  uint32_t depth;  // the slot's prefix length
  Entry entries[];
};

// A table for the 8 bits after depth.
struct Table {
  uintptr_t slots[kSlots];
  patricia_node_t *cover;  // longest prefix covering the whole table
  uint32_t count;          // prefixes longer than depth inside
  uint32_t depth;
};

inline Key loadKey(const uint8_t address[16]) {
  uint64_t hi, lo;
  memcpy(&hi, address, 8);
  memcpy(&lo, address + 8, 8);
  return static_cast<Key>(be64toh(hi)) << 64 | be64toh(lo);
}

}  // namespace v6trie

// Trees with at least this many prefixes keep the trie; it goes below the
// lower figure.
constexpr int32_t PATRICIA_V6_ON = 1 << 12;
constexpr int32_t PATRICIA_V6_OFF = 1 << 11;

// The first table, the tables and the buckets come from 2 MiB chunks on
// transparent huge pages, so that reaching a bucket seldom misses the TLB;
// freed blocks wait on a list per size (sizes are multiples of 16 bytes).
constexpr size_t V6_CHUNK = size_t(2) << 20;
constexpr size_t V6_BLOCK_CLASSES = (sizeof(v6trie::Table) + 63) / 16 + 1;

struct patricia_v6 {
  uintptr_t *root;  // kRootSlots words
  size_t bytes;     // memory in use, root included
  void *chunks;     // each chunk's first word links the next
  char *next, *end;
  void *freeBlocks[V6_BLOCK_CLASSES];
  bool datapath;  // chunks from patricia_grow_chunk(true)
};

// Builds the trie over every prefix of an IPv6 tree; null without memory.
patricia_v6 *patricia_v6_build(const patricia_tree_t *tree);
void patricia_v6_free(patricia_v6 *trie);
// The node has taken its key; false without memory (the trie is then unusable).
bool patricia_v6_insert(patricia_v6 *trie, patricia_node_t *node);
// The node of the tree is about to lose its key; false without memory.
bool patricia_v6_remove(patricia_v6 *trie, patricia_tree_t *tree, patricia_node_t *node);

// Longest prefix covering the host address, or null.
inline patricia_node_t *patricia_v6_best(const patricia_v6 *trie, const uint8_t address[16]) {
  using namespace v6trie;
  Key key = loadKey(address);
  uintptr_t word = trie->root[static_cast<size_t>(key >> (128 - kRootBits))];
  unsigned shift = 128 - kRootBits;
  while (word & kTableTag) {
    shift -= kStrideBits;
    const auto *t = reinterpret_cast<const Table *>(word & kPointerMask);
    word = t->slots[static_cast<unsigned>(key >> shift) & (kSlots - 1)];
  }
  if (!(word & kBucketTag)) return reinterpret_cast<patricia_node_t *>(word);
  const auto *b = reinterpret_cast<const Bucket *>(word & kPointerMask);
  unsigned part = static_cast<unsigned>(key >> (shift - kReachBits)) & ((1u << kReachBits) - 1);
  if (!(word >> (kReachShift + part) & 1)) return word & kCoverTag ? b->cover : nullptr;
  for (uint32_t i = 0; i < b->count; i++) {
    const Entry &e = b->entries[i];
    if (((key ^ e.value) >> (128 - e.length)) == 0) return e.node;
  }
  return b->cover;
}
