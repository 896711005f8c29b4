// The single-producer single-consumer rte_ring calls of the DPDK halves:
// one packet by the single call, more by the burst call; and the side of an
// exchange whose ring carries metadata slots laid out as the cluster's.
#pragma once

#include <rte_ring.h>

#include <cstdint>
#include <cstring>

namespace vqcompare {

inline unsigned ringEnqueue(rte_ring *r, void **objs, unsigned n) {
  return n == 1 ? (rte_ring_sp_enqueue(r, objs[0]) == 0 ? 1 : 0) : rte_ring_sp_enqueue_burst(r, objs, n, nullptr);
}

inline unsigned ringDequeue(rte_ring *r, void **objs, unsigned n) {
  return n == 1 ? (rte_ring_sc_dequeue(r, &objs[0]) == 0 ? 1 : 0) : rte_ring_sc_dequeue_burst(r, objs, n, nullptr);
}

// rte_ring doing the zero-copy exchange's per-packet work: pointers to
// 64-byte metadata slots laid out as the cluster lays them (a slot begins 56
// bytes into a line: index and data offset end one line, length begins the
// next), each naming a buffer of its own 1600 bytes further on. The producer
// reads a slot's index and data offset, writes the number at the data and the
// length into the slot; the consumer reads index, offset and number. As many
// buffers circulate as in the zero-copy exchange (the ring and 8 in each
// side's hands), in turn. The slots and buffers come from the caller
// (metaRingBytes of memory, laid out by metaRingLayout).
struct MetaRingSide {
  static constexpr size_t kStride = 1600;
  rte_ring *ring;
  uint8_t *slots;  // slot i at slots + i * 64, starting 56 bytes into a line
  uint8_t *data;   // buffer i at data + i * kStride
  size_t count;
  unsigned single;

  uint8_t *slot(uint32_t number) { return slots + (number % count) * 64; }
  uint8_t *dataOf(const uint8_t *s) {
    uint32_t index;
    uint16_t offset;
    memcpy(&index, s, sizeof(index));
    memcpy(&offset, s + 4, sizeof(offset));
    return data + index * kStride + offset;
  }
  unsigned send(uint32_t first, unsigned n) {
    void *objs[64];
    for (unsigned i = 0; i < n; i++) {
      uint8_t *s = slot(first + i);
      uint32_t number = first + i;
      memcpy(dataOf(s), &number, sizeof(number));
      uint16_t length = 64;
      memcpy(s + 8, &length, sizeof(length));
      objs[i] = s;
    }
    return ringEnqueue(ring, objs, single ? 1 : n);
  }
  unsigned recv(uint32_t *out, unsigned n) {
    void *objs[64];
    unsigned k = ringDequeue(ring, objs, single ? 1 : n);
    for (unsigned i = 0; i < k; i++) memcpy(&out[i], dataOf(static_cast<uint8_t *>(objs[i])), sizeof(uint32_t));
    return k;
  }
  void flush() {}
};

// The memory a MetaRingSide of count buffers takes.
inline size_t metaRingSlotBytes(size_t count) { return (count * 64 + 64 + 4095) / 4096 * 4096; }
inline size_t metaRingBytes(size_t count) {
  return metaRingSlotBytes(count) + (count * MetaRingSide::kStride + 4095) / 4096 * 4096;
}

// Lays out the slots (index i, data offset 64) in zeroed memory of
// metaRingBytes(count); with init false only points the side at them.
inline MetaRingSide metaRingLayout(rte_ring *ring, uint8_t *memory, size_t count, bool single, bool init) {
  MetaRingSide side{ring, memory + 56, memory + metaRingSlotBytes(count), count, single};
  for (uint32_t i = 0; init && i < count; i++) {
    uint16_t offset = 64;
    memcpy(side.slots + i * 64, &i, sizeof(i));
    memcpy(side.slots + i * 64 + 4, &offset, sizeof(offset));
  }
  return side;
}

}  // namespace vqcompare
