/* The "stack" module: a default-module handle whose sends go into the host's
 * own network stack on the interface instead of onto the wire (kernel option
 * 134), and whose receive sees what the host stack transmits there. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/zorvik_module.h"
#include "core/zorvik_kmod_abi.h"

#define ZORVIK_STACK_SYSTEM_NAME_MAX 23

/* The listed device whose name (without its module prefix) is the handle's
 * device name up to its '@'; its system name, or NULL. */
static char *listed_system_name(const char *device_name) {
  size_t want = strcspn(device_name, "@");
  char *found = NULL;
  ZorvikDevice *list = zorvik_list_devices();
  for (ZorvikDevice *d = list; d && !found; d = d->next) {
    if (!d->name || !d->system_name)
      continue;
    const char *colon = strchr(d->name, ':');
    const char *name = colon ? colon + 1 : d->name;
    if (strlen(name) == want && strncmp(name, device_name, want) == 0)
      found = strndup(d->system_name, ZORVIK_STACK_SYSTEM_NAME_MAX);
  }
  zorvik_free_device_list(list);
  return found;
}

/* The default open; when it refuses the name, once more with the system name
 * of the listed device it stands for. */
static int open_device(ZorvikHandle *h) {
  int rc = zorvik_mod_open(h);
  if (rc >= 0)
    return rc;
  int saved = errno;
  char *system_name = listed_system_name(h->device_name);
  if (!system_name) {
    errno = saved;
    return rc;
  }
  free(h->device_name);
  h->device_name = system_name;
  return zorvik_mod_open(h);
}

int zorvik_mod_stack_open(ZorvikHandle *h) {
  int rc = open_device(h);
  if (rc < 0)
    return rc;
  uint32_t zero = 0;
  rc = zorvik_kopt_set(h, ZORVIK_SO_STACK_INJECTION, &zero, sizeof(zero));
  if (rc != 0) {
    int saved = errno;
    zorvik_mod_close(h);
    errno = saved;
    return rc;
  }
  (void)zorvik_set_direction(h, ZORVIK_DIR_TX_ONLY);
  (void)zorvik_set_socket_mode(h, ZORVIK_MODE_SEND_RECV);
  h->ops.set_cluster = NULL;
  h->ops.remove_from_cluster = NULL;
  h->ops.set_master_id = NULL;
  h->ops.set_master = NULL;
  h->ops.enable_rss_rehash = NULL;
  h->ops.set_virtual_device = NULL;
  h->ops.add_hw_rule = NULL;
  h->ops.remove_hw_rule = NULL;
  h->ops.bounce_packet = NULL;
  return 0;
}
