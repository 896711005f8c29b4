/* The version-21 ring as the stand-in writes it: header at 0, slots from
 * 8192, each slot placed where the reader's stride and wrap rule will look
 * for it. The writer never touches an unread slot nor the slot the reader
 * took last (a zero-copy reader still holds it). */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kmod_user/kmu_internal.h"

#define KMU_RING_SLOTS 4096
#define KMU_RING_MIN_AREA (256u << 10)
#define KMU_RING_MAX_AREA (64u << 20) /* a thousand slots of 64 KiB */

int kmu_ring_create(kmu_socket *s) {
  s->largest_slot = (uint32_t)zorvik_ring_slot_stride(s->bucket_len, s->slot_header_len);
  uint64_t area = (uint64_t)KMU_RING_SLOTS * s->largest_slot;
  if (area < KMU_RING_MIN_AREA)
    area = KMU_RING_MIN_AREA;
  if (area > KMU_RING_MAX_AREA)
    area = KMU_RING_MAX_AREA;
  if (area < s->largest_slot)
    area = s->largest_slot;
  long page = sysconf(_SC_PAGESIZE);
  area = (area + (uint64_t)page - 1) & ~((uint64_t)page - 1);
  s->total_size = ZORVIK_RING_SLOTS_OFFSET + area;

  uint64_t max_slots = area / zorvik_ring_slot_stride(0, s->slot_header_len) + 2;
  uint64_t fifo = kmu_round_up_pow2(max_slots);
  s->slot_offsets = calloc(fifo, sizeof(uint64_t));
  s->scratch = malloc(s->bucket_len + 8);
  if (!s->slot_offsets || !s->scratch)
    goto no_memory;
  s->slot_offsets_mask = fifo - 1;

  s->mem_fd = memfd_create("zorvik-ring", MFD_CLOEXEC);
  if (s->mem_fd < 0)
    goto fail;
  if (ftruncate(s->mem_fd, (off_t)s->total_size) != 0)
    goto fail;
  void *mem = mmap(NULL, s->total_size, PROT_READ | PROT_WRITE, MAP_SHARED, s->mem_fd, 0);
  if (mem == MAP_FAILED)
    goto fail;
  s->mem = mem;
  *(uint16_t *)(s->mem + ZORVIK_RING_VERSION_OFF) = ZORVIK_RING_VERSION;
  *(uint32_t *)(s->mem + ZORVIK_RING_LARGEST_SLOT_OFF) = s->largest_slot;
  *kmu_ring_u64(s, ZORVIK_RING_TOTAL_SIZE_OFF) = s->total_size;
  return 0;

no_memory:
  errno = ENOMEM;
fail:;
  int saved = errno;
  kmu_ring_destroy(s);
  errno = saved;
  return -1;
}

void kmu_ring_destroy(kmu_socket *s) {
  if (s->mem)
    munmap(s->mem, s->total_size);
  s->mem = NULL;
  if (s->mem_fd >= 0)
    close(s->mem_fd);
  s->mem_fd = -1;
  free(s->slot_offsets);
  s->slot_offsets = NULL;
  free(s->scratch);
  s->scratch = NULL;
}

/* Room for a slot of this stride at write_offset, when the reader has read
 * the first `read` slots? The slots from the one the reader took last up to
 * write_offset are in use. */
static int has_room_after(const kmu_socket *s, uint64_t read, uint64_t stride) {
  uint64_t inserted = s->inserted;
  if (inserted == 0)
    return 1;
  if (read > inserted)
    read = inserted; /* a reader that wrote nonsense protects everything */
  uint64_t oldest = read > 0 ? read - 1 : 0;
  if (inserted - oldest > s->slot_offsets_mask)
    return 0;
  uint64_t busy_start = s->slot_offsets[oldest & s->slot_offsets_mask];
  uint64_t w = s->write_offset;
  if (w > busy_start)
    return 1; /* the wrap rule keeps room for the largest slot after w */
  if (w == busy_start)
    return 0; /* the writer has gone round and caught the reader */
  return w + stride <= busy_start;
}

/* Looks at the reader's count only when the one seen last leaves no room:
 * an older count frees less, so it is safe, and the feeder does not pull the
 * line the reader writes for every packet. */
static int has_room(kmu_socket *s, uint64_t stride) {
  if (has_room_after(s, s->reader_read, stride))
    return 1;
  /* Pairs with the library's release store of its read count, made after
   * it copied the slot out: the slots below that count are free. */
  s->reader_read = __atomic_load_n(kmu_ring_u64(s, ZORVIK_RING_READ_COUNT_OFF), __ATOMIC_ACQUIRE);
  return has_room_after(s, s->reader_read, stride);
}

uint8_t *kmu_ring_reserve(kmu_socket *s, uint32_t caplen) {
  if (!has_room(s, zorvik_ring_slot_stride(caplen, s->slot_header_len)))
    return NULL;
  return s->mem + ZORVIK_RING_SLOTS_OFFSET + s->write_offset + s->slot_header_len;
}

/* Takes the slot whose packet was written by kmu_ring_reserve's caller and
 * whose header the caller filled; the reader sees it after the next
 * kmu_ring_publish. */
void kmu_ring_commit(kmu_socket *s, uint32_t caplen) {
  s->slot_offsets[s->inserted & s->slot_offsets_mask] = s->write_offset;
  s->write_offset = zorvik_ring_next_offset(s->write_offset, caplen, s->slot_header_len, s->largest_slot,
                                            s->total_size);
  s->inserted++;
}

/* Hands the slots committed so far to the reader, once per batch, and wakes
 * the reader if asked and it sleeps. */
void kmu_ring_publish(kmu_socket *s, int wake) {
  uint64_t *inserted = kmu_ring_u64(s, ZORVIK_RING_INSERTED_OFF);
  if (__atomic_load_n(inserted, __ATOMIC_RELAXED) != s->inserted)
    /* Pairs with the reader's acquire load of the inserted count: the slots
     * below it are written. */
    __atomic_store_n(inserted, s->inserted, __ATOMIC_RELEASE);
  if (wake && s->wake_checked != s->inserted) {
    s->wake_checked = s->inserted;
    kmu_ring_wake_waiting(s);
  }
}

/* Relaxed: the count stands alone. An add, since direct readers of a shared
 * handle and their poll may count at the same time. */
void kmu_ring_count_lost(kmu_socket *s, uint64_t n) {
  __atomic_fetch_add(kmu_ring_u64(s, ZORVIK_RING_LOST_OFF), n, __ATOMIC_RELAXED);
}

/* After a publish: wakes the reader if it went to sleep on its descriptor.
 * The full fence pairs with the one in kmu_poll_prepare, between the
 * reader's store of reader_waiting and its load of the inserted count: either
 * the reader sees the new count and does not sleep, or we see the flag. A
 * reader that reads or spins is never sent a system call. */
void kmu_ring_wake_waiting(kmu_socket *s) {
  atomic_thread_fence(memory_order_seq_cst);
  if (!atomic_load_explicit(&s->reader_waiting, memory_order_relaxed))
    return;
  /* Relaxed: the fences order it; only one of us (this or the reader's own
   * wake-up) clears the flag and writes. */
  if (atomic_exchange_explicit(&s->reader_waiting, 0, memory_order_relaxed))
    kmu_ring_wake(s);
}

void kmu_ring_wake(const kmu_socket *s) {
  uint64_t one = 1;
  ssize_t r = write(s->event_fd, &one, sizeof(one));
  (void)r; /* a full counter already wakes the reader */
}
