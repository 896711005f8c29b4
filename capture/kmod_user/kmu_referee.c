/* The cluster referee of the stand-in: ownership of cluster ids, published
 * objects and the sides of queues that attached processes hold, kept as
 * flock locks on files of a state directory, so that whatever a process held
 * is released when it closes the socket or dies, as the module would do.
 *
 * Files, for cluster id C in the state directory:
 *   cluster-C            held exclusively by the owner's socket; its content
 *                        is the list of published objects (type, id pairs)
 *   cluster-C.T.O.M      held exclusively by the socket that locked side
 *                        (mask) M of object O of type T
 * The state directory is ZORVIK_KMOD_STATE_DIR, else /tmp/zorvik-kmod-UID. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kmod_user/kmu_internal.h"

typedef struct {
  uint32_t type;
  uint32_t id;
} published_object;

/* Lock and status requests: cluster id, type, object id, mask, operation,
 * status. */
typedef struct {
  uint32_t cluster_id;
  uint32_t type;
  uint32_t object_id;
  uint32_t mask;
  uint32_t operation;
  uint32_t status;
} object_request;

enum { TYPE_CLUSTER = 0, TYPE_QUEUE = 1, TYPE_POOL = 2 };

static int fail(int err) {
  errno = err;
  return -1;
}

static int state_dir(char *out, size_t size) {
  const char *dir = secure_getenv("ZORVIK_KMOD_STATE_DIR");
  char fallback[64];
  if (!dir || !*dir) {
    snprintf(fallback, sizeof(fallback), "/tmp/zorvik-kmod-%u", (unsigned)getuid());
    dir = fallback;
  }
  if (snprintf(out, size, "%s", dir) >= (int)size)
    return fail(ENAMETOOLONG);
  if (mkdir(out, 0700) != 0 && errno != EEXIST)
    return -1;
  struct stat st;
  if (lstat(out, &st) != 0)
    return -1;
  /* Somebody else's folder could hand out our locks. */
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return fail(EACCES);
  return 0;
}

static int cluster_path(char *out, size_t size, uint32_t cluster_id) {
  char dir[512];
  if (state_dir(dir, sizeof(dir)) != 0)
    return -1;
  if (snprintf(out, size, "%s/cluster-%u", dir, cluster_id) >= (int)size)
    return fail(ENAMETOOLONG);
  return 0;
}

static int object_path(char *out, size_t size, const object_request *r) {
  char dir[512];
  if (state_dir(dir, sizeof(dir)) != 0)
    return -1;
  if (snprintf(out, size, "%s/cluster-%u.%u.%u.%u", dir, r->cluster_id, r->type, r->object_id, r->mask) >=
      (int)size)
    return fail(ENAMETOOLONG);
  return 0;
}

/* 1 when the file exists and some descriptor holds it exclusively (its
 * owner); 0 when nobody does; -1 on failure. The probe takes a shared lock,
 * so that probes never see each other. */
static int lock_held(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return errno == ENOENT ? 0 : -1;
  int held = 0;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0)
    held = errno == EWOULDBLOCK ? 1 : -1;
  close(fd);
  return held;
}

/* An exclusive lock without waiting for a holder. A probe (lock_held) of
 * another process holds the file for a moment: look again a few times before
 * calling it taken. */
static int lock_exclusive(int fd) {
  for (int tries = 0;; tries++) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return 0;
    if (errno != EWOULDBLOCK || tries == 20)
      return -1;
    usleep(500);
  }
}

/* The cluster's owner is alive and has published (type, id). */
static int cluster_published(uint32_t cluster_id, uint32_t type, uint32_t id) {
  char path[600];
  if (cluster_path(path, sizeof(path), cluster_id) != 0)
    return -1;
  int live = lock_held(path);
  if (live <= 0)
    return live;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return -1;
  published_object o;
  int found = 0;
  while (!found && read(fd, &o, sizeof(o)) == (ssize_t)sizeof(o))
    found = o.type == type && o.id == id;
  close(fd);
  return found;
}

static int read_request(const void *val, socklen_t len, object_request *r) {
  if (!val || len < sizeof(*r))
    return fail(EINVAL);
  memcpy(r, val, sizeof(*r));
  if (r->type > TYPE_POOL)
    return fail(EINVAL);
  return 0;
}

/* Option 135: {u32 cluster id, u32 out}. The second word is set to 1 when a
 * live owner holds the id already; the caller's buffer is written as the
 * module writes it. */
int kmu_referee_create(kmu_socket *s, const void *val, socklen_t len) {
  uint32_t req[2];
  if (!val || len < sizeof(req))
    return fail(EINVAL);
  memcpy(req, val, sizeof(req));
  if (s->referee_fd >= 0)
    return fail(EBUSY);
  char path[600];
  if (cluster_path(path, sizeof(path), req[0]) != 0)
    return -1;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return -1;
  if (lock_exclusive(fd) != 0) {
    int err = errno;
    close(fd);
    if (err != EWOULDBLOCK)
      return fail(err);
    uint32_t exists = 1;
    memcpy((uint8_t *)(uintptr_t)val + sizeof(uint32_t), &exists, sizeof(exists));
    return 0;
  }
  /* What a dead owner published is gone with it. */
  if (ftruncate(fd, 0) != 0) {
    int err = errno;
    close(fd);
    return fail(err);
  }
  s->referee_fd = fd;
  s->referee_cluster = req[0];
  return 0;
}

/* Option 136: {u32 cluster id, u32 type, u32 id}, by the owner only. */
int kmu_referee_publish(kmu_socket *s, const void *val, socklen_t len) {
  uint32_t req[3];
  if (!val || len < sizeof(req))
    return fail(EINVAL);
  memcpy(req, val, sizeof(req));
  if (s->referee_fd < 0 || s->referee_cluster != req[0])
    return fail(EPERM);
  if (req[1] > TYPE_POOL)
    return fail(EINVAL);
  published_object o = {req[1], req[2]};
  if (pwrite(s->referee_fd, &o, sizeof(o), lseek(s->referee_fd, 0, SEEK_END)) != (ssize_t)sizeof(o))
    return -1;
  return 0;
}

static int remember_hold(kmu_socket *s, const object_request *r, int fd) {
  if (s->hold_count == s->hold_cap) {
    size_t cap = s->hold_cap ? s->hold_cap * 2 : 8;
    kmu_hold *h = realloc(s->holds, cap * sizeof(*h));
    if (!h)
      return fail(ENOMEM);
    s->holds = h;
    s->hold_cap = cap;
  }
  s->holds[s->hold_count++] = (kmu_hold){r->cluster_id, r->type, r->object_id, r->mask, fd};
  return 0;
}

/* Option 137. The cluster itself: its owner must be alive and have published
 * it. A queue side or a pool: published, and held by one socket at a time. */
int kmu_referee_lock(kmu_socket *s, const void *val, socklen_t len) {
  object_request r;
  if (read_request(val, len, &r) != 0)
    return -1;
  int published = cluster_published(r.cluster_id, TYPE_CLUSTER, 0);
  if (published > 0 && r.type != TYPE_CLUSTER)
    published = cluster_published(r.cluster_id, r.type, r.object_id);
  if (published < 0)
    return -1;
  if (!published)
    return fail(ENOENT);
  int fd = -1;
  if (r.type != TYPE_CLUSTER) {
    if (r.type == TYPE_QUEUE ? (r.mask != 1 && r.mask != 2) : r.mask != 1)
      return fail(EINVAL);
    char path[600];
    if (object_path(path, sizeof(path), &r) != 0)
      return -1;
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return -1;
    if (lock_exclusive(fd) != 0) {
      int err = errno;
      close(fd);
      return fail(err == EWOULDBLOCK ? EBUSY : err);
    }
  }
  if (remember_hold(s, &r, fd) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return 0;
}

/* Option 138: drops one hold that this socket took with the same request. */
int kmu_referee_unlock(kmu_socket *s, const void *val, socklen_t len) {
  object_request r;
  if (read_request(val, len, &r) != 0)
    return -1;
  for (size_t i = 0; i < s->hold_count; i++) {
    kmu_hold *h = &s->holds[i];
    if (h->cluster_id == r.cluster_id && h->type == r.type && h->object_id == r.object_id && h->mask == r.mask) {
      if (h->fd >= 0)
        close(h->fd);
      s->holds[i] = s->holds[--s->hold_count];
      return 0;
    }
  }
  return fail(ENOENT);
}

/* Get option 191: the status word of a queue, bit 0 when its consumer side
 * is held, bit 1 its producer side. */
int kmu_referee_status(kmu_socket *s, void *val, socklen_t *len) {
  (void)s;
  object_request r;
  if (read_request(val, *len, &r) != 0)
    return -1;
  r.status = 0;
  for (uint32_t mask = 1; mask <= 2; mask++) {
    object_request side = r;
    side.mask = mask;
    char path[600];
    if (object_path(path, sizeof(path), &side) != 0)
      return -1;
    int held = lock_held(path);
    if (held < 0)
      return -1;
    if (held)
      r.status |= mask;
  }
  memcpy(val, &r, sizeof(r));
  *len = sizeof(r);
  return 0;
}

void kmu_referee_release(kmu_socket *s) {
  for (size_t i = 0; i < s->hold_count; i++)
    if (s->holds[i].fd >= 0)
      close(s->holds[i].fd);
  free(s->holds);
  s->holds = NULL;
  s->hold_count = s->hold_cap = 0;
  if (s->referee_fd >= 0)
    close(s->referee_fd);
  s->referee_fd = -1;
}
