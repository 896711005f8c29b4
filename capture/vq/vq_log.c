/* Error and debug lines, the process-wide settings and the version text of
 * the zero-copy framework. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "vq/vq_internal.h"

/* Sends errors to the system log and debug lines to standard output, and keeps two path settings
   that threads share. Setters store their own copy under settings_lock; getters return a fresh
   copy that the caller must free. The debug switch is atomic and needs no lock. */
#define VQ_BUILD_REVISION "260827"

static int debug_flag; /* set once, read by any thread (__atomic) */
static pthread_mutex_t settings_lock = PTHREAD_MUTEX_INITIALIZER;
static char *mountpoint_setting;
static char *guest_device_setting;

/* Each message opens and closes the log, so that the identity is ours even
 * when the application logs under its own. */
void zorvik_vq_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  openlog("VQ", LOG_PID, LOG_DAEMON);
  vsyslog(LOG_ERR, fmt, ap);
  closelog();
  va_end(ap);
}

void zorvik_vq_debug(const char *fmt, ...) {
  if (!zorvik_vq_debug_on())
    return;
  va_list ap;
  va_start(ap, fmt);
  fputs("[Zorvik-VQ][DEBUG] ", stdout);
  vprintf(fmt, ap);
  size_t n = strlen(fmt);
  /* The test looks at the format, not at the printed text: a bare "%s" gets a newline even when
     its argument ends in one. */
  if (n == 0 || fmt[n - 1] != '\n')
    putchar('\n');
  va_end(ap);
}

bool zorvik_vq_debug_on(void) { return __atomic_load_n(&debug_flag, __ATOMIC_RELAXED) != 0; }

void zorvik_vq_set_debug(void) { __atomic_store_n(&debug_flag, 1, __ATOMIC_RELAXED); }

static void replace_setting(char **slot, const char *value) {
  char *copy = value ? strdup(value) : NULL;
  pthread_mutex_lock(&settings_lock);
  free(*slot);
  *slot = copy;
  pthread_mutex_unlock(&settings_lock);
}

static char *copy_setting(char *const *slot) {
  pthread_mutex_lock(&settings_lock);
  /* The copy is made under the lock, because replace_setting could otherwise free the string in
     the middle of strdup. */
  char *copy = *slot ? strdup(*slot) : NULL;
  pthread_mutex_unlock(&settings_lock);
  return copy;
}

void zorvik_vq_set_hugepage_mountpoint(const char *path) { replace_setting(&mountpoint_setting, path); }

char *zorvik_vq_hugepage_mountpoint(void) { return copy_setting(&mountpoint_setting); }

/* NULL asks for a search and is stored as "auto"; it does not clear the setting. */
void zorvik_vq_set_vm_guest_device(const char *path) { replace_setting(&guest_device_setting, path ? path : "auto"); }

char *zorvik_vq_vm_guest_device(void) { return copy_setting(&guest_device_setting); }

bool zorvik_vq_is_vm_guest(void) {
  pthread_mutex_lock(&settings_lock);
  bool guest = guest_device_setting != NULL;
  pthread_mutex_unlock(&settings_lock);
  return guest;
}

void zorvik_vq_vm_guest_device_found(const char *path) {
  pthread_mutex_lock(&settings_lock);
  /* A device named outright is kept; a found path replaces just the "auto" placeholder. */
  if (guest_device_setting && strcmp(guest_device_setting, "auto") == 0) {
    char *copy = strdup(path);
    if (copy) {
      free(guest_device_setting);
      guest_device_setting = copy;
    }
  }
  pthread_mutex_unlock(&settings_lock);
}

static char version_text[64];
static pthread_once_t version_once = PTHREAD_ONCE_INIT;

static void format_version(void) {
  unsigned v = ZORVIK_LIBRARY_VERSION;
  /* The version packs three numbers in one word: 0x080502 prints as 8.5.2, then the revision. */
  snprintf(version_text, sizeof(version_text), "%u.%u.%u.%s", v >> 16, (v >> 8) & 0xFF, v & 0xFF,
           VQ_BUILD_REVISION);
}

const char *zorvik_vq_version_text(void) {
  /* The buffer is written once and then stays unchanged, so threads can share the returned
     pointer. */
  pthread_once(&version_once, format_version);
  return version_text;
}
