#include "patricia.h"
#include "patricia_ipv6.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; the C library's header may lack it
#endif

namespace {

constexpr unsigned kStride = 6;
constexpr unsigned kMaxStack = PATRICIA_MAXBITS + 1;

// Visits every node in pre-order (a covering prefix before those inside it)
// without recursion. The children are read before the visit, so the visit may
// free the node. Stops early, returning false, when the visit returns false.
template <typename Visit>
bool preorder(patricia_node_t *node, Visit visit) {
  patricia_node_t *stack[kMaxStack];
  size_t depth = 0;
  while (node) {
    patricia_node_t *l = node->l, *r = node->r;
    if (!visit(node)) return false;
    if (l) {
      if (r) stack[depth++] = r;
      node = l;
    } else if (r) {
      node = r;
    } else {
      node = depth ? stack[--depth] : nullptr;
    }
  }
  return true;
}

// kMatch[c]: the internal positions of every prefix of relative length 0..5
// that the 6-bit chunk c lies in. Position of (length l, value v) = 2^l - 1 + v.
struct MatchTable {
  uint64_t match[64];
  uint64_t upTo[kStride];  // positions of relative length <= r
  MatchTable() {
    for (unsigned c = 0; c < 64; c++) {
      match[c] = 0;
      for (unsigned l = 0; l < kStride; l++) match[c] |= 1ull << ((1u << l) - 1 + (c >> (kStride - l)));
    }
    for (unsigned r = 0; r < kStride; r++) upTo[r] = (1ull << ((1u << (r + 1)) - 1)) - 1;
  }
};
const MatchTable kTables;

inline unsigned popcount(uint64_t v) { return static_cast<unsigned>(__builtin_popcountll(v)); }

inline size_t addressBytes(uint16_t family) { return family == AF_INET ? 4 : 16; }

// The 6 bits starting at bit shift of the address; bits past maxbits read 0.
unsigned chunkAt(const uint8_t *address, unsigned shift, unsigned maxbits) {
  unsigned byte = shift >> 3;
  unsigned limit = maxbits >> 3;
  unsigned hi = byte < limit ? address[byte] : 0;
  unsigned lo = byte + 1 < limit ? address[byte + 1] : 0;
  unsigned word = (hi << 8 | lo) << (shift & 7);
  return (word & 0xFFFF) >> (16 - kStride);
}

// True when the first bits of both addresses are equal.
bool sameLeadingBits(const uint8_t *a, const uint8_t *b, unsigned bits) {
  unsigned whole = bits >> 3;
  if (memcmp(a, b, whole) != 0) return false;
  unsigned rest = bits & 7;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

// Position of the prefix in its index node and the node's level.
// Positions count from bit base of the address (the root of the index).
void indexPlace(const prefix_t *key, unsigned maxbits, unsigned base, unsigned *level, unsigned *position) {
  unsigned length = key->bitlen - base;
  *level = length / kStride;
  unsigned rel = length - *level * kStride;
  unsigned chunk = chunkAt(key->add.bytes, base + *level * kStride, maxbits);
  *position = (1u << rel) - 1 + (chunk >> (kStride - rel));
}

// Drops the prefix from the index under root (from bit base) and frees index
// nodes left empty.
void indexRemove(patricia_index_node *root, unsigned maxbits, unsigned base, const prefix_t *key) {
  patricia_index_node *path[PATRICIA_MAXBITS / kStride + 2];
  unsigned chunks[PATRICIA_MAXBITS / kStride + 2];
  unsigned level, position;
  indexPlace(key, maxbits, base, &level, &position);
  patricia_index_node *n = root;
  for (unsigned k = 0; k < level; k++) {
    unsigned c = chunkAt(key->add.bytes, base + k * kStride, maxbits);
    path[k] = n;
    chunks[k] = c;
    if (!(n->external >> c & 1)) return;
    n = &n->children[popcount(n->external & ((1ull << c) - 1))];
  }
  uint64_t bit = 1ull << position;
  if (n->internal & bit) {
    unsigned count = popcount(n->internal);
    unsigned idx = popcount(n->internal & (bit - 1));
    memmove(n->results + idx, n->results + idx + 1, (count - idx - 1) * sizeof(*n->results));
    n->internal &= ~bit;
    if (count == 1) {
      free(n->results);
      n->results = nullptr;
    }
  }
  // Prune empty nodes bottom-up; the root stays.
  for (unsigned k = level; k > 0; k--) {
    if (n->internal || n->external) break;
    patricia_index_node *parent = path[k - 1];
    unsigned c = chunks[k - 1];
    unsigned count = popcount(parent->external);
    unsigned idx = popcount(parent->external & ((1ull << c) - 1));
    memmove(parent->children + idx, parent->children + idx + 1,
            (count - idx - 1) * sizeof(*parent->children));
    parent->external &= ~(1ull << c);
    if (count == 1) {
      free(parent->children);
      parent->children = nullptr;
    }
    n = parent;
  }
}

// Adds (or points again) the prefix of node in the index under root (from bit
// base); false when out of memory.
bool indexInsert(patricia_index_node *root, unsigned maxbits, unsigned base, patricia_node_t *node) {
  const prefix_t *key = node->prefix;
  unsigned level, position;
  indexPlace(key, maxbits, base, &level, &position);
  patricia_index_node *n = root;
  for (unsigned k = 0; k < level; k++) {
    unsigned c = chunkAt(key->add.bytes, base + k * kStride, maxbits);
    uint64_t bit = 1ull << c;
    unsigned idx = popcount(n->external & (bit - 1));
    if (!(n->external & bit)) {
      unsigned count = popcount(n->external);
      auto *children = static_cast<patricia_index_node *>(
          realloc(n->children, (count + 1) * sizeof(*n->children)));
      if (!children) {
        indexRemove(root, maxbits, base, key);
        return false;
      }
      memmove(children + idx + 1, children + idx, (count - idx) * sizeof(*children));
      memset(&children[idx], 0, sizeof(children[idx]));
      n->children = children;
      n->external |= bit;
    }
    n = &n->children[idx];
  }
  uint64_t bit = 1ull << position;
  unsigned idx = popcount(n->internal & (bit - 1));
  if (n->internal & bit) {
    n->results[idx] = node;
    return true;
  }
  unsigned count = popcount(n->internal);
  auto *results = static_cast<patricia_node_t **>(realloc(n->results, (count + 1) * sizeof(*n->results)));
  if (!results) {
    indexRemove(root, maxbits, base, key);
    return false;
  }
  memmove(results + idx + 1, results + idx, (count - idx) * sizeof(*results));
  results[idx] = node;
  n->results = results;
  n->internal |= bit;
  return true;
}

void indexFree(patricia_index_node *n) {
  unsigned count = popcount(n->external);
  for (unsigned i = 0; i < count; i++) indexFree(&n->children[i]);
  free(n->children);
  free(n->results);
  memset(n, 0, sizeof(*n));
}

size_t indexBytes(const patricia_index_node *n) {
  unsigned count = popcount(n->external);
  size_t bytes = count * sizeof(*n->children) + popcount(n->internal) * sizeof(*n->results);
  for (unsigned i = 0; i < count; i++) bytes += indexBytes(&n->children[i]);
  return bytes;
}

// Longest-prefix descent of the index over a key held in an unsigned integer of
// Width bits, most significant bit first.
template <typename Key, unsigned Width>
inline patricia_node_t *indexBest(const patricia_index_node *n, Key key, uint32_t bits) {
  patricia_node_t *const *best = nullptr;
  uint32_t shift = 0;
  for (;;) {
    unsigned c = static_cast<unsigned>(static_cast<Key>(key << shift) >> (Width - kStride));
    uint32_t rem = bits - shift;
    uint64_t m = n->internal & kTables.match[c];
    if (rem < kStride) m &= kTables.upTo[rem];
    if (m) {
      unsigned position = 63 - static_cast<unsigned>(__builtin_clzll(m));
      best = &n->results[popcount(n->internal & ((1ull << position) - 1))];
    }
    if (rem < kStride || !(n->external >> c & 1)) break;
    n = &n->children[popcount(n->external & ((1ull << c) - 1))];
    shift += kStride;
  }
  return best ? *best : nullptr;
}

}  // namespace

// A large tree takes its nodes from 2 MiB chunks (on transparent huge pages
// off the datapath), so that a descent seldom misses the TLB. Blocks come in
// power-of-two sizes from 64 bytes; freed blocks go on a free list of their
// size, and the chunks go back when the tree is cleared.
struct patricia_pool {
  static constexpr size_t kChunk = PATRICIA_HUGE_CHUNK;
  static constexpr unsigned kClasses = 7;  // 64 .. 4096 bytes
  void *chunks = nullptr;                  // each chunk's first word links the next
  void *freeLists[kClasses] = {};
  char *next = nullptr;
  char *end = nullptr;
  bool datapath = false;  // chunks from patricia_grow_chunk(true)
};

namespace {

constexpr size_t kPoolHeader = 64;

unsigned poolClass(size_t size) {
  unsigned c = 0;
  for (size_t block = 64; block < size; block <<= 1) c++;
  return c;
}

}  // namespace

// A 2 MiB-aligned chunk, on transparent huge pages when asked; null without
// memory.
void *patricia_huge_chunk(bool hugePages) {
  size_t size = patricia_pool::kChunk;
  void *raw = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + size - 1) & ~(size - 1);
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t tail = aligned + size;
  if (start + 2 * size > tail) munmap(reinterpret_cast<void *>(tail), start + 2 * size - tail);
  void *chunk = reinterpret_cast<void *>(aligned);
  // The IPv6 trie's slot words keep flags above bit 48 of the pointers cut
  // from chunks: a chunk reaching beyond counts as no memory.
  if ((aligned + size - 1) >> 48) {
    munmap(chunk, size);
    return nullptr;
  }
  if (hugePages) madvise(chunk, size, MADV_HUGEPAGE);
  return chunk;
}

void patricia_huge_chunk_free(void *chunk) { munmap(chunk, patricia_pool::kChunk); }

bool patricia_to_huge_pages(void *memory, size_t bytes) {
  madvise(memory, bytes, MADV_HUGEPAGE);
  // Older kernels refuse; khugepaged gathers the pages later then.
  return madvise(memory, bytes, MADV_COLLAPSE) == 0;
}

void *patricia_grow_chunk(bool datapath) { return patricia_huge_chunk(!datapath); }

namespace {

// A block of at least size bytes (at most 4096); null without memory.
void *poolTake(patricia_pool *pool, size_t size) {
  unsigned c = poolClass(size);
  if (void *block = pool->freeLists[c]) {
    pool->freeLists[c] = *static_cast<void **>(block);
    return block;
  }
  size_t bytes = size_t(64) << c;
  if (pool->next + bytes > pool->end) {
    void *chunk = patricia_grow_chunk(pool->datapath);
    if (!chunk) return nullptr;
    *static_cast<void **>(chunk) = pool->chunks;
    pool->chunks = chunk;
    pool->next = static_cast<char *>(chunk) + kPoolHeader;
    pool->end = static_cast<char *>(chunk) + patricia_pool::kChunk;
  }
  void *block = pool->next;
  pool->next += bytes;
  return block;
}

void poolGive(patricia_pool *pool, void *block, size_t size) {
  unsigned c = poolClass(size);
  *static_cast<void **>(block) = pool->freeLists[c];
  pool->freeLists[c] = block;
}

void poolRelease(patricia_tree_t *tree) {
  patricia_pool *pool = tree->pool;
  if (!pool) return;
  while (pool->chunks) {
    void *chunk = pool->chunks;
    pool->chunks = *static_cast<void **>(chunk);
    patricia_huge_chunk_free(chunk);
  }
  delete pool;
  tree->pool = nullptr;
}

}  // namespace
namespace {

// Entries kept longest first in parallel arrays: opens the slot for a new
// entry of the given length by moving shorter ones up, and returns it.
template <typename Move>
unsigned openSlot(const uint8_t *lengths, unsigned count, unsigned length, Move move) {
  unsigned at = count;
  for (; at > 0 && lengths[at - 1] < length; at--) move(at, at - 1);
  return at;
}

// Closes the slot at by moving the later entries down.
template <typename Move>
void closeSlot(unsigned at, unsigned count, Move move) {
  for (; at + 1 < count; at++) move(at, at + 1);
}

void smallMove(patricia_small *s, unsigned to, unsigned from) {
  s->length[to] = s->length[from];
  s->hi[to] = s->hi[from];
  s->lo[to] = s->lo[from];
  s->maskHi[to] = s->maskHi[from];
  s->maskLo[to] = s->maskLo[from];
  s->node[to] = s->node[from];
}

// Enters the prefix of node in the small array, keeping it longest first.
void smallInsert(patricia_small *s, patricia_node_t *node) {
  const prefix_t *key = node->prefix;
  unsigned length = key->bitlen;
  uint64_t hi, lo = 0, maskHi, maskLo = 0;
  if (key->family == AF_INET) {
    hi = ntohl(key->add.v4);
    maskHi = length ? uint64_t(~0u << (32 - length)) : 0;
  } else {
    memcpy(&hi, key->add.bytes, 8);
    memcpy(&lo, key->add.bytes + 8, 8);
    hi = be64toh(hi);
    lo = be64toh(lo);
    maskHi = length == 0 ? 0 : length < 64 ? ~0ull << (64 - length) : ~0ull;
    maskLo = length <= 64 ? 0 : ~0ull << (128 - length);
  }
  uint32_t at = openSlot(s->length, s->count, length, [s](unsigned to, unsigned from) { smallMove(s, to, from); });
  s->length[at] = static_cast<uint8_t>(length);
  s->hi[at] = hi & maskHi;
  s->lo[at] = lo & maskLo;
  s->maskHi[at] = maskHi;
  s->maskLo[at] = maskLo;
  s->node[at] = node;
  s->count++;
}

void smallAdded(patricia_tree_t *tree, patricia_node_t *node) {
  patricia_small *s = &tree->small;
  if (s->count < PATRICIA_SMALL)
    smallInsert(s, node);
  else
    s->count = PATRICIA_SMALL + 1;
}

// The prefix of node is going: drop it, or refill the array from the tree
// when the tree comes down to the small size again.
void smallRemoved(patricia_tree_t *tree, const patricia_node_t *node) {
  patricia_small *s = &tree->small;
  if (s->count <= PATRICIA_SMALL) {
    uint32_t at = 0;
    while (at < s->count && s->node[at] != node) at++;
    if (at == s->count) return;
    closeSlot(at, s->count, [s](unsigned to, unsigned from) { smallMove(s, to, from); });
    s->count--;
    return;
  }
  if (tree->num_prefix_node - 1 > static_cast<int32_t>(PATRICIA_SMALL)) return;
  s->count = 0;
  preorder(tree->head, [&](patricia_node_t *n) {
    if (n->prefix && n != node) smallInsert(s, n);
    return true;
  });
}

// Drops the IPv6 trie; lookups go back to the index. After a failure for
// want of memory it is not built again until the tree shrinks.
void v6Drop(patricia_tree_t *tree, bool failed) {
  patricia_v6_free(tree->v6);
  tree->v6 = nullptr;
  tree->v6_failed = failed;
}

// Slots: a free one of the class, or a new one at the end of its last block,
// in a new block when needed; 0 without memory. Slot 0 is never handed out.
uint32_t slotTake(patricia_slots *s, unsigned cls) {
  patricia_slot_class &c = s->classes[cls];
  if (uint32_t slot = c.freed) {
    c.freed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(patricia_slot_entry(*s, slot)->data));
    return slot;
  }
  if (c.next == 0) {
    uint32_t block = s->blocks;
    if ((block + 1) << PATRICIA_SLOT_BLOCK_BITS > v4flat::kSlotLimit) return 0;  // slots must fit a flat-table word
    if (s->blocks == s->capacity) {
      uint32_t capacity = s->capacity ? 2 * s->capacity : 4;
      auto *entries = static_cast<patricia_entry **>(realloc(s->entries, capacity * sizeof(*s->entries)));
      if (!entries) return 0;
      s->entries = entries;
      auto *nodes = static_cast<patricia_node_t ***>(realloc(s->nodes, capacity * sizeof(*s->nodes)));
      if (!nodes) return 0;
      s->nodes = nodes;
      s->capacity = capacity;
    }
    static_assert(PATRICIA_SLOT_BLOCK * sizeof(patricia_entry) == PATRICIA_HUGE_CHUNK, "a block is a chunk");
    auto *entries = static_cast<patricia_entry *>(patricia_huge_chunk(s->hugePages));
    auto *nodes = static_cast<patricia_node_t **>(malloc(PATRICIA_SLOT_BLOCK * sizeof(patricia_node_t *)));
    if (!entries || !nodes) {
      if (entries) patricia_huge_chunk_free(entries);
      free(nodes);
      return 0;
    }
    s->entries[block] = entries;
    s->nodes[block] = nodes;
    s->blocks++;
    c.next = block ? block << PATRICIA_SLOT_BLOCK_BITS : 1;
  }
  uint32_t slot = c.next++;
  if ((c.next & (PATRICIA_SLOT_BLOCK - 1)) == 0) c.next = 0;  // the block is full
  return slot;
}

void slotGive(patricia_slots *s, unsigned cls, uint32_t slot) {
  patricia_slot_class &c = s->classes[cls];
  patricia_slot_entry(*s, slot)->data = reinterpret_cast<void *>(static_cast<uintptr_t>(c.freed));
  s->nodes[slot >> PATRICIA_SLOT_BLOCK_BITS][slot & (PATRICIA_SLOT_BLOCK - 1)] = nullptr;
  c.freed = slot;
}

inline unsigned slotClass(const prefix_t *key) { return key->bitlen <= PATRICIA_SLOT_WIDE_BITS; }

// The tree has grown large away from the datapath: its entries move to huge
// pages now (see patricia_flat4_huge), and new blocks start on them.
void slotsHuge(patricia_slots *s) {
  if (s->hugePages) return;
  s->hugePages = true;
  for (uint32_t b = 0; b < s->blocks; b++) patricia_to_huge_pages(s->entries[b], PATRICIA_HUGE_CHUNK);
}

void slotsFree(patricia_slots *s) {
  for (uint32_t b = 0; b < s->blocks; b++) {
    patricia_huge_chunk_free(s->entries[b]);
    free(s->nodes[b]);
  }
  free(s->entries);
  free(s->nodes);
  memset(s, 0, sizeof(*s));
}

inline uint32_t hostOrder(const prefix_t *key) { return ntohl(key->add.v4); }

// A node has taken a key: give it an entry and enter it in the lookup
// structures; false without memory, nothing changed.
bool keyAdded(patricia_tree_t *tree, patricia_node_t *node) {
  if (tree->maxbits == 32) {
    if (!tree->flat && !tree->flat_failed) {
      tree->flat = patricia_flat4_new(tree->datapath);
      tree->flat_failed = !tree->flat;
    }
    uint32_t slot = tree->flat ? slotTake(&tree->slots, slotClass(node->prefix)) : 0;
    if (!slot) return false;
    patricia_entry *entry = patricia_slot_entry(tree->slots, slot);
    *entry = patricia_entry{nullptr, 0};
    tree->slots.nodes[slot >> PATRICIA_SLOT_BLOCK_BITS][slot & (PATRICIA_SLOT_BLOCK - 1)] = node;
    if (!patricia_flat4_insert(tree->flat, tree->slots, hostOrder(node->prefix), node->prefix->bitlen, slot)) {
      slotGive(&tree->slots, slotClass(node->prefix), slot);
      return false;
    }
    node->slot = slot;
    node->entry = entry;
  } else {
    if (!indexInsert(&tree->index, tree->maxbits, 0, node)) return false;
    node->own = patricia_entry{nullptr, 0};
    node->entry = &node->own;
    smallAdded(tree, node);
    if (tree->v6 && !patricia_v6_insert(tree->v6, node)) v6Drop(tree, true);
  }
  tree->num_prefix_node++;
  return true;
}

// A node is about to lose its key.
void keyRemoved(patricia_tree_t *tree, patricia_node_t *node) {
  if (tree->maxbits == 32) {
    // What named this prefix now names the next shorter one covering it.
    patricia_node_t *cover = patricia_search_best2(tree, node->prefix, 0);
    patricia_flat4_remove(tree->flat, tree->slots, hostOrder(node->prefix), node->prefix->bitlen, node->slot,
                          cover ? cover->slot : 0);
    slotGive(&tree->slots, slotClass(node->prefix), node->slot);
    node->slot = 0;
  } else {
    smallRemoved(tree, node);
    if (tree->v6 && !patricia_v6_remove(tree->v6, tree, node)) v6Drop(tree, true);
    indexRemove(&tree->index, tree->maxbits, 0, node->prefix);
  }
  node->entry = nullptr;
  tree->num_prefix_node--;
  // A tree on a processing thread keeps its tables: dropping one can mean
  // building another.
  if (tree->datapath) return;
  if (tree->num_prefix_node < PATRICIA_V6_OFF) v6Drop(tree, false);
  if (tree->num_prefix_node == 0 && tree->flat) {
    patricia_flat4_free(tree->flat);
    tree->flat = nullptr;
  }
}

patricia_node_t *newNode(patricia_tree_t *tree, uint32_t bit, const prefix_t *key) {
  void *block = tree->pool ? poolTake(tree->pool, sizeof(patricia_node_t)) : nullptr;
  auto *node = static_cast<patricia_node_t *>(block);
  if (node) {
    memset(node, 0, sizeof(*node));
    node->pooled = true;
  } else {
    node = static_cast<patricia_node_t *>(calloc(1, sizeof(patricia_node_t)));
    if (!node) return nullptr;
  }
  node->bit = bit;
  if (key) {
    node->key.family = key->family;
    node->key.bitlen = key->bitlen;
    node->key.ref_count = 1;
    memcpy(node->key.add.bytes, key->add.bytes, addressBytes(key->family));
    node->prefix = &node->key;
  }
  return node;
}

void freeNode(patricia_tree_t *tree, patricia_node_t *node) {
  if (!node->pooled) {
    free(node);
    return;
  }
  poolGive(tree->pool, node, sizeof(*node));
}

// Puts replacement where node hangs (under its parent, or as head).
void replaceChild(patricia_tree_t *tree, patricia_node_t *node, patricia_node_t *replacement) {
  patricia_node_t *parent = node->parent;
  if (!parent)
    tree->head = replacement;
  else if (parent->r == node)
    parent->r = replacement;
  else
    parent->l = replacement;
}

}  // namespace

void Init_Patricia(patricia_tree_t *tree, uint32_t maxbits) {
  if (maxbits > PATRICIA_MAXBITS) abort();  // programming error
  memset(tree, 0, sizeof(*tree));
  tree->maxbits = maxbits;
}

patricia_tree_t *New_Patricia(uint32_t maxbits) {
  auto *tree = static_cast<patricia_tree_t *>(malloc(sizeof(patricia_tree_t)));
  if (!tree) return nullptr;
  Init_Patricia(tree, maxbits);
  return tree;
}

void Clear_Patricia(patricia_tree_t *tree, patricia_data_fn callback, void *context) {
  preorder(tree->head, [&](patricia_node_t *node) {
    if (node->prefix && node->entry && node->entry->data && callback) callback(node->entry->data, context);
    freeNode(tree, node);
    tree->num_active_node--;
    return true;
  });
  tree->head = nullptr;
  tree->num_prefix_node = 0;
  memset(&tree->small, 0, sizeof(tree->small));
  patricia_flat4_free(tree->flat);
  tree->flat = nullptr;
  tree->flat_failed = false;
  slotsFree(&tree->slots);
  v6Drop(tree, false);
  poolRelease(tree);
  indexFree(&tree->index);
}

void patricia_set_datapath(patricia_tree_t *tree) {
  if (tree->datapath) return;
  tree->datapath = true;
  tree->slots.hugePages = false;  // blocks already on huge pages are backed whole
  if (tree->pool) tree->pool->datapath = true;
  if (tree->v6) tree->v6->datapath = true;
  if (tree->flat) patricia_flat4_datapath(tree->flat);
}

void Destroy_Patricia(patricia_tree_t *tree, patricia_data_fn callback, void *context) {
  Clear_Patricia(tree, callback, context);
  free(tree);
}

patricia_node_t *patricia_search_exact(patricia_tree_t *tree, const prefix_t *key) {
  uint32_t bitlen = key->bitlen;
  const uint8_t *address = key->add.bytes;
  patricia_node_t *node = tree->head;
  while (node && node->bit < bitlen) node = patricia_bit(address, node->bit) ? node->r : node->l;
  if (!node || node->bit > bitlen || !node->prefix) return nullptr;
  return sameLeadingBits(node->prefix->add.bytes, address, bitlen) ? node : nullptr;
}

patricia_node_t *patricia_search_best2(patricia_tree_t *tree, const prefix_t *key, int inclusive) {
  patricia_node_t *stack[kMaxStack];
  size_t count = 0;
  uint32_t bitlen = key->bitlen;
  const uint8_t *address = key->add.bytes;
  patricia_node_t *node = tree->head;
  while (node && node->bit < bitlen) {
    if (node->prefix) stack[count++] = node;
    node = patricia_bit(address, node->bit) ? node->r : node->l;
  }
  if (inclusive && node && node->prefix) stack[count++] = node;
  while (count > 0) {
    node = stack[--count];
    if (node->prefix->bitlen <= bitlen && sameLeadingBits(node->prefix->add.bytes, address, node->prefix->bitlen))
      return node;
  }
  return nullptr;
}

patricia_node_t *patricia_best_ipv4_tree(const patricia_tree_t *tree, uint32_t hostOrderAddress, uint32_t bits) {
  prefix_t key;
  key.family = AF_INET;
  key.bitlen = static_cast<uint16_t>(bits);
  key.ref_count = 0;
  key.add.v4 = htonl(hostOrderAddress);
  return patricia_search_best2(const_cast<patricia_tree_t *>(tree), &key, 1);
}

patricia_node_t *patricia_best_ipv6_index(const patricia_tree_t *tree, const uint8_t address[16], uint32_t bits) {
  if (tree->v6 && bits == 128) return patricia_v6_best(tree->v6, address);
  return indexBest<v6trie::Key, 128>(&tree->index, v6trie::loadKey(address), bits);
}

namespace {

// patricia_lookup without the table upkeep.
patricia_node_t *lookupOrInsert(patricia_tree_t *tree, prefix_t *key) {
  uint32_t maxbits = tree->maxbits;
  uint32_t bitlen = key->bitlen;
  const uint8_t *address = key->add.bytes;

  if (!tree->head) {
    patricia_node_t *node = newNode(tree, bitlen, key);
    if (!node) return nullptr;
    if (!keyAdded(tree, node)) {
      freeNode(tree, node);
      return nullptr;
    }
    tree->head = node;
    tree->num_active_node++;
    return node;
  }

  patricia_node_t *node = tree->head;
  while (node->bit < bitlen || !node->prefix) {
    patricia_node_t *next = node->bit < maxbits && patricia_bit(address, node->bit) ? node->r : node->l;
    if (!next) break;
    node = next;
  }

  const uint8_t *testAddress = node->prefix->add.bytes;
  uint32_t checkBit = node->bit < bitlen ? node->bit : bitlen;
  uint32_t differBit = 0;
  for (uint32_t i = 0; i * 8 < checkBit; i++) {
    uint8_t r = address[i] ^ testAddress[i];
    if (r == 0) {
      differBit = (i + 1) * 8;
      continue;
    }
    differBit = i * 8 + static_cast<uint32_t>(__builtin_clz(r) - 24);
    break;
  }
  if (differBit > checkBit) differBit = checkBit;

  patricia_node_t *parent = node->parent;
  while (parent && parent->bit >= differBit) {
    node = parent;
    parent = node->parent;
  }

  if (differBit == bitlen && node->bit == bitlen) {
    if (node->prefix) return node;
    // A glue node takes the key.
    node->key.family = key->family;
    node->key.bitlen = key->bitlen;
    node->key.ref_count = 1;
    memcpy(node->key.add.bytes, address, addressBytes(key->family));
    node->prefix = &node->key;
    if (!keyAdded(tree, node)) {
      node->prefix = nullptr;
      return nullptr;
    }
    return node;
  }

  patricia_node_t *added = newNode(tree, bitlen, key);
  if (!added) return nullptr;
  if (!keyAdded(tree, added)) {
    freeNode(tree, added);
    return nullptr;
  }

  if (node->bit == differBit) {
    added->parent = node;
    if (node->bit < maxbits && patricia_bit(address, node->bit))
      node->r = added;
    else
      node->l = added;
    tree->num_active_node++;
    return added;
  }

  if (bitlen == differBit) {
    if (bitlen < maxbits && patricia_bit(testAddress, bitlen))
      added->r = node;
    else
      added->l = node;
    added->parent = node->parent;
    replaceChild(tree, node, added);
    node->parent = added;
    tree->num_active_node++;
    return added;
  }

  patricia_node_t *glue = newNode(tree, differBit, nullptr);
  if (!glue) {
    keyRemoved(tree, added);
    freeNode(tree, added);
    return nullptr;
  }
  glue->parent = node->parent;
  if (differBit < maxbits && patricia_bit(address, differBit)) {
    glue->r = added;
    glue->l = node;
  } else {
    glue->r = node;
    glue->l = added;
  }
  added->parent = glue;
  replaceChild(tree, node, glue);
  node->parent = glue;
  tree->num_active_node += 2;
  return added;
}

}  // namespace

patricia_node_t *patricia_lookup(patricia_tree_t *tree, prefix_t *key) {
  patricia_node_t *node = lookupOrInsert(tree, key);
  // Tables are made or moved over the whole tree at once: never on a
  // processing thread, where a packet would wait for them.
  if (node && !tree->pool && tree->num_prefix_node >= PATRICIA_POOL_ON) {
    tree->pool = new (std::nothrow) patricia_pool;
    if (tree->pool) tree->pool->datapath = tree->datapath;
  }
  if (!node || tree->datapath) return node;
  if (tree->flat && tree->num_prefix_node >= PATRICIA_FLAT_HUGE) {
    patricia_flat4_huge(tree->flat);
    slotsHuge(&tree->slots);
  }
  // Built once the new node is linked in, so that the build finds it.
  if (tree->maxbits == 128 && !tree->v6 && !tree->v6_failed && tree->num_prefix_node >= PATRICIA_V6_ON) {
    tree->v6 = patricia_v6_build(tree);
    tree->v6_failed = !tree->v6;
  }
  return node;
}

namespace {

// Takes a node that has lost its key out of the tree, or leaves it as glue.
void unlinkNode(patricia_tree_t *tree, patricia_node_t *node) {
  if (node->r && node->l) {
    // Stays in place as a glue node.
    node->prefix = nullptr;
    return;
  }

  if (!node->r && !node->l) {
    patricia_node_t *parent = node->parent;
    freeNode(tree, node);
    tree->num_active_node--;
    if (!parent) {
      tree->head = nullptr;
      return;
    }
    patricia_node_t *child;
    if (parent->r == node) {
      parent->r = nullptr;
      child = parent->l;
    } else {
      parent->l = nullptr;
      child = parent->r;
    }
    if (parent->prefix) return;
    // A glue node with one child left goes too.
    replaceChild(tree, parent, child);
    child->parent = parent->parent;
    freeNode(tree, parent);
    tree->num_active_node--;
    return;
  }

  patricia_node_t *child = node->r ? node->r : node->l;
  child->parent = node->parent;
  replaceChild(tree, node, child);
  freeNode(tree, node);
  tree->num_active_node--;
}

}  // namespace

void patricia_remove(patricia_tree_t *tree, patricia_node_t *node) {
  if (node->prefix) keyRemoved(tree, node);
  unlinkNode(tree, node);
}

size_t patricia_walk_inorder(patricia_node_t *node, patricia_walk_fn callback) {
  size_t n = 0;
  if (!node) return 0;
  n += patricia_walk_inorder(node->l, callback);
  if (node->prefix) {
    callback(node->prefix, node->entry->data);
    n++;
  }
  n += patricia_walk_inorder(node->r, callback);
  return n;
}

size_t patricia_process(patricia_tree_t *tree, patricia_walk_fn callback) {
  size_t n = 0;
  preorder(tree->head, [&](patricia_node_t *node) {
    if (node->prefix) {
      callback(node->prefix, node->entry->data);
      n++;
    }
    return true;
  });
  return n;
}

prefix_t *ascii2prefix(int family, const char *text) {
  if (!text) return nullptr;
  if (family == 0) family = strchr(text, ':') ? AF_INET6 : AF_INET;
  if (family != AF_INET && family != AF_INET6) return nullptr;
  long maxbits = family == AF_INET ? 32 : 128;
  char address[INET6_ADDRSTRLEN];
  long bits = maxbits;
  const char *slash = strchr(text, '/');
  size_t length = slash ? static_cast<size_t>(slash - text) : strlen(text);
  if (length >= sizeof(address)) return nullptr;
  memcpy(address, text, length);
  address[length] = '\0';
  if (slash) {
    bits = strtol(slash + 1, nullptr, 10);
    if (bits < 0 || bits > maxbits) bits = maxbits;
  }
  uint8_t bytes[16] = {};
  if (family == AF_INET) {
    struct in_addr in;
    if (inet_aton(address, &in) == 0) return nullptr;
    memcpy(bytes, &in, 4);
  } else if (inet_pton(AF_INET6, address, bytes) != 1) {
    return nullptr;
  }
  size_t size = offsetof(prefix_t, add) + addressBytes(static_cast<uint16_t>(family));
  auto *key = static_cast<prefix_t *>(malloc(size));
  if (!key) return nullptr;
  key->family = static_cast<uint16_t>(family);
  key->bitlen = static_cast<uint16_t>(bits);
  key->ref_count = 1;
  memcpy(key->add.bytes, bytes, addressBytes(key->family));
  return key;
}

const char *prefix_toa2x(const prefix_t *key, char *buffer, int withBits) {
  static thread_local char rotating[16][kPrefixTextSize];
  static thread_local unsigned next;
  if (!key) return "(Null)";
  if (!buffer) {
    buffer = rotating[next++ & 15];
  }
  const uint8_t *a = key->add.bytes;
  if (key->family == AF_INET) {
    if (withBits)
      snprintf(buffer, kPrefixTextSize, "%d.%d.%d.%d/%d", a[0], a[1], a[2], a[3], key->bitlen);
    else
      snprintf(buffer, kPrefixTextSize, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return buffer;
  }
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, a, text, sizeof(text))) return "(Null)";
  if (withBits)
    snprintf(buffer, kPrefixTextSize, "%s/%d", text, key->bitlen);
  else
    snprintf(buffer, kPrefixTextSize, "%s", text);
  return buffer;
}

void Deref_Prefix(prefix_t *key) {
  if (!key || key->ref_count <= 0) return;  // stack keys are not counted
  if (--key->ref_count == 0) free(key);
}

patricia_node_t *make_and_lookup(patricia_tree_t *tree, const char *text) {
  prefix_t *key = ascii2prefix(AF_INET, text);
  if (!key) return nullptr;
  printf("make_and_lookup: %s/%d\n", prefix_toa2x(key, nullptr, 0), key->bitlen);
  patricia_node_t *node = patricia_lookup(tree, key);
  Deref_Prefix(key);
  return node;
}

patricia_node_t *try_search_exact(patricia_tree_t *tree, const char *text) {
  prefix_t *key = ascii2prefix(AF_INET, text);
  if (!key) return nullptr;
  printf("try_search_exact: %s/%d\n", prefix_toa2x(key, nullptr, 0), key->bitlen);
  patricia_node_t *node = patricia_search_exact(tree, key);
  if (node)
    printf("try_search_exact: %s/%d found\n", prefix_toa2x(node->prefix, nullptr, 0), node->prefix->bitlen);
  else
    printf("try_search_exact: not found\n");
  Deref_Prefix(key);
  return node;
}

size_t patricia_index_bytes(const patricia_tree_t *tree) {
  size_t bytes = indexBytes(&tree->index) + patricia_flat4_bytes(tree->flat);
  if (tree->v6) bytes += tree->v6->bytes;
  return bytes;
}
