/* NUMA nodes as sysfs shows them, and memory binding of the calling thread. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vq/vq_internal.h"

/* Maps a core to its NUMA node and binds the calling thread's memory to a node. Both start from a
   probe of the sysfs node directories; the lookup then parses each node's cpumap, while the
   binding builds a node bitmask for the set_mempolicy system call. */
#define VQ_MPOL_BIND 2

/* Probes upward until a cpumap is missing: with node0 and node1 present it stops at d = 2 and
   returns 3. */
int zorvik_vq_numa_node_limit(void) {
  for (int d = 0;; d++) {
    char path[80];
    struct stat st;
    snprintf(path, sizeof(path), "/sys/devices/system/node/node%d/cpumap", d);
    if (stat(path, &st) != 0)
      return d + 1;
  }
}

int zorvik_vq_bind_numa_node(int node) {
  int limit = zorvik_vq_numa_node_limit();
  if (node < 0 || limit <= 0)
    return -1;
  size_t words = ((size_t)limit + 63) / 64;
  unsigned long *mask = calloc(words, sizeof(*mask));
  if (!mask)
    return -1;
  if (node < limit)
    mask[node / 64] |= 1ul << (node % 64);
  /* The kernel reads one bit fewer than the count it is given, hence limit + 1. */
  long rc = syscall(SYS_set_mempolicy, VQ_MPOL_BIND, mask, (unsigned long)limit + 1);
  free(mask);
  return rc == 0 ? 0 : -1;
}

/* cpumap: comma-separated groups of 8 hexadecimal digits, most significant
 * first; the group j from the right covers cores 32j to 32j + 31. */
static int cpumap_has(const char *line, int core) {
  size_t n = strcspn(line, "\n");
  int group = 0;
  size_t end = n;
  while (end > 0) {
    size_t start = end;
    while (start > 0 && line[start - 1] != ',')
      start--;
    /* Core 37 is in group 1 (37 / 32), bit 5 (37 % 32). */
    if (group == core / 32) {
      char text[16];
      size_t len = end - start < sizeof(text) - 1 ? end - start : sizeof(text) - 1;
      memcpy(text, line + start, len);
      text[len] = 0;
      unsigned long bits = strtoul(text, NULL, 16);
      return (bits >> (core % 32)) & 1;
    }
    group++;
    end = start > 0 ? start - 1 : 0;
  }
  return 0;
}

int zorvik_vq_numa_node_of_core(int core) {
  if (core < 0)
    return -1;
  int limit = zorvik_vq_numa_node_limit();
  for (int i = 0; i < limit; i++) {
    char path[80], line[128];
    snprintf(path, sizeof(path), "/sys/devices/system/node/node%d/cpumap", i);
    FILE *f = fopen(path, "r");
    /* Node numbers past the first gap are not searched. */
    if (!f)
      break;
    char *got = fgets(line, sizeof(line), f);
    fclose(f);
    if (got && cpumap_has(line, core))
      return i;
  }
  return -1;
}
