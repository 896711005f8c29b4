// Prefix tree: a path-compressed binary radix trie (Patricia) over address bits,
// whose nodes also carry the fields of an IPSet entry. Host lookups of an IPv4
// tree go through one flat table (patricia_ipv4.h) naming 32-bit slots, and
// the data and hit count of each IPv4 prefix sit in dense blocks of 16-byte
// entries by slot, so that a lookup touches one small entry and no node. The
// lookups of an IPv6 tree go through a small array, a multibit index and, when
// large, a trie (patricia_ipv6.h), which reach the node, so an IPv6 node keeps
// its entry inside itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "patricia_ipv4.h"

constexpr uint32_t PATRICIA_MAXBITS = 128;

// A tree key. Keys on the caller's stack have ref_count 0; heap keys 1 or more.
struct prefix_t {
  uint16_t family;  // AF_INET or AF_INET6
  uint16_t bitlen;
  int32_t ref_count;
  union {
    uint8_t bytes[16];
    uint32_t v4;
  } add;  // network order; heap copies hold only the family's bytes
};

// What a lookup reads and counts: first, together.
struct patricia_entry {
  void *data;
  uint64_t hits;
};

// The first cache line holds what a descent reads (and an IPv6 lookup's entry);
// the rest what the set's lists and the final compare read.
struct patricia_node_t {
  patricia_node_t *l, *r, *parent;
  prefix_t *prefix;       // points at key, or null for a glue node
  uint32_t bit;           // bit tested here; the prefix length for prefix nodes
  uint32_t expiryIndex;   // position + 1 in the owning set's expiry heap, 0 = none
  patricia_entry *entry;  // data and hits of the prefix; null for a glue node
  patricia_entry own;     // the entry of an IPv6 prefix
  uint64_t timestamp;     // microseconds, the caller's insertion time
  uint64_t timeout;       // microseconds, 0 = never expires
  patricia_node_t *entryNext, *entryPrev;  // the owning set's entry list; null when not linked
  prefix_t key;
  uint32_t slot;  // of the entry of an IPv4 prefix; 0 otherwise
  bool pooled;    // allocated from the tree's node pool
};
static_assert(offsetof(patricia_node_t, own) + sizeof(patricia_entry) == 64, "a descent reads one line");

// The entries of an IPv4 tree's prefixes by slot (slot 0 is none), in blocks that
// never move, with the node of each slot beside them. A block of entries is a
// 2 MiB chunk: on small pages, where only the entries in use cost memory,
// until the tree is large away from the datapath (then on huge pages, so that
// reaching an entry seldom misses the TLB). A freed slot keeps the next free
// one in its data word.
//
// Prefixes of at most PATRICIA_SLOT_WIDE_BITS bits take their slots from
// blocks of their own: each covers 256 rows or more, so they answer most
// lookups of addresses spread over the whole space, and packed together
// their entries stay in cache instead of one per line among the rest.
constexpr unsigned PATRICIA_SLOT_BLOCK_BITS = 17;
constexpr uint32_t PATRICIA_SLOT_BLOCK = 1u << PATRICIA_SLOT_BLOCK_BITS;
constexpr unsigned PATRICIA_SLOT_WIDE_BITS = 16;
struct patricia_slot_class {
  uint32_t next;   // first slot never used in the class's last block; 0 = take a new block
  uint32_t freed;  // last freed slot, 0 = none
};
struct patricia_slots {
  patricia_entry **entries;
  patricia_node_t ***nodes;
  uint32_t blocks, capacity;       // blocks in use, room in the two block lists
  patricia_slot_class classes[2];  // [1]: prefixes of at most PATRICIA_SLOT_WIDE_BITS bits
  bool hugePages;                  // new blocks on huge pages
};

inline patricia_entry *patricia_slot_entry(const patricia_slots &s, uint32_t slot) {
  return &s.entries[slot >> PATRICIA_SLOT_BLOCK_BITS][slot & (PATRICIA_SLOT_BLOCK - 1)];
}
inline patricia_node_t *patricia_slot_node(const patricia_slots &s, uint32_t slot) {
  return s.nodes[slot >> PATRICIA_SLOT_BLOCK_BITS][slot & (PATRICIA_SLOT_BLOCK - 1)];
}

// One node of the IPv6 lookup index: 6 address bits. internal has a bit for
// each prefix of relative length 0..5 ending in this node, external one per child.
struct patricia_index_node {
  uint64_t external;
  uint64_t internal;
  patricia_index_node *children;  // popcount(external), in chunk order
  patricia_node_t **results;      // popcount(internal), in position order
};

struct patricia_pool;
struct patricia_v6;

// Trees with at least this many prefixes take new nodes from their pool.
constexpr int32_t PATRICIA_POOL_ON = 1 << 13;
// IPv4 trees built away from the datapath move their flat table to huge pages
// at this many prefixes, when most of its rows are written anyway.
constexpr int32_t PATRICIA_FLAT_HUGE = 1 << 15;

// IPv6 trees of at most this many prefixes also keep them in a small array,
// longest first, that a lookup scans with a compare per entry.
constexpr uint32_t PATRICIA_SMALL = 8;

// The small array: count is the number of prefixes, or above PATRICIA_SMALL
// while the tree is larger.
struct patricia_small {
  uint32_t count;
  uint8_t length[PATRICIA_SMALL];
  uint64_t hi[PATRICIA_SMALL], lo[PATRICIA_SMALL];
  uint64_t maskHi[PATRICIA_SMALL], maskLo[PATRICIA_SMALL];
  patricia_node_t *node[PATRICIA_SMALL];
};

struct patricia_tree_t {
  patricia_node_t *head;
  uint32_t maxbits;  // 32 or 128
  int32_t num_active_node;
  int32_t num_prefix_node;
  patricia_slots slots;
  patricia_flat4 *flat;     // IPv4 only, from the first prefix on
  bool flat_failed;         // no memory for it: adds fail until the tree is cleared
  patricia_index_node index;  // IPv6 only
  patricia_pool *pool;      // nodes on huge pages, once the tree has been large
  patricia_small small;     // IPv6 only
  patricia_v6 *v6;  // IPv6 only, null while small
  bool v6_failed;   // no memory for it: not tried again until the tree shrinks
  // Changed only by a processing thread (patricia_set_datapath): no lookup
  // table is built or dropped, and new memory stays on ordinary pages (a
  // huge-page fault may wait for compaction).
  bool datapath;
};

typedef void (*patricia_data_fn)(void *data, void *context);
typedef void (*patricia_walk_fn)(prefix_t *prefix, void *data);

// Bit i of an address: 0x80 >> (i % 8) in byte i / 8.
inline bool patricia_bit(const uint8_t *address, uint32_t i) {
  return (address[i >> 3] & (0x80 >> (i & 7))) != 0;
}

patricia_tree_t *New_Patricia(uint32_t maxbits);
// Initialises a tree embedded in another record.
void Init_Patricia(patricia_tree_t *tree, uint32_t maxbits);
void Clear_Patricia(patricia_tree_t *tree, patricia_data_fn callback, void *context);
void Destroy_Patricia(patricia_tree_t *tree, patricia_data_fn callback, void *context);
// From now on the tree is changed by a processing thread: insertions and
// removals keep to a bounded cost.
void patricia_set_datapath(patricia_tree_t *tree);

// Finds or inserts the node of exactly this prefix; null when out of memory.
patricia_node_t *patricia_lookup(patricia_tree_t *tree, prefix_t *key);
patricia_node_t *patricia_search_exact(patricia_tree_t *tree, const prefix_t *key);
// Longest stored prefix covering the key (inclusive: a prefix equal to it counts).
patricia_node_t *patricia_search_best2(patricia_tree_t *tree, const prefix_t *key, int inclusive);

// The same answer as patricia_search_best2(inclusive 1) for a key of bits
// (at most 32) taken from the address. Hosts read the flat table alone; a
// shorter key whose host answer is longer than itself searches the tree.
patricia_node_t *patricia_best_ipv4_tree(const patricia_tree_t *tree, uint32_t hostOrderAddress, uint32_t bits);

// The entry slot of the longest prefix covering the host, or 0.
inline uint32_t patricia_best_slot_ipv4(const patricia_tree_t *tree, uint32_t hostOrderAddress) {
  const patricia_flat4 *f = tree->flat;
  return f ? patricia_flat4_best(f, hostOrderAddress) : 0;
}

inline patricia_node_t *patricia_best_ipv4(const patricia_tree_t *tree, uint32_t hostOrderAddress, uint32_t bits) {
  const patricia_flat4 *f = tree->flat;
  if (!f) return nullptr;
  uint32_t slot = patricia_flat4_best(f, hostOrderAddress);
  if (!slot) return nullptr;
  patricia_node_t *node = patricia_slot_node(tree->slots, slot);
  if (bits >= 32 || node->prefix->bitlen <= bits) return node;
  return patricia_best_ipv4_tree(tree, hostOrderAddress, bits);
}

// IPv6: small trees answer from their small array, the rest through the
// index or the trie. Bits at most 128.
patricia_node_t *patricia_best_ipv6_index(const patricia_tree_t *tree, const uint8_t address[16], uint32_t bits);

inline patricia_node_t *patricia_best_ipv6(const patricia_tree_t *tree, const uint8_t address[16], uint32_t bits) {
  const patricia_small &s = tree->small;
  if (s.count > PATRICIA_SMALL) return patricia_best_ipv6_index(tree, address, bits);
  if (s.count == 0) return nullptr;
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; i++) {
    hi = hi << 8 | address[i];
    lo = lo << 8 | address[8 + i];
  }
  for (uint32_t i = 0; i < s.count; i++)
    if (s.length[i] <= bits && (((hi ^ s.hi[i]) & s.maskHi[i]) | ((lo ^ s.lo[i]) & s.maskLo[i])) == 0)
      return s.node[i];
  return nullptr;
}
void patricia_remove(patricia_tree_t *tree, patricia_node_t *node);

size_t patricia_walk_inorder(patricia_node_t *node, patricia_walk_fn callback);
size_t patricia_process(patricia_tree_t *tree, patricia_walk_fn callback);

// "address[/bits]" into a heap key (family 0: IPv6 when the text has ':');
// bits above the family's maximum are clamped; null when unparsable.
prefix_t *ascii2prefix(int family, const char *text);
// Text of a key; without a buffer one of 16 rotating per-thread buffers is used.
constexpr size_t kPrefixTextSize = 53;
const char *prefix_toa2x(const prefix_t *key, char *buffer, int withBits);
void Deref_Prefix(prefix_t *key);

// Debugging aids over IPv4 text, printing on standard output.
patricia_node_t *make_and_lookup(patricia_tree_t *tree, const char *text);
patricia_node_t *try_search_exact(patricia_tree_t *tree, const char *text);

// Bytes held by the tree's lookup structures (the flat table, the IPv6 index
// and trie).
size_t patricia_index_bytes(const patricia_tree_t *tree);

// The 2 MiB chunks, on transparent huge pages when asked, that nodes and lookup
// structures are cut from; null without memory.
constexpr size_t PATRICIA_HUGE_CHUNK = size_t(2) << 20;
void *patricia_huge_chunk(bool hugePages);
void patricia_huge_chunk_free(void *chunk);
// Moves mapped memory (2 MiB-aligned) to huge pages now, on the calling
// thread, which waits for them: off the datapath only. False when the kernel
// could not (the pages may follow later).
bool patricia_to_huge_pages(void *memory, size_t bytes);
// A chunk for a growing tree, freed with patricia_huge_chunk_free: on huge
// pages off the datapath; on ordinary pages on the datapath, where a fault
// must not wait for compaction (nor may pages be faulted in by another thread
// meanwhile: its compaction moves the pages this thread is reading). Null
// without memory.
void *patricia_grow_chunk(bool datapath);
