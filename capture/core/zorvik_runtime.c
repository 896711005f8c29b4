/* The runtime manager: one thread per process pops commands from a Redis
 * list and opens ("+addr") or closes ("-addr") hardware passage for single
 * addresses on every handle started here, whose default hardware action is
 * drop. hiredis is loaded at run time; its header gives only the types. */
#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <hiredis/hiredis.h>
#include <uthash.h>

#include "core/zorvik_module.h"
#include "core/zorvik_runtime_internal.h"

#define HIREDIS_PATH "/usr/lib/x86_64-linux-gnu/libhiredis.so"

enum {
  kHostMax = ZORVIK_RM_HOST_MAX,
  kPasswordMax = ZORVIK_RM_PASSWORD_MAX,
  kDbMax = 255,
  kDefaultPort = 6379,
  kAddressTextMax = 63,
  kRuleGeneral = 4,
  kActionPass = 2,
  kRuleIdAuto = 0xFFFF,
  kDefaultDrop = 1,
  kHiredisUnusable = -2,
};

/* ---- hiredis, loaded once per process ----------------------------------- */

typedef redisContext *(*connect_unix_fn)(const char *path, const struct timeval tv);
typedef redisContext *(*connect_tcp_fn)(const char *ip, int port, const struct timeval tv);
typedef void *(*command_fn)(redisContext *c, const char *format, ...);
typedef void (*free_reply_fn)(void *reply);
typedef void (*free_context_fn)(redisContext *c);

static ZorvikSymbol hiredis_table[] = {
    {"redisConnectUnixWithTimeout", NULL},
    {"redisConnectWithTimeout", NULL},
    {"redisCommand", NULL},
    {"freeReplyObject", NULL},
    {"redisFree", NULL},
    {NULL, NULL},
};

/* 0 not loaded, 1 loaded, -2 unusable. Only the manager thread touches it,
 * and one manager thread is joined before the next starts. */
static int hiredis_state;

static int load_hiredis(int verbose) {
  if (hiredis_state != 0)
    return hiredis_state;
  if (zorvik_load_symbols(HIREDIS_PATH, hiredis_table) == 0) {
    hiredis_state = 1;
    return 1;
  }
  hiredis_state = kHiredisUnusable;
  for (const ZorvikSymbol *s = hiredis_table; s->name != NULL; s++)
    if (s->function == NULL && verbose) {
      fprintf(stderr, "[Runtime] Unable to locate hiredis lib (missing function %s)\n", s->name);
      break;
    }
  return hiredis_state;
}

#define REDIS_CONNECT_UNIX ((connect_unix_fn)hiredis_table[0].function)
#define REDIS_CONNECT_TCP ((connect_tcp_fn)hiredis_table[1].function)
#define REDIS_COMMAND ((command_fn)hiredis_table[2].function)
#define REDIS_FREE_REPLY ((free_reply_fn)hiredis_table[3].function)
#define REDIS_FREE ((free_context_fn)hiredis_table[4].function)

/* ---- Settings ----------------------------------------------------------- */

static int all_digits(const char *s) {
  if (*s == '\0')
    return 0;
  for (; *s != '\0'; s++)
    if (*s < '0' || *s > '9')
      return 0;
  return 1;
}

/* "host[:port[:password]][@db]"; -1 (with a message) when the port is not a
 * port number or the password does not fit its field. */
int zorvik_rm_parse_settings(const char *text, ZorvikRmSettings *s) {
  memset(s, 0, sizeof(*s));
  strcpy(s->host, "127.0.0.1");
  s->port = kDefaultPort;
  if (text == NULL || *text == '\0')
    return 0;
  char buf[kHostMax + 1];
  snprintf(buf, sizeof(buf), "%s", text);
  char *at = strrchr(buf, '@');
  if (at != NULL && all_digits(at + 1)) {
    unsigned long db = strtoul(at + 1, NULL, 10);
    if (db > kDbMax)
      printf("* Redis DB ID provided with --redis|-r cannot be bigger than %u\n", kDbMax);
    else
      s->db = (unsigned)db;
    *at = '\0';
  }
  char *colon = strchr(buf, ':');
  if (colon == NULL) {
    if (buf[0] != '\0')
      snprintf(s->host, sizeof(s->host), "%s", buf);
    return 0;
  }
  *colon = '\0';
  snprintf(s->host, sizeof(s->host), "%s", buf);
  char *port = colon + 1;
  char *password = strchr(port, ':');
  if (password != NULL)
    *password++ = '\0';
  if (*port != '\0') {
    unsigned long p = all_digits(port) ? strtoul(port, NULL, 10) : 0;
    if (p == 0 || p > 65535) {
      fprintf(stderr, "* Redis port '%s' is not a port number\n", port);
      return -1;
    }
    s->port = (unsigned)p;
  }
  if (password != NULL) {
    if (strlen(password) > kPasswordMax) {
      fprintf(stderr, "* Redis password longer than %u characters\n", kPasswordMax);
      return -1;
    }
    snprintf(s->password, sizeof(s->password), "%s", password);
  }
  return 0;
}

/* ---- Process-wide state -------------------------------------------------- */

/* One passed address on one handle: the ids of its two rules. The key is
 * the 16 address bytes and the IP version. */
typedef struct {
  uint8_t addr[16];
  uint32_t version;
} rm_key;

typedef struct rm_pass {
  rm_key key;
  char text[kAddressTextMax + 1];
  uint16_t src_id, dst_id;
  UT_hash_handle hh;
} rm_pass;

typedef struct rm_member {
  ZorvikHandle *h;
  rm_pass *passes;
  int fresh; /* joined since the last command: gets the passed addresses */
  struct rm_member *next;
} rm_member;

static struct {
  /* Held by start and join around the whole change, thread start and end
   * included; the thread never takes it. */
  pthread_mutex_t life;
  /* Guards members and passed; held by the thread while it applies a
   * command, so a handle leaves only between commands. */
  pthread_mutex_t lock;
  pthread_cond_t wake;
  rm_member *members;
  rm_pass *passed; /* every address passed, for handles that join later */
  pthread_t thread;
  int running;
  int stop; /* under lock */
} rm = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, NULL, 0, 0, 0};

static int stopping(void) {
  pthread_mutex_lock(&rm.lock);
  int s = rm.stop;
  pthread_mutex_unlock(&rm.lock);
  return s;
}

/* Sleeps a second, or less when the thread is asked to end. */
static void nap(void) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 1;
  pthread_mutex_lock(&rm.lock);
  while (!rm.stop && pthread_cond_timedwait(&rm.wake, &rm.lock, &until) != ETIMEDOUT) {
  }
  pthread_mutex_unlock(&rm.lock);
}

/* ---- Messages ------------------------------------------------------------ */

/* A failure is said once while it lasts: the same text is not repeated
 * until a good reply came in between. */
static char last_error[256];

static void report(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void report(const char *format, ...) {
  char text[sizeof(last_error)];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (strcmp(text, last_error) == 0)
    return;
  snprintf(last_error, sizeof(last_error), "%s", text);
  fputs(text, stderr);
}

static void reply_ok(void) { last_error[0] = '\0'; }

/* ---- Commands ------------------------------------------------------------ */

/* The address after the command character: IPv4 (a '.' and no ':') or
 * IPv6, in the rule's form. -1 when it does not parse, 1 for 0.0.0.0. */
static int parse_address(const char *text, rm_key *key) {
  memset(key, 0, sizeof(*key));
  if (strchr(text, '.') != NULL && strchr(text, ':') == NULL) {
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
      return -1;
    uint32_t host = ntohl(a.s_addr);
    memcpy(key->addr, &host, sizeof(host));
    key->version = 4;
    return host == 0 ? 1 : 0;
  }
  if (inet_pton(AF_INET6, text, key->addr) != 1)
    return -1;
  key->version = 6;
  return 0;
}

static void pass_rule(ZorvikHwRule *r, const rm_key *key, int as_source) {
  memset(r, 0, sizeof(*r));
  r->rule_type = kRuleGeneral;
  r->rule_id = kRuleIdAuto;
  r->u.general.action = kActionPass;
  memcpy(as_source ? r->u.general.src.v6 : r->u.general.dst.v6, key->addr, sizeof(key->addr));
  r->u.general.ip_version = (uint8_t)key->version;
}

static void add_pass(rm_member *m, const rm_key *key, const char *text, int verbose) {
  rm_pass *p;
  HASH_FIND(hh, m->passes, key, sizeof(*key), p);
  if (p != NULL)
    return;
  ZorvikHwRule src, dst;
  pass_rule(&src, key, 1);
  int rc = zorvik_add_hw_rule(m->h, &src);
  if (rc < 0) {
    fprintf(stderr, "[Runtime] Failure adding rule '%s src PASS': %d\n", text, rc);
    return;
  }
  pass_rule(&dst, key, 0);
  rc = zorvik_add_hw_rule(m->h, &dst);
  if (rc < 0) {
    zorvik_remove_hw_rule(m->h, src.rule_id);
    fprintf(stderr, "[Runtime] Failure adding rule '%s dst PASS': %d\n", text, rc);
    return;
  }
  p = calloc(1, sizeof(*p));
  if (p == NULL) {
    /* Without an entry no '-' could find them: take them back. */
    zorvik_remove_hw_rule(m->h, dst.rule_id);
    zorvik_remove_hw_rule(m->h, src.rule_id);
    return;
  }
  p->key = *key;
  snprintf(p->text, sizeof(p->text), "%s", text);
  p->src_id = src.rule_id;
  p->dst_id = dst.rule_id;
  HASH_ADD(hh, m->passes, key, sizeof(p->key), p);
  if (verbose)
    printf("[Runtime] Rule '%s PASS' added successfully\n", text);
}

static void remove_pass(rm_member *m, const rm_key *key, const char *text, int verbose) {
  rm_pass *p;
  HASH_FIND(hh, m->passes, key, sizeof(*key), p);
  if (p == NULL)
    return;
  zorvik_remove_hw_rule(m->h, p->src_id);
  zorvik_remove_hw_rule(m->h, p->dst_id);
  HASH_DEL(m->passes, p);
  free(p);
  if (verbose)
    printf("[Runtime] Rule '%s PASS' removed\n", text);
}

/* Keeps the list of passed addresses in step with the command. */
static void record_passed(char command, const rm_key *key, const char *text) {
  rm_pass *p;
  HASH_FIND(hh, rm.passed, key, sizeof(*key), p);
  if (command == '-' && p != NULL) {
    HASH_DEL(rm.passed, p);
    free(p);
  } else if (command == '+' && p == NULL && (p = calloc(1, sizeof(*p))) != NULL) {
    p->key = *key;
    snprintf(p->text, sizeof(p->text), "%s", text);
    HASH_ADD(hh, rm.passed, key, sizeof(p->key), p);
  }
}

/* A handle that joined after some addresses were passed gets them too. */
static void catch_up(int verbose) {
  for (rm_member *m = rm.members; m != NULL; m = m->next) {
    if (!m->fresh)
      continue;
    m->fresh = 0;
    for (rm_pass *p = rm.passed; p != NULL; p = p->hh.next)
      add_pass(m, &p->key, p->text, verbose);
  }
}

/* One popped command, on every handle. */
static void apply(const char *reply, size_t len, int verbose) {
  char text[kAddressTextMax + 1];
  if (len - 1 > kAddressTextMax || memchr(reply, '\0', len) != NULL) {
    printf("[Runtime] Failure parsing IP '%.*s'\n", (int)(len - 1 > kAddressTextMax ? kAddressTextMax : len - 1),
           reply + 1);
    return;
  }
  char command = reply[0];
  memcpy(text, reply + 1, len - 1);
  text[len - 1] = '\0';
  rm_key key;
  int rc = parse_address(text, &key);
  if (rc < 0)
    printf("[Runtime] Failure parsing IP '%s'\n", text);
  if (rc != 0 || (command != '+' && command != '-'))
    return;
  pthread_mutex_lock(&rm.lock);
  for (rm_member *m = rm.members; m != NULL; m = m->next) {
    if (command == '+')
      add_pass(m, &key, text, verbose);
    else
      remove_pass(m, &key, text, verbose);
  }
  record_passed(command, &key, text);
  pthread_mutex_unlock(&rm.lock);
}

/* ---- The thread ---------------------------------------------------------- */

static redisContext *connect_redis(const ZorvikRmSettings *s) {
  struct timeval timeout = {1, 500000};
  redisContext *c = s->host[0] == '/' ? REDIS_CONNECT_UNIX(s->host, timeout)
                                      : REDIS_CONNECT_TCP(s->host, (int)s->port, timeout);
  if (c == NULL || c->err) {
    report("[REDIS] Connection error: %s [host: %s][port: %u]\n", c != NULL ? c->errstr : "out of memory", s->host,
           s->port);
    if (c != NULL)
      REDIS_FREE(c);
    return NULL;
  }
  if (s->password[0] != '\0') {
    redisReply *r = REDIS_COMMAND(c, "AUTH %s", s->password);
    if (r == NULL || r->type == REDIS_REPLY_ERROR)
      report("* Redis authentication failed: %s\n", r != NULL && r->str != NULL ? r->str : "?");
    if (r != NULL)
      REDIS_FREE_REPLY(r);
  }
  if (s->db != 0) {
    redisReply *r = REDIS_COMMAND(c, "SELECT %u", s->db);
    if (r == NULL || r->type == REDIS_REPLY_ERROR)
      report("* %s\n", r != NULL && r->str != NULL ? r->str : "?");
    if (r != NULL)
      REDIS_FREE_REPLY(r);
  }
  return c;
}

/* Pops one command and applies it; 0 when the connection failed and must
 * be made again. Only a string reply is a command: an error reply (a wrong
 * password, a list key of another type) is said once, then it waits. */
static int pop_one(redisContext *c, const char *list_key, int verbose) {
  redisReply *r = REDIS_COMMAND(c, "LPOP %s", list_key);
  if (r == NULL || c->err) {
    if (r != NULL)
      REDIS_FREE_REPLY(r);
    return 0;
  }
  if (r->type == REDIS_REPLY_STRING && r->len > 1) {
    reply_ok();
    apply(r->str, r->len, verbose);
  } else {
    if (r->type == REDIS_REPLY_ERROR)
      report("[REDIS] LPOP %s failed: %s\n", list_key, r->str != NULL ? r->str : "?");
    else
      reply_ok();
    nap();
  }
  REDIS_FREE_REPLY(r);
  return 1;
}

static void free_passes(rm_pass **table) {
  rm_pass *p, *tmp;
  HASH_ITER(hh, *table, p, tmp) {
    HASH_DEL(*table, p);
    free(p);
  }
}

static void *runtime_thread(void *arg) {
  (void)arg;
  const char *list_key = getenv("ZORVIK_RUNTIME_MANAGER");
  if (list_key == NULL)
    return NULL;
  char key[256];
  snprintf(key, sizeof(key), "%s", list_key);
  int verbose = getenv("ZORVIK_RUNTIME_MANAGER_DEBUG") != NULL;
  ZorvikRmSettings settings;
  if (zorvik_rm_parse_settings(getenv("ZORVIK_REDIS_SETTINGS"), &settings) != 0)
    return NULL;

  redisContext *c = NULL;
  while (!stopping()) {
    if (c == NULL) {
      if (load_hiredis(verbose) != 1 || (c = connect_redis(&settings)) == NULL) {
        nap();
        continue;
      }
    }
    pthread_mutex_lock(&rm.lock);
    catch_up(verbose);
    pthread_mutex_unlock(&rm.lock);
    if (!pop_one(c, key, verbose)) {
      REDIS_FREE(c);
      c = NULL;
      nap();
    }
  }
  if (c != NULL)
    REDIS_FREE(c);
  last_error[0] = '\0';
  return NULL;
}

int zorvik_runtime_manager_start(ZorvikHandle *h) {
  if (h == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  if (h->runtime_manager_started)
    return 0;
  (void)zorvik_set_default_hw_action(h, kDefaultDrop);
  rm_member *m = calloc(1, sizeof(*m));
  if (m == NULL)
    return -1;
  m->h = h;
  m->fresh = 1;
  pthread_mutex_lock(&rm.life);
  pthread_mutex_lock(&rm.lock);
  m->next = rm.members;
  rm.members = m;
  rm.stop = 0;
  pthread_mutex_unlock(&rm.lock);
  int rc = 0;
  if (!rm.running) {
    rc = pthread_create(&rm.thread, NULL, runtime_thread, NULL);
    rm.running = rc == 0;
  }
  pthread_mutex_unlock(&rm.life);
  if (rc != 0) {
    zorvik_runtime_manager_join(h);
    return -1;
  }
  h->runtime_manager_started = 1;
  return 0;
}

void zorvik_runtime_manager_join(ZorvikHandle *h) {
  if (h == NULL)
    return;
  pthread_mutex_lock(&rm.life);
  pthread_mutex_lock(&rm.lock);
  for (rm_member **pm = &rm.members; *pm != NULL; pm = &(*pm)->next) {
    if ((*pm)->h != h)
      continue;
    rm_member *m = *pm;
    *pm = m->next;
    free_passes(&m->passes); /* the rules stay in the card */
    free(m);
    break;
  }
  int last = rm.members == NULL;
  if (last) {
    rm.stop = 1;
    free_passes(&rm.passed);
    pthread_cond_broadcast(&rm.wake);
  }
  pthread_mutex_unlock(&rm.lock);
  if (last && rm.running) {
    pthread_join(rm.thread, NULL);
    rm.running = 0;
  }
  pthread_mutex_unlock(&rm.life);
  h->runtime_manager_started = 0;
}
