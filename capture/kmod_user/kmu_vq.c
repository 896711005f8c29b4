/* VQ devices of the stand-in: option 190 attaches a socket to a provider's
 * device, and the options and mappings of an attached socket are the
 * device's. Other options keep their socket handlers. */
#include <dlfcn.h>
#include <fcntl.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kmod_user/kmu_internal.h"
#include "kmod_user/kmu_vq.h"

static const kmu_vq_provider *installed;
static pthread_mutex_t provider_lock = PTHREAD_MUTEX_INITIALIZER;
static int library_tried;

void kmu_vq_set_provider(const kmu_vq_provider *provider) {
  pthread_mutex_lock(&provider_lock);
  /* Pairs with the acquire load in provider(). */
  __atomic_store_n(&installed, provider, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&provider_lock);
}

/* The installed provider, or the one of the ZORVIK_SIMNIC_LIB library, once. */
static const kmu_vq_provider *provider(void) {
  const kmu_vq_provider *p = __atomic_load_n(&installed, __ATOMIC_ACQUIRE);
  if (p)
    return p;
  pthread_mutex_lock(&provider_lock);
  if (!installed && !library_tried) {
    library_tried = 1;
    const char *path = getenv("ZORVIK_SIMNIC_LIB");
    void *lib = path && *path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
    const kmu_vq_provider *(*entry)(void) = NULL;
    if (lib)
      *(void **)&entry = dlsym(lib, "zorvik_simnic_provider");
    if (entry)
      __atomic_store_n(&installed, entry(), __ATOMIC_RELEASE);
  }
  p = installed;
  pthread_mutex_unlock(&provider_lock);
  return p;
}

int kmu_vq_exists(const char *name) {
  const kmu_vq_provider *p = provider();
  return p && name && p->exists(name);
}

static int fail(int err) {
  errno = err;
  return -1;
}

static int put_u32(void *val, socklen_t *len, uint32_t v) {
  if (*len < sizeof(v))
    return fail(EINVAL);
  memcpy(val, &v, sizeof(v));
  *len = sizeof(v);
  return 0;
}

/* ---- DMA chunks ---------------------------------------------------------
 * A device's socket gets hugepage memory at attach (8 MiB: both rings of
 * 2048 slots at 2048 bytes, without reading the device's information), so
 * that chunks cut from it are physically contiguous and the device can
 * reach them. Get option 183 hands out one
 * physical address per slot; the chunks map at 100 system pages and up. */

enum { kDmaPages = 4, kDmaFirstPage = 100, kHugePage = 2 * 1024 * 1024 };

static void dma_take(kmu_socket *s) {
  size_t length = (size_t)kDmaPages * kHugePage;
  void *m = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
  if (m == MAP_FAILED)
    return;
  s->vq_dma = m;
  s->vq_dma_length = length;
}

static void dma_give_back(kmu_socket *s) {
  if (s->vq_dma)
    munmap(s->vq_dma, s->vq_dma_length);
  s->vq_dma = NULL;
  s->vq_dma_length = 0;
}

static uint64_t physical(const void *virt) {
  long page = sysconf(_SC_PAGESIZE);
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  uint64_t entry = 0;
  uintptr_t v = (uintptr_t)virt;
  if (fd >= 0 && pread(fd, &entry, sizeof(entry), (off_t)(v / (uintptr_t)page * 8)) != (ssize_t)sizeof(entry))
    entry = 0;
  if (fd >= 0)
    close(fd);
  uint64_t pfn = entry & ((1ull << 55) - 1);
  if (!(entry >> 63) || pfn == 0)
    return 0;
  return pfn * (uint64_t)page + v % (uintptr_t)page;
}

/* In: slot count, buffer size, chunk size; out: one address per slot. */
static int dma_addresses(kmu_socket *s, void *val, socklen_t *len) {
  uint64_t head[3];
  if (!val || *len < sizeof(head))
    return fail(EINVAL);
  memcpy(head, val, sizeof(head));
  uint64_t slots = head[0], size = head[1], chunk = head[2];
  if (slots == 0 || size == 0 || size > chunk || chunk % (uint64_t)sysconf(_SC_PAGESIZE) != 0 ||
      kHugePage % chunk != 0 || *len < slots * sizeof(uint64_t))
    return fail(EINVAL);
  uint64_t per = chunk / size, chunks = (slots + per - 1) / per;
  if (!s->vq_dma || chunks * chunk > s->vq_dma_length)
    return fail(ENOMEM);
  uint64_t *out = val;
  for (uint64_t k = 0; k < slots; k++) {
    uint64_t base = physical(s->vq_dma + (k / per) * chunk);
    if (base == 0)
      return fail(EFAULT);
    out[k] = base + (k % per) * size;
  }
  return 0;
}

static int dma_region(const kmu_socket *s, off_t offset, size_t length, uint8_t **at) {
  long page = sysconf(_SC_PAGESIZE);
  size_t chunk = 32 * (size_t)page;
  size_t index = (size_t)(offset / page) - kDmaFirstPage;
  if (!s->vq_dma || length > chunk || (index + 1) * chunk > s->vq_dma_length)
    return -1;
  *at = s->vq_dma + index * chunk;
  return 0;
}

/* Request of option 190: action, name (16), channel, model written back. */
static int attach_request(kmu_socket *s, const void *val, socklen_t len) {
  const kmu_vq_provider *p = provider();
  uint8_t req[28];
  if (!val || len < sizeof(req))
    return fail(EINVAL);
  memcpy(req, val, sizeof(req));
  uint32_t action, channel;
  memcpy(&action, req, 4);
  memcpy(&channel, req + 20, 4);
  char name[16];
  memcpy(name, req + 4, 16);
  name[15] = 0;
  if (action == 1) {
    if (!s->vq_device)
      return fail(ENODEV);
    p->detach(s->vq_device);
    s->vq_device = NULL;
    dma_give_back(s);
    return 0;
  }
  if (action != 0 || s->vq_device)
    return fail(EINVAL);
  if (!p->exists(name))
    return fail(ENODEV);
  uint32_t model = 0;
  if (p->attach(name, channel, &s->vq_device, &model) != 0)
    return -1;
  s->vq_channel = channel;
  memcpy((uint8_t *)val + 24, &model, 4);
  dma_take(s);
  return 0;
}

/* An option the device itself answers, when its provider has any. */
static int device_option(const kmu_vq_provider *p, kmu_socket *s, int set, int optname, void *val, uint32_t *len,
                         int *rc) {
  if (!p->option)
    return 0;
  int r = p->option(s->vq_device, set, optname, val, len);
  if (r == KMU_VQ_NOT_SERVED)
    return 0;
  *rc = r;
  return 1;
}

int kmu_vq_set_option(kmu_socket *s, int optname, const void *val, socklen_t len, int *rc) {
  /* Without a provider there are no VQ devices: option 190 is refused like
   * any option the stand-in cannot honour. */
  if (optname == ZORVIK_SO_VQ_DEVICE && provider()) {
    *rc = attach_request(s, val, len);
    return 1;
  }
  /* Option 115 (one byte 0) asks to read through the ordinary copying
   * path: what a socket bound to an interface does anyway, a plain one or
   * a VQ device read by the copy-mode child of its VQ handle. */
  if (optname == ZORVIK_SO_OPTION_115 && !s->vq_device && atomic_load(&s->iface_count) > 0) {
    *rc = val && len >= 1 && *(const uint8_t *)val == 0 ? 0 : fail(EINVAL);
    return 1;
  }
  if (!s->vq_device)
    return 0;
  const kmu_vq_provider *p = provider();
  switch (optname) {
  case ZORVIK_SO_ENABLE_RING:
    *rc = p->enable(s->vq_device);
    return 1;
  case ZORVIK_SO_DISABLE_RING:
    *rc = p->disable(s->vq_device);
    return 1;
  case ZORVIK_SO_PROMISC:
    /* A simulated port takes every frame of its wire. */
    *rc = 0;
    return 1;
  default:
  {
    uint32_t n = len;
    return device_option(p, s, 1, optname, (void *)val, &n, rc);
  }
  }
}

int kmu_vq_get_option(kmu_socket *s, int optname, void *val, socklen_t *len, int *rc) {
  if (!s->vq_device)
    return 0;
  const kmu_vq_provider *p = provider();
  switch (optname) {
  case ZORVIK_SO_GET_VQ_DEVICE_MEMORY:
    *rc = dma_addresses(s, val, len);
    return 1;
  case ZORVIK_SO_GET_VQ_DEVICE_INFO:
    if (*len < KMU_VQ_INFO_SIZE) {
      *rc = fail(EINVAL);
      return 1;
    }
    *rc = p->info(s->vq_device, val);
    if (*rc == 0)
      *len = KMU_VQ_INFO_SIZE;
    return 1;
  case ZORVIK_SO_GET_RX_CHANNELS:
    *rc = put_u32(val, len, p->channels(s->vq_device));
    return 1;
  case ZORVIK_SO_GET_DEVICE_TYPE:
    /* A plain port: no hardware rules. */
    *rc = put_u32(val, len, 0);
    return 1;
  case ZORVIK_SO_GET_IFINDEX: {
    int32_t ifindex = p->ifindex(s->vq_device);
    *rc = ifindex < 0 ? fail(ENODEV) : put_u32(val, len, (uint32_t)ifindex);
    return 1;
  }
  default: {
    uint32_t n = *len;
    int served = device_option(p, s, 0, optname, val, &n, rc);
    if (served && *rc == 0)
      *len = n;
    return served;
  }
  }
}

void *kmu_vq_mmap(kmu_socket *s, void *addr, size_t length, int prot, int flags, off_t offset) {
  (void)addr;
  (void)prot;
  long page = sysconf(_SC_PAGESIZE);
  if (!(flags & MAP_SHARED) || length == 0 || offset % page != 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  int region = (int)(offset / page);
  uint8_t *chunk;
  if (region >= kDmaFirstPage) {
    if (dma_region(s, offset, length, &chunk) != 0) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return chunk;
  }
  if (region != KMU_VQ_REGION_RX && region != KMU_VQ_REGION_TX && region != KMU_VQ_REGION_REGS) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return provider()->map(s->vq_device, region, length);
}

int kmu_vq_munmap(kmu_socket *s, void *addr, size_t length) {
  if (s->vq_dma && (uint8_t *)addr >= s->vq_dma && (uint8_t *)addr + length <= s->vq_dma + s->vq_dma_length)
    return 0; /* a chunk: the memory stays the socket's until detach */
  if (!s->vq_device)
    return munmap(addr, length);
  return provider()->unmap(s->vq_device, addr, length);
}

/* A socket closed while attached detaches, as the module does for a
 * process that ends. */
void kmu_vq_release(kmu_socket *s) {
  if (s->vq_device)
    provider()->detach(s->vq_device);
  s->vq_device = NULL;
  dma_give_back(s);
}
