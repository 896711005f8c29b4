/* VQ devices of the stand-in: option 190 attaches a socket to a provider's
 * device, and the options and mappings of an attached socket are the
 * device's. Other options keep their socket handlers. */
#include <dlfcn.h>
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
  /* Option 115 (one byte 0) asks to read a VQ device through the ordinary
   * path, as the copy-mode child of a VQ handle does; a socket bound to an
   * interface that is a VQ device reads its frames anyway. */
  if (optname == ZORVIK_SO_OPTION_115 && !s->vq_device && atomic_load(&s->iface_count) > 0 &&
      kmu_vq_exists(s->ifaces[0].name)) {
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
  if (region != KMU_VQ_REGION_RX && region != KMU_VQ_REGION_TX && region != KMU_VQ_REGION_REGS) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return provider()->map(s->vq_device, region, length);
}

int kmu_vq_munmap(kmu_socket *s, void *addr, size_t length) {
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
}
