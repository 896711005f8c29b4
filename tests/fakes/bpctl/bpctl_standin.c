/*
 * Stand-in for the bypass-control driver, preloaded into the daemon by the
 * tests (LD_PRELOAD). It serves the control device "/dev/bpctl0" (open and
 * its ioctls) and the device-private ioctl on interface sockets, and keeps
 * the card in a text file named by TARVEX_BPCTL_STATE, one "key value" a
 * line:
 *   master, slave   interface names of the two ports
 *   device          "present", or "absent" (commands take the socket path)
 *   bypass          1 while the ports are joined
 *   period          watchdog period in ms, 0 when off
 *   last_kick       CLOCK_MONOTONIC ms of the last arm or kick
 *   expired         how often the watchdog ran out
 *   s12 ... s31     the card settings last written
 *   engage_threads  the thread names of the process when bypass last went on
 *   refuse          a command number the card answers with -1 (0: none)
 * The watchdog is judged at each command from the time since the last kick:
 * once it ran out the card is in bypass and the watchdog off. Every command
 * is appended to the state file's name plus ".log":
 *   "probe <ifindex>" for the first ioctl on an open device
 *   "dev <ioctl number> <ifindex> <value> <answer>"
 *   "sock <command> <name> <value> <answer>"
 * Anything else goes to the real calls.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define DEVICE_PATH "/dev/bpctl0"
#define IOCTL_TYPE_MASK 0xFFFFFF00UL
#define IOCTL_DEVICE 0xC0644A00UL
#define IOCTL_SOCKET 0x89FAUL
#define RECORD_SIZE 100
#define MAX_FDS 64

struct card {
  char master[IFNAMSIZ], slave[IFNAMSIZ];
  int present;
  int bypass;
  long period;
  long long lastKick;
  long expired;
  int refuse;
  long settings[32];
  char engageThreads[512];
};

struct socket_request {
  char name[IFNAMSIZ];
  int32_t command;
  int32_t value;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int deviceFds[MAX_FDS];
static int deviceProbed[MAX_FDS];  /* the first ioctl on each is the probe */
static int deviceFdCount;

static int (*realOpen)(const char *, int, ...);
static int (*realIoctl)(int, unsigned long, ...);
static int (*realClose)(int);

static void resolve(void) {
  if (!realOpen) realOpen = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  if (!realIoctl) realIoctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  if (!realClose) realClose = (int (*)(int))dlsym(RTLD_NEXT, "close");
}

static long long nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void copyText(char *out, size_t size, const char *text) {
  size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

static const char *statePath(void) { return getenv("TARVEX_BPCTL_STATE"); }

static int loadCard(struct card *c) {
  memset(c, 0, sizeof *c);
  c->present = 1;
  const char *path = statePath();
  FILE *f = path ? fopen(path, "r") : NULL;
  if (!f) return -1;
  char line[640], key[32], value[600];
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "%31s %599s", key, value) != 2) continue;
    if (!strcmp(key, "master")) copyText(c->master, sizeof c->master, value);
    else if (!strcmp(key, "slave")) copyText(c->slave, sizeof c->slave, value);
    else if (!strcmp(key, "device")) c->present = strcmp(value, "absent") != 0;
    else if (!strcmp(key, "bypass")) c->bypass = atoi(value);
    else if (!strcmp(key, "period")) c->period = atol(value);
    else if (!strcmp(key, "last_kick")) c->lastKick = atoll(value);
    else if (!strcmp(key, "expired")) c->expired = atol(value);
    else if (!strcmp(key, "refuse")) c->refuse = atoi(value);
    else if (!strcmp(key, "engage_threads")) copyText(c->engageThreads, sizeof c->engageThreads, value);
    else if (key[0] == 's' && atoi(key + 1) > 0 && atoi(key + 1) < 32) c->settings[atoi(key + 1)] = atol(value);
  }
  fclose(f);
  return 0;
}

/* Written whole to a new file that replaces the old one: readers never see
   half a state. */
static void saveCard(const struct card *c) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.%d.tmp", statePath(), (int)getpid());
  FILE *f = fopen(tmp, "w");
  if (!f) return;
  fprintf(f, "master %s\nslave %s\ndevice %s\nbypass %d\nperiod %ld\nlast_kick %lld\nexpired %ld\nrefuse %d\n",
          c->master, c->slave, c->present ? "present" : "absent", c->bypass, c->period, c->lastKick, c->expired,
          c->refuse);
  for (int i = 1; i < 32; i++)
    if (i == 12 || i == 14 || i == 16 || i == 18 || i == 29 || i == 31) fprintf(f, "s%d %ld\n", i, c->settings[i]);
  fprintf(f, "engage_threads %s\n", c->engageThreads[0] ? c->engageThreads : "-");
  fclose(f);
  chmod(tmp, 0666);
  rename(tmp, statePath());
}

static void logLine(const char *text) {
  char path[4096];
  snprintf(path, sizeof path, "%s.log", statePath());
  int fd = realOpen(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd < 0) return;
  ssize_t n = write(fd, text, strlen(text));
  (void)n;
  realClose(fd);
}

/* The names of the process's threads, comma-separated. */
static void threadNames(char *out, size_t size) {
  out[0] = '\0';
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return;
  struct dirent *e;
  while ((e = readdir(dir))) {
    if (e->d_name[0] == '.') continue;
    char path[300], name[64] = "";
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    if (fgets(name, sizeof name, f)) name[strcspn(name, "\n")] = '\0';
    fclose(f);
    size_t used = strlen(out);
    snprintf(out + used, size - used, "%s%s", used ? "," : "", name);
  }
  closedir(dir);
}

static void judgeWatchdog(struct card *c) {
  if (c->period > 0 && !c->bypass && nowMs() - c->lastKick > c->period) {
    c->bypass = 1;
    c->period = 0;
    c->expired++;
  }
}

/* The period the card grants: 100 ms times a power of two, at least the
   period asked for. */
static long grantedPeriod(long ms) {
  long granted = 100;
  while (granted < ms && granted < (1L << 20)) granted <<= 1;
  return granted;
}

/* One command to the port named port; the answer. */
static int32_t run(struct card *c, int command, const char *port, int32_t value) {
  int isMaster = port[0] && !strcmp(port, c->master);
  int isSlave = port[0] && !strcmp(port, c->slave);
  if ((!isMaster && !isSlave) || command == c->refuse) return -1;
  if (command == 1) return isMaster;
  if (!isMaster) return -1;
  switch (command) {
    case 5:
      c->bypass = value != 0;
      if (c->bypass) threadNames(c->engageThreads, sizeof c->engageThreads);
      return 0;
    case 6:
      return c->bypass;
    case 8:
      c->period = value > 0 ? grantedPeriod(value) : 0;
      c->lastKick = nowMs();
      return (int32_t)c->period;
    case 11:
      if (c->period <= 0) return 0;
      c->lastKick = nowMs();
      return 1;
    case 12: case 14: case 16: case 18: case 29: case 31:
      c->settings[command] = value;
      return 0;
    default:
      return -1;
  }
}

/* The slot of an open device, -1 for another descriptor. */
static int deviceSlot(int fd) {
  for (int i = 0; i < deviceFdCount; i++)
    if (deviceFds[i] == fd) return i;
  return -1;
}

static int openDevice(const char *path, int flags) {
  pthread_mutex_lock(&lock);
  struct card c;
  int fd = -1;
  if (loadCard(&c) == 0 && c.present && deviceFdCount < MAX_FDS) {
    fd = realOpen("/dev/null", flags & O_ACCMODE);
    if (fd >= 0) {
      deviceProbed[deviceFdCount] = 0;
      deviceFds[deviceFdCount++] = fd;
    }
  } else {
    errno = ENOENT;
  }
  pthread_mutex_unlock(&lock);
  (void)path;
  return fd;
}

int open(const char *path, int flags, ...) {
  resolve();
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (!strcmp(path, DEVICE_PATH) && statePath()) return openDevice(path, flags);
  return realOpen(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int close(int fd) {
  resolve();
  pthread_mutex_lock(&lock);
  for (int i = 0; i < deviceFdCount; i++)
    if (deviceFds[i] == fd) {
      deviceFdCount--;
      deviceFds[i] = deviceFds[deviceFdCount];
      deviceProbed[i] = deviceProbed[deviceFdCount];
    }
  pthread_mutex_unlock(&lock);
  return realClose(fd);
}

static int deviceIoctl(int slot, unsigned long request, unsigned char *record) {
  int number = (int)(request & 0xFF);
  int probe = !deviceProbed[slot];
  deviceProbed[slot] = 1;
  int32_t ifindex, value;
  memcpy(&ifindex, record + 40, 4);
  memcpy(&value, record + 44, 4);
  char port[IFNAMSIZ] = "";
  if (ifindex <= 0 || !if_indextoname((unsigned)ifindex, port)) port[0] = '\0';
  struct card c;
  loadCard(&c);
  judgeWatchdog(&c);
  int32_t answer = run(&c, number - 1, port, value);
  saveCard(&c);
  char line[200];
  if (probe)
    snprintf(line, sizeof line, "probe %d\n", ifindex);
  else
    snprintf(line, sizeof line, "dev %d %d %d %d\n", number, ifindex, value, answer);
  logLine(line);
  memset(record, 0, RECORD_SIZE);
  if (answer < 0 && (ifindex <= 0 || !port[0] || (strcmp(port, c.master) && strcmp(port, c.slave)))) {
    errno = ENODEV;
    return -1;
  }
  memcpy(record, &answer, 4);
  memcpy(record + 4, &answer, 4);
  return 0;
}

static int socketIoctl(int fd, struct socket_request *request) {
  struct card c;
  if (loadCard(&c) != 0 || (strcmp(request->name, c.master) && strcmp(request->name, c.slave)))
    return realIoctl(fd, IOCTL_SOCKET, request);
  judgeWatchdog(&c);
  int32_t answer = run(&c, request->command, request->name, request->value);
  saveCard(&c);
  char line[200];
  snprintf(line, sizeof line, "sock %d %s %d %d\n", request->command, request->name, request->value, answer);
  logLine(line);
  request->value = answer;
  if (answer < 0) {
    errno = EINVAL;
    return -1;
  }
  return answer;
}

int ioctl(int fd, unsigned long request, ...) {
  resolve();
  va_list args;
  va_start(args, request);
  void *argument = va_arg(args, void *);
  va_end(args);
  if ((request & IOCTL_TYPE_MASK) == IOCTL_DEVICE && statePath()) {
    pthread_mutex_lock(&lock);
    int slot = deviceSlot(fd);
    int rc = slot >= 0 ? deviceIoctl(slot, request, argument) : (errno = ENOTTY, -1);
    pthread_mutex_unlock(&lock);
    return rc;
  }
  if (request == IOCTL_SOCKET && statePath()) {
    pthread_mutex_lock(&lock);
    int rc = socketIoctl(fd, argument);
    pthread_mutex_unlock(&lock);
    return rc;
  }
  return realIoctl(fd, request, argument);
}
