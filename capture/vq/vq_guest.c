/* The guest side of a virtual machine: the cluster's serial port, over which
 * referee requests go to the host, and where the host's memory shows up. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vq/vq_internal.h"

/* Finds the guest's device paths and carries one request and its reply over the cluster's serial
   port. The path settings are process-wide and guarded by one mutex; unset ones fall back to the
   defaults here. A caller sets paths first if it needs others, opens the port, then passes that
   descriptor with each request. A request drops stale input, writes the message and waits for a
   four-byte answer until a fixed deadline. */
#define DEFAULT_PORTS_DIR "/dev/virtio-ports"
#define DEFAULT_UIO_PATTERN "/dev/uio%u"
/* How long a guest waits for the host's answer. */
#define REPLY_WAIT_MS 1000

static pthread_mutex_t paths_lock = PTHREAD_MUTEX_INITIALIZER;
static char *ports_dir_setting;
static char *uio_pattern_setting;
static long region_offset_setting = -1;

/* A pattern holds exactly one "%u" and no other '%'. */
static int pattern_ok(const char *pattern) {
  const char *p = strchr(pattern, '%');
  /* The test for 'u' comes first, so p + 2 never points past the terminator. */
  return p && p[1] == 'u' && !strchr(p + 2, '%');
}

int zorvik_vq_guest_set_paths(const char *ports_dir, const char *uio_pattern, long region_offset) {
  if (uio_pattern && !pattern_ok(uio_pattern)) {
    errno = EINVAL;
    return -1;
  }
  /* Both copies are made before the lock is taken, so a failed allocation leaves the old settings
     in force. A null argument brings back the default. */
  char *dir = ports_dir ? strdup(ports_dir) : NULL;
  char *pattern = uio_pattern ? strdup(uio_pattern) : NULL;
  if ((ports_dir && !dir) || (uio_pattern && !pattern)) {
    free(dir);
    free(pattern);
    errno = ENOMEM;
    return -1;
  }
  pthread_mutex_lock(&paths_lock);
  free(ports_dir_setting);
  free(uio_pattern_setting);
  ports_dir_setting = dir;
  uio_pattern_setting = pattern;
  region_offset_setting = region_offset;
  pthread_mutex_unlock(&paths_lock);
  return 0;
}

char *zorvik_vq_guest_uio_path(unsigned index) {
  pthread_mutex_lock(&paths_lock);
  const char *pattern = uio_pattern_setting ? uio_pattern_setting : DEFAULT_UIO_PATTERN;
  const char *at = strstr(pattern, "%u");
  char *path = NULL;
  /* The pattern is cut around its "%u" and never used as a format itself: "/dev/uio%u" with index
     3 gives the 8 bytes "/dev/uio", then "3", then an empty tail. The caller frees the result. */
  if (asprintf(&path, "%.*s%u%s", (int)(at - pattern), pattern, index, at + 2) < 0)
    path = NULL;
  pthread_mutex_unlock(&paths_lock);
  return path;
}

long zorvik_vq_guest_region_offset(void) {
  pthread_mutex_lock(&paths_lock);
  long offset = region_offset_setting;
  pthread_mutex_unlock(&paths_lock);
  /* Zero is a valid offset; only a negative setting selects the page size. */
  return offset >= 0 ? offset : sysconf(_SC_PAGESIZE);
}

int zorvik_vq_guest_port_open(uint32_t cluster_id) {
  char path[512];
  pthread_mutex_lock(&paths_lock);
  int n = snprintf(path, sizeof(path), "%s/%s%u", ports_dir_setting ? ports_dir_setting : DEFAULT_PORTS_DIR,
                   VQ_VM_PORT_NAME, cluster_id);
  pthread_mutex_unlock(&paths_lock);
  /* snprintf returns the length it needed, so 512 or more means the path was cut. */
  if (n >= (int)sizeof(path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    zorvik_vq_debug("Error opening %s: %s\n", path, strerror(errno));
  return fd;
}

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Reads exactly len bytes before the deadline. */
static int read_until(int fd, uint8_t *out, size_t len, int64_t deadline) {
  size_t got = 0;
  while (got < len) {
    /* Recomputed on each pass, so partial reads and interrupts don't extend the wait. */
    int64_t left = deadline - now_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd p = {.fd = fd, .events = POLLIN};
    int r = poll(&p, 1, (int)left);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      continue;
    ssize_t n = read(fd, out + got, len - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EPIPE;
      return -1;
    }
    got += (size_t)n;
  }
  return 0;
}

/* An answer that came after its request was given up must not be taken for
 * the next one's. */
static void drop_late_answers(int fd) {
  uint8_t junk[64];
  struct pollfd p = {.fd = fd, .events = POLLIN};
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && read(fd, junk, sizeof(junk)) > 0)
    ;
}

int zorvik_vq_guest_request(int fd, const VQRefereeRequest *req, uint32_t operation, int32_t *result) {
  VQRefereeRequest msg = *req;
  msg.operation = operation;
  /* Must come before the write: the answer has no field to match it to its request. */
  drop_late_answers(fd);
  ssize_t n;
  do
    n = write(fd, &msg, sizeof(msg));
  while (n < 0 && errno == EINTR);
  if (n != (ssize_t)sizeof(msg)) {
    if (n >= 0)
      errno = EIO;
    return -1;
  }
  uint8_t answer[4];
  if (read_until(fd, answer, sizeof(answer), now_ms() + REPLY_WAIT_MS) != 0)
    return -1;
  /* Reached only with all four bytes read, so *result is untouched on failure. */
  memcpy(result, answer, sizeof(*result));
  return 0;
}
