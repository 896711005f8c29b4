/* The timeline walk: 10-minute slot directories of each root, their dump
 * files in name order, and the roots merged in time order. */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "modules/brolla.h"

/* Hands out the packets of one or several roots through nested steps. brolla_next_file drains the
   open dump, then takes the next name of the slot, and scans for a later slot when the names run
   out. Before a dump is opened its index is read, so files outside the window or excluded by a
   filter cost no packet reading. Above this, a BrollaTimelineSet keeps one waiting packet per root
   and returns the oldest. A root's cursor moves on only when its waiting packet has been handed
   out and the next one is requested. */
#define NSEC_PER_SEC 1000000000ull
#define SLOT_SECONDS 600
#define PATH_LEN 256

/* State of one root between calls. slot_open means that names belongs to slot_dir, file_open that
   packets are being taken from dump, and has_index that index was loaded for that dump. */
struct BrollaRootCursor {
  char root[PATH_LEN];
  uint64_t window_start, window_end;
  BrollaFilterSet filters;
  /* Start of the next slot to try, in seconds since the epoch. */
  uint64_t next_slot;
  char slot_dir[PATH_LEN];
  char last_slot_dir[PATH_LEN]; /* a repeated local hour maps to a path already scanned */
  char **names;
  int name_count, next_name;
  int slot_open, file_open, has_index;
  BrollaDumpState dump;
  BrollaIndex index;
  BrollaPacket last;
};

/* pending marks a packet fetched but not yet handed out. exhausted is final: the root is not asked
   again. */
typedef struct {
  BrollaRootCursor *cursor;
  const uint8_t *record;
  uint64_t ts;
  uint32_t caplen;
  int pending, exhausted;
} RootSlot;

/* count covers successfully created cursors. current is the root of the last packet returned, -1
   before the first. */
struct BrollaTimelineSet {
  int count, current;
  RootSlot roots[BROLLA_MAX_ROOTS];
};

/* ---- Names of a slot --------------------------------------------------- */

/* Splits "N.M..." into its two leading numbers: 1, or 0 when the name has
 * not that form. */
static int two_fields(const char *name, unsigned long long *a, unsigned long long *b) {
  const char *dot1 = strchr(name, '.');
  if (!dot1 || dot1 == name)
    return 0;
  const char *dot2 = strchr(dot1 + 1, '.');
  if (!dot2 || dot2 == dot1 + 1)
    return 0;
  *a = strtoull(name, NULL, 10);
  *b = strtoull(dot1 + 1, NULL, 10);
  return 1;
}

/* Numbers are compared by value, so "9.0.pcap" precedes "10.0.pcap", which strcmp would put the
   other way round. If one of the names lacks the two fields, both are compared as text. */
int brolla_entry_compare(const char *a, const char *b) {
  unsigned long long a1, a2, b1, b2;
  if (two_fields(a, &a1, &a2) && two_fields(b, &b1, &b2)) {
    if (a1 != b1)
      return a1 < b1 ? -1 : 1;
    return a2 < b2 ? -1 : a2 > b2 ? 1 : 0;
  }
  return strcmp(a, b);
}

static int compare_names(const void *x, const void *y) {
  return brolla_entry_compare(*(char *const *)x, *(char *const *)y);
}

/* Can be called with no slot open: the loop finds nothing and free accepts NULL. */
static void release_names(BrollaRootCursor *c) {
  for (int i = 0; i < c->name_count; i++)
    free(c->names[i]);
  free(c->names);
  c->names = NULL;
  c->name_count = c->next_name = 0;
  c->slot_open = 0;
}

/* The directory's names sorted: the count, or -1 with errno. */
static int read_names(const char *dir, char ***out) {
  DIR *d = opendir(dir);
  if (!d)
    return -1;
  char **names = NULL;
  int count = 0, capacity = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    if (count == capacity) {
      capacity = capacity ? capacity * 2 : 16;
      char **grown = realloc(names, (size_t)capacity * sizeof(*names));
      if (!grown)
        break;
      names = grown;
    }
    if (!(names[count] = strdup(e->d_name)))
      break;
    count++;
  }
  closedir(d);
  qsort(names, (size_t)count, sizeof(*names), compare_names);
  *out = names;
  return count;
}

/* Directories are named by local time, as in root/2024/03/05/14/20. Returns -1 when the time
   cannot be converted or the path would be cut off. */
static int slot_path(const BrollaRootCursor *c, time_t slot, char *out) {
  struct tm tm;
  if (!localtime_r(&slot, &tm))
    return -1;
  int n = snprintf(out, PATH_LEN, "%s/%04u/%02u/%02u/%02u/%02u", c->root, (unsigned)tm.tm_year + 1900,
                   (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday, (unsigned)tm.tm_hour, (unsigned)tm.tm_min);
  return n < 0 || n >= PATH_LEN ? -1 : 0;
}

/* Opens the next slot that has entries and returns 1, or 0 at the end of the window or on a
   directory without read permission. The names of the previous slot must have been released, since
   c->names is overwritten. */
int brolla_scan_slot(BrollaRootCursor *c) {
  uint64_t end_seconds = c->window_end / NSEC_PER_SEC;
  /* The slot holding the window's end is included: for an end at 1250 s, slot 1200 is visited and
     1800 is not. */
  while (c->next_slot < end_seconds + 1) {
    char path[PATH_LEN];
    int bad = slot_path(c, (time_t)c->next_slot, path);
    /* Advanced before the checks, so that each continue below goes on to the next slot instead of
       repeating this one. */
    c->next_slot += SLOT_SECONDS;
    if (bad) {
      brolla_log(BROLLA_LOG_ERROR, "Error: slot directory of %s too long, skipped\n", c->root);
      continue;
    }
    /* Paths grow with local time except where it repeats: skip those. */
    if (c->last_slot_dir[0] && strcmp(path, c->last_slot_dir) <= 0)
      continue;
    memcpy(c->last_slot_dir, path, PATH_LEN);
    brolla_log(BROLLA_LOG_INFO, "Info: Scanning %s..\n", path);
    char **names = NULL;
    int count = read_names(path, &names);
    if (count < 0 && errno == EACCES) {
      brolla_log(BROLLA_LOG_ERROR, "Unable to read %s, please check application permissions\n", path);
      return 0;
    }
    /* A missing directory ends up here like an empty one, so gaps in the recording are passed
       over. */
    if (count <= 0) {
      free(names);
      brolla_log(BROLLA_LOG_INFO, "Info: No matching indexes found on %s\n", path);
      continue;
    }
    brolla_log(BROLLA_LOG_DEBUG, "Debug: Begin timeline: %s\n", path);
    memcpy(c->slot_dir, path, PATH_LEN);
    c->names = names;
    c->name_count = count;
    c->next_name = 0;
    c->slot_open = 1;
    return 1;
  }
  brolla_log(BROLLA_LOG_DEBUG, "Debug: End timeline: %s\n", c->root);
  return 0;
}

static int ignored(const char *name) {
  size_t n = strlen(name);
  if (name[0] == '.' || n <= 3)
    return 1;
  /* At least one character must precede the suffix. Index files are dropped here too, as
     "x.pcap.idx" does not end in ".pcap". */
  return !((n > 5 && strcmp(name + n - 5, ".pcap") == 0) || (n > 6 && strcmp(name + n - 6, ".cpcap") == 0));
}

/* Writes the paths of the dump and its index into the cursor, so no file may be open. Returns 0
   once the names are used up and releases them. */
int brolla_slot_next_entry(BrollaRootCursor *c) {
  while (c->next_name < c->name_count) {
    const char *name = c->names[c->next_name++];
    if (ignored(name))
      continue;
    int n = snprintf(c->dump.file.path, PATH_LEN, "%s/%s", c->slot_dir, name);
    int m = n >= 0 && n < PATH_LEN ? snprintf(c->index.path, PATH_LEN, "%s.idx", c->dump.file.path) : -1;
    if (m < 0 || m >= PATH_LEN) {
      brolla_log(BROLLA_LOG_ERROR, "Error: path of %s in %s too long, skipped\n", name, c->slot_dir);
      continue;
    }
    brolla_log(BROLLA_LOG_INFO, "Info: Evaluating %s\n", c->dump.file.path);
    return 1;
  }
  release_names(c);
  return 0;
}

/* Returns 0 for a dump ready to be opened, 1 when the slot has no more names, and 2 when the probe
   rejected the file and the next one may be tried. */
int brolla_slot_next_dump(BrollaRootCursor *c) {
  if (!brolla_slot_next_entry(c))
    return 1;
  if (brolla_pcap_probe(&c->dump) != 0)
    return 2;
  brolla_log(BROLLA_LOG_INFO, "Info: Reading PCAP %s\n", c->dump.file.path);
  return 0;
}

static void close_current(BrollaRootCursor *c) {
  brolla_dump_close(&c->dump);
  if (c->has_index)
    brolla_index_free(&c->index);
  c->has_index = 0;
  c->file_open = 0;
}

/* Returning 0 means that the dump and the index, if given, have been closed here; the caller just
   resets its flags. */
int brolla_file_next_packet(BrollaDumpState *dump, BrollaIndex *index, BrollaPacket *out, uint64_t window_start,
                            uint64_t window_end, const BrollaFilterSet *filters) {
  int got = brolla_next_packet(dump, index, window_start, window_end, filters, out);
  /* In listing mode the first matching packet is enough: the link's target is printed and the file
     is finished, so no packet reaches the caller. */
  if (got && brolla_list_files()) {
    char target[PATH_LEN];
    /* readlink adds no terminator, hence the byte held back for it. A path that is no symlink
       fails here and is merely logged. */
    ssize_t n = readlink(dump->file.path, target, sizeof(target) - 1);
    if (n < 0) {
      brolla_log(BROLLA_LOG_INFO, "Info: Unable to find symlinked file %s\n", dump->file.path);
    } else {
      target[n] = '\0';
      printf("%s\n", target);
    }
    got = 0;
  }
  if (!got) {
    brolla_stats(dump);
    brolla_dump_close(dump);
    if (index)
      brolla_index_free(index);
  }
  return got;
}

/* Leaves the next accepted packet in c->last and returns 1, or 0 when the root has nothing more to
   offer. */
int brolla_next_file(BrollaRootCursor *c) {
  if (!c->slot_open && !c->file_open && !brolla_scan_slot(c))
    return 0;
  for (;;) {
    if (c->file_open) {
      BrollaPacket p;
      if (brolla_file_next_packet(&c->dump, c->has_index ? &c->index : NULL, &p, c->window_start, c->window_end,
                                  &c->filters)) {
        c->last = p;
        return 1;
      }
      /* brolla_file_next_packet has already closed both, so only the flags are reset. */
      c->has_index = 0;
      c->file_open = 0;
    }
    int rc = brolla_slot_next_dump(c);
    if (rc == 1) {
      if (!brolla_scan_slot(c))
        return 0;
      continue;
    }
    if (rc == 2)
      continue;
    int out_of_window = 0;
    int filtered = c->filters.tree || c->filters.hash_filter;
    /* A refused index has three outcomes. Out of the window skips the dump, with or without
       filters. With a filter set it is skipped as well, which includes a file ruled out by its
       bitmaps. Otherwise the dump is read without an index. */
    if (brolla_read_index(&c->index, &c->dump.file, c->window_start, c->window_end, &out_of_window,
                          c->filters.tree, c->filters.hash_filter) == 0) {
      c->has_index = 1;
    } else if (out_of_window) {
      brolla_log(BROLLA_LOG_INFO, "Info: PCAP out of specified time interval, skipping");
      continue;
    } else if (filtered) {
      brolla_log(BROLLA_LOG_INFO,
                 "Info: filter specified but index file %s not available or no bloom match, skipping PCAP\n",
                 c->index.path);
      continue;
    } else {
      c->has_index = 0;
    }
    if (brolla_pcap_open(&c->dump) != 0) {
      brolla_log(BROLLA_LOG_INFO, "Info: Error reading PCAP");
      /* No packet call will follow for this dump, so the index has to be freed here. */
      if (c->has_index)
        brolla_index_free(&c->index);
      c->has_index = 0;
      continue;
    }
    c->file_open = 1;
  }
}

/* Returns NULL with errno set when the root is too long or unreadable or memory runs out. The
   filters passed in are not freed by brolla_timeline_root_free. */
BrollaRootCursor *brolla_timeline_root_new(const char *root, uint64_t window_start, uint64_t window_end,
                                           const TeskarTree *tree, const struct bpf_program *bpf,
                                           int bpf_every_accepted, const BrollaHashFilter *hash_filter) {
  size_t n = strlen(root);
  if (n >= PATH_LEN) {
    brolla_log(BROLLA_LOG_ERROR, "Error: timeline root too long: %s\n", root);
    errno = ENAMETOOLONG;
    return NULL;
  }
  if (access(root, R_OK) != 0)
    return NULL;
  BrollaRootCursor *c = calloc(1, sizeof(*c));
  if (!c) {
    errno = ENOMEM;
    return NULL;
  }
  memcpy(c->root, root, n + 1);
  /* One trailing slash is removed because slot_path adds its own; the root "/" is kept. */
  if (n > 1 && c->root[n - 1] == '/')
    c->root[n - 1] = '\0';
  c->window_start = window_start;
  c->window_end = window_end;
  brolla_filter_set_init(&c->filters, tree, bpf, bpf_every_accepted, hash_filter);
  /* Rounds down to a slot and goes back one more, so that a dump begun in the slot before can
     still supply packets. A start at 1250 s gives 1200 and then 600. The comparison prevents an
     unsigned wrap near zero. */
  uint64_t first = window_start / NSEC_PER_SEC / SLOT_SECONDS * SLOT_SECONDS;
  c->next_slot = first >= SLOT_SECONDS ? first - SLOT_SECONDS : first;
  /* calloc leaves 0, which is a valid descriptor; -1 stands for no open dump. */
  c->dump.fd = -1;
  return c;
}

void brolla_timeline_root_free(BrollaRootCursor *c) {
  if (!c)
    return;
  close_current(c);
  release_names(c);
  free(c);
}

/* Returns the captured length, with 0 as the sign of the end; the outputs are then left untouched. */
uint32_t brolla_timeline_root_next(BrollaRootCursor *c, const uint8_t **record, const uint8_t **data,
                                   uint64_t *ts_ns) {
  if (!brolla_next_file(c))
    return 0;
  *record = c->last.record;
  *data = c->last.record + BROLLA_PCAP_RECORD_LEN;
  *ts_ns = c->last.ts_ns;
  return c->last.caplen;
}

BrollaTimelineSet *brolla_timeline_set_new(const char *const *roots, int count, uint64_t window_start,
                                           uint64_t window_end, const TeskarTree *tree,
                                           const struct bpf_program *bpf, int bpf_every_accepted,
                                           const BrollaHashFilter *hash_filter) {
  if (count < 1 || count > BROLLA_MAX_ROOTS) {
    errno = EINVAL;
    return NULL;
  }
  BrollaTimelineSet *set = calloc(1, sizeof(*set));
  if (!set) {
    errno = ENOMEM;
    return NULL;
  }
  set->current = -1;
  for (int i = 0; i < count; i++) {
    set->roots[i].cursor =
        brolla_timeline_root_new(roots[i], window_start, window_end, tree, bpf, bpf_every_accepted, hash_filter);
    if (!set->roots[i].cursor) {
      /* Saved because the cleanup may change errno before the caller reads it. */
      int err = errno;
      brolla_timeline_set_free(set);
      errno = err;
      return NULL;
    }
    /* Raised after each success, so a cleanup halfway frees exactly the cursors that exist. */
    set->count = i + 1;
  }
  return set;
}

/* Merges by comparing one waiting packet per root, which gives time order as long as each root
   delivers in time order itself. Returns 0 when the roots are exhausted. */
uint32_t brolla_timeline_set_next(BrollaTimelineSet *set, const uint8_t **record, const uint8_t **data,
                                  uint64_t *ts_ns) {
  int best = -1;
  for (int i = 0; i < set->count; i++) {
    RootSlot *r = &set->roots[i];
    if (r->exhausted)
      continue;
    if (!r->pending) {
      const uint8_t *d;
      r->caplen = brolla_timeline_root_next(r->cursor, &r->record, &d, &r->ts);
      if (r->caplen == 0) {
        r->exhausted = 1;
        continue;
      }
      r->pending = 1;
    }
    /* The strict comparison lets the earlier root win a tie, so equal timestamps come out in the
       order in which the roots were given. */
    if (best < 0 || r->ts < set->roots[best].ts)
      best = i;
  }
  if (best < 0)
    return 0;
  RootSlot *r = &set->roots[best];
  /* The root is refilled on the next call, not now. Until then its cursor stays on the returned
     packet and brolla_timeline_set_dump refers to the dump it came from. */
  r->pending = 0;
  set->current = best;
  *record = r->record;
  *data = r->record + BROLLA_PCAP_RECORD_LEN;
  *ts_ns = r->ts;
  return r->caplen;
}

/* NULL before the first packet, or when the dump of the current root is no longer open. */
const BrollaDumpState *brolla_timeline_set_dump(const BrollaTimelineSet *set) {
  if (set->current < 0)
    return NULL;
  const BrollaRootCursor *c = set->roots[set->current].cursor;
  return c->dump.open ? &c->dump : NULL;
}

const uint8_t *brolla_timeline_set_pcap_header(const BrollaTimelineSet *set) {
  const BrollaDumpState *d = brolla_timeline_set_dump(set);
  return d ? brolla_dump_global_header(d) : NULL;
}

void brolla_timeline_set_free(BrollaTimelineSet *set) {
  if (!set)
    return;
  for (int i = 0; i < set->count; i++)
    brolla_timeline_root_free(set->roots[i].cursor);
  free(set);
}
