/* Queues and pools of clusters that other processes created: the registry
 * of attached clusters, attaching and detaching, and queue side status.
 * Everything read from the shared segment is checked before it is used. */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/zorvik_kmod.h"
#include "vq/vq_internal.h"

/* Lets this process work on queues and pools of clusters created elsewhere. The registry keeps one
   use-counted record per cluster id, and its lock guards the list, the counts and the opening and
   closing of records. An attach takes a use of the cluster, locks the object at the referee,
   checks its chunk and fills a local record; a detach undoes this in reverse and gives the use
   back. Requests go to the kernel module, or over a port when running as a guest. */
static pthread_rwlock_t registry_lock = PTHREAD_RWLOCK_INITIALIZER;
static VQRemoteCluster *registry;

/* The caller must hold registry_lock. */
static VQRemoteCluster *find_locked(uint32_t cluster_id) {
  for (VQRemoteCluster *rc = registry; rc; rc = rc->next)
    if (rc->cluster_id == cluster_id)
      return rc;
  return NULL;
}

/* The info block must describe buffers that lie inside the cluster chunk:
 * a stride of at most a page, slots that hold the packet fields, a metadata
 * area that holds the slots, and whole pages of buffers after it. */
int zorvik_vq_cluster_layout_check(const VQChunk *chunk, VQClusterInfo *info) {
  if (chunk->header->data_size < VQ_CLUSTER_INFO_SIZE)
    return -1;
  /* The checks run on this copy and the caller keeps using it, so a later write to the shared
     block cannot change values already checked. */
  memcpy(info, chunk->data, sizeof(*info));
  /* A non-zero stride no larger than the page also makes per_page at least 1, which the division
     below relies on. */
  if (info->stride == 0 || info->page_size == 0 || info->stride > info->page_size || info->buffer_count == 0 ||
      info->slot_size < 64 || info->slot_size % 64 != 0 || info->buffer_length + ZORVIK_VQ_HEADROOM > info->stride)
    return -1;
  uint64_t per_page = info->page_size / info->stride;
  /* Rounds up: 4096-byte pages with a stride of 2048 hold 2 buffers each, so 5 buffers need 3
     pages. */
  uint64_t pages = (info->buffer_count + per_page - 1) / per_page;
  /* metadata_area is the offset of the first buffer from the chunk's start, so the info block
     counts towards it along with the slots. */
  if ((uint64_t)info->buffer_count * info->slot_size + VQ_CLUSTER_INFO_SIZE > info->metadata_area)
    return -1;
  if ((uint64_t)info->metadata_area + pages * info->page_size > chunk->header->data_size)
    return -1;
  return 0;
}

/* Works out where each buffer lies in this process's own mapping. The caller frees the table; info
   must have passed zorvik_vq_cluster_layout_check, as the division and the offsets depend on it. */
static VQBufferAddress *buffer_table(uint8_t *data, const VQClusterInfo *info) {
  VQBufferAddress *t = calloc(info->buffer_count, sizeof(*t));
  if (!t)
    return NULL;
  uint32_t per_page = info->page_size / info->stride;
  for (uint32_t i = 0; i < info->buffer_count; i++)
    t[i].virt = data + vq_buffer_offset(info->metadata_area, info->page_size, per_page, info->stride, i);
  return t;
}

int zorvik_vq_remote_request(const VQRemoteCluster *rc, uint32_t operation, uint32_t type, uint32_t object_id,
                             uint32_t mask) {
  /* On the host, any operation other than VQ_OP_LOCK is sent as an unlock. */
  if (!rc->guest)
    return operation == VQ_OP_LOCK ? zorvik_vq_kmod_lock(rc->fd, rc->cluster_id, type, object_id, mask)
                                   : zorvik_vq_kmod_unlock(rc->fd, rc->cluster_id, type, object_id, mask);
  VQRefereeRequest req = {.cluster_id = rc->cluster_id, .type = type, .object_id = object_id, .mask = mask};
  int32_t result;
  if (zorvik_vq_guest_request(rc->fd, &req, operation, &result) != 0)
    return -1;
  /* The request got through but the host refused it, which is reported as EPERM. */
  if (result < 0) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

/* Also takes half-built records from remote_open, which sets fd before its first jump to the
   cleanup. The descriptor is closed by the counterpart of the call that opened it. */
static void remote_free(VQRemoteCluster *rc) {
  free(rc->buffers);
  free(rc->chunk);
  zorvik_vq_memory_free(rc->memory);
  if (rc->fd >= 0 && rc->guest)
    close(rc->fd);
  else if (rc->fd >= 0)
    zorvik_kmod_close(rc->fd);
  free(rc);
}

static VQRemoteCluster *remote_open(uint32_t cluster_id) {
  VQRemoteCluster *rc = calloc(1, sizeof(*rc));
  bool locked = false;
  if (!rc) {
    errno = ENOMEM;
    return NULL;
  }
  rc->cluster_id = cluster_id;
  rc->guest = zorvik_vq_is_vm_guest();
  rc->fd = rc->guest ? zorvik_vq_guest_port_open(cluster_id) : zorvik_vq_kmod_open();
  /* The hold on the cluster is taken before its memory is attached. */
  if (rc->fd < 0 || zorvik_vq_remote_request(rc, VQ_OP_LOCK, VQ_CHUNK_CLUSTER, 0, 0) != 0)
    goto fail;
  locked = true;
  VQClusterInfo info;
  /* Each step needs the one before it, and the chain stops at the first failure; whichever it was,
     the caller sees ENOBUFS. */
  if (!(rc->memory = zorvik_vq_memory_attach(cluster_id)) ||
      !(rc->chunk = zorvik_vq_memory_find(rc->memory, VQ_CHUNK_CLUSTER, 0)) ||
      zorvik_vq_cluster_layout_check(rc->chunk, &info) != 0 || !(rc->buffers = buffer_table(rc->chunk->data, &info))) {
    errno = ENOBUFS;
    goto fail;
  }
  rc->buffer_length = info.buffer_length;
  rc->slot_size = info.slot_size;
  rc->buffer_count = info.buffer_count;
  rc->stride = info.stride;
  rc->metadata_base = rc->chunk->data + VQ_CLUSTER_INFO_SIZE;
  return rc;
fail:;
  /* The unlock request and the frees may overwrite errno. */
  int saved = errno;
  if (locked)
    zorvik_vq_remote_request(rc, VQ_OP_UNLOCK, VQ_CHUNK_CLUSTER, 0, 0);
  remote_free(rc);
  errno = saved;
  return NULL;
}

VQRemoteCluster *zorvik_vq_remote_cluster_get(uint32_t cluster_id) {
  /* Held across the whole open, so two threads asking for the same new cluster end up with one
     record and a use count of 2. */
  pthread_rwlock_wrlock(&registry_lock);
  VQRemoteCluster *rc = find_locked(cluster_id);
  if (rc) {
    rc->use_count++;
  } else if ((rc = remote_open(cluster_id))) {
    rc->use_count = 1;
    rc->next = registry;
    registry = rc;
  }
  pthread_rwlock_unlock(&registry_lock);
  return rc;
}

/* Takes no use. The result stays valid only while the caller has a use of its own, as the detach
   functions do until their final put. */
VQRemoteCluster *zorvik_vq_remote_cluster_find(uint32_t cluster_id) {
  pthread_rwlock_wrlock(&registry_lock);
  VQRemoteCluster *rc = find_locked(cluster_id);
  pthread_rwlock_unlock(&registry_lock);
  return rc;
}

/* The last put unmaps the segment and tells the referee. */
void zorvik_vq_remote_cluster_put(uint32_t cluster_id) {
  pthread_rwlock_wrlock(&registry_lock);
  for (VQRemoteCluster **link = &registry; *link; link = &(*link)->next) {
    VQRemoteCluster *rc = *link;
    if (rc->cluster_id != cluster_id)
      continue;
    if (--rc->use_count == 0) {
      *link = rc->next;
      /* Sent before remote_free, which closes the descriptor the request needs. */
      zorvik_vq_remote_request(rc, VQ_OP_UNLOCK, VQ_CHUNK_CLUSTER, 0, 0);
      remote_free(rc);
    }
    /* Ids are unique in the list. Stopping is also required after a removal: *link may now be
       NULL, and the loop's step would read through it. */
    break;
  }
  pthread_rwlock_unlock(&registry_lock);
}

static uint32_t side_mask(int side) { return side == ZORVIK_VQ_SIDE_SEND ? VQ_MASK_PRODUCER : VQ_MASK_CONSUMER; }

/* The ring must fit its chunk and every slot must name a buffer. */
static int ring_check(const VQChunk *chunk, uint32_t buffer_count) {
  const VQSpscRing *r = (const VQSpscRing *)chunk->data;
  if (chunk->header->data_size < VQ_SPSC_HEADER_SIZE)
    return -1;
  /* Size and publish_mask + 1 must be powers of two, so that masking replaces a modulo. With size
     64, mask must be 63; publish_mask 7 passes (8 & 7 is 0) and 5 fails (6 & 5 is 4). */
  if (r->size < 32 || (r->size & (r->size - 1)) || r->mask != r->size - 1 ||
      r->publish_mask >= r->size || ((r->publish_mask + 1) & r->publish_mask) ||
      VQ_SPSC_HEADER_SIZE + 4ull * r->size > chunk->header->data_size)
    return -1;
  for (uint32_t i = 0; i < r->size; i++)
    if (r->slots[i] >= buffer_count)
      return -1;
  return 0;
}

/* Serves as the pool's close operation, so that closing also drops the referee's hold and the
   cluster use. */
static void close_attached_pool(VQBufferPool *p) { zorvik_vq_detach_remote_pool(p); }

/* The pool's stack must fit its chunk and hold only buffers. */
static int stack_check(const VQChunk *chunk, uint32_t buffer_count) {
  const VQIndexStack *s = (const VQIndexStack *)chunk->data;
  /* Dividing the space avoids an overflow that capacity * 4 could have: 4008 bytes allow at most
     1000 indexes. */
  if (chunk->header->data_size < 8 || s->capacity > (chunk->header->data_size - 8) / 4 || s->top > s->capacity)
    return -1;
  /* Entries from top upward are not on the stack, so their content does not matter. */
  for (uint32_t i = 0; i < s->top; i++)
    if (s->index[i] >= buffer_count)
      return -1;
  return 0;
}

/* Tells the referee this process holds the object, then finds its chunk
 * and checks it; NULL (the hold dropped again) when it is missing or does
 * not check out. */
static VQChunk *lock_object(VQRemoteCluster *rc, uint32_t type, uint32_t id, uint32_t mask,
                           int (*check)(const VQChunk *chunk, uint32_t buffer_count)) {
  if (zorvik_vq_remote_request(rc, VQ_OP_LOCK, type, id, mask) != 0)
    return NULL;
  /* The casts drop high bits, so both attach functions refuse ids above UINT16_MAX first;
     otherwise 65536 would find object 0. */
  VQChunk *chunk = zorvik_vq_memory_find(rc->memory, (uint16_t)type, (uint16_t)id);
  if (!chunk || check(chunk, rc->buffer_count) != 0) {
    free(chunk);
    zorvik_vq_remote_request(rc, VQ_OP_UNLOCK, type, id, mask);
    errno = ENOBUFS;
    return NULL;
  }
  return chunk;
}

/* An attached queue runs the SPSC operations over the other process's ring.
 * A consumer starts with an empty view: what is in the ring already was
 * sent before it came. */
VQQueue *zorvik_vq_attach_remote_queue(uint32_t cluster_id, uint32_t queue_id, int side) {
  if (queue_id > UINT16_MAX) {
    errno = EINVAL;
    return NULL;
  }
  /* This use belongs to the queue from here on; the fail path or zorvik_vq_detach_remote_queue
     gives it back. */
  VQRemoteCluster *rc = zorvik_vq_remote_cluster_get(cluster_id);
  if (!rc)
    return NULL;
  VQQueue *q = zorvik_vq_queue_alloc();
  if (!q) {
    errno = ENOMEM;
    goto fail;
  }
  q->chunk = lock_object(rc, VQ_CHUNK_SPSC, queue_id, side_mask(side), ring_check);
  if (!q->chunk)
    goto fail;
  VQSpscRing *r = (VQSpscRing *)q->chunk->data;
  q->buffers = rc->buffers;
  q->metadata_base = rc->metadata_base;
  q->slot_size = rc->slot_size;
  q->buffer_length = rc->buffer_length;
  q->buffer_count = rc->buffer_count;
  q->ring = r;
  q->id = queue_id;
  q->kind = VQ_KIND_ATTACHED;
  q->side = side == ZORVIK_VQ_SIDE_SEND ? ZORVIK_VQ_SIDE_SEND : ZORVIK_VQ_SIDE_RECV;
  q->cluster_id = cluster_id;
  q->ops = &zorvik_vq_spsc_ops;
  if (q->side == ZORVIK_VQ_SIDE_RECV) {
    /* Pairs with the producer's release store: the view starts where the
     * producer has published so far. */
    uint32_t w = __atomic_load_n(&r->published_write, __ATOMIC_ACQUIRE);
    /* The read index sits one slot behind the write index when nothing is waiting: in a ring of
       64, write 10 gives 9 and write 0 wraps to 63. */
    uint32_t start = w ? w - 1 : r->size - 1;
    r->read_index = start;
    /* Shows the producer the new read position, so that the skipped slots count as consumed. */
    __atomic_store_n(&r->published_read, start, __ATOMIC_RELEASE);
  }
  /* Loaded after the consumer's reset, so that its seen_read is the new start and not the previous
     consumer's position. */
  q->seen_write = __atomic_load_n(&r->published_write, __ATOMIC_ACQUIRE);
  q->seen_read = __atomic_load_n(&r->published_read, __ATOMIC_ACQUIRE);
  /* The ring's counters live on across attaches; these are their values as this queue starts. */
  q->base_received = __atomic_load_n(&r->received, __ATOMIC_RELAXED);
  q->base_dropped = __atomic_load_n(&r->full, __ATOMIC_RELAXED);
  q->base_sent = __atomic_load_n(&r->sent, __ATOMIC_RELAXED);
  return q;
fail:;
  int saved = errno;
  /* No unlock is needed here, because lock_object drops its own hold when it fails. */
  if (q)
    zorvik_vq_queue_free(q);
  zorvik_vq_remote_cluster_put(cluster_id);
  errno = saved;
  return NULL;
}

void zorvik_vq_detach_remote_queue(VQQueue *q) {
  if (!q || q->kind != VQ_KIND_ATTACHED)
    return;
  /* Copied because q is freed before the put that needs the id. */
  uint32_t cluster_id = q->cluster_id;
  VQRemoteCluster *rc = zorvik_vq_remote_cluster_find(cluster_id);
  if (rc)
    zorvik_vq_remote_request(rc, VQ_OP_UNLOCK, VQ_CHUNK_SPSC, q->id, side_mask(q->side));
  /* Freed before the put, since q points into the cluster's buffer table and mapping, which the
     last put releases. */
  zorvik_vq_queue_free(q);
  zorvik_vq_remote_cluster_put(cluster_id);
}

VQBufferPool *zorvik_vq_attach_remote_pool(uint32_t cluster_id, uint32_t pool_id) {
  if (pool_id > UINT16_MAX) {
    errno = EINVAL;
    return NULL;
  }
  VQRemoteCluster *rc = zorvik_vq_remote_cluster_get(cluster_id);
  if (!rc)
    return NULL;
  VQBufferPool *p = calloc(1, sizeof(*p));
  if (!p) {
    errno = ENOMEM;
    goto fail;
  }
  /* Pools have no sides, so the mask is a fixed 1, and the detach must pass the same value. */
  p->chunk = lock_object(rc, VQ_CHUNK_POOL, pool_id, 1, stack_check);
  if (!p->chunk)
    goto fail;
  p->stack = (VQIndexStack *)p->chunk->data;
  p->buffers = rc->buffers;
  p->metadata_base = rc->metadata_base;
  p->slot_size = rc->slot_size;
  p->id = pool_id;
  p->cluster_id = cluster_id;
  p->attached = true;
  p->close = close_attached_pool;
  return p;
fail:;
  int saved = errno;
  /* p is NULL when its allocation failed, so its chunk must not be read then. */
  if (p)
    free(p->chunk);
  free(p);
  zorvik_vq_remote_cluster_put(cluster_id);
  errno = saved;
  return NULL;
}

void zorvik_vq_detach_remote_pool(VQBufferPool *p) {
  /* A pool created by this process is left untouched; its own close operation handles it. */
  if (!p || !p->attached)
    return;
  uint32_t cluster_id = p->cluster_id;
  VQRemoteCluster *rc = zorvik_vq_remote_cluster_find(cluster_id);
  if (rc)
    zorvik_vq_remote_request(rc, VQ_OP_UNLOCK, VQ_CHUNK_POOL, p->id, 1);
  free(p->chunk);
  free(p);
  zorvik_vq_remote_cluster_put(cluster_id);
}

int zorvik_vq_remote_queue_status(uint32_t cluster_id, uint32_t queue_id, int side) {
  /* Takes a use just for the question. If nothing here is attached to the cluster, this opens it
     and the put below closes it again. */
  VQRemoteCluster *rc = zorvik_vq_remote_cluster_get(cluster_id);
  if (!rc)
    return -1;
  int status = zorvik_vq_queue_attach_status(rc->fd, cluster_id, queue_id, side);
  zorvik_vq_remote_cluster_put(cluster_id);
  return status;
}

int zorvik_vq_cluster_queue_status(const VQCluster *c, uint32_t queue_id, int side) {
  if (!c) {
    errno = EINVAL;
    return -1;
  }
  return zorvik_vq_queue_attach_status(c->fd, c->id, queue_id, side);
}

int zorvik_vq_queue_status(const VQQueue *q, int side) {
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  /* Attached queues carry a cluster id but no cluster pointer, so they ask through the registry.
     Kinds other than these two give -1 without setting errno. */
  if (q->kind == VQ_KIND_ATTACHED)
    return zorvik_vq_remote_queue_status(q->cluster_id, q->id, side);
  if (q->kind == VQ_KIND_SPSC)
    return zorvik_vq_cluster_queue_status(q->cluster, q->id, side);
  return -1;
}
