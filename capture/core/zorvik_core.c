/* Life of a capture handle: open through the module table, close, one
 * handle per channel, the reflector, device listing and process-wide
 * helpers. */
#include <errno.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"
#include "zorvik_kj.h"

/* Builds and tears down capture handles and offers helpers around them. An open turns the flags
   into handle fields, attaches a flow table if wanted, lets the module picked by the device name
   (or the default one) open the device, then fills in locks, MTU and interface index; a failing
   step releases what was built and leaves the reason in errno. Closing runs the other way and
   takes the child and reflector handles with it. Opening all channels and setting a reflector both
   build on the same open call. */
enum {
  kFilteringSoftwareOnly = 2,
  kLoopbackMtu = 65535,
  kDefaultMtu = 9000,
  kChannelNameMax = 31,
  kReflectorFlags = ZORVIK_OPEN_OPTION140,
};

/* Set by zorvik_open when ZORVIK_DEBUG_TS is in the environment. Nothing here clears it, so it
   holds for the whole process. */
int zorvik_debug_ts;

/* The first three choices exclude each other, with ZORVIK_OPEN_RSS_14 winning over
   ZORVIK_OPEN_RSS_0. ZORVIK_OPEN_RSS_16 is added on top of whichever was chosen. */
static uint32_t rss_flags_of(uint32_t flags) {
  uint32_t rss;
  if (flags & ZORVIK_OPEN_RSS_14)
    rss = ZORVIK_OPEN_RSS_14;
  else if (flags & ZORVIK_OPEN_RSS_0)
    rss = 1;
  else
    rss = flags & ZORVIK_OPEN_RSS_7;
  if (flags & ZORVIK_OPEN_RSS_16)
    rss += ZORVIK_OPEN_RSS_16;
  return rss;
}

static void apply_flags(ZorvikHandle *h, uint32_t flags) {
  h->open_flags = flags;
  h->reentrant = (flags & ZORVIK_OPEN_REENTRANT) != 0;
  h->long_header = (flags & ZORVIK_OPEN_LONG_HEADER) != 0;
  h->option140_on = (flags & ZORVIK_OPEN_OPTION140) != 0;
  h->sw_timestamp = (flags & ZORVIK_OPEN_SW_TIMESTAMP) != 0;
  h->hw_timestamp = (flags & ZORVIK_OPEN_HW_TIMESTAMP) != 0;
  h->rx_bounce = (flags & ZORVIK_OPEN_RX_BOUNCE) != 0;
  h->strip_trailer = (flags & ZORVIK_OPEN_STRIP_TRAILER) != 0;
  h->no_parse = (flags & ZORVIK_OPEN_NO_PARSE) != 0;
  h->vendor_mode = (flags & ZORVIK_OPEN_VENDOR_MODE) != 0;
  h->trailer19 = (flags & ZORVIK_OPEN_TRAILER19) != 0;
  h->bpf_in_user_space = (flags & (ZORVIK_OPEN_USERSPACE_BPF | ZORVIK_OPEN_USERSPACE_BPF_TX)) != 0;
  h->kj_enabled = (flags & ZORVIK_OPEN_FLOW_TABLE) != 0;
  h->rss_flags = rss_flags_of(flags);
}

/* The handle's flow table, with the protocols and rules files the
 * environment names: ENOMEM when no table can be made, EINVAL when a file
 * cannot be read. */
static int attach_flow_table(ZorvikHandle *h) {
  h->kj_table = zorvik_kj_table_new(KJ_FLAG_DPI, 0, 0, 0, 0);
  if (h->kj_table == NULL) {
    errno = ENOMEM;
    return -1;
  }
  const char *protocols = getenv("ZORVIK_KJ_PROTOCOLS");
  const char *rules = getenv("ZORVIK_KJ_CONF");
  /* On failure the table stays on the handle, and the release in zorvik_open frees it. */
  if ((protocols != NULL && zorvik_kj_read_protocols_file(h->kj_table, protocols) != 0) ||
      (rules != NULL && zorvik_kj_read_rules_file(h->kj_table, rules) != 0)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

/* Frees what an open built; module resources only once its open succeeded. */
static void release(ZorvikHandle *h, int module_opened, int locks) {
  if (module_opened && h->ops.close != NULL)
    h->ops.close(h);
  if (locks) {
    pthread_rwlock_destroy(&h->rx_lock);
    pthread_rwlock_destroy(&h->tx_lock);
  }
  zorvik_kj_table_free(h->kj_table);
  free(h->device_name);
  free(h);
}

/* Leaves either both locks or none, so after a failure the caller must release the handle without
   destroying locks. */
static int create_locks(ZorvikHandle *h) {
  if (pthread_rwlock_init(&h->rx_lock, NULL) != 0)
    return -1;
  if (pthread_rwlock_init(&h->tx_lock, NULL) != 0) {
    pthread_rwlock_destroy(&h->rx_lock);
    return -1;
  }
  return 0;
}

ZorvikHandle *zorvik_open(const char *device_name, uint32_t caplen, uint32_t flags) {
  if (device_name == NULL) {
    errno = EINVAL;
    return NULL;
  }
  ZorvikHandle *h = calloc(1, sizeof(*h));
  if (h == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  /* calloc leaves 0 here, which is a valid descriptor number, so "no socket" has to be set
     explicitly. */
  h->socket_fd = -1;
  h->filtering_mode = kFilteringSoftwareOnly;
  h->caplen = caplen < ZORVIK_MAX_CAPTURE_LEN ? caplen : ZORVIK_MAX_CAPTURE_LEN;
  apply_flags(h, flags);
  if (getenv("ZORVIK_DEBUG_TS") != NULL)
    zorvik_debug_ts = 1;
  /* Naming a rules file in the environment turns the flow table on even when the open flags did
     not ask for it. */
  if (getenv("ZORVIK_KJ_CONF") != NULL)
    h->kj_enabled = 1;
  if (h->kj_enabled && attach_flow_table(h) != 0) {
    /* Saved because the cleanup calls in release may overwrite errno. */
    int err = errno;
    release(h, 0, 0);
    errno = err;
    return NULL;
  }

  /* A name that leaves the module nothing to open is refused here, before
   * a module makes a handle bound to nothing. */
  const ZorvikModule *module = zorvik_module_for(device_name);
  int (*open_fn)(ZorvikHandle *) = zorvik_mod_open;
  if (module != NULL) {
    /* Skips the module name and the one character after it: with a module named "ab", "ab:eth1"
       leaves "eth1". */
    h->device_name = strdup(device_name + strlen(module->name) + 1);
    open_fn = module->open;
  } else {
    h->device_name = strdup(device_name);
  }
  if (h->device_name == NULL) {
    release(h, 0, 0);
    errno = ENOMEM;
    return NULL;
  }
  if (h->device_name[0] == '\0') {
    release(h, 0, 0);
    errno = EINVAL;
    return NULL;
  }

  /* Cleared so that an old error is not reported as the module's; a module that fails without
     setting errno yields ENODEV. */
  errno = 0;
  if (open_fn(h) < 0) {
    int err = errno != 0 ? errno : ENODEV;
    release(h, 0, 0);
    errno = err;
    return NULL;
  }
  /* The kernel module learns the name only of a device it really opened. */
  if (module != NULL)
    (void)zorvik_set_device_name(h, h->device_name);

  if (h->reentrant && create_locks(h) != 0) {
    /* The module's open has succeeded by now, so its close must run too; create_locks has already
       undone its own work. */
    release(h, 1, 0);
    errno = EOPNOTSUPP;
    return NULL;
  }

  h->filtering_policy = 1;
  /* A module that knows its interface's MTU has set it already. */
  if (h->mtu == 0) {
    /* Without a reported MTU, "lo" gets 65535 and other devices 9000. The cap matters because
       65536 would wrap to 0 in the 16-bit field. */
    uint32_t mtu = zorvik_get_device_mtu(h);
    if (mtu == 0)
      mtu = strcmp(h->device_name, "lo") == 0 ? kLoopbackMtu : kDefaultMtu;
    h->mtu = mtu > UINT16_MAX ? UINT16_MAX : (uint16_t)mtu; /* lo reports 65536 */
  }
  (void)zorvik_get_device_ifindex(h, &h->ifindex);
  h->initialized = 1;
  errno = 0;
  return h;
}

/* Accepts NULL. The order matters: dependent handles go first, then the handle is shut down, and
   the module's close comes after the last calls that may use its operations. */
void zorvik_close(ZorvikHandle *h) {
  if (h == NULL)
    return;
  if (h->child != NULL)
    zorvik_close(h->child);
  h->child = NULL;
  if (h->reflector != NULL)
    zorvik_close(h->reflector);
  h->reflector = NULL;
  zorvik_shutdown(h);
  zorvik_sync_indexes(h);
  /* The manager calls the handle's rule operations: out of it first. */
  if (h->runtime_manager_started)
    zorvik_runtime_manager_join(h);
  if (h->ops.close != NULL)
    h->ops.close(h);
  zorvik_free_bpf(&h->bpf_program);
  h->bpf_active = 0;
  /* The module's close has already run above, so release is told not to call it again. The locks
     exist only on reentrant handles. */
  release(h, 0, h->reentrant);
}

/* Copies at most kChannelNameMax characters of name, up to its first '@'. */
static void channel_base(char *dst, size_t size, const char *name) {
  size_t n = strcspn(name, "@");
  if (n > kChannelNameMax)
    n = kChannelNameMax;
  if (n > size - 1)
    n = size - 1;
  memcpy(dst, name, n);
  dst[n] = '\0';
}

/* Opens the device once just to count its channels, closes it, then opens one handle per channel.
   Returns how many were opened, stopping at the first failure; those handles stay open and belong
   to the caller. The array needs room for up to ZORVIK_MAX_CHANNELS entries. */
uint8_t zorvik_open_all_channels(const char *device_name, uint32_t caplen, uint32_t flags,
                                 ZorvikHandle *handles[]) {
  if (device_name == NULL || handles == NULL)
    return 0;
  char probe[kChannelNameMax + 1];
  /* The count is taken on the name without "vq:", while the channels keep it: "vq:eth1@2" probes
     "eth1" and then opens "vq:eth1@0", "vq:eth1@1" and so on. */
  const char *plain = strncmp(device_name, "vq:", 3) == 0 ? device_name + 3 : device_name;
  channel_base(probe, sizeof(probe), plain);
  handles[0] = zorvik_open(probe, caplen, flags);
  if (handles[0] == NULL)
    return 0;
  unsigned n = zorvik_get_rx_channel_count(handles[0]);
  zorvik_close(handles[0]);
  handles[0] = NULL;
  if (n > ZORVIK_MAX_CHANNELS)
    n = ZORVIK_MAX_CHANNELS;

  char base[kChannelNameMax + 1];
  channel_base(base, sizeof(base), device_name);
  unsigned opened = 0;
  while (opened < n) {
    char name[kChannelNameMax + 8];
    int w = snprintf(name, sizeof(name), "%s@%u", base, opened);
    if (w < 0 || (size_t)w >= sizeof(name))
      break; /* a cut name would open another device */
    handles[opened] = zorvik_open(name, caplen, flags);
    if (handles[opened] == NULL)
      break;
    opened++;
  }
  return (uint8_t)opened;
}

int zorvik_set_reflector(ZorvikHandle *h, const char *device_name) {
  /* A handle takes one reflector, which stays until zorvik_close closes it; a second call is
     refused. */
  if (h == NULL || device_name == NULL || h->reflector != NULL)
    return -1;
  ZorvikHandle *r = zorvik_open(device_name, h->caplen, kReflectorFlags);
  if (r == NULL)
    return -1;
  zorvik_set_socket_mode(r, ZORVIK_SOCKET_SEND_ONLY);
  zorvik_enable(r);
  h->reflector = r;
  return 0;
}

ZorvikDevice *zorvik_list_devices(void) {
  /* tail points at the link to fill next, so each module's list is joined on without copying, and
     an empty list leaves it in place. */
  ZorvikDevice *head = NULL, **tail = &head;
  for (const ZorvikModule *m = zorvik_modules; m->name != NULL; m++) {
    if (m->list_devices == NULL)
      continue;
    *tail = m->list_devices();
    while (*tail != NULL)
      tail = &(*tail)->next;
  }
  return head;
}

void zorvik_free_device_list(ZorvikDevice *list) {
  while (list != NULL) {
    ZorvikDevice *next = list->next;
    free(list->name);
    free(list->system_name);
    free(list->module);
    free(list->version);
    free(list->serial);
    free(list);
    list = next;
  }
}

void zorvik_version(uint32_t *version) {
  if (version != NULL)
    *version = ZORVIK_LIBRARY_VERSION;
}

uint32_t zorvik_get_caplen(ZorvikHandle *h) { return h != NULL ? h->caplen : 0; }

int zorvik_get_link_status(ZorvikHandle *h) {
  /* The result is 1 as well when the handle is NULL or the option cannot be read. */
  uint32_t status = 0, len = sizeof(status);
  if (h == NULL || zorvik_kopt_get(h, ZORVIK_SO_GET_LINK_STATUS, &status, &len) != 0)
    return 1;
  return (int)status;
}

int zorvik_set_device_name(ZorvikHandle *h, const char *name) {
  if (h == NULL)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  if (name == NULL)
    return -1;
  return zorvik_kopt_set(h, ZORVIK_SO_DEVICE_NAME, name, (uint32_t)strlen(name));
}

void zorvik_set_realtime_priority(uint16_t priority) {
  /* Only the first call in the process takes effect, even with several threads calling; later
     priorities are ignored. If the scheduler refuses, the process exits. */
  static atomic_flag done = ATOMIC_FLAG_INIT;
  if (atomic_flag_test_and_set(&done))
    return;
  struct sched_param param;
  memset(&param, 0, sizeof(param));
  param.sched_priority = priority;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    printf("error while setting the scheduler, errno=%i\n", errno);
    exit(1);
  }
}
