// Host lookups of an IPv4 prefix tree: one flat table of 32-bit words.
//
// - rows: a word per /24 (64 MiB of address space, mapped at once and only
//   written where prefixes of 9..32 bits lie, so untouched rows read the
//   shared zero page);
// - cover: a word per /8 (1 KiB, beside the table's header) naming the
//   longest prefix of at most 8 bits over it, read when the row names
//   nothing: the default route and other short prefixes write no rows;
// - groups: a row holding prefixes longer than /24 names a group with the
//   longest prefix of 9..32 bits of each of its 256 addresses, either as up
//   to 12 runs in one cache line or as 256 words;
// - present: a bit per /20 (128 KiB, mapped like the rows), set while one of
//   its 16 rows names something, so that an address far from every prefix of
//   9 bits or more is answered without reading its row (a miss to memory in
//   a sparse set). Once most bits are set they would spare few lookups a row
//   and cost every one a read: lookups skip them then.
//
// Words name an entry slot of the tree (0 = none); a row word with the top bit
// set names a group by its line number or, with bit 29 set, holds a lone /32
// (its last address byte and slot) in a row nothing else covers: a list of
// hosts needs no group line for most of its rows, and rows of one slot read
// as before. A host lookup reads the present bit (while most are clear), the
// row, maybe one group line, maybe the cover, and then the slot's 16-byte
// entry.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

struct patricia_slots;

namespace v4flat {

constexpr unsigned kRowBits = 24;
constexpr size_t kRows = size_t(1) << kRowBits;
constexpr size_t kRowBytes = kRows * sizeof(uint32_t);
constexpr unsigned kCoverBits = 8;
constexpr size_t kCovers = size_t(1) << kCoverBits;
// The rows are written in 2 MiB regions: a bit each says one has been written.
constexpr unsigned kRegionRowBits = 19;
// Rows per present bit: one cache line of rows.
constexpr unsigned kPresentRowBits = 4;
constexpr size_t kPresentBytes = (kRows >> kPresentRowBits) / 8;
constexpr uint32_t kAllRegions = ~0u;

constexpr uint32_t kGroup = 1u << 31;
constexpr uint32_t kFull = 1u << 30;
constexpr uint32_t kSlotLimit = kFull;  // slots of plain row words lie below
// With kGroup and not kFull: a lone host, its last byte at kHostByteShift and
// its slot below. Group line numbers lie under it.
constexpr uint32_t kHost = 1u << 29;
constexpr uint32_t kLineMask = kHost - 1;
constexpr unsigned kHostByteShift = 21;
constexpr uint32_t kHostSlotMask = (1u << kHostByteShift) - 1;
inline bool isHost(uint32_t word) { return (word & (kGroup | kFull | kHost)) == (kGroup | kHost); }
inline bool isFull(uint32_t word) { return (word & (kGroup | kFull)) == (kGroup | kFull); }
// A row word naming group lines.
inline bool hasLines(uint32_t word) { return (word & kGroup) && !isHost(word); }

// Groups are cut from 2 MiB chunks of 64-byte lines.
constexpr unsigned kLineBytes = 64;
constexpr unsigned kChunkLineBits = 15;
constexpr uint32_t kChunkLines = 1u << kChunkLineBits;
// A full group: a header line, then 256 words.
constexpr uint32_t kFullLines = 1 + 256 * 4 / kLineBytes;

// A row of at most kRuns runs: the value of each run, and where every run
// after the first starts; unused starts read 255 and repeat the last value, so
// that a lookup counts the starts at or below its address byte without a branch.
constexpr unsigned kRuns = 12;
struct Compact {
  uint32_t value[kRuns];
  uint8_t start[kRuns - 1];
  uint8_t unused;
  uint16_t longer;  // prefixes longer than /24 inside
  uint16_t spare;
};
static_assert(sizeof(Compact) == kLineBytes, "a compact group is one line");

struct FullHeader {
  uint32_t longer;
};

}  // namespace v4flat

struct patricia_flat4 {
  uint32_t *rows;      // v4flat::kRows words
  uint64_t *present;   // a bit per v4flat::kPresentRowBits rows
  char **chunks;    // of group lines
  uint32_t chunkCount, chunkCapacity;
  uint32_t nextLine, endLine;       // never-used lines of the last chunk
  uint32_t freeCompact, freeFull;   // freed groups, each linking the next in its first word; 0 = none
  uint32_t freeCompactCount;        // lines on the compact free list
  size_t groupBytes;                // lines handed out so far
  uint32_t written;                 // regions of rows written
  uint32_t presentBlocks;           // present bits set
  bool dense;                       // most bits set: lookups read the row without them
  bool hugePages;                   // rows and new chunks on transparent huge pages
  bool datapath;                    // changed by a processing thread: no huge-page faults
  uint32_t cover[v4flat::kCovers];
};

inline const char *patricia_flat4_line(const patricia_flat4 *f, uint32_t line) {
  return f->chunks[line >> v4flat::kChunkLineBits] + size_t(line & (v4flat::kChunkLines - 1)) * v4flat::kLineBytes;
}

// The slot of the longest prefix covering the host, 0 for none. The branches
// are on what the row holds: while the row is still being read, the lookup
// goes on along the likely path (and the lookups after it with it), where
// arithmetic on the row's value would keep them all waiting for it.
inline uint32_t patricia_flat4_best(const patricia_flat4 *f, uint32_t hostOrderAddress) {
  using namespace v4flat;
  uint32_t row = hostOrderAddress >> 8;
  uint32_t block = row >> kPresentRowBits;
  if (!f->dense && !(f->present[block >> 6] >> (block & 63) & 1))
    return f->cover[hostOrderAddress >> (32 - kCoverBits)];
  uint32_t word = f->rows[row];
  if (word & kGroup) {
    unsigned low = hostOrderAddress & 0xFF;
    if (word & kHost) {
      word = (word >> kHostByteShift & 0xFF) == low ? word & kHostSlotMask : 0;
    } else if (word & kFull) {
      word = reinterpret_cast<const uint32_t *>(patricia_flat4_line(f, word & kLineMask) + kLineBytes)[low];
    } else {
      const auto *g = reinterpret_cast<const Compact *>(patricia_flat4_line(f, word & kLineMask));
      // start[i] <= low where max(start[i], low) == low; 11 of the 16 bytes count.
      __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g->start));
      __m128i key = _mm_set1_epi8(static_cast<char>(low));
      unsigned le = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(starts, key), key)));
      word = g->value[__builtin_popcount(le & ((1u << (kRuns - 1)) - 1))];
    }
  }
  if (word == 0) word = f->cover[hostOrderAddress >> (32 - kCoverBits)];
  return word;
}
// An empty table; null without memory.
patricia_flat4 *patricia_flat4_new(bool datapath);
void patricia_flat4_free(patricia_flat4 *f);
// Enters the prefix (host bits clear) held by slot; false without memory,
// the table unchanged.
bool patricia_flat4_insert(patricia_flat4 *f, const patricia_slots &slots, uint32_t address, unsigned length,
                           uint32_t slot);
// Takes the prefix held by slot out; cover is the slot of the longest shorter
// prefix covering it (0 for none).
void patricia_flat4_remove(patricia_flat4 *f, const patricia_slots &slots, uint32_t address, unsigned length,
                           uint32_t slot, uint32_t cover);
// A large table built away from the datapath: rows and new chunks move to huge
// pages now (a synchronous collapse; call it off the packet thread).
void patricia_flat4_huge(patricia_flat4 *f);
// From now on changed by a processing thread: no fault may wait for a huge
// page, so rows not on huge pages yet stay on small pages.
void patricia_flat4_datapath(patricia_flat4 *f);
// Memory held: the written regions of rows and present bits, the header, the groups.
size_t patricia_flat4_bytes(const patricia_flat4 *f);
