#include "patricia_ipv4.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "patricia.h"

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; the C library's header may lack it
#endif

using namespace v4flat;

namespace {

// Length of the prefix a slot holds; -1 for none.
inline int lengthOf(const patricia_slots &slots, uint32_t slot) {
  return slot ? patricia_slot_node(slots, slot)->prefix->bitlen : -1;
}

inline char *lineAt(patricia_flat4 *f, uint32_t line) { return const_cast<char *>(patricia_flat4_line(f, line)); }
inline Compact *compactAt(patricia_flat4 *f, uint32_t word) {
  return reinterpret_cast<Compact *>(lineAt(f, word & kLineMask));
}
inline FullHeader *fullAt(patricia_flat4 *f, uint32_t word) {
  return reinterpret_cast<FullHeader *>(lineAt(f, word & kLineMask));
}
inline uint32_t *fullValues(patricia_flat4 *f, uint32_t word) {
  return reinterpret_cast<uint32_t *>(lineAt(f, word & kLineMask) + kLineBytes);
}

// Keeps the present bit of the row's line of rows in step.
inline void writeRow(patricia_flat4 *f, uint32_t row, uint32_t word) {
  f->rows[row] = word;
  f->written |= 1u << (row >> kRegionRowBits);
  uint32_t block = row >> kPresentRowBits;
  uint64_t bit = 1ull << (block & 63);
  if (word) {
    if (!(f->present[block >> 6] & bit)) f->present[block >> 6] |= bit;
    return;
  }
  const uint32_t *line = f->rows + (row & ~((1u << kPresentRowBits) - 1));
  uint32_t any = 0;
  for (unsigned i = 0; i < (1u << kPresentRowBits); i++) any |= line[i];
  if (!any) f->present[block >> 6] &= ~bit;
}

// A new chunk of lines; false without memory.
bool addChunk(patricia_flat4 *f) {
  if (f->chunkCount == f->chunkCapacity) {
    uint32_t capacity = f->chunkCapacity ? 2 * f->chunkCapacity : 8;
    if (capacity > (kLineMask >> kChunkLineBits) + 1) return false;  // line numbers would not fit a word
    auto *chunks = static_cast<char **>(realloc(f->chunks, capacity * sizeof(char *)));
    if (!chunks) return false;
    f->chunks = chunks;
    f->chunkCapacity = capacity;
  }
  // A small table keeps its groups on small pages, where only the lines in use cost memory.
  void *chunk = f->hugePages ? patricia_grow_chunk(f->datapath) : patricia_huge_chunk(false);
  if (!chunk) return false;
  f->chunks[f->chunkCount] = static_cast<char *>(chunk);
  f->nextLine = f->chunkCount << kChunkLineBits;
  if (f->nextLine == 0) f->nextLine = 1;  // line 0 ends the free lists
  f->chunkCount++;
  f->endLine = f->chunkCount << kChunkLineBits;
  return true;
}

// Room for count groups of any form without a further allocation; false
// without memory. The tail of a chunk too short for that goes to the compact
// free list.
bool reserve(patricia_flat4 *f, uint32_t count) {
  uint32_t needed = count * kFullLines;
  if (f->endLine - f->nextLine >= needed) return true;
  uint32_t tailStart = f->nextLine, tailEnd = f->endLine;
  if (!addChunk(f)) return false;
  for (uint32_t line = tailStart; line < tailEnd; line++) {
    *reinterpret_cast<uint32_t *>(lineAt(f, line)) = f->freeCompact;
    f->freeCompact = line;
  }
  return true;
}

// A group's lines: from its free list, else the chunk's unused lines; 0 when
// neither has room (reserve first where that must not happen).
uint32_t takeLines(patricia_flat4 *f, bool full) {
  uint32_t &freeList = full ? f->freeFull : f->freeCompact;
  if (freeList) {
    uint32_t line = freeList;
    freeList = *reinterpret_cast<uint32_t *>(lineAt(f, line));
    return line;
  }
  uint32_t lines = full ? kFullLines : 1;
  // A full group does not cross a chunk's end.
  if ((f->nextLine & (kChunkLines - 1)) + lines > kChunkLines && (f->nextLine & (kChunkLines - 1)) != 0) return 0;
  if (f->endLine - f->nextLine < lines) return 0;
  uint32_t line = f->nextLine;
  f->nextLine += lines;
  f->groupBytes += lines * kLineBytes;
  return line;
}

void giveLines(patricia_flat4 *f, uint32_t word) {
  uint32_t line = word & kLineMask;
  uint32_t &freeList = word & kFull ? f->freeFull : f->freeCompact;
  *reinterpret_cast<uint32_t *>(lineAt(f, line)) = freeList;
  freeList = line;
}

uint32_t longerOf(patricia_flat4 *f, uint32_t word) {
  if (!(word & kGroup)) return 0;
  return word & kFull ? fullAt(f, word)->longer : compactAt(f, word)->longer;
}

// The 256 values of a row.
void decode(patricia_flat4 *f, uint32_t word, uint32_t out[256]) {
  if (!(word & kGroup)) {
    for (unsigned i = 0; i < 256; i++) out[i] = word;
    return;
  }
  if (word & kFull) {
    memcpy(out, fullValues(f, word), 256 * sizeof(uint32_t));
    return;
  }
  const Compact *g = compactAt(f, word);
  unsigned run = 0;
  for (unsigned i = 0; i < 256; i++) {
    while (run < kRuns - 1 && g->start[run] <= i) run++;
    out[i] = g->value[run];
  }
}

void writeCompact(Compact *g, const uint32_t values[256], uint32_t longer) {
  unsigned n = 0;
  g->value[0] = values[0];
  for (unsigned i = 1; i < 256; i++) {
    if (values[i] == values[i - 1]) continue;
    g->start[n++] = static_cast<uint8_t>(i);
    g->value[n] = values[i];
  }
  for (; n < kRuns - 1; n++) {
    g->start[n] = 0xFF;
    g->value[n + 1] = g->value[n];
  }
  g->unused = 0xFF;
  g->longer = static_cast<uint16_t>(longer);
  g->spare = 0;
}

// Stores the values of a row holding longer prefixes than /24 (or, with none,
// its single value). A row that needs a new group and finds no room keeps its
// old form when that can hold the values (a full group always can); false
// otherwise, the row unchanged.
bool encode(patricia_flat4 *f, uint32_t row, const uint32_t values[256], uint32_t longer) {
  uint32_t old = f->rows[row];
  if (longer == 0) {
    writeRow(f, row, values[0]);  // every value is the same
    if (old & kGroup) giveLines(f, old);
    return true;
  }
  unsigned runs = 1;
  for (unsigned i = 1; i < 256; i++) runs += values[i] != values[i - 1];
  bool compact = runs <= kRuns;
  if ((old & kGroup) && compact == !(old & kFull)) {
    // Same form: rewritten in place.
    if (compact) {
      writeCompact(compactAt(f, old), values, longer);
    } else {
      fullAt(f, old)->longer = longer;
      memcpy(fullValues(f, old), values, 256 * sizeof(uint32_t));
    }
    return true;
  }
  uint32_t line = takeLines(f, !compact);
  if (!line) {
    if (!(old & kFull)) return false;
    fullAt(f, old)->longer = longer;
    memcpy(fullValues(f, old), values, 256 * sizeof(uint32_t));
    return true;
  }
  uint32_t word = kGroup | line | (compact ? 0 : kFull);
  if (compact) {
    writeCompact(compactAt(f, word), values, longer);
  } else {
    fullAt(f, word)->longer = longer;
    memcpy(fullValues(f, word), values, 256 * sizeof(uint32_t));
  }
  writeRow(f, row, word);
  if (old & kGroup) giveLines(f, old);
  return true;
}

// Address space only, until written.
void *mapLazy(size_t bytes) {
  void *rows = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return rows == MAP_FAILED ? nullptr : rows;
}

}  // namespace

patricia_flat4 *patricia_flat4_new(bool datapath) {
  auto *f = static_cast<patricia_flat4 *>(calloc(1, sizeof(patricia_flat4)));
  if (!f) return nullptr;
  f->datapath = datapath;
  f->rows = static_cast<uint32_t *>(mapLazy(kRowBytes));
  f->present = static_cast<uint64_t *>(mapLazy(kPresentBytes));
  if (!f->rows || !f->present) {
    patricia_flat4_free(f);
    return nullptr;
  }
  // Reads of rows never written share the zero page; writes fault in small
  // pages, so the table costs memory where prefixes lie.
  madvise(f->rows, kRowBytes, MADV_NOHUGEPAGE);
  return f;
}

void patricia_flat4_free(patricia_flat4 *f) {
  if (!f) return;
  if (f->rows) munmap(f->rows, kRowBytes);
  if (f->present) munmap(f->present, kPresentBytes);
  for (uint32_t i = 0; i < f->chunkCount; i++) patricia_huge_chunk_free(f->chunks[i]);
  free(f->chunks);
  free(f);
}

void patricia_flat4_huge(patricia_flat4 *f) {
  if (f->hugePages || f->datapath) return;
  f->hugePages = true;
  madvise(f->rows, kRowBytes, MADV_HUGEPAGE);
  // Every region gets its huge page now, on this thread; later writes fault
  // nothing. Older kernels refuse, and khugepaged gathers the pages later.
  if (madvise(f->rows, kRowBytes, MADV_COLLAPSE) == 0) f->written = kAllRegions;
}

void patricia_flat4_datapath(patricia_flat4 *f) {
  if (f->datapath) return;
  f->datapath = true;
  // A write into a region with no page yet would wait for a huge page: such
  // rows stay on small pages. They are not gathered later either, since a
  // packet touching pages khugepaged is gathering waits for it.
  if (f->hugePages && f->written != kAllRegions) {
    madvise(f->rows, kRowBytes, MADV_NOHUGEPAGE);
    f->hugePages = false;
  }
}

namespace {

// Every value of a group no longer than length becomes slot, in place: the
// values of 9..24 bits in a row are all one (the longest such prefix over the
// whole row), so the runs stay as they are.
void coverGroup(patricia_flat4 *f, const patricia_slots &slots, uint32_t word, int length, uint32_t slot) {
  uint32_t *values = word & kFull ? fullValues(f, word) : compactAt(f, word)->value;
  unsigned count = word & kFull ? 256 : kRuns;
  uint32_t last = ~0u;
  bool shorter = false;
  for (unsigned i = 0; i < count; i++) {
    if (values[i] != last) shorter = lengthOf(slots, values[i]) <= length, last = values[i];
    if (shorter) values[i] = slot;
  }
}

// The same for a removal: from becomes to.
void replaceInGroup(patricia_flat4 *f, uint32_t word, uint32_t from, uint32_t to) {
  uint32_t *values = word & kFull ? fullValues(f, word) : compactAt(f, word)->value;
  unsigned count = word & kFull ? 256 : kRuns;
  for (unsigned i = 0; i < count; i++)
    if (values[i] == from) values[i] = to;
}

}  // namespace

bool patricia_flat4_insert(patricia_flat4 *f, const patricia_slots &slots, uint32_t address, unsigned length,
                           uint32_t slot) {
  int len = static_cast<int>(length);
  if (length <= kCoverBits) {
    uint32_t count = 1u << (kCoverBits - length);
    uint32_t first = (address >> (32 - kCoverBits)) & ~(count - 1);
    for (uint32_t c = first; c < first + count; c++)
      if (lengthOf(slots, f->cover[c]) <= len) f->cover[c] = slot;
    return true;
  }
  if (length <= kRowBits) {
    uint32_t count = 1u << (kRowBits - length);
    uint32_t first = (address >> 8) & ~(count - 1);
    for (uint32_t r = first; r < first + count; r++) {
      uint32_t word = f->rows[r];
      if (word & kGroup)
        coverGroup(f, slots, word, len, slot);
      else if (lengthOf(slots, word) <= len)
        writeRow(f, r, slot);
    }
    return true;
  }
  uint32_t row = address >> 8;
  uint32_t count = 1u << (32 - length);
  uint32_t low = address & 0xFF & ~(count - 1);
  if (!reserve(f, 1)) return false;
  uint32_t word = f->rows[row];
  if (!(word & kGroup)) {
    // The first prefix longer than /24 in the row (the common case of a
    // growing list of hosts): at most three runs, written directly.
    uint32_t line = takeLines(f, false);
    Compact *g = reinterpret_cast<Compact *>(lineAt(f, line));
    unsigned n = 0;
    g->value[0] = low ? word : slot;
    if (low) g->start[n++] = static_cast<uint8_t>(low), g->value[n] = slot;
    if (low + count < 256) g->start[n++] = static_cast<uint8_t>(low + count), g->value[n] = word;
    for (; n < kRuns - 1; n++) g->start[n] = 0xFF, g->value[n + 1] = g->value[n];
    g->unused = 0xFF;
    g->longer = 1;
    g->spare = 0;
    writeRow(f, row, kGroup | line);
    return true;
  }
  uint32_t values[256];
  decode(f, word, values);
  for (uint32_t i = low; i < low + count; i++)
    if (lengthOf(slots, values[i]) <= len) values[i] = slot;
  bool done = encode(f, row, values, longerOf(f, word) + 1);
  return done;
}

void patricia_flat4_remove(patricia_flat4 *f, const patricia_slots &slots, uint32_t address, unsigned length,
                           uint32_t slot, uint32_t cover) {
  if (length <= kCoverBits) {
    uint32_t count = 1u << (kCoverBits - length);
    uint32_t first = (address >> (32 - kCoverBits)) & ~(count - 1);
    for (uint32_t c = first; c < first + count; c++)
      if (f->cover[c] == slot) f->cover[c] = cover;
    return;
  }
  // Rows and groups hold prefixes of 9 bits or more; shorter covers answer
  // from the cover table.
  uint32_t next = lengthOf(slots, cover) > static_cast<int>(kCoverBits) ? cover : 0;
  if (length <= kRowBits) {
    uint32_t count = 1u << (kRowBits - length);
    uint32_t first = (address >> 8) & ~(count - 1);
    for (uint32_t r = first; r < first + count; r++) {
      uint32_t word = f->rows[r];
      if (word & kGroup)
        replaceInGroup(f, word, slot, next);
      else if (word == slot)
        writeRow(f, r, next);
    }
    return;
  }
  uint32_t row = address >> 8;
  uint32_t count = 1u << (32 - length);
  uint32_t low = address & 0xFF & ~(count - 1);
  uint32_t word = f->rows[row];
  if (!(word & kGroup)) return;
  uint32_t values[256];
  decode(f, word, values);
  for (uint32_t i = low; i < low + count; i++)
    if (values[i] == slot) values[i] = next;
  encode(f, row, values, longerOf(f, word) - 1);
}

size_t patricia_flat4_bytes(const patricia_flat4 *f) {
  if (!f) return 0;
  size_t regions = static_cast<size_t>(__builtin_popcount(f->written));
  return regions * ((kRowBytes + kPresentBytes) / 32) + sizeof(*f) + f->groupBytes;
}
