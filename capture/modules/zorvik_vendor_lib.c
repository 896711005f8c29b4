/* The vendor modules' loading rule. */
#include "modules/zorvik_vendor_lib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/zorvik_handle.h"
#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"

/* Resolves a vendor library's functions once and supplies the open, cleanup and small operations
   that vendor modules share. The load state decides the path: the first caller resolves the
   symbols under the lock and copies them into the typed view, and later callers read only the
   state. A module's open starts with the common part and, if a later step fails, ends with the
   failure helper. */
static void fill_view(ZorvikVendorLibrary *lib) {
  /* One pointer per view member: 80 bytes make 10 entries with 8-byte pointers. The table needs at
     least that many, in the same order. */
  size_t n = lib->view_size / sizeof(void *);
  void *typed[n];
  for (size_t i = 0; i < n; i++)
    typed[i] = lib->symbols[i].function;
  memcpy(lib->view, typed, lib->view_size);
}

int zorvik_vendor_library_load(ZorvikVendorLibrary *lib) {
  /* Pairs with the release store below. */
  int state = atomic_load_explicit(&lib->state, memory_order_acquire);
  if (state != 0)
    return state;
  pthread_mutex_lock(&lib->lock);
  /* Checked again because another thread may have finished the load while this one waited for the
     lock. */
  state = atomic_load_explicit(&lib->state, memory_order_relaxed);
  if (state == 0) {
    atomic_fetch_add_explicit(&lib->loads, 1, memory_order_relaxed);
    state = zorvik_load_symbols(lib->path, lib->symbols) == 0 ? 1 : -2;
    /* Must precede the release store, or a caller could see state 1 with an empty view. */
    if (state == 1)
      fill_view(lib);
    atomic_store_explicit(&lib->state, state, memory_order_release);
  }
  pthread_mutex_unlock(&lib->lock);
  return state;
}

/* A NULL path keeps the current one. The old view is zeroed, so no thread may still be calling
   through it. */
void zorvik_vendor_library_reset(ZorvikVendorLibrary *lib, const char *path) {
  pthread_mutex_lock(&lib->lock);
  if (path != NULL)
    snprintf(lib->path, sizeof(lib->path), "%s", path);
  for (ZorvikSymbol *s = lib->symbols; s->name != NULL; s++)
    s->function = NULL;
  memset(lib->view, 0, lib->view_size);
  atomic_store_explicit(&lib->state, 0, memory_order_release); /* pairs with the acquire load in load */
  pthread_mutex_unlock(&lib->lock);
}

int zorvik_vendor_open_failed(ZorvikHandle *h) {
  free(h->module_private);
  h->module_private = NULL;
  if (h->socket_fd >= 0)
    zorvik_kmod_close(h->socket_fd);
  h->socket_fd = -1;
  return -1;
}

int zorvik_vendor_poll(ZorvikHandle *h, uint32_t ms) {
  (void)h;
  (void)ms;
  return 1;
}

int zorvik_vendor_set_direction(ZorvikHandle *h, int32_t direction) {
  if (direction != 0 && direction != 1)
    return -1;
  return zorvik_mod_set_direction(h, direction);
}

int zorvik_vendor_no_ifindex(ZorvikHandle *h, int32_t *ifindex) {
  (void)h;
  *ifindex = -1;
  return 0;
}

/* A module can replace these operations after this returns. */
int zorvik_vendor_open_common(ZorvikHandle *h, size_t private_size) {
  ZorvikOps *o = &h->ops;
  o->poll = zorvik_vendor_poll;
  o->set_direction = zorvik_vendor_set_direction;
  o->get_device_ifindex = zorvik_vendor_no_ifindex;
  o->set_socket_mode = zorvik_mod_set_socket_mode;
  o->set_application_name = zorvik_mod_set_application_name;
  o->set_application_stats = zorvik_mod_set_application_stats;
  o->get_stats_file_name = zorvik_mod_get_stats_file_name;
  h->socket_fd = zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL));
  /* Nothing has been allocated yet, so no cleanup is needed. */
  if (h->socket_fd < 0)
    return -1;
  h->module_private = calloc(1, private_size);
  if (h->module_private == NULL) {
    errno = ENOMEM;
    return zorvik_vendor_open_failed(h);
  }
  return 0;
}
