// Prefix tree: a path-compressed binary radix trie (Patricia) over address bits,
// whose nodes also carry the fields of an IPSet entry. Beside the trie, each tree
// keeps a multibit lookup index (a tree bitmap of 6-bit strides) over the nodes
// that hold a prefix, so that longest-prefix lookups touch a handful of compact
// nodes instead of one node per bit of difference. A large IPv4 tree keeps a
// direct table of every /24 (128 MiB) in place of the index, so that a host
// lookup reads one table word, maybe one group line, and the entry itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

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

struct patricia_node_t {
  // A lookup reads data and counts a hit: both first, in one 16-byte unit.
  void *data;
  uint64_t hits;
  uint64_t timestamp;  // microseconds, the caller's insertion time
  uint64_t timeout;    // microseconds, 0 = never expires
  uint32_t bit;        // bit tested here; the prefix length for prefix nodes
  uint32_t expiryIndex;  // position + 1 in the owning set's expiry heap, 0 = none
  prefix_t *prefix;      // points at key, or null for a glue node
  patricia_node_t *l, *r, *parent;
  patricia_node_t *entryNext, *entryPrev;  // the owning set's entry list; null when not linked
  prefix_t key;
  bool pooled;  // allocated from the tree's node pool
};

// One node of the lookup index: 6 address bits. internal has a bit for each
// prefix of relative length 0..5 ending in this node, external one per child.
struct patricia_index_node {
  uint64_t external;
  uint64_t internal;
  patricia_index_node *children;  // popcount(external), in chunk order
  patricia_node_t **results;      // popcount(internal), in position order
};

struct patricia_direct;
struct patricia_stride;
struct patricia_pool;
struct patricia_v6;

// IPv4 trees with at least this many prefixes build the direct table; it is
// dropped again below the lower figure. While it lasts the index goes, and the
// lookups of keys shorter than 32 bits search the tree.
constexpr int32_t PATRICIA_DIRECT_ON = 1 << 17;
constexpr int32_t PATRICIA_DIRECT_OFF = 1 << 16;
// IPv4 trees with at least this many prefixes keep a table of every /18 (2 MiB)
// naming the longest prefix of up to 17 bits over it, and the longer prefixes
// inside it in an index of their own; dropped below the lower figure.
constexpr int32_t PATRICIA_STRIDE_ON = 1 << 14;
constexpr int32_t PATRICIA_STRIDE_OFF = 1 << 13;
// Trees with at least this many prefixes take new nodes from their pool.
constexpr int32_t PATRICIA_POOL_ON = 1 << 13;

// An IPv4 tree of more than PATRICIA_SMALL prefixes, while it has no stride or
// direct table, keeps a bit for each /16 that a stored prefix covers or lies
// in, so that most addresses outside a sparse set are answered by one read of
// an 8 KiB bitmap.
constexpr size_t PATRICIA_PRESENCE_WORDS = (size_t(1) << 16) / 64;

// Trees of at most this many prefixes also keep them in a small array,
// longest first, that a lookup scans with a compare per entry.
constexpr uint32_t PATRICIA_SMALL = 8;

// The small array: count is the number of prefixes, or above PATRICIA_SMALL
// while the tree is larger. IPv4 values sit in hi (host order, low 32 bits).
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
  patricia_index_node index;
  patricia_direct *direct;  // IPv4 only, null while small
  const uintptr_t *direct_table;  // its rows, for the inline host lookup
  patricia_stride *stride;  // IPv4 only, null while small
  patricia_pool *pool;      // nodes on huge pages, once the tree has been large
  uint64_t *presence;       // IPv4 sets between the small and the stride size: a bit per /16
  bool direct_failed;       // no memory for it: not tried again until the tree shrinks
  bool stride_failed;       // the same for the stride table
  bool index_dropped;       // the index is not kept while the direct table answers
  patricia_small small;
  patricia_v6 *v6;  // IPv6 only, null while small
  bool v6_failed;   // no memory for it: not tried again until the tree shrinks
  // Changed only by a processing thread (patricia_set_datapath): the lookup
  // tables it has are kept in step, none is built or dropped, and new chunks
  // stay on ordinary pages (a huge-page fault may wait for compaction).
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
// The same answer as patricia_search_best2(inclusive 1) through the index:
// a few compact nodes, no allocation. The key is the address's bits taken
// most significant first; bits at most maxbits.
// Small trees answer from their small array; host lookups of a tree with a
// direct table read its row inline; the rest go through the _index functions.
patricia_node_t *patricia_best_ipv4_index(const patricia_tree_t *tree, uint32_t hostOrderAddress, uint32_t bits);
patricia_node_t *patricia_best_ipv6_index(const patricia_tree_t *tree, const uint8_t address[16], uint32_t bits);

// Direct-table words with the low bit set name a group; others the node itself.
constexpr uintptr_t PATRICIA_DIRECT_GROUP = 1;

inline patricia_node_t *patricia_best_ipv4(const patricia_tree_t *tree, uint32_t hostOrderAddress, uint32_t bits) {
  if (const uintptr_t *table = tree->direct_table; table && bits == 32) {
    uintptr_t word = table[hostOrderAddress >> 8];
    if (!(word & PATRICIA_DIRECT_GROUP)) return reinterpret_cast<patricia_node_t *>(word);
  }
  const patricia_small &s = tree->small;
  if (s.count > PATRICIA_SMALL) return patricia_best_ipv4_index(tree, hostOrderAddress, bits);
  for (uint32_t i = 0; i < s.count; i++)
    if (s.length[i] <= bits && ((hostOrderAddress ^ s.hi[i]) & s.maskHi[i]) == 0) return s.node[i];
  return nullptr;
}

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

// Bytes of index memory currently allocated by the tree (nodes and arrays).
size_t patricia_index_bytes(const patricia_tree_t *tree);

// The 2 MiB chunks on transparent huge pages that the lookup structures are
// cut from; null without memory.
constexpr size_t PATRICIA_HUGE_CHUNK = size_t(2) << 20;
void *patricia_huge_chunk(bool hugePages);
void patricia_huge_chunk_free(void *chunk);
