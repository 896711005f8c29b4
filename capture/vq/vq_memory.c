/* The memory of a cluster (a hugepage segment on a host, a uio region in a
 * guest) and the chain of typed chunks carved out of it. Chunk headers are
 * read by other processes: every walk is bounded by the mapping. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "vq/vq_internal.h"

/* Creates or attaches the shared memory of a cluster and hands out chunks from it. The first
   header does double duty: it starts the chunk chain and also carries the cluster id and total
   size that an attaching process reads. Creation maps and resolves the pages and leaves an empty
   chain; allocation appends at alloc_offset, and lookup walks the headers from the base. Attaching
   maps a small part first, learns the size from the header, then maps again in full. */
_Static_assert(sizeof(VQChunkHeader) == VQ_CHUNK_HEADER_SIZE, "chunk header is 32 bytes");

/* Works for alignments that are not powers of two as well: round_up(132, 64) is 192. The sum must
   not overflow, which callers ensure by limiting v. */
static uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

/* A NULL memory, or one with neither backing, yields base NULL and size 0, so callers test the
   base before they use the region. */
void zorvik_vq_memory_region(const VQMemory *mem, uint8_t **base, uint64_t *size) {
  *base = NULL;
  *size = 0;
  if (mem && mem->segment) {
    *base = mem->segment->base;
    *size = (uint64_t)mem->segment->page_count * mem->segment->page_size;
  } else if (mem && mem->uio) {
    *base = mem->uio->base;
    *size = mem->uio->length;
  }
}

VQMemory *zorvik_vq_memory_create(uint32_t cluster_id, const char *mountpoint, uint64_t size) {
  char file_name[32];
  snprintf(file_name, sizeof(file_name), "zorvik_vq_%u", cluster_id);
  /* The path is a heap copy because zorvik_vq_hugepages_info takes it by address and this function
     frees it on both exits. */
  char *mount = mountpoint ? strdup(mountpoint) : NULL;
  uint64_t page_size = 0;
  uint32_t free_pages = 0;
  VQHugepageSegment *seg = NULL;
  VQMemory *mem = NULL;

  if ((mountpoint && !mount) || zorvik_vq_hugepages_info(&mount, &page_size, &free_pages) != 0) {
    zorvik_vq_error("failure reading hugetlb info");
    goto fail;
  }
  zorvik_vq_debug("%u %ju MBytes pages available at %s\n", free_pages, (uintmax_t)(page_size >> 20), mount);
  if (page_size == 0) {
    zorvik_vq_error("failure reading hugetlb page size");
    goto fail;
  }
  /* A size of 0 takes all free pages; other sizes round up, so 5 MB on 2 MB pages asks for 3. */
  uint64_t pages = size ? (size + page_size - 1) / page_size : free_pages;
  if (pages == 0 || pages > UINT32_MAX) {
    zorvik_vq_error("no free hugepages");
    goto fail;
  }
  zorvik_vq_debug("%u %ju MBytes pages requested (cluster id = %u)\n", (unsigned)pages,
                  (uintmax_t)(page_size >> 20), cluster_id);
  zorvik_vq_hugepages_sweep(mount);

  seg = zorvik_vq_hugepage_segment_new(mount, file_name, (uint32_t)pages, page_size);
  if (!seg || zorvik_vq_hugepage_segment_map(seg, true) != 0) {
    if (seg)
      zorvik_vq_error("error mmap'ing %u hugepages of %lu KB", (unsigned)pages, (unsigned long)(page_size / 1024));
    zorvik_vq_error("failure initializing hugepages");
    goto fail;
  }
  if (zorvik_vq_hugepage_segment_resolve(seg) != 0) {
    zorvik_vq_error("unable to map virtual to physical addresses");
    goto fail;
  }
  mem = calloc(1, sizeof(*mem));
  if (!mem) {
    zorvik_vq_error("error in memory allocation");
    goto fail;
  }
  zorvik_vq_debug("Initialising memory segment");
  VQChunkHeader *h = seg->base;
  /* The zeroed data size marks a segment without chunks, and zorvik_vq_memory_find returns NULL on
     it until the first allocation. */
  memset(h, 0, sizeof(*h));
  h->magic = VQ_SEGMENT_MAGIC;
  h->cluster_id = cluster_id;
  h->segment_size = pages * page_size;
  mem->segment = seg;
  mem->alloc_offset = 0;
  zorvik_vq_debug("Memory allocation completed successfully");
  free(mount);
  return mem;

fail:
  zorvik_vq_hugepage_segment_free(seg);
  free(mount);
  return NULL;
}

void zorvik_vq_memory_free(VQMemory *mem) {
  if (!mem)
    return;
  zorvik_vq_hugepage_segment_free(mem->segment);
  zorvik_vq_uio_unmap(mem->uio);
  free(mem);
}

static VQChunk *chunk_handle(VQMemory *mem, VQChunkHeader *h) {
  VQChunk *c = malloc(sizeof(*c));
  if (!c)
    return NULL;
  c->memory = mem;
  c->header = h;
  /* The handle is a small heap object that points into the mapping, so it must not be used after
     the memory is freed. */
  c->data = (uint8_t *)h + VQ_CHUNK_HEADER_SIZE;
  return c;
}

/* The header after h, or NULL when h's data size would lead past the region
 * or the next header does not fit in it. */
static VQChunkHeader *next_header(uint8_t *base, uint64_t size, const VQChunkHeader *h) {
  uint64_t off = (uint64_t)((const uint8_t *)h - base);
  /* Comparing against the space left, instead of adding to the offset, keeps a huge data size from
     wrapping around. The caller must pass a header that lies wholly inside the region. */
  if (h->data_size > size - off - VQ_CHUNK_HEADER_SIZE)
    return NULL;
  uint64_t next = off + VQ_CHUNK_HEADER_SIZE + h->data_size;
  /* In a region of 4096 bytes, a first chunk with 4064 data bytes passes the test above, but next
     becomes 4096, where no header fits, so the result is NULL. */
  if (next > size - VQ_CHUNK_HEADER_SIZE)
    return NULL;
  return (VQChunkHeader *)(base + next);
}

VQChunk *zorvik_vq_memory_alloc(VQMemory *mem, uint16_t type, uint16_t id, uint64_t data_size) {
  uint8_t *base;
  uint64_t size;
  zorvik_vq_memory_region(mem, &base, &size);
  /* Refusing sizes above the region here also keeps the rounding below from overflowing. */
  if (!base || data_size == 0 || data_size > size)
    return NULL;
  uint64_t chunk_size = round_up(data_size + VQ_CHUNK_HEADER_SIZE, VQ_CHUNK_ALIGN);
  if (mem->alloc_offset + chunk_size > size)
    return NULL;
  VQChunkHeader *h = (VQChunkHeader *)base;
  if (mem->alloc_offset != 0) {
    /* A chunk built here takes at least one alignment unit, so a longer chain than this step count
       must be damaged, and the walk gives up. */
    for (uint64_t steps = size / VQ_CHUNK_ALIGN;; steps--) {
      if (h->magic != VQ_SEGMENT_MAGIC || steps == 0)
        return NULL;
      if (!(h->flags & VQ_CHUNK_HAS_NEXT))
        break;
      if (!(h = next_header(base, size, h)))
        return NULL;
    }
    VQChunkHeader *next = next_header(base, size, h);
    /* The end of the chain must agree with this process's own offset. If the headers in shared
       memory say otherwise, nothing is appended. */
    if (!next || (uint64_t)((uint8_t *)next - base) != mem->alloc_offset)
      return NULL;
    h->flags |= VQ_CHUNK_HAS_NEXT;
    h = next;
  }
  /* The first chunk reuses the segment header, so the cluster id and segment size are left
     untouched here; attaching processes depend on them. */
  h->magic = VQ_SEGMENT_MAGIC;
  h->type = type;
  h->id = id;
  h->flags = 0;
  /* The stored size includes the padding, which puts the next header on an aligned offset. With an
     alignment of 64, a request for 100 bytes takes 192 and records 160. */
  h->data_size = chunk_size - VQ_CHUNK_HEADER_SIZE;
  VQChunk *c = chunk_handle(mem, h);
  if (c)
    mem->alloc_offset += chunk_size;
  return c;
}

VQChunk *zorvik_vq_memory_find(VQMemory *mem, uint16_t type, uint16_t id) {
  uint8_t *base;
  uint64_t size;
  zorvik_vq_memory_region(mem, &base, &size);
  if (!base || size < VQ_CHUNK_HEADER_SIZE)
    return NULL;
  VQChunkHeader *h = (VQChunkHeader *)base;
  if (h->magic != VQ_SEGMENT_MAGIC || h->data_size == 0)
    return NULL;
  /* Both type and id must match, and the first match in chain order wins. The magic is checked on
     every header before its fields are compared. */
  for (uint64_t steps = size / VQ_CHUNK_ALIGN; h->type != type || h->id != id; steps--) {
    if (!(h->flags & VQ_CHUNK_HAS_NEXT) || steps == 0)
      return NULL;
    if (!(h = next_header(base, size, h)) || h->magic != VQ_SEGMENT_MAGIC)
      return NULL;
  }
  /* The chunk's data must lie inside the mapping too. */
  if (h->data_size > size - (uint64_t)((uint8_t *)h - base) - VQ_CHUNK_HEADER_SIZE)
    return NULL;
  return chunk_handle(mem, h);
}

/* Returns 0 when there is no translation: for guest memory, for a segment without a physical
   table, and for addresses outside the mapping. */
uint64_t zorvik_vq_memory_virt_to_phys(const VQMemory *mem, const void *address) {
  if (!mem || !mem->segment || !mem->segment->phys)
    return 0;
  const VQHugepageSegment *seg = mem->segment;
  const uint8_t *base = seg->base;
  const uint8_t *p = address;
  uint64_t size = (uint64_t)seg->page_count * seg->page_size;
  if (p < base || p >= base + size)
    return 0;
  uint64_t off = (uint64_t)(p - base);
  /* Pages need not be physically adjacent, so the page is looked up first. With 2 MB pages, offset
     5 MB gives phys[2] plus 1 MB. */
  return seg->phys[off / seg->page_size] + off % seg->page_size;
}

/* A guest maps the host's segment through a uio device: first its header,
 * to learn the size. */
static VQMemory *attach_guest(uint32_t cluster_id) {
  char *device = zorvik_vq_vm_guest_device();
  VQUioRegion *r = NULL;
  VQMemory *mem = NULL;
  if (!device)
    return NULL;
  if (strcmp(device, "auto") != 0) {
    r = zorvik_vq_uio_map(device, VQ_CHUNK_HEADER_SIZE);
  } else {
    /* Devices are tried in index order until one carries this cluster's header. The first that
       cannot be mapped ends the search, so devices after a gap are not seen. */
    for (unsigned i = 0;; i++) {
      char *path = zorvik_vq_guest_uio_path(i);
      r = path ? zorvik_vq_uio_map(path, VQ_CHUNK_HEADER_SIZE) : NULL;
      if (!r) {
        free(path);
        break;
      }
      const VQChunkHeader *h = r->base;
      bool found = h->magic == VQ_SEGMENT_MAGIC && h->cluster_id == cluster_id;
      if (found)
        zorvik_vq_vm_guest_device_found(path);
      free(path);
      if (found)
        break;
      zorvik_vq_uio_unmap(r);
    }
  }
  if (r && ((const VQChunkHeader *)r->base)->magic == VQ_SEGMENT_MAGIC) {
    uint64_t size = ((const VQChunkHeader *)r->base)->segment_size;
    /* The path belongs to the region, so it is copied, like the size above, before the unmap; the
       second mapping needs both. */
    char *path = strdup(r->device_path);
    zorvik_vq_uio_unmap(r);
    r = path && size >= VQ_CHUNK_HEADER_SIZE ? zorvik_vq_uio_map(path, size) : NULL;
    free(path);
    if (r && (mem = calloc(1, sizeof(*mem))))
      mem->uio = r;
    else
      zorvik_vq_uio_unmap(r);
  } else {
    zorvik_vq_uio_unmap(r);
  }
  free(device);
  return mem;
}

/* Maps the segment of another process's cluster: one page for the header,
 * then the size it gives, checked against the file. */
static VQMemory *attach_host(uint32_t cluster_id) {
  char *mount = zorvik_vq_hugepage_mountpoint();
  uint64_t page_size = 0;
  uint32_t free_pages = 0;
  VQHugepageSegment *seg = NULL;
  VQMemory *mem = NULL;
  char file_name[32];
  snprintf(file_name, sizeof(file_name), "zorvik_vq_%u", cluster_id);
  if (zorvik_vq_hugepages_info(&mount, &page_size, &free_pages) != 0 || page_size == 0)
    goto out;
  seg = zorvik_vq_hugepage_segment_new(mount, file_name, 1, page_size);
  if (!seg || zorvik_vq_hugepage_segment_map(seg, false) != 0)
    goto out;
  const VQChunkHeader *h = seg->base;
  uint64_t size = h->segment_size;
  struct stat st;
  /* The size must be whole pages and must not exceed the file, since touching mapped pages beyond
     the end of a file raises SIGBUS. */
  if (h->magic != VQ_SEGMENT_MAGIC || h->cluster_id != cluster_id || size < page_size || size % page_size ||
      size / page_size > UINT32_MAX || fstat(seg->fd, &st) != 0 || (uint64_t)st.st_size < size)
    goto out;
  zorvik_vq_hugepage_segment_free(seg);
  seg = zorvik_vq_hugepage_segment_new(mount, file_name, (uint32_t)(size / page_size), page_size);
  if (!seg || zorvik_vq_hugepage_segment_map(seg, false) != 0)
    goto out;
  if (!(mem = calloc(1, sizeof(*mem))))
    goto out;
  mem->segment = seg;
  /* Ownership has passed to mem; clearing seg keeps the shared exit path from freeing the segment
     just attached. */
  seg = NULL;
out:
  zorvik_vq_hugepage_segment_free(seg);
  free(mount);
  return mem;
}

/* The choice follows the guest device setting, so that setting has to be made before attaching. */
VQMemory *zorvik_vq_memory_attach(uint32_t cluster_id) {
  return zorvik_vq_is_vm_guest() ? attach_guest(cluster_id) : attach_host(cluster_id);
}
