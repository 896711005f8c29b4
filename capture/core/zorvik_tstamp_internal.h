/* Seams of the timestamp code for the library's own tests. */
#ifndef ZORVIK_TSTAMP_INTERNAL_H
#define ZORVIK_TSTAMP_INTERNAL_H

#include "zorvik.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the probe looks: the proc folder, the control device and the call
 * that sends it requests. NULL restores each default. */
void zorvik_tstamp_set_paths(const char *proc_dir, const char *device_path,
                             int (*ioctl_fn)(int fd, unsigned long request, void *arg));
/* Forgets the last Arista key-frame. */
void zorvik_tstamp_reset_arista(void);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_TSTAMP_INTERNAL_H */
