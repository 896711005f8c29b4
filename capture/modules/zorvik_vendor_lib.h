/* The loading rule of the vendor modules: each owns a table of the
 * functions it needs from its vendor library and a load state, and resolves
 * the table once per process, on first use, with lazy binding. A failed
 * load is not retried and the library is never closed. */
#ifndef ZORVIK_VENDOR_LIB_H
#define ZORVIK_VENDOR_LIB_H

#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

#include "zorvik.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ZORVIK_VENDOR_PATH_MAX = 4096 };

typedef struct ZorvikVendorLibrary {
  char path[ZORVIK_VENDOR_PATH_MAX];
  ZorvikSymbol *symbols; /* ended by an entry without a name */
  void *view;            /* typed copy of the functions, same order */
  size_t view_size;
  /* 0 not tried, 1 every symbol resolved, -2 library or a symbol missing.
   * Written under lock; its release store pairs with the acquire load of
   * later callers, which then see the filled view. */
  atomic_int state;
  atomic_int loads; /* lookups made, for tests */
  pthread_mutex_t lock;
} ZorvikVendorLibrary;

#define ZORVIK_VENDOR_LIBRARY(default_path, table, typed_view) \
  {default_path, table, &(typed_view), sizeof(typed_view), 0, 0, PTHREAD_MUTEX_INITIALIZER}

/* The load state after loading on first use: 1 usable, -2 not. */
int zorvik_vendor_library_load(ZorvikVendorLibrary *lib);
/* Tests only: load from path from now on, as if nothing had been loaded. */
void zorvik_vendor_library_reset(ZorvikVendorLibrary *lib, const char *path);

/* Operations the vendor modules share. */
struct ZorvikHandle;
/* The start of a vendor module's open: the operations every vendor module
 * fills alike (poll, direction, interface index, and the default module's
 * socket mode, application name and statistics on the module's socket),
 * the module's socket and a zero-filled private record of that size. 0, or
 * -1 with nothing left behind. */
int zorvik_vendor_open_common(struct ZorvikHandle *h, size_t private_size);
/* Hands out a received packet of len bytes at data: the pointer itself
 * when buffer_len is 0, else a copy of at most buffer_len bytes into the
 * caller's buffer, which becomes the header's caplen. */
static inline void zorvik_vendor_hand_out(uint8_t **buffer, uint32_t buffer_len, const uint8_t *data, uint32_t len,
                                          ZorvikPacketHeader *hdr) {
  if (buffer_len == 0) {
    *buffer = (uint8_t *)data;
    return;
  }
  uint32_t n = buffer_len < len ? buffer_len : len;
  memcpy(*buffer, data, n);
  hdr->caplen = n;
}

/* Frees the module's private record and closes the socket of a handle whose
 * open failed (the core does not close it); -1. */
int zorvik_vendor_open_failed(struct ZorvikHandle *h);
/* Always 1: packets may be ready. */
int zorvik_vendor_poll(struct ZorvikHandle *h, uint32_t ms);
/* Directions 0 and 1 go to the module's socket; others -1. */
int zorvik_vendor_set_direction(struct ZorvikHandle *h, int32_t direction);
/* Writes -1 and returns 0: the device has no system interface. */
int zorvik_vendor_no_ifindex(struct ZorvikHandle *h, int32_t *ifindex);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_VENDOR_LIB_H */
