#include "patricia_ipv4.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "patricia.h"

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

constexpr uint32_t kDenseBlocks = (kRows >> kPresentRowBits) / 2;

// Keeps the present bit of the row's line of rows, and their count, in step.
inline void writeRow(patricia_flat4 *f, uint32_t row, uint32_t word) {
  f->rows[row] = word;
  f->written |= 1u << (row >> kRegionRowBits);
  uint32_t block = row >> kPresentRowBits;
  uint64_t bit = 1ull << (block & 63);
  uint64_t &bits = f->present[block >> 6];
  if (word) {
    if (bits & bit) return;
    bits |= bit;
    f->presentBlocks++;
  } else {
    const uint32_t *line = f->rows + (row & ~((1u << kPresentRowBits) - 1));
    uint32_t any = 0;
    for (unsigned i = 0; i < (1u << kPresentRowBits); i++) any |= line[i];
    if (any || !(bits & bit)) return;
    bits &= ~bit;
    f->presentBlocks--;
  }
  f->dense = f->presentBlocks > kDenseBlocks;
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

// A new chunk, the tail of the last one going to the compact free list;
// false without memory.
bool nextChunk(patricia_flat4 *f) {
  uint32_t tailStart = f->nextLine, tailEnd = f->endLine;
  if (!addChunk(f)) return false;
  for (uint32_t line = tailStart; line < tailEnd; line++) {
    *reinterpret_cast<uint32_t *>(lineAt(f, line)) = f->freeCompact;
    f->freeCompact = line;
  }
  f->freeCompactCount += tailEnd - tailStart;
  return true;
}

// Room for count groups of any form without a further allocation; false
// without memory.
bool reserve(patricia_flat4 *f, uint32_t count) {
  return f->endLine - f->nextLine >= count * kFullLines || nextChunk(f);
}

// Room for count compact groups; false without memory.
bool reserveCompact(patricia_flat4 *f, uint32_t count) {
  while (f->endLine - f->nextLine + f->freeCompactCount < count)
    if (!nextChunk(f)) return false;
  return true;
}

// A group's lines: from its free list, else the chunk's unused lines; 0 when
// neither has room (reserve first where that must not happen).
uint32_t takeLines(patricia_flat4 *f, bool full) {
  uint32_t &freeList = full ? f->freeFull : f->freeCompact;
  if (freeList) {
    uint32_t line = freeList;
    freeList = *reinterpret_cast<uint32_t *>(lineAt(f, line));
    if (!full) f->freeCompactCount--;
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
  uint32_t &freeList = isFull(word) ? f->freeFull : f->freeCompact;
  *reinterpret_cast<uint32_t *>(lineAt(f, line)) = freeList;
  freeList = line;
  if (!isFull(word)) f->freeCompactCount++;
}

uint32_t longerOf(patricia_flat4 *f, uint32_t word) {
  if (isHost(word)) return 1;
  if (!(word & kGroup)) return 0;
  return word & kFull ? fullAt(f, word)->longer : compactAt(f, word)->longer;
}

// The 256 values of a row.
void decode(patricia_flat4 *f, uint32_t word, uint32_t out[256]) {
  if (isHost(word)) {
    for (unsigned i = 0; i < 256; i++) out[i] = 0;
    out[word >> kHostByteShift & 0xFF] = word & kHostSlotMask;
    return;
  }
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

// The word of a lone host among 256 values, 0 when they are not that: one
// value set (a single longer prefix over one address is a /32) and nothing
// of 9..24 bits under it.
uint32_t hostWord(const uint32_t values[256], uint32_t longer) {
  if (longer != 1) return 0;
  unsigned at = 256;
  for (unsigned i = 0; i < 256; i++) {
    if (!values[i]) continue;
    if (at != 256) return 0;
    at = i;
  }
  if (at == 256 || values[at] > kHostSlotMask) return 0;
  return kGroup | kHost | at << kHostByteShift | values[at];
}

// A compact group of count addresses from low taking inner, the rest outer.
void writeRuns(Compact *g, uint32_t low, uint32_t count, uint32_t inner, uint32_t outer, uint32_t longer) {
  unsigned n = 0;
  g->value[0] = low ? outer : inner;
  if (low) g->start[n++] = static_cast<uint8_t>(low), g->value[n] = inner;
  if (low + count < 256) g->start[n++] = static_cast<uint8_t>(low + count), g->value[n] = outer;
  for (; n < kRuns - 1; n++) g->start[n] = 0xFF, g->value[n + 1] = g->value[n];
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
  uint32_t host = hostWord(values, longer);
  if (longer == 0 || host) {
    writeRow(f, row, host ? host : values[0]);  // with no longer prefix every value is the same
    if (hasLines(old)) giveLines(f, old);
    return true;
  }
  unsigned runs = 1;
  for (unsigned i = 1; i < 256; i++) runs += values[i] != values[i - 1];
  bool compact = runs <= kRuns;
  if (hasLines(old) && compact == !(old & kFull)) {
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
    if (!isFull(old)) return false;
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
  if (hasLines(old)) giveLines(f, old);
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
  // Every region gets its huge page now, on this thread; later writes fault
  // nothing.
  if (patricia_to_huge_pages(f->rows, kRowBytes)) f->written = kAllRegions;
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

// The words [first, first + count) a prefix covers in a table indexed by the
// address's first tableBits bits.
struct Span {
  uint32_t first, count;
};
Span spanOf(uint32_t address, unsigned length, unsigned tableBits) {
  uint32_t count = 1u << (tableBits - length);
  return {(address >> (32 - tableBits)) & ~(count - 1), count};
}

// Rewrites every word the prefix covers as to(word): in the cover table, the
// rows, or the values of its row's group (whose count of longer prefixes
// moves by delta). Prefixes of 9..24 bits change groups in place: the values
// of such lengths in a row are all one (the longest such prefix over the
// whole row), so the runs stay as they are. False without memory.
template <class To>
bool changeWords(patricia_flat4 *f, uint32_t address, unsigned length, int delta, To to) {
  if (length <= kCoverBits) {
    Span s = spanOf(address, length, kCoverBits);
    for (uint32_t c = s.first; c < s.first + s.count; c++) f->cover[c] = to(f->cover[c]);
    return true;
  }
  if (length <= kRowBits) {
    Span s = spanOf(address, length, kRowBits);
    for (uint32_t r = s.first; r < s.first + s.count; r++) {
      uint32_t word = f->rows[r];
      if (isHost(word)) {
        // The host stays (it is longer); its neighbours may take a value.
        uint32_t others = to(0), slot = word & kHostSlotMask;
        if (others == 0 && to(slot) == slot) continue;
        uint32_t line = takeLines(f, false);
        if (!line) return false;  // the caller reserved them
        writeRuns(reinterpret_cast<Compact *>(lineAt(f, line)), word >> kHostByteShift & 0xFF, 1, to(slot), others,
                  1);
        writeRow(f, r, kGroup | line);
      } else if (word & kGroup) {
        uint32_t *values = word & kFull ? fullValues(f, word) : compactAt(f, word)->value;
        unsigned count = word & kFull ? 256 : kRuns;
        for (unsigned i = 0; i < count; i++) values[i] = to(values[i]);
      } else if (uint32_t next = to(word); next != word) {
        writeRow(f, r, next);
      }
    }
    return true;
  }
  uint32_t row = address >> 8;
  uint32_t word = f->rows[row];
  if (!(word & kGroup) && delta < 0) return true;  // not there
  Span s = spanOf(address, length, 32);
  s.first &= 0xFF;
  uint32_t values[256];
  decode(f, word, values);
  for (uint32_t i = s.first; i < s.first + s.count; i++) values[i] = to(values[i]);
  return encode(f, row, values, static_cast<uint32_t>(static_cast<int>(longerOf(f, word)) + delta));
}

// The first prefix longer than /24 in a row without a group (the common case
// of a growing list of hosts): a lone host in a row nothing else covers, else
// at most three runs, written directly.
void firstInRow(patricia_flat4 *f, uint32_t address, unsigned length, uint32_t slot) {
  uint32_t row = address >> 8;
  uint32_t word = f->rows[row];
  Span s = spanOf(address, length, 32);
  uint32_t low = s.first & 0xFF;
  if (length == 32 && word == 0 && slot <= kHostSlotMask) {
    writeRow(f, row, kGroup | kHost | low << kHostByteShift | slot);
    return;
  }
  uint32_t line = takeLines(f, false);
  writeRuns(reinterpret_cast<Compact *>(lineAt(f, line)), low, s.count, slot, word, 1);
  writeRow(f, row, kGroup | line);
}

}  // namespace

bool patricia_flat4_insert(patricia_flat4 *f, const patricia_slots &slots, uint32_t address, unsigned length,
                           uint32_t slot) {
  // A prefix longer than /24 may need one new group: room first, so that
  // nothing fails half done.
  if (length > kRowBits) {
    if (!reserve(f, 1)) return false;
    uint32_t word = f->rows[address >> 8];
    if (!(word & kGroup)) {
      firstInRow(f, address, length, slot);
      return true;
    }
  } else if (length > kCoverBits) {
    // Lone hosts under the prefix become groups.
    Span s = spanOf(address, length, kRowBits);
    uint32_t hosts = 0;
    for (uint32_t r = s.first; r < s.first + s.count; r++) hosts += isHost(f->rows[r]);
    if (hosts && !reserveCompact(f, hosts)) return false;
  }
  // Words naming a prefix no longer than this one (or none) take it; runs of
  // one value share the length read.
  int len = static_cast<int>(length);
  uint32_t last = ~0u;
  bool shorter = false;
  return changeWords(f, address, length, 1, [&](uint32_t v) {
    if (v != last) shorter = lengthOf(slots, v) <= len, last = v;
    return shorter ? slot : v;
  });
}

void patricia_flat4_remove(patricia_flat4 *f, const patricia_slots &slots, uint32_t address, unsigned length,
                           uint32_t slot, uint32_t cover) {
  // Rows and groups hold prefixes of 9 bits or more; shorter covers answer
  // from the cover table.
  uint32_t next = length <= kCoverBits || lengthOf(slots, cover) > static_cast<int>(kCoverBits) ? cover : 0;
  // Runs never grow here: a group that finds no room for a smaller form keeps its own.
  changeWords(f, address, length, -1, [&](uint32_t v) { return v == slot ? next : v; });
}

size_t patricia_flat4_bytes(const patricia_flat4 *f) {
  if (!f) return 0;
  size_t regions = static_cast<size_t>(__builtin_popcount(f->written));
  return regions * ((kRowBytes + kPresentBytes) / 32) + sizeof(*f) + f->groupBytes;
}
