#include "patricia.h"
#include "patricia_ipv6.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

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

// A large tree takes its nodes and groups from 2 MiB chunks on transparent
// huge pages, so that reaching an entry seldom misses the TLB. Blocks come in
// power-of-two sizes from 64 bytes; freed blocks go on a free list of their
// size, and the chunks go back when the tree is cleared.
struct patricia_pool {
  static constexpr size_t kChunk = PATRICIA_HUGE_CHUNK;
  static constexpr unsigned kClasses = 7;  // 64 .. 4096 bytes
  void *chunks = nullptr;                  // each chunk's first word links the next
  void *freeLists[kClasses] = {};
  char *next = nullptr;
  char *end = nullptr;
  bool hugePages = true;  // off once the tree grows on a processing thread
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
  // Row and slot words keep flags above bit 48 of the pointers cut from
  // chunks: a chunk reaching beyond counts as no memory.
  if ((aligned + size - 1) >> 48) {
    munmap(chunk, size);
    return nullptr;
  }
  if (hugePages) madvise(chunk, size, MADV_HUGEPAGE);
  return chunk;
}

void patricia_huge_chunk_free(void *chunk) { munmap(chunk, patricia_pool::kChunk); }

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
    void *chunk = patricia_huge_chunk(pool->hugePages);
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

// Direct table of a large IPv4 tree: one word per /24. A word is null (nothing
// covers the /24), the node of the longest prefix covering all of it, or a
// group (tagged with the low bit) when longer prefixes lie inside. A group
// holds the longest covering node of each of the 256 addresses, compressed into
// runs: bit i of the bitmap starts a new run at address i. Every word and group
// always names the longest covering prefix, so a change rewrites the range the
// prefix covers, and a host lookup reads the word, maybe its group, and the node.
struct patricia_direct_group {
  uint64_t bits[4];
  uint16_t base[4];  // runs before each bitmap word
  uint32_t longer;   // prefixes longer than /24 inside
  // The run values follow the header (see runValues).
};

struct patricia_direct {
  static constexpr size_t kRows = size_t(1) << 24;
  static constexpr size_t kTableBytes = kRows * sizeof(uintptr_t);
  uintptr_t *table = nullptr;
  patricia_pool *pool = nullptr;  // where groups come from, else the heap
  size_t groups = 0;
  size_t groupBytes = 0;
};

namespace {

using DirectGroup = patricia_direct_group;

// A row with few runs keeps them in one cache line: the start of every run
// after the first, then the run values; unused starts read 255 and repeat the
// last value, so that a lookup counts the starts at or below its address byte
// without a branch. The row word and the group are then the only reads before
// the entry.
constexpr unsigned kCompactRuns = 7;

struct CompactGroup {
  uint16_t longer;  // prefixes longer than /24 inside
  uint8_t start[kCompactRuns - 1];
  patricia_node_t *value[kCompactRuns];
};
static_assert(sizeof(CompactGroup) == 64, "a compact group is one cache line");

// A table word is a node (or null), or a group tagged in its low bits.
constexpr uintptr_t kGroupTag = PATRICIA_DIRECT_GROUP;
constexpr uintptr_t kBitmapTag = 2;  // the bitmap form, for rows of many runs

inline bool isGroup(uintptr_t word) { return word & kGroupTag; }
inline bool isBitmap(uintptr_t word) { return word & kBitmapTag; }
inline DirectGroup *groupOf(uintptr_t word) { return reinterpret_cast<DirectGroup *>(word & ~uintptr_t(3)); }
inline CompactGroup *compactOf(uintptr_t word) { return reinterpret_cast<CompactGroup *>(word & ~uintptr_t(3)); }
inline int lengthOf(const patricia_node_t *node) { return node ? node->prefix->bitlen : -1; }

inline patricia_node_t *const *runValues(const DirectGroup *g) {
  return reinterpret_cast<patricia_node_t *const *>(g + 1);
}
inline patricia_node_t **runValues(DirectGroup *g) { return reinterpret_cast<patricia_node_t **>(g + 1); }

inline patricia_node_t *groupValue(const DirectGroup *g, uint32_t low) {
  unsigned word = low >> 6;
  uint64_t upTo = g->bits[word] & (~0ull >> (63 - (low & 63)));
  return runValues(g)[g->base[word] + popcount(upTo) - 1];
}

inline patricia_node_t *compactValue(const CompactGroup *g, uint32_t low) {
  unsigned run = 0;
  for (unsigned i = 0; i < kCompactRuns - 1; i++) run += g->start[i] <= low;
  return g->value[run];
}

// The longest prefix covering the host, from the row word and maybe a group.
inline patricia_node_t *directValue(const uintptr_t *table, uint32_t hostOrderAddress) {
  uintptr_t word = table[hostOrderAddress >> 8];
  uint32_t low = hostOrderAddress & 0xFF;
  if (!isGroup(word)) return reinterpret_cast<patricia_node_t *>(word);
  if (isBitmap(word)) return groupValue(groupOf(word), low);
  return compactValue(compactOf(word), low);
}

uint32_t groupLonger(uintptr_t word) {
  if (!isGroup(word)) return 0;
  return isBitmap(word) ? groupOf(word)->longer : compactOf(word)->longer;
}

void groupDecode(uintptr_t word, patricia_node_t *out[256]) {
  if (!isGroup(word)) {
    for (unsigned i = 0; i < 256; i++) out[i] = reinterpret_cast<patricia_node_t *>(word);
    return;
  }
  for (unsigned i = 0; i < 256; i++)
    out[i] = isBitmap(word) ? groupValue(groupOf(word), i) : compactValue(compactOf(word), i);
}

size_t groupSize(size_t runs) {
  return runs <= kCompactRuns ? sizeof(CompactGroup) : sizeof(DirectGroup) + runs * sizeof(patricia_node_t *);
}

size_t groupBytes(uintptr_t word) {
  if (!isBitmap(word)) return sizeof(CompactGroup);
  size_t runs = 0;
  for (uint64_t b : groupOf(word)->bits) runs += popcount(b);
  return groupSize(runs);
}

// A new group word for the 256 values; 0 without memory.
uintptr_t groupEncode(patricia_direct *d, patricia_node_t *const values[256], uint32_t longer, size_t *bytes) {
  size_t runs = 1;
  for (unsigned i = 1; i < 256; i++) runs += values[i] != values[i - 1];
  *bytes = groupSize(runs);
  void *block = nullptr;
  if (d->pool)
    block = poolTake(d->pool, *bytes);
  else if (posix_memalign(&block, sizeof(CompactGroup), *bytes) != 0)
    block = nullptr;
  if (!block) return 0;
  if (runs <= kCompactRuns) {
    auto *g = static_cast<CompactGroup *>(block);
    g->longer = static_cast<uint16_t>(longer);
    unsigned n = 0;
    g->value[0] = values[0];
    for (unsigned i = 1; i < 256; i++) {
      if (values[i] == values[i - 1]) continue;
      g->start[n++] = static_cast<uint8_t>(i);
      g->value[n] = values[i];
    }
    for (; n < kCompactRuns - 1; n++) {
      g->start[n] = 0xFF;
      g->value[n + 1] = g->value[n];
    }
    return reinterpret_cast<uintptr_t>(g) | kGroupTag;
  }
  auto *g = static_cast<DirectGroup *>(block);
  memset(g, 0, sizeof(*g));
  g->longer = longer;
  size_t n = 0;
  for (unsigned i = 0; i < 256; i++) {
    if (i % 64 == 0) g->base[i / 64] = static_cast<uint16_t>(n);
    if (i == 0 || values[i] != values[i - 1]) {
      g->bits[i / 64] |= 1ull << (i % 64);
      runValues(g)[n++] = values[i];
    }
  }
  return reinterpret_cast<uintptr_t>(g) | kGroupTag | kBitmapTag;
}

void groupFree(patricia_direct *d, uintptr_t word) {
  size_t bytes = groupBytes(word);
  void *g = groupOf(word);
  d->groups--;
  d->groupBytes -= bytes;
  if (d->pool)
    poolGive(d->pool, g, bytes);
  else
    free(g);
}

void directFree(patricia_tree_t *tree) {
  patricia_direct *d = tree->direct;
  if (!d) return;
  if (d->table) {
    for (size_t r = 0; r < patricia_direct::kRows; r++)
      if (isGroup(d->table[r])) groupFree(d, d->table[r]);
    munmap(d->table, patricia_direct::kTableBytes);
  }
  delete d;
  tree->direct = nullptr;
  tree->direct_table = nullptr;
}

// Rewrites one /24 row: values of [first, first + count) become to where they
// name from (replace) or a prefix no longer than length (cover); longer moves
// by delta. False without memory.
bool directRow(patricia_direct *d, uint32_t row, uint32_t first, uint32_t count, patricia_node_t *from,
               int length, patricia_node_t *to, bool replace, int delta) {
  uintptr_t word = d->table[row];
  uint32_t longer = groupLonger(word);
  longer = static_cast<uint32_t>(static_cast<int>(longer) + delta);
  if (!isGroup(word) && count == 256) {
    auto *node = reinterpret_cast<patricia_node_t *>(word);
    if (replace ? node == from : lengthOf(node) <= length) d->table[row] = reinterpret_cast<uintptr_t>(to);
    return true;
  }
  patricia_node_t *values[256];
  groupDecode(word, values);
  for (uint32_t i = first; i < first + count; i++)
    if (replace ? values[i] == from : lengthOf(values[i]) <= length) values[i] = to;
  uintptr_t next;
  if (longer == 0) {
    next = reinterpret_cast<uintptr_t>(values[0]);  // nothing longer than /24: one value
  } else {
    size_t bytes;
    next = groupEncode(d, values, longer, &bytes);
    if (!next) return false;
    d->groups++;
    d->groupBytes += bytes;
  }
  if (isGroup(word)) groupFree(d, word);
  d->table[row] = next;
  return true;
}

// Applies a change of the prefix of node to every row it covers.
bool directChange(patricia_direct *d, const patricia_node_t *node, patricia_node_t *from, patricia_node_t *to,
                  bool replace) {
  uint32_t address = ntohl(node->prefix->add.v4);
  int length = node->prefix->bitlen;
  if (length <= 24) {
    uint32_t rows = 1u << (24 - length);
    uint32_t first = (address >> 8) & ~(rows - 1);
    for (uint32_t r = first; r < first + rows; r++)
      if (!directRow(d, r, 0, 256, from, length, to, replace, 0)) return false;
    return true;
  }
  uint32_t count = 1u << (32 - length);
  return directRow(d, address >> 8, address & 0xFF & ~(count - 1), count, from, length, to, replace,
                   replace ? -1 : 1);
}

bool directInsert(patricia_direct *d, patricia_node_t *node) {
  return directChange(d, node, nullptr, node, false);
}

bool directRemove(patricia_tree_t *tree, patricia_node_t *node) {
  // What named this prefix now names the next shorter one covering it.
  patricia_node_t *cover = patricia_search_best2(tree, node->prefix, 0);
  return directChange(tree->direct, node, node, cover, true);
}

// Builds the direct table of a tree that has grown large; false without memory.
bool directBuild(patricia_tree_t *tree) {
  auto *d = new (std::nothrow) patricia_direct;
  if (!d) return false;
  void *table = mmap(nullptr, patricia_direct::kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (table == MAP_FAILED) {
    delete d;
    return false;
  }
  madvise(table, patricia_direct::kTableBytes, MADV_HUGEPAGE);
  d->table = static_cast<uintptr_t *>(table);
  d->pool = tree->pool;
  tree->direct = d;
  tree->direct_table = d->table;
  // Pre-order: a covering prefix comes before those inside it.
  bool complete = preorder(tree->head, [d](patricia_node_t *node) { return !node->prefix || directInsert(d, node); });
  if (!complete) directFree(tree);
  return complete;
}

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

// The presence bitmap: bit x is set while some prefix covers or lies in the
// /16 x. A bit left set after a removal only costs a walk of the index; a bit
// clear where a prefix meets the /16 would lose it, so adds set bits at once.
constexpr unsigned kPresenceBits = 16;  // as the inline lookup reads it

void presenceMark(uint64_t *presence, const prefix_t *key) {
  uint32_t address = ntohl(key->add.v4);
  unsigned length = key->bitlen;
  uint32_t count = length >= kPresenceBits ? 1 : 1u << (kPresenceBits - length);
  uint32_t first = (address >> (32 - kPresenceBits)) & ~(count - 1);
  if (count < 64) {
    presence[first >> 6] |= (~0ull >> (64 - count)) << (first & 63);
    return;
  }
  for (uint32_t w = first >> 6; w < (first + count) >> 6; w++) presence[w] = ~0ull;
}

void presenceFree(patricia_tree_t *tree) {
  free(tree->presence);
  tree->presence = nullptr;
}

// Builds the bitmap from the tree's prefixes (without memory the lookups just
// walk the index).
void presenceBuild(patricia_tree_t *tree) {
  tree->presence = static_cast<uint64_t *>(calloc(PATRICIA_PRESENCE_WORDS, sizeof(uint64_t)));
  if (!tree->presence) return;
  preorder(tree->head, [tree](patricia_node_t *n) {
    if (n->prefix) presenceMark(tree->presence, n->prefix);
    return true;
  });
}

// A prefix enters an IPv4 tree; the bitmap is built when the tree outgrows the
// small array. Trees with a stride or direct table, whose prefixes fill most
// /16s, keep none.
void presenceAdded(patricia_tree_t *tree, const patricia_node_t *node) {
  if (tree->stride || tree->direct) return;
  if (!tree->presence) {
    if (tree->num_prefix_node + 1 <= static_cast<int32_t>(PATRICIA_SMALL)) return;
    presenceBuild(tree);
    if (!tree->presence) return;
  }
  presenceMark(tree->presence, node->prefix);
}

// After the prefix key has left the tree: clears the bits of the /16s it met
// that no other prefix meets.
void presenceRemoved(patricia_tree_t *tree, const prefix_t *key) {
  if (!tree->presence) return;
  if (tree->num_prefix_node <= static_cast<int32_t>(PATRICIA_SMALL)) {
    presenceFree(tree);
    return;
  }
  // The key cut to at most a /16: a prefix covering it meets every bit.
  prefix_t span = *key;
  span.bitlen = static_cast<uint16_t>(key->bitlen < kPresenceBits ? key->bitlen : kPresenceBits);
  if (patricia_search_best2(tree, &span, 1)) return;
  uint32_t address = ntohl(key->add.v4);
  uint32_t count = 1u << (kPresenceBits - span.bitlen);
  uint32_t first = (address >> (32 - kPresenceBits)) & ~(count - 1);
  for (uint32_t x = first; x < first + count; x++) tree->presence[x >> 6] &= ~(1ull << (x & 63));
  // Every prefix inside the span hangs under the first node at or below its
  // length on its path; their bits go back.
  patricia_node_t *node = tree->head;
  while (node && node->bit < span.bitlen) node = patricia_bit(key->add.bytes, node->bit) ? node->r : node->l;
  if (!node) return;
  const patricia_node_t *leaf = node;
  while (!leaf->prefix) leaf = leaf->l;
  if (!sameLeadingBits(leaf->prefix->add.bytes, key->add.bytes, span.bitlen)) return;
  preorder(node, [tree](patricia_node_t *n) {
    if (n->prefix) presenceMark(tree->presence, n->prefix);
    return true;
  });
}

// The /18 table. A row holds the longest prefix of at most 17 bits covering it
// (a node, or null), or a tagged bucket when longer prefixes lie inside it.
constexpr unsigned kStrideBits = 18;

// A bucket holds its first few prefixes in one cache line, longest first, as
// bits 18..31 of the address at the top of 16 bits under a mask; more go into
// an index from bit 18.
constexpr unsigned kBucketInline = 4;
constexpr uint8_t kUnusedLength = 0xFF;  // longer than any key: never matches

struct StrideBucket {
  patricia_node_t *cover;  // longest prefix of at most 17 bits over the row (first: see strideBest)
  uint16_t held;           // prefixes of 18 bits or more in the row
  uint8_t length[kBucketInline];
  uint16_t value[kBucketInline];
  uint16_t mask[kBucketInline];
  union {
    patricia_node_t *node[kBucketInline];  // while held <= kBucketInline
    patricia_index_node root;              // otherwise
  };
};
static_assert(sizeof(StrideBucket) == 64, "a bucket is one cache line");

// Bits 18..31 of a host-order address at the top of 16 bits.
inline uint16_t rowBits(uint32_t hostOrderAddress) { return static_cast<uint16_t>(hostOrderAddress << kStrideBits >> 16); }

// Longest inline prefix covering the key, else the row's cover; no branch on
// the entries, so a missed bucket line costs no misprediction.
inline patricia_node_t *bucketInlineBest(const StrideBucket *b, uint32_t hostOrderAddress, uint32_t bits) {
  uint16_t k = rowBits(hostOrderAddress);
  patricia_node_t *best = b->cover;
  for (unsigned i = kBucketInline; i-- > 0;) {
    bool hit = ((k ^ b->value[i]) & b->mask[i]) == 0 && b->length[i] <= bits;
    best = hit ? b->node[i] : best;
  }
  return best;
}

}  // namespace

struct patricia_stride {
  static constexpr size_t kRows = size_t(1) << kStrideBits;
  static constexpr size_t kTableBytes = kRows * sizeof(uintptr_t);
  static constexpr unsigned kQuarterBits = kStrideBits + 2;
  uintptr_t *table = nullptr;
  patricia_pool *pool = nullptr;  // where buckets come from, else the heap
  size_t buckets = 0;
  size_t shortPrefixes = 0;  // prefixes of at most 17 bits
  // A bit per quarter of a row (a /20) that a prefix of 18 bits or more
  // reaches; a host outside them is answered by the row's cover alone.
  uint64_t reached[(size_t(1) << kQuarterBits) / 64] = {};
};

namespace {

static_assert(patricia_stride::kTableBytes == patricia_pool::kChunk, "the table fills one chunk");

// A row word naming a bucket carries, beside the tag, whether the row has a
// cover and a bit per sixteenth of the row (a /22) that a prefix of the bucket
// meets, so that a host elsewhere in the row needs no read of the bucket.
constexpr uintptr_t kBucketTag = 1;
constexpr uintptr_t kBucketCovered = 2;
constexpr unsigned kPartShift = 48;  // user-space addresses stay below bit 48
constexpr uintptr_t kBucketPointer = (uintptr_t(1) << kPartShift) - sizeof(StrideBucket);

inline bool isBucket(uintptr_t word) { return word & kBucketTag; }
inline StrideBucket *bucketOf(uintptr_t word) { return reinterpret_cast<StrideBucket *>(word & kBucketPointer); }

patricia_node_t *rowCover(uintptr_t word) {
  return isBucket(word) ? bucketOf(word)->cover : reinterpret_cast<patricia_node_t *>(word);
}

void setRowCover(uintptr_t *row, patricia_node_t *node) {
  if (!isBucket(*row)) {
    *row = reinterpret_cast<uintptr_t>(node);
    return;
  }
  bucketOf(*row)->cover = node;
  *row = node ? *row | kBucketCovered : *row & ~kBucketCovered;
}

// What a lookup reads in place of a bucket that cannot answer: no cover, no entries.
StrideBucket makeNoBucket() {
  StrideBucket b;
  memset(&b, 0, sizeof(b));
  memset(b.length, kUnusedLength, sizeof(b.length));
  return b;
}
const StrideBucket kNoBucket = makeNoBucket();

void bucketRelease(patricia_stride *st, StrideBucket *b) {
  if (st->pool)
    poolGive(st->pool, b, sizeof(*b));
  else
    free(b);
}

StrideBucket *bucketTake(patricia_stride *st) {
  void *block = nullptr;
  if (st->pool)
    block = poolTake(st->pool, sizeof(StrideBucket));
  else if (posix_memalign(&block, sizeof(StrideBucket), sizeof(StrideBucket)) != 0)
    block = nullptr;
  auto *b = static_cast<StrideBucket *>(block);
  if (!b) return nullptr;
  if (reinterpret_cast<uintptr_t>(b) & ~kBucketPointer) {
    // Beyond the bits a row word holds (never on today's user address space):
    // treated as no memory.
    bucketRelease(st, b);
    return nullptr;
  }
  memset(b, 0, sizeof(*b));
  memset(b->length, kUnusedLength, sizeof(b->length));
  return b;
}

void bucketFree(patricia_stride *st, StrideBucket *b) {
  if (b->held > kBucketInline) indexFree(&b->root);
  bucketRelease(st, b);
}

void bucketMove(StrideBucket *b, unsigned to, unsigned from) {
  b->length[to] = b->length[from];
  b->value[to] = b->value[from];
  b->mask[to] = b->mask[from];
  b->node[to] = b->node[from];
}

// Adds the prefix of node (18 bits or more) to the inline entries, which have
// room, keeping them longest first.
void bucketInlineAdd(StrideBucket *b, patricia_node_t *node) {
  uint32_t address = ntohl(node->prefix->add.v4);
  unsigned length = node->prefix->bitlen;
  unsigned rel = length - kStrideBits;
  uint16_t mask = rel ? static_cast<uint16_t>(0xFFFFu << (16 - rel)) : 0;
  unsigned at = openSlot(b->length, b->held, length, [b](unsigned to, unsigned from) { bucketMove(b, to, from); });
  b->length[at] = static_cast<uint8_t>(length);
  b->value[at] = rowBits(address) & mask;
  b->mask[at] = mask;
  b->node[at] = node;
  b->held++;
}

// Collects the nodes of an index (at most max).
void indexCollect(const patricia_index_node *n, patricia_node_t **out, unsigned *count, unsigned max) {
  unsigned results = popcount(n->internal);
  for (unsigned i = 0; i < results && *count < max; i++) out[(*count)++] = n->results[i];
  unsigned children = popcount(n->external);
  for (unsigned i = 0; i < children; i++) indexCollect(&n->children[i], out, count, max);
}

void strideFree(patricia_tree_t *tree) {
  patricia_stride *st = tree->stride;
  if (!st) return;
  for (size_t r = 0; r < patricia_stride::kRows; r++) {
    if (!isBucket(st->table[r])) continue;
    bucketFree(st, bucketOf(st->table[r]));
  }
  patricia_huge_chunk_free(st->table);
  delete st;
  tree->stride = nullptr;
}

// Index positions and chunks of a bucket's root that meet sixteenth p of the row.
struct PartMasks {
  uint64_t internal[16] = {}, external[16] = {};
  PartMasks() {
    for (unsigned p = 0; p < 16; p++) {
      external[p] = 0xFull << (4 * p);
      for (unsigned l = 0; l < kStride; l++)
        for (unsigned v = 0; v < (1u << l); v++)
          if (l <= 4 ? v == p >> (4 - l) : v >> (l - 4) == p) internal[p] |= 1ull << ((1u << l) - 1 + v);
    }
  }
};
const PartMasks kParts;

// Whether the bucket holds a prefix that meets sixteenth p of its row.
bool bucketReaches(const StrideBucket *b, unsigned p) {
  if (b->held > kBucketInline)
    return (b->root.internal & kParts.internal[p]) || (b->root.external & kParts.external[p]);
  uint16_t partBits = static_cast<uint16_t>(p << 12);
  for (unsigned i = 0; i < b->held; i++)
    if (((partBits ^ b->value[i]) & b->mask[i] & 0xF000) == 0) return true;
  return false;
}

// Sets the part bits of a row's word and the reached bits of its quarters
// from its bucket.
void strideMark(patricia_stride *st, uint32_t row) {
  uintptr_t *word = &st->table[row];
  uint32_t parts = 0;
  if (isBucket(*word)) {
    const StrideBucket *b = bucketOf(*word);
    for (unsigned p = 0; p < 16; p++)
      if (bucketReaches(b, p)) parts |= 1u << p;
    *word = (*word & (kBucketPointer | kBucketTag | kBucketCovered)) | uintptr_t(parts) << kPartShift;
  }
  for (unsigned q = 0; q < 4; q++) {
    uint32_t quarter = row << 2 | q;
    uint64_t bit = 1ull << (quarter & 63);
    if (parts >> (4 * q) & 0xF)
      st->reached[quarter >> 6] |= bit;
    else
      st->reached[quarter >> 6] &= ~bit;
  }
}

// Moves the inline entries of a full bucket into an index; false without memory.
bool bucketToIndex(StrideBucket *b) {
  patricia_node_t *nodes[kBucketInline];
  memcpy(nodes, b->node, sizeof(nodes));
  memset(&b->root, 0, sizeof(b->root));
  memset(b->length, kUnusedLength, sizeof(b->length));
  b->held = kBucketInline + 1;  // index form from here on
  for (patricia_node_t *n : nodes)
    if (!indexInsert(&b->root, 32, kStrideBits, n)) return false;
  b->held = kBucketInline;
  return true;
}

// Enters the prefix of node; false without memory.
bool strideInsert(patricia_stride *st, patricia_node_t *node) {
  uint32_t address = ntohl(node->prefix->add.v4);
  int length = node->prefix->bitlen;
  if (length < static_cast<int>(kStrideBits)) {
    uint32_t rows = 1u << (kStrideBits - length);
    uint32_t first = (address >> (32 - kStrideBits)) & ~(rows - 1);
    for (uint32_t r = first; r < first + rows; r++)
      if (lengthOf(rowCover(st->table[r])) <= length) setRowCover(&st->table[r], node);
    st->shortPrefixes++;
    return true;
  }
  uint32_t index = address >> (32 - kStrideBits);
  uintptr_t *row = &st->table[index];
  if (!isBucket(*row)) {
    StrideBucket *b = bucketTake(st);
    if (!b) return false;
    b->cover = reinterpret_cast<patricia_node_t *>(*row);
    *row = reinterpret_cast<uintptr_t>(b) | kBucketTag | (b->cover ? kBucketCovered : 0);
    st->buckets++;
  }
  StrideBucket *b = bucketOf(*row);
  bool added = true;
  if (b->held < kBucketInline) {
    bucketInlineAdd(b, node);
  } else {
    // held counts index entries as well, so it says which form is in use.
    if (b->held == kBucketInline) added = bucketToIndex(b);
    if (added) added = indexInsert(&b->root, 32, kStrideBits, node);
    if (added) b->held++;
  }
  strideMark(st, index);
  return added;
}

// Takes the prefix of node out; a bucket left empty goes, one left small
// goes back to its inline form.
void strideRemove(patricia_tree_t *tree, patricia_node_t *node) {
  patricia_stride *st = tree->stride;
  uint32_t address = ntohl(node->prefix->add.v4);
  int length = node->prefix->bitlen;
  if (length < static_cast<int>(kStrideBits)) {
    // Rows this prefix named now name the next shorter one covering it.
    patricia_node_t *cover = patricia_search_best2(tree, node->prefix, 0);
    uint32_t rows = 1u << (kStrideBits - length);
    uint32_t first = (address >> (32 - kStrideBits)) & ~(rows - 1);
    for (uint32_t r = first; r < first + rows; r++)
      if (rowCover(st->table[r]) == node) setRowCover(&st->table[r], cover);
    st->shortPrefixes--;
    return;
  }
  uint32_t index = address >> (32 - kStrideBits);
  uintptr_t *row = &st->table[index];
  if (!isBucket(*row)) return;
  StrideBucket *b = bucketOf(*row);
  if (b->held > kBucketInline) {
    indexRemove(&b->root, 32, kStrideBits, node->prefix);
    b->held--;
    if (b->held == kBucketInline) {
      patricia_node_t *nodes[kBucketInline];
      unsigned count = 0;
      indexCollect(&b->root, nodes, &count, kBucketInline);
      indexFree(&b->root);
      b->held = 0;
      memset(b->length, kUnusedLength, sizeof(b->length));
      for (unsigned i = 0; i < count; i++) bucketInlineAdd(b, nodes[i]);
    }
  } else {
    unsigned at = 0;
    while (at < b->held && b->node[at] != node) at++;
    if (at == b->held) return;
    closeSlot(at, b->held, [b](unsigned to, unsigned from) { bucketMove(b, to, from); });
    b->held--;
    b->length[b->held] = kUnusedLength;
    b->mask[b->held] = 0;
    b->value[b->held] = 0;
    b->node[b->held] = nullptr;
  }
  if (b->held == 0) {
    *row = reinterpret_cast<uintptr_t>(b->cover);
    bucketFree(st, b);
    st->buckets--;
  }
  strideMark(st, index);
}

// Builds the stride table of a tree that has grown; false without memory.
bool strideBuild(patricia_tree_t *tree) {
  auto *st = new (std::nothrow) patricia_stride;
  if (!st) return false;
  st->table = static_cast<uintptr_t *>(patricia_huge_chunk(true));
  if (!st->table) {
    delete st;
    return false;
  }
  st->pool = tree->pool;
  tree->stride = st;
  // Pre-order: a covering prefix comes before those inside it.
  bool complete =
      preorder(tree->head, [st](patricia_node_t *node) { return !node->prefix || strideInsert(st, node); });
  if (!complete) strideFree(tree);
  return complete;
}

// Drops the IPv6 trie; lookups go back to the index. After a failure for
// want of memory it is not built again until the tree shrinks.
void v6Drop(patricia_tree_t *tree, bool failed) {
  patricia_v6_free(tree->v6);
  tree->v6 = nullptr;
  tree->v6_failed = failed;
}

// Builds the index again from the tree's prefixes, without skip and with
// extra (a node not linked in yet); without memory the tree search serves.
void indexRestore(patricia_tree_t *tree, const patricia_node_t *skip, patricia_node_t *extra) {
  if (!tree->index_dropped) return;
  bool complete = preorder(tree->head, [&](patricia_node_t *n) {
    return !n->prefix || n == skip || n == extra || indexInsert(&tree->index, tree->maxbits, 0, n);
  });
  if (complete && extra) complete = indexInsert(&tree->index, tree->maxbits, 0, extra);
  if (!complete) {
    indexFree(&tree->index);
    return;
  }
  tree->index_dropped = false;
}

// The direct table goes; the index takes over the lookups.
void directDrop(patricia_tree_t *tree, const patricia_node_t *skip, patricia_node_t *extra) {
  directFree(tree);
  indexRestore(tree, skip, extra);
}

// A node has taken a key: enter it in the lookup structures.
bool keyAdded(patricia_tree_t *tree, patricia_node_t *node) {
  if (!tree->index_dropped && !indexInsert(&tree->index, tree->maxbits, 0, node)) return false;
  smallAdded(tree, node);
  if (tree->maxbits == 32) presenceAdded(tree, node);
  if (tree->direct && !directInsert(tree->direct, node)) {
    // Out of memory in the direct table: lookups go back to the index.
    directDrop(tree, nullptr, node);
    tree->direct_failed = true;
  }
  if (tree->stride && !strideInsert(tree->stride, node)) {
    strideFree(tree);
    tree->stride_failed = true;
  }
  if (tree->v6 && !patricia_v6_insert(tree->v6, node)) v6Drop(tree, true);
  tree->num_prefix_node++;
  return true;
}

// A node is about to lose its key.
void keyRemoved(patricia_tree_t *tree, patricia_node_t *node) {
  smallRemoved(tree, node);
  if (tree->direct && !directRemove(tree, node)) {
    directDrop(tree, node, nullptr);
    tree->direct_failed = true;
  }
  if (tree->stride) strideRemove(tree, node);
  if (tree->v6 && !patricia_v6_remove(tree->v6, tree, node)) v6Drop(tree, true);
  if (!tree->index_dropped) indexRemove(&tree->index, tree->maxbits, 0, node->prefix);
  tree->num_prefix_node--;
  // A tree on a processing thread keeps its tables: dropping one can mean
  // building another.
  if (tree->datapath) return;
  if (tree->num_prefix_node < PATRICIA_DIRECT_OFF) {
    directDrop(tree, node, nullptr);
    tree->direct_failed = false;
  }
  if (tree->num_prefix_node < PATRICIA_STRIDE_OFF) {
    strideFree(tree);
    tree->stride_failed = false;
  }
  if (tree->num_prefix_node < PATRICIA_V6_OFF) v6Drop(tree, false);
  // Without the larger tables the bitmap comes back; the prefix still in the
  // tree is cleared from it once it has left.
  if (tree->maxbits == 32 && !tree->presence && !tree->stride && !tree->direct &&
      tree->num_prefix_node > static_cast<int32_t>(PATRICIA_SMALL))
    presenceBuild(tree);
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
    if (node->prefix && node->data && callback) callback(node->data, context);
    freeNode(tree, node);
    tree->num_active_node--;
    return true;
  });
  tree->head = nullptr;
  tree->num_prefix_node = 0;
  memset(&tree->small, 0, sizeof(tree->small));
  tree->direct_failed = false;
  tree->stride_failed = false;
  directFree(tree);
  strideFree(tree);
  v6Drop(tree, false);
  presenceFree(tree);
  poolRelease(tree);
  indexFree(&tree->index);
  tree->index_dropped = false;
}

void patricia_set_datapath(patricia_tree_t *tree) {
  tree->datapath = true;
  if (tree->pool) tree->pool->hugePages = false;
  if (tree->v6) tree->v6->hugePages = false;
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

namespace {

// Lookups through the /18 table; bits at least kStrideBits.
[[gnu::always_inline]] inline patricia_node_t *strideBest(const patricia_stride *st, uint32_t hostOrderAddress,
                                                      uint32_t bits) {
  uint32_t quarter = hostOrderAddress >> (32 - patricia_stride::kQuarterBits);
  bool reached = st->reached[quarter >> 6] >> (quarter & 63) & 1;
  if (!reached && st->shortPrefixes == 0) return nullptr;
  const uintptr_t *row = &st->table[hostOrderAddress >> (32 - kStrideBits)];
  uintptr_t word = *row;
  if (!reached) {
    // The cover is the word itself, or the first field of the bucket (of the
    // empty one when the row has no cover): one more read, picked by masks.
    uintptr_t bucket = -(word & kBucketTag), covered = -((word >> 1) & 1);
    uintptr_t inBucket = (word & kBucketPointer & covered) | (reinterpret_cast<uintptr_t>(&kNoBucket) & ~covered);
    uintptr_t at = (inBucket & bucket) | (reinterpret_cast<uintptr_t>(row) & ~bucket);
    return *reinterpret_cast<patricia_node_t *const *>(at);
  }
  // Only rows with a bucket reach. Elsewhere in the row than its prefixes,
  // and without a cover, the empty bucket answers: chosen without a branch.
  unsigned part = hostOrderAddress >> (32 - kStrideBits - 4) & 15;
  bool read = ((word >> (kPartShift + part)) | (word >> 1)) & 1;
  const StrideBucket *b = read ? bucketOf(word) : &kNoBucket;
  if (b->held <= kBucketInline) return bucketInlineBest(b, hostOrderAddress, bits);
  patricia_node_t *found = indexBest<uint32_t, 32>(&b->root, hostOrderAddress << kStrideBits, bits - kStrideBits);
  return found ? found : b->cover;
}

__attribute__((noinline)) patricia_node_t *indexBestIPv4(const patricia_index_node *root, uint32_t hostOrderAddress,
                                                         uint32_t bits) {
  return indexBest<uint32_t, 32>(root, hostOrderAddress, bits);
}

// Without the index (a large tree, or no memory to build it again): the tree search.
__attribute__((noinline)) patricia_node_t *treeBestIPv4(const patricia_tree_t *tree, uint32_t hostOrderAddress,
                                                        uint32_t bits) {
  prefix_t key;
  key.family = AF_INET;
  key.bitlen = static_cast<uint16_t>(bits);
  key.ref_count = 0;
  key.add.v4 = htonl(hostOrderAddress);
  return patricia_search_best2(const_cast<patricia_tree_t *>(tree), &key, 1);
}

}  // namespace

// Direct-table rows (the inline lookup has read those naming a node), else the
// stride table, else the presence bitmap and the index, or the tree.
patricia_node_t *patricia_best_ipv4_index(const patricia_tree_t *tree, uint32_t hostOrderAddress, uint32_t bits) {
  const patricia_direct *d = tree->direct;
  if (d && bits == 32) return directValue(d->table, hostOrderAddress);
  if (const patricia_stride *st = tree->stride; st && bits >= kStrideBits)
    return strideBest(st, hostOrderAddress, bits);
  if (const uint64_t *presence = tree->presence) {
    uint32_t x = hostOrderAddress >> (32 - kPresenceBits);
    if (!(presence[x >> 6] >> (x & 63) & 1)) return nullptr;
  }
  if (tree->index_dropped) return treeBestIPv4(tree, hostOrderAddress, bits);
  return indexBestIPv4(&tree->index, hostOrderAddress, bits);
}

patricia_node_t *patricia_best_ipv6_index(const patricia_tree_t *tree, const uint8_t address[16], uint32_t bits) {
  if (tree->v6 && bits == 128) return patricia_v6_best(tree->v6, address);
  return indexBest<v6trie::Key, 128>(&tree->index, v6trie::loadKey(address), bits);
}

namespace {

// patricia_lookup without the direct-table upkeep.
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
  // The lookup tables are built over the whole tree at once: never on a
  // processing thread, where a packet would wait for them.
  if (tree->datapath) return node;
  // Built once the new node is linked in, so that the build finds it.
  if (node && !tree->pool && tree->num_prefix_node >= PATRICIA_POOL_ON) tree->pool = new (std::nothrow) patricia_pool;
  // The direct table answers every host lookup: the stride table goes while it lasts.
  if (node && tree->maxbits == 32 && !tree->direct && !tree->direct_failed &&
      tree->num_prefix_node >= PATRICIA_DIRECT_ON) {
    tree->direct_failed = !directBuild(tree);
    if (tree->direct) {
      strideFree(tree);
      indexFree(&tree->index);
      tree->index_dropped = true;
    }
  }
  if (node && tree->maxbits == 32 && !tree->direct && !tree->stride && !tree->stride_failed &&
      tree->num_prefix_node >= PATRICIA_STRIDE_ON)
    tree->stride_failed = !strideBuild(tree);
  if (node && tree->maxbits == 128 && !tree->v6 && !tree->v6_failed && tree->num_prefix_node >= PATRICIA_V6_ON) {
    tree->v6 = patricia_v6_build(tree);
    tree->v6_failed = !tree->v6;
  }
  if (tree->stride || tree->direct) presenceFree(tree);
  return node;
}

namespace {

// Takes a node that has lost its key out of the tree, or leaves it as glue.
void unlinkNode(patricia_tree_t *tree, patricia_node_t *node) {
  if (node->r && node->l) {
    // Stays in place as a glue node.
    node->prefix = nullptr;
    node->data = nullptr;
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
  bool hadKey = node->prefix != nullptr;
  prefix_t key = node->key;
  if (hadKey) keyRemoved(tree, node);
  unlinkNode(tree, node);
  if (hadKey && tree->maxbits == 32) presenceRemoved(tree, &key);
}

size_t patricia_walk_inorder(patricia_node_t *node, patricia_walk_fn callback) {
  size_t n = 0;
  if (!node) return 0;
  n += patricia_walk_inorder(node->l, callback);
  if (node->prefix) {
    callback(node->prefix, node->data);
    n++;
  }
  n += patricia_walk_inorder(node->r, callback);
  return n;
}

size_t patricia_process(patricia_tree_t *tree, patricia_walk_fn callback) {
  size_t n = 0;
  preorder(tree->head, [&](patricia_node_t *node) {
    if (node->prefix) {
      callback(node->prefix, node->data);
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
  size_t bytes = indexBytes(&tree->index);
  if (tree->v6) bytes += tree->v6->bytes;
  if (const patricia_direct *d = tree->direct)
    bytes += patricia_direct::kTableBytes + d->groupBytes;
  if (const patricia_stride *st = tree->stride) {
    bytes += patricia_stride::kTableBytes;
    for (size_t r = 0; r < patricia_stride::kRows; r++)
      if (isBucket(st->table[r])) {
        const StrideBucket *b = bucketOf(st->table[r]);
        bytes += sizeof(StrideBucket) + (b->held > kBucketInline ? indexBytes(&b->root) : 0);
      }
  }
  return bytes;
}
