/* Default module: the list of the system's network interfaces. */
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/zorvik_module.h"

/* 1 when the kernel module reports the interface in VQ polling mode. */
static int in_vq_mode(const char *ifname) {
  char path[PATH_MAX];
  snprintf(path, sizeof(path), "/proc/net/zorvik/dev/%s/info", ifname);
  FILE *f = fopen(path, "r");
  /* An interface without a readable info file counts as not being in VQ mode. */
  if (f == NULL)
    return 0;
  char line[256];
  int vq = 0;
  while (fgets(line, sizeof(line), f) != NULL) {
    if (strncmp(line, "Polling Mode:", 13) == 0) {
      vq = strstr(line, "VQ") != NULL;
      break;
    }
  }
  fclose(f);
  return vq;
}

/* Uses the last component of the sysfs device link: a target ending in "/0000:03:00.1" gives
   domain 0, bus 3, device 0, function 1. Without a link the fields keep their zeros from calloc. */
static void read_pci_address(ZorvikDevice *d, const char *ifname) {
  char path[PATH_MAX], target[PATH_MAX];
  snprintf(path, sizeof(path), "/sys/class/net/%s/device", ifname);
  ssize_t n = readlink(path, target, sizeof(target) - 1);
  if (n <= 0)
    return;
  /* readlink does not terminate its result; the size passed above keeps a byte free for this. */
  target[n] = '\0';
  const char *last = strrchr(target, '/');
  last = last != NULL ? last + 1 : target;
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  /* The fields are stored only when all four parts parse, so a name of another form, such as
     "virtio0", changes nothing. */
  if (sscanf(last, "%04X:%02X:%02X.%X", &domain, &bus, &device, &function) == 4) {
    d->pci_domain = domain;
    d->pci_bus = bus;
    d->pci_device = device;
    d->pci_function = function;
  }
}

static ZorvikDevice *new_device(const struct ifaddrs *ifa) {
  ZorvikDevice *d = calloc(1, sizeof(*d));
  if (d == NULL)
    return NULL;
  int vq = in_vq_mode(ifa->ifa_name);
  /* Room for "vq:" and the terminator: "eth0" gets 8 bytes, which "vq:eth0" fills exactly. */
  size_t len = strlen(ifa->ifa_name) + 4;
  d->name = malloc(len);
  d->system_name = strdup(ifa->ifa_name);
  d->module = strdup(vq ? "zorvik-vq" : "zorvik");
  if (d->name == NULL || d->system_name == NULL || d->module == NULL) {
    zorvik_free_device_list(d);
    return NULL;
  }
  snprintf(d->name, len, vq ? "vq:%s" : "%s", ifa->ifa_name);
  d->up = (ifa->ifa_flags & IFF_UP) ? 1 : 0;
  read_pci_address(d, ifa->ifa_name);
  d->ifindex = zorvik_system_ifindex(ifa->ifa_name);
  return d;
}

/* Compares system names, since the display name may carry the "vq:" prefix. */
static ZorvikDevice *find(ZorvikDevice *list, const char *ifname) {
  for (; list != NULL; list = list->next)
    if (strcmp(list->system_name, ifname) == 0)
      return list;
  return NULL;
}

ZorvikDevice *zorvik_mod_list_devices(void) {
  struct ifaddrs *addrs = NULL;
  if (getifaddrs(&addrs) != 0)
    return NULL;
  ZorvikDevice *head = NULL, **tail = &head;
  for (const struct ifaddrs *ifa = addrs; ifa != NULL; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == NULL)
      continue;
    /* getifaddrs returns an entry per address, so an interface can recur; later entries reuse its
       list element. */
    ZorvikDevice *d = find(head, ifa->ifa_name);
    if (d == NULL) {
      d = new_device(ifa);
      if (d == NULL)
        continue;
      *tail = d;
      tail = &d->next;
    }
    /* Only the AF_PACKET entry carries the hardware address; lengths other than 6 leave the MAC
       zeroed. */
    if (ifa->ifa_addr != NULL && ifa->ifa_addr->sa_family == AF_PACKET) {
      const struct sockaddr_ll *ll = (const struct sockaddr_ll *)ifa->ifa_addr;
      if (ll->sll_halen == 6)
        memcpy(d->mac, ll->sll_addr, 6);
    }
  }
  freeifaddrs(addrs);
  return head;
}
