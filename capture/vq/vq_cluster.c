/* Clusters: a fixed number of packet buffers with a metadata slot each, in
 * one chunk of a hugepage segment, handed out from a free stack. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "vq/vq_internal.h"

/* Sizes, builds and tears down a cluster whose info block, metadata slots and packet buffers share
   one hugepage chunk. Creation estimates the memory, claims the id in the kernel module, lays out
   the buffers, fills the free stack and only then publishes the cluster. Taking a handle pops an
   index and returns the address of that index's metadata slot; the index stored in the slot leads
   back to the buffer and is what a release pushes. Trimming or extending a packet moves the offset
   and length in its slot, not the packet bytes. */
_Static_assert(sizeof(VQClusterInfo) == VQ_CLUSTER_INFO_SIZE, "cluster info block is 24 bytes");

static uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

static uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

/* The buffer length plus the headroom, in a number of 64-byte lines prime to
 * a × b and to a, so that consecutive buffers start on different cache sets
 * and memory channels. */
uint32_t zorvik_vq_buffer_stride(uint32_t length, uint32_t a, uint32_t b) {
  /* The sum is taken in 64 bits so that a large length cannot wrap. With a and b both 4, length
     plus headroom of 2048 bytes gives 32 lines, which shares a factor with 16, so d becomes 33 and
     the stride 2112 bytes; 1600 bytes give 25 lines and stay at 1600. */
  uint32_t d = (uint32_t)(((uint64_t)length + ZORVIK_VQ_HEADROOM + 63) / 64);
  while (gcd(d, a * b) != 1 || gcd(a, d) != 1)
    d++;
  return d * 64;
}

/* Leaves at least 24 bytes beside the metadata and rounds up to whole 64-byte lines: 0 to 40 bytes
   of metadata give a 64-byte slot, 41 give 128. */
uint32_t zorvik_vq_slot_size(uint32_t metadata_length) { return (metadata_length + 87) & ~63u; }

static uint64_t memory_size(uint32_t buffer_length, uint32_t metadata_length, uint32_t count, uint32_t flags,
                            uint32_t *stride_out) {
  if (count < 32)
    count = 32;
  uint32_t slot = zorvik_vq_slot_size(metadata_length);
  uint32_t stride = zorvik_vq_buffer_stride(buffer_length, 4, 4);
  /* A stride above 2 MiB counts as one buffer per unit, which keeps per from becoming 0 as a
     divisor. With a 2112-byte stride 992 buffers fit, so 1000 buffers need 2 units and n is 1984. */
  uint64_t per = VQ_2MB / (stride < VQ_2MB ? stride : VQ_2MB);
  uint64_t units = (count + per - 1) / per;
  uint64_t n = per * units;
  uint64_t size = units * VQ_2MB + n * 384 + round_up(n * slot + 64, VQ_2MB);
  if (flags & ZORVIK_VQ_CLUSTER_POW2_MEMORY) {
    uint64_t p = 1;
    while (p < size)
      p <<= 1;
    zorvik_vq_debug("Rounding up %ju bytes of memory to pow of 2\n", (uintmax_t)size);
    size = p;
  }
  zorvik_vq_debug("%ju MBytes approximated memory required\n", (uintmax_t)(size >> 20));
  *stride_out = stride;
  return size;
}

int zorvik_vq_cluster_memory_estimate(VQMemoryEstimate *out, uint32_t buffer_length, uint32_t metadata_length,
                                      uint32_t buffer_count, uint32_t flags) {
  uint32_t stride;
  out->memory_size = memory_size(buffer_length, metadata_length, buffer_count, flags, &stride);
  out->buffer_length = buffer_length;
  out->buffer_stride = stride;
  return 0;
}

/* Metadata area: the info block and the slots, padded so that the chunk
 * header plus the area fills whole 2 MiB and buffer 0 starts on a 2 MiB
 * boundary. */
static uint64_t metadata_area(uint32_t count, uint32_t slot) {
  return round_up(round_up((uint64_t)count * slot + VQ_CLUSTER_INFO_SIZE + VQ_CHUNK_HEADER_SIZE, 64), VQ_2MB) -
         VQ_CHUNK_HEADER_SIZE;
}

/* Also takes a partly built cluster: calloc left the unset pointers null, and fd is -1 until the
   module is open, so descriptor 0 is not closed by mistake. */
static void cluster_free(VQCluster *c) {
  free(c->free_stack);
  free(c->buffers);
  free(c->chunk);
  zorvik_vq_memory_free(c->memory);
  if (c->fd >= 0)
    zorvik_kmod_close(c->fd);
  free(c);
}

static VQCluster *fail_with(VQCluster *c, int err, const char *message) {
  if (message)
    zorvik_vq_error("%s", message);
  if (c)
    cluster_free(c);
  /* Set last, because the cleanup above may change errno. */
  errno = err;
  return NULL;
}

/* Lays out the buffers of the cluster chunk and fills the buffer table. */
static int layout_buffers(VQCluster *c) {
  /* Buffers do not cross pages, and a larger stride would make buffers_per_page 0, a divisor in
     the next step. */
  if (c->stride > c->page_size)
    return -1;
  c->buffers_per_page = (uint32_t)(c->page_size / c->stride);
  /* The last page is filled up, so the cluster may get more buffers than requested: 1000 at 992
     per page become 1984. What follows must use the new buffer_count. */
  uint64_t pages = ((uint64_t)c->buffer_count + c->buffers_per_page - 1) / c->buffers_per_page;
  uint64_t count = pages * c->buffers_per_page;
  if (count > UINT32_MAX)
    return -1;
  c->buffer_count = (uint32_t)count;
  uint64_t area = metadata_area(c->buffer_count, c->slot_size);
  if (area > UINT32_MAX)
    return -1;
  c->metadata_area = (uint32_t)area;
  c->buffers = calloc(c->buffer_count, sizeof(*c->buffers));
  if (!c->buffers)
    return -1;
  c->chunk = zorvik_vq_memory_alloc(c->memory, VQ_CHUNK_CLUSTER, 0, area + pages * c->page_size);
  if (!c->chunk)
    return -1;
  VQClusterInfo info = {c->metadata_area, c->buffer_length, c->slot_size, c->buffer_count,
                        (uint32_t)c->page_size, c->stride};
  memcpy(c->chunk->data, &info, sizeof(info));
  c->metadata_base = c->chunk->data + VQ_CLUSTER_INFO_SIZE;
  for (uint32_t i = 0; i < c->buffer_count; i++) {
    c->buffers[i].virt =
        c->chunk->data + vq_buffer_offset(c->metadata_area, c->page_size, c->buffers_per_page, c->stride, i);
    c->buffers[i].phys = zorvik_vq_memory_virt_to_phys(c->memory, c->buffers[i].virt);
    /* An address without a physical counterpart fails the whole cluster, since device rings are
       given physical addresses. */
    if (c->buffers[i].phys == 0)
      return -1;
  }
  return 0;
}

VQCluster *zorvik_vq_create_cluster(uint32_t id, uint32_t buffer_length, uint32_t metadata_length,
                                    uint32_t buffer_count, int numa_node, const char *mountpoint,
                                    uint32_t flags) {
  VQCluster *c = calloc(1, sizeof(*c));
  if (!c)
    return fail_with(NULL, ENOMEM, "handle memory allocation failure");
  c->fd = -1;
  c->id = id;
  c->buffer_length = buffer_length;
  c->slot_size = zorvik_vq_slot_size(metadata_length);
  c->buffer_count = buffer_count < 32 ? 32 : buffer_count;
  uint64_t size = memory_size(buffer_length, metadata_length, buffer_count, flags, &c->stride);
  zorvik_vq_debug("%u %u-byte (%u-byte) buffers requested\n", c->buffer_count, buffer_length, c->stride);

  /* Binds before the segment is created, so that the binding is in force when its pages are taken. */
  if (numa_node >= 0 && zorvik_vq_numa_node_limit() > 1)
    zorvik_vq_bind_numa_node(numa_node);

  c->fd = zorvik_vq_kmod_open();
  if (c->fd < 0)
    return fail_with(c, ENOTSOCK, "unable to open Zorvik socket");
  int referee = zorvik_vq_kmod_create_referee(c->fd, id);
  if (referee < 0)
    return fail_with(c, ENOTSOCK, "unable to create cluster referee");
  if (referee > 0)
    return fail_with(c, ENOTSUP, "cluster recovery not supported");

  c->memory = zorvik_vq_memory_create(id, mountpoint, size);
  if (!c->memory)
    return fail_with(c, ENOBUFS, "unable allocate hugepages from mountpoint");
  /* The estimate assumed 2 MiB pages; the layout goes by the page size the segment really has. */
  c->page_size = c->memory->segment->page_size;
  if (layout_buffers(c) != 0)
    return fail_with(c, ENOBUFS, "unable allocate buffers");

  /* Sized after layout_buffers has raised the count, with room for each index once. */
  c->free_stack = malloc(sizeof(VQIndexStack) + (size_t)c->buffer_count * sizeof(uint32_t));
  if (!c->free_stack)
    return fail_with(c, ENOMEM, "lifo memory allocation failure");
  c->free_stack->top = 0;
  c->free_stack->capacity = c->buffer_count;
  /* Clearing must precede the index loop, as the index lives in the slot. */
  memset(c->metadata_base, 0, (size_t)c->buffer_count * c->slot_size);
  for (uint32_t i = 0; i < c->buffer_count; i++)
    *vq_handle_index(vq_handle_at(c->metadata_base, c->slot_size, i)) = i;
  /* Index 0 ends on top: buffers go out in ascending order. */
  for (uint32_t i = c->buffer_count; i-- > 0;)
    vq_stack_push(c->free_stack, i);

  /* Published once slots and stack are ready, so the module does not announce a half-filled
     cluster. */
  if (zorvik_vq_kmod_publish(c->fd, id, VQ_CHUNK_CLUSTER, 0) != 0)
    return fail_with(c, ENOTSOCK, "unable publish cluster object");
  char name[32];
  snprintf(name, sizeof(name), "zorvik-vq-cluster-%d", (int)id);
  (void)zorvik_vq_set_cluster_app_name(c, name);
  return c;
}

void zorvik_vq_destroy_cluster(VQCluster *c) {
  if (!c)
    return;
  zorvik_vq_vm_stop(c);
  /* Relies on zorvik_vq_close_queue taking the queue off the list, or the loop would not end.
     Queues close while the free stack still exists, since device queues push their ring buffers
     back onto it. */
  while (c->queues)
    zorvik_vq_close_queue(c->queues);
  while (c->pools) {
    VQBufferPool *p = c->pools;
    c->pools = p->next;
    p->close(p);
  }
  while (c->multi_queues) {
    VQMultiQueue *mq = c->multi_queues;
    c->multi_queues = mq->next;
    mq->close(mq);
  }
  cluster_free(c);
}

int zorvik_vq_cluster_memory_info(const VQCluster *c, void **base, uint64_t *size) {
  uint8_t *b = NULL;
  uint64_t s = 0;
  if (c)
    zorvik_vq_memory_region(c->memory, &b, &s);
  *base = b;
  *size = s;
  return s ? 0 : -1;
}

uint32_t zorvik_vq_get_cluster_id(const VQCluster *c) { return c->id; }

uint32_t zorvik_vq_cluster_buffer_count(const VQCluster *c) { return c->buffer_count; }

static int set_text_option(int fd, int opt, const char *text) {
  return zorvik_kmod_setsockopt(fd, ZORVIK_KMOD_LEVEL, opt, text, text ? (socklen_t)strlen(text) : 0);
}

int zorvik_vq_set_cluster_app_name(VQCluster *c, const char *name) {
  return set_text_option(c->fd, ZORVIK_SO_APPLICATION_NAME, name);
}

int zorvik_vq_set_cluster_app_stats(VQCluster *c, const char *stats) {
  return set_text_option(c->fd, ZORVIK_SO_APPLICATION_STATS, stats);
}

/* ---- Buffers ---- */

static VQBufferHandle hand_out(uint8_t *metadata_base, uint32_t slot_size, uint32_t idx) {
  /* The offset is reset on each hand-out because the last holder may have moved it; the other slot
     fields keep their old values. */
  VQBufferHandle h = vq_handle_at(metadata_base, slot_size, idx);
  *vq_handle_data_offset(h) = ZORVIK_VQ_HEADROOM;
  return h;
}

VQBufferHandle zorvik_vq_get_packet_handle(VQCluster *c) {
  uint32_t idx;
  if (!vq_stack_pop(c->free_stack, &idx))
    return NULL;
  return hand_out(c->metadata_base, c->slot_size, idx);
}

void zorvik_vq_release_packet_handle(VQCluster *c, VQBufferHandle h) {
  /* The handle must not be released twice: its index would sit on the stack twice and reach two
     holders. */
  vq_stack_push(c->free_stack, *vq_handle_index(h));
}

VQBufferHandle zorvik_vq_stack_get(VQIndexStack *s, uint8_t *metadata_base, uint32_t slot_size) {
  uint32_t idx;
  if (!vq_stack_pop(s, &idx))
    return NULL;
  return hand_out(metadata_base, slot_size, idx);
}

uint8_t *zorvik_vq_cluster_buffer_data(VQBufferHandle h, const VQCluster *c) {
  return c->buffers[*vq_handle_index(h)].virt + *vq_handle_data_offset(h);
}

uint8_t *zorvik_vq_buffer_data(VQBufferHandle h, const VQQueue *q) {
  return q->buffers[*vq_handle_index(h)].virt + *vq_handle_data_offset(h);
}

uint32_t zorvik_vq_buffer_skip(VQBufferHandle h, uint32_t n) {
  /* A skip beyond the end changes nothing: with 60 bytes left, skipping 14 returns 46, and
     skipping 100 after that still returns 46. */
  if (h->length >= n) {
    *vq_handle_data_offset(h) += (uint16_t)n;
    h->length -= (uint16_t)n;
  }
  return h->length;
}

uint8_t *zorvik_vq_buffer_pull(VQBufferHandle h, const VQQueue *q, uint32_t n) {
  if (h->length < n)
    return NULL;
  *vq_handle_data_offset(h) += (uint16_t)n;
  h->length -= (uint16_t)n;
  return zorvik_vq_buffer_data(h, q);
}

uint8_t *zorvik_vq_buffer_push(VQBufferHandle h, const VQQueue *q, uint32_t n) {
  /* Room in front is what lies before the data, so a fresh buffer takes up to ZORVIK_VQ_HEADROOM
     bytes; the new bytes are the caller's to fill. */
  if (*vq_handle_data_offset(h) < n)
    return NULL;
  *vq_handle_data_offset(h) -= (uint16_t)n;
  h->length += (uint16_t)n;
  return zorvik_vq_buffer_data(h, q);
}

/* Only addresses inside a buffer give a handle: inside the buffer area,
 * within the part of a page that buffers fill, and below the count. */
VQBufferHandle zorvik_vq_buffer_handle_of(const void *address, const VQCluster *c) {
  const uint8_t *start = c->chunk->data + c->metadata_area;
  const uint8_t *p = address;
  uint64_t pages = c->buffer_count / c->buffers_per_page;
  if (p < start || (uint64_t)(p - start) >= pages * c->page_size)
    return NULL;
  uint64_t off = (uint64_t)(p - start);
  uint64_t in_page = off % c->page_size;
  /* Rejects the unused tail of a page: 992 buffers of 2112 bytes leave 2048 bytes of a 2 MiB page. */
  if (in_page >= (uint64_t)c->buffers_per_page * c->stride)
    return NULL;
  /* The headroom counts as part of the buffer. With 992 buffers of 2112 bytes per page, an address
     6346 bytes into the second page gives 992 + 3, index 995. */
  uint64_t idx = off / c->page_size * c->buffers_per_page + in_page / c->stride;
  if (idx >= c->buffer_count)
    return NULL;
  return vq_handle_at(c->metadata_base, c->slot_size, (uint32_t)idx);
}
