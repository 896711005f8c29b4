/* Hugepage discovery, the segment files of clusters ("zorvik_vq_%u" in a
 * hugetlbfs mount, held with a shared flock lock while mapped), the sweep of
 * stale segment files and physical addresses of mapped pages. */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "vq/vq_internal.h"

/* A number with C base prefixes after blanks; 0 for a leading '-' or no
 * number. *end is what follows it. */
static uint64_t parse_unsigned(const char *text, const char **end) {
  *end = text;
  /* strtoull accepts a minus sign and wraps the value, so -1 would come back as a huge number.
     Skipping the blanks here lets the next test see the sign first. */
  while (isblank((unsigned char)*text))
    text++;
  if (*text == '-')
    return 0;
  char *stop = NULL;
  errno = 0;
  /* Base 0 reads "0x10" as 16 and "010" as 8. Overflow (through errno) and a text without digits
     both give 0, with *end left at the start of the text. */
  unsigned long long v = strtoull(text, &stop, 0);
  if (errno != 0 || stop == text)
    return 0;
  *end = stop;
  return v;
}

/* Turns a size with an optional G, M or K suffix into bytes; only the first letter after the
   number counts. "2048 kB" stops at 'k' and gives 2048 << 10 = 2097152, the same as "2M" from a
   mount option. NULL and unreadable numbers give 0, which callers take as no size. */
uint64_t zorvik_vq_parse_size(const char *text) {
  if (!text)
    return 0;
  const char *end;
  uint64_t v = parse_unsigned(text, &end);
  /* The kernel writes a blank between number and unit in /proc/meminfo, while mount options have
     none. */
  while (isblank((unsigned char)*end))
    end++;
  switch (*end) {
  case 'G':
  case 'g':
    return v << 30;
  case 'M':
  case 'm':
    return v << 20;
  case 'K':
  case 'k':
    return v << 10;
  default:
    return v;
  }
}

static uint32_t parse_count(const char *text) {
  const char *end;
  uint64_t v = parse_unsigned(text, &end);
  return v > UINT32_MAX ? 0 : (uint32_t)v;
}

/* With *mountpoint set, only a mount on that directory matches; with NULL, the first suitable
   mount is taken and its directory is handed back as a heap string. *page_size is overwritten only
   when the mount names a pagesize, so the caller must fill in a default beforehand. */
int zorvik_vq_hugetlbfs_mount_lookup(char **mountpoint, uint64_t *page_size) {
  char wanted[1024] = "";
  if (*mountpoint) {
    snprintf(wanted, sizeof(wanted), "%s", *mountpoint);
    size_t n = strlen(wanted);
    /* The mount table lists directories without a trailing slash, so "/mnt/huge/" has to become
       "/mnt/huge" to match. The length test keeps a bare "/" intact. */
    if (n > 1 && wanted[n - 1] == '/')
      wanted[n - 1] = 0;
  }
  FILE *f = fopen("/proc/mounts", "r");
  if (!f) {
    zorvik_vq_error("error retrieving hugepages mountpoint info");
    return -1;
  }
  char line[4096];
  int rc = -1;
  while (fgets(line, sizeof(line), f)) {
    char dev[1024], dir[1024], type[256], opts[2048];
    if (sscanf(line, "%1023s %1023s %255s %2047s", dev, dir, type, opts) != 4)
      continue;
    if (strncmp(type, "hugetlbfs", 9) != 0)
      continue;
    if (wanted[0] && strcmp(dir, wanted) != 0)
      continue;
    const char *ps = strstr(opts, "pagesize=");
    if (ps) {
      uint64_t size = zorvik_vq_parse_size(ps + strlen("pagesize="));
      /* Mounts with 1 GB pages are passed over, also when written as 1024M (1024 << 20 is the same
         value). The test comes before the store, so a skipped mount does not disturb *page_size. */
      if (size == VQ_1GB)
        continue;
      *page_size = size;
    }
    if (!*mountpoint) {
      *mountpoint = strdup(dir);
      if (!*mountpoint)
        break;
    }
    rc = 0;
    break;
  }
  fclose(f);
  return rc;
}

/* Free pages are those not yet promised to a mapping: HugePages_Free counts
 * reserved pages too. */
int zorvik_vq_hugepages_info(char **mountpoint, uint64_t *page_size, uint32_t *free_pages) {
  *page_size = 0;
  *free_pages = 0;
  FILE *f = fopen("/proc/meminfo", "r");
  if (f) {
    char line[64];
    uint32_t free_count = 0, reserved = 0;
    int seen = 0;
    /* One bit for each of the three wanted lines; at 1 | 2 | 4 = 7 the rest of the file need not
       be read. The lines may come in any order, so the subtraction waits until the loop is over. */
    while (seen != 7 && fgets(line, sizeof(line), f)) {
      if (strncmp(line, "Hugepagesize:", 13) == 0) {
        *page_size = zorvik_vq_parse_size(line + 13);
        seen |= 1;
      } else if (strncmp(line, "HugePages_Free:", 15) == 0) {
        free_count = parse_count(line + 15);
        seen |= 2;
      } else if (strncmp(line, "HugePages_Rsvd:", 15) == 0) {
        reserved = parse_count(line + 15);
        seen |= 4;
      }
    }
    fclose(f);
    *free_pages = free_count > reserved ? free_count - reserved : 0;
  }
  /* Covers both a file that could not be opened and one without a Hugepagesize line. Having no
     free pages is not a failure here: it is reported through *free_pages. */
  if (*page_size == 0) {
    zorvik_vq_error("error retrieving hugepages info");
    return -1;
  }
  return zorvik_vq_hugetlbfs_mount_lookup(mountpoint, page_size);
}

/* Decides which files the sweep may remove, so it matches the whole name: "zorvik_vq_12" passes,
   "zorvik_vq_" and "zorvik_vq_12.tmp" do not. */
int zorvik_vq_is_segment_name(const char *name) {
  static const char prefix[] = "zorvik_vq_";
  if (strncmp(name, prefix, sizeof(prefix) - 1) != 0)
    return 0;
  const char *p = name + sizeof(prefix) - 1;
  /* Ten digits are enough for the largest 32-bit id, 4294967295. */
  if (!*p || strlen(p) > 10)
    return 0;
  for (; *p; p++)
    if (!isdigit((unsigned char)*p))
      return 0;
  return 1;
}

/* Only builds the record; no file is touched until zorvik_vq_hugepage_segment_map. Both strings
   are copied, and the result is released with zorvik_vq_hugepage_segment_free. */
VQHugepageSegment *zorvik_vq_hugepage_segment_new(const char *directory, const char *file_name,
                                                  uint32_t page_count, uint64_t page_size) {
  if (!directory || page_count == 0 || page_size == 0)
    return NULL;
  VQHugepageSegment *seg = calloc(1, sizeof(*seg));
  if (!seg)
    goto oom;
  /* calloc leaves 0, which is a valid descriptor; without -1, freeing a segment that was never
     mapped would unlock and close descriptor 0. */
  seg->fd = -1;
  seg->page_count = page_count;
  seg->page_size = page_size;
  seg->directory = strdup(directory);
  seg->file_name = strdup(file_name ? file_name : "");
  if (!seg->directory || !seg->file_name)
    goto oom;
  return seg;
oom:
  zorvik_vq_error("error in memory allocation");
  zorvik_vq_hugepage_segment_free(seg);
  return NULL;
}

/* On failure fd and base keep their earlier values, so the caller can still free the segment
   normally. */
int zorvik_vq_hugepage_segment_map(VQHugepageSegment *seg, bool create) {
  char path[1024];
  if (snprintf(path, sizeof(path), "%s/%s", seg->directory, seg->file_name) >= (int)sizeof(path))
    return -1;
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    zorvik_vq_error("error opening %s: %s", path, strerror(errno));
    return -1;
  }
  /* The lock comes before the mapping: the sweep removes a file only after getting the exclusive
     lock, which this shared one denies. */
  if (flock(fd, LOCK_SH) != 0) {
    zorvik_vq_error("error locking hugepage");
    close(fd);
    return -1;
  }
  /* The cast widens the product to 64 bits on 64-bit systems: 1024 pages of 2 MB are already 2 GB. */
  size_t length = (size_t)seg->page_count * seg->page_size;
  /* No ftruncate is needed, since hugetlbfs extends the file for a writable shared mapping.
     MAP_LOCKED faults the pages in, so that they have physical addresses to look up afterwards. */
  void *base = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
  if (base == MAP_FAILED) {
    zorvik_vq_error("error mmap'ing hugepage %s: %s", path, strerror(errno));
    flock(fd, LOCK_UN);
    close(fd);
    return -1;
  }
  seg->fd = fd;
  seg->base = base;
  return 0;
}

/* Needs a mapped segment and a page below page_count. Returns 0 on failure, so 0 cannot stand for
   a real address. */
uint64_t zorvik_vq_hugepage_phys_addr(const VQHugepageSegment *seg, uint32_t page) {
  long sys_page = sysconf(_SC_PAGESIZE);
  uint64_t phys = 0;
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    zorvik_vq_error("error opening /proc/self/pagemap: %s", strerror(errno));
    return 0;
  }
  uint64_t va = (uint64_t)(uintptr_t)seg->base + (uint64_t)page * seg->page_size;
  /* pagemap holds one 8-byte entry per system page, not per hugepage. With 4096-byte pages,
     address 0x7f0000200000 is entry 0x7f0000200, at file offset 0x3f8001000. */
  off_t where = (off_t)(va / (uint64_t)sys_page * 8);
  uint64_t entry = 0;
  if (lseek(fd, where, SEEK_SET) != where)
    zorvik_vq_error("error seek'ing /proc/self/pagemap: %s", strerror(errno));
  else if (read(fd, &entry, sizeof(entry)) != (ssize_t)sizeof(entry))
    zorvik_vq_error("error reading /proc/self/pagemap: %s", strerror(errno));
  else
    phys = (entry & 0x7FFFFFFFFFFFFFull) * (uint64_t)sys_page;
  close(fd);
  /* The kernel hides frame numbers from processes without CAP_SYS_ADMIN by reporting them as zero,
     so missing privilege ends up here even though the read succeeded. */
  if (phys == 0)
    zorvik_vq_error("error resolving hugepages physical address");
  return phys;
}

int zorvik_vq_hugepage_segment_resolve(VQHugepageSegment *seg) {
  uint64_t *phys = calloc(seg->page_count, sizeof(*phys));
  if (!phys)
    return -1;
  bool debug = zorvik_vq_debug_on();
  if (debug)
    printf("[Zorvik-VQ][DEBUG] %u %ju MBytes pages allocated with va = %p pa = [", seg->page_count,
           (uintmax_t)(seg->page_size >> 20), seg->base);
  for (uint32_t i = 0; i < seg->page_count; i++) {
    phys[i] = zorvik_vq_hugepage_phys_addr(seg, i);
    if (phys[i] == 0) {
      if (debug)
        printf(" - ]\n");
      free(phys);
      return -1;
    }
    if (debug)
      printf(" %ju%s", (uintmax_t)phys[i], i + 1 < seg->page_count ? "," : "");
  }
  if (debug)
    printf(" ]\n");
  /* The old table is replaced only once every page has resolved; a failure above leaves the
     segment as it was. */
  free(seg->phys);
  seg->phys = phys;
  return 0;
}

/* The last user removes the file: an exclusive lock is granted only when no
 * other process holds the shared one. */
void zorvik_vq_hugepage_segment_free(VQHugepageSegment *seg) {
  if (!seg)
    return;
  if (seg->base)
    munmap(seg->base, (size_t)seg->page_count * seg->page_size);
  if (seg->fd >= 0) {
    flock(seg->fd, LOCK_UN);
    /* With two users, the first to leave is refused because the other still holds its shared lock;
       the second gets the exclusive lock and unlinks. LOCK_NB keeps the first from waiting. */
    if (flock(seg->fd, LOCK_EX | LOCK_NB) == 0) {
      char path[1024];
      /* Cannot be cut short: fd is set only after zorvik_vq_hugepage_segment_map fitted the same
         path into a buffer of this size. */
      snprintf(path, sizeof(path), "%s/%s", seg->directory, seg->file_name);
      if (unlink(path) != 0 && errno != ENOENT)
        zorvik_vq_error("error unlink'ing %s: %s", path, strerror(errno));
      flock(seg->fd, LOCK_UN);
    }
    close(seg->fd);
  }
  free(seg->phys);
  free(seg->directory);
  free(seg->file_name);
  free(seg);
}

/* Device and inode identify the file, whatever path it was mapped under. A file mapped in several
   pieces counts once for each piece. */
int zorvik_vq_count_process_mappings(pid_t pid, dev_t device, ino_t inode) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/maps", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f)
    return 0;
  int count = 0;
  char line[4096];
  while (fgets(line, sizeof(line), f)) {
    unsigned maj, min;
    long long ino;
    /* The skipped fields are address range, permissions and offset; the device numbers that follow
       are in hex, the inode in decimal. */
    if (sscanf(line, "%*s %*s %*s %x:%x %lld", &maj, &min, &ino) != 3)
      continue;
    if (maj == major(device) && min == minor(device) && (ino_t)ino == inode)
      count++;
  }
  fclose(f);
  return count;
}

static int mapped_by_any_process(dev_t device, ino_t inode) {
  DIR *proc = opendir("/proc");
  if (!proc) {
    zorvik_vq_error("cannot open /proc directory");
    return 1; /* unknown: keep the file */
  }
  int mapped = 0;
  struct dirent *e;
  while (!mapped && (e = readdir(proc))) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    /* Drops entries such as "self" or "meminfo", which are not wholly a process number. */
    if (*end || pid <= 0)
      continue;
    mapped = zorvik_vq_count_process_mappings((pid_t)pid, device, inode) > 0;
  }
  closedir(proc);
  return mapped;
}

/* Removes segment files of this framework that no process holds or maps:
 * left by processes that died. Other files of the mount are never touched. */
void zorvik_vq_hugepages_sweep(const char *directory) {
  DIR *d = opendir(directory);
  if (!d) {
    zorvik_vq_error("cannot open directory %s", directory);
    return;
  }
  struct dirent *e;
  while ((e = readdir(d))) {
    if (!zorvik_vq_is_segment_name(e->d_name))
      continue;
    char path[256];
    if (snprintf(path, sizeof(path), "%s/%s", directory, e->d_name) >= (int)sizeof(path))
      continue;
    /* O_NONBLOCK keeps a FIFO with a matching name from stalling the open; the file type is
       checked only afterwards, on the descriptor. A symbolic link fails to open and is skipped. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT)
        zorvik_vq_error("file %s does not exist", path);
      continue;
    }
    struct stat st;
    int stat_rc = fstat(fd, &st);
    if (stat_rc != 0)
      zorvik_vq_error("cannot stat file %s", path);
    if (stat_rc != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    /* A held lock marks a live segment, whether or not it is mapped now. */
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!mapped_by_any_process(st.st_dev, st.st_ino) && unlink(path) != 0)
        zorvik_vq_error("error unlink'ing %s: %s", path, strerror(errno));
      flock(fd, LOCK_UN);
    }
    close(fd);
  }
  closedir(d);
}

VQUioRegion *zorvik_vq_uio_map(const char *path, uint64_t length) {
  VQUioRegion *r = calloc(1, sizeof(*r));
  /* Plain free is used here because fd is still 0 from calloc, and zorvik_vq_uio_unmap would close
     that descriptor. */
  if (!r || !(r->device_path = strdup(path))) {
    zorvik_vq_error("error in memory allocation");
    free(r);
    return NULL;
  }
  r->fd = open(path, O_RDWR | O_CLOEXEC);
  if (r->fd < 0) {
    zorvik_vq_error("error opening %s: %s", path, strerror(errno));
    goto fail;
  }
  /* Region 1 of the device: the host's shared memory. The mapping covers
   * whole blocks of the device, and is unmapped as such. */
  struct stat st;
  uint64_t block = fstat(r->fd, &st) == 0 && st.st_blksize > 0 ? (uint64_t)st.st_blksize : 1;
  /* Rounds up to whole blocks: 5000 bytes with 4096-byte blocks give 9095 / 4096 * 4096 = 8192.
     The fallback block of 1 leaves the length unchanged. */
  uint64_t mapped = (length + block - 1) / block * block;
  r->base = mmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, zorvik_vq_guest_region_offset());
  if (r->base == MAP_FAILED) {
    zorvik_vq_error("error mmap'ing uio memory region %s (%ju bytes): %s", path, (uintmax_t)length,
                    strerror(errno));
    /* MAP_FAILED is not NULL, so without this the cleanup would try to unmap it. */
    r->base = NULL;
    goto fail;
  }
  r->length = length;
  r->mapped = mapped;
  return r;
fail:
  zorvik_vq_uio_unmap(r);
  return NULL;
}

/* Also cleans up after a partly failed zorvik_vq_uio_map, hence the tests on base and fd. It
   unmaps the rounded size, not the length that was asked for. */
void zorvik_vq_uio_unmap(VQUioRegion *r) {
  if (!r)
    return;
  if (r->base)
    munmap(r->base, r->mapped);
  if (r->fd >= 0)
    close(r->fd);
  free(r->device_path);
  free(r);
}
