/* Virtual machines of a host cluster: registration through the machine's
 * monitor (QMP), the shared-memory server that hands the machine the
 * cluster's memory, and the referee thread that serves the requests the
 * machine's processes send over their serial port.
 *
 * Only the registered cluster's objects are served, a machine unlocks only
 * what it locked, and all it holds is let go when it leaves. */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/zorvik_kmod.h"
#include "vq/vq_internal.h"

/* How long the monitor may take to answer one command. */
#define QMP_WAIT_S 5

/* A slot of the peer table. Slots are reused but ids are not: when the peer with id 0 leaves slot
   0 while id 1 stays, the next one takes slot 0 with id 2. */
typedef struct VQShmPeer {
  int64_t id;
  int fd;
  bool active;
} VQShmPeer;

/* One registered machine, owned by its table slot: the two sockets are handed over by add_machine
   and closed by machine_gone. Entries in holds exist only while referee_fd is open, because
   closing that socket also sets hold_count to 0. */
typedef struct VQVmMachine {
  bool active;
  int referee_fd; /* kernel-module socket, opened on the first request */
  /* Kept open for as long as the machine is registered, because machine_gone removes the devices
     through it. */
  int qmp_fd;
  /* Our end of the machine's serial port. End of stream or a read error on it is how the referee
     learns that the machine has left. */
  int port_fd;
  uint8_t pending[sizeof(VQRefereeRequest)]; /* a request read in parts */
  size_t pending_len;
  VQRefereeRequest *holds; /* what this machine locked, in order */
  size_t hold_count;
  size_t hold_cap;
} VQVmMachine;

/* One per cluster, made by the first registration and freed by zorvik_vq_vm_stop. Two threads work
   on it: the shared-memory server alone uses the peer table while it runs, and the referee shares
   the machine table with registration under the lock. */
typedef struct VQVmSupport {
  uint32_t cluster_id;
  /* shared-memory server */
  int shm_stop; /* set by the stopping thread, read by the server (__atomic) */
  int shm_wake; /* eventfd that ends the server's wait */
  /* Borrowed from the cluster's memory segment, so nothing here closes it. */
  int memory_fd;
  int listen_fd;
  bool shm_running;
  pthread_t shm_thread;
  VQShmPeer *peers;
  size_t peer_cap;
  /* Grows with each accepted peer and never goes down; it supplies the next id. A handshake that
     fails does not advance it. */
  int64_t peer_count;
  unsigned live_count;
  /* referee */
  int ref_stop;    /* as shm_stop, for the referee */
  int ref_wake;    /* eventfd: stop, or the machine table changed */
  bool ref_running;
  pthread_t ref_thread;
  pthread_mutex_t lock; /* the machine table: registration against the referee */
  VQVmMachine *machines;
  size_t machine_cap;
  /* Counts the active slots. When it equals machine_cap the table is full and add_machine must
     grow it. */
  size_t machine_count;
} VQVmSupport;

/* The socket paths used by the monitor commands, the server and the registration are all built
   here from the cluster id, so both ends of a connection arrive at the same name. */
static void host_path(char *out, size_t size, const char *prefix, uint32_t id) {
  snprintf(out, size, "%s/%s%u", VQ_VM_SOCKET_DIR, prefix, id);
}

/* Adds 1 to the eventfd's counter. The counter stays readable until it is drained, so a wake-up
   sent just before the other thread enters poll is not lost. */
static void wake(int fd) {
  uint64_t one = 1;
  if (write(fd, &one, sizeof(one)) < 0)
    zorvik_vq_debug("wake-up write failed");
}

/* Reading sets the counter back to zero, so several wake-ups collapse into one. Without the read,
   poll would return at once on every turn. */
static void drain(int fd) {
  uint64_t n;
  if (read(fd, &n, sizeof(n)) < 0)
    zorvik_vq_debug("wake-up read failed");
}

/* Room for need descriptors to wait on, and the table slot of each. */
static int poll_room(struct pollfd **fds, size_t **slot_of, size_t *room, size_t need) {
  if (*room >= need)
    return 0;
  /* The grown array is stored in *fds at once, since realloc may have freed the old block. If the
     second realloc fails, *room still has its old value and both pointers can still be freed by
     the caller. */
  struct pollfd *f = realloc(*fds, need * sizeof(*f));
  if (!f)
    return -1;
  *fds = f;
  size_t *s = realloc(*slot_of, need * sizeof(*s));
  if (!s)
    return -1;
  *slot_of = s;
  *room = need;
  return 0;
}

/* ---- QMP ----------------------------------------------------------------- */

/* Reads one JSON object, byte by byte, into buf (at most cap - 2 bytes and
 * a terminator). Braces inside strings do not count; an object longer than
 * the buffer is read whole and reported truncated (1). 0 when it fits, -1
 * on a read failure. */
static int qmp_read_object(int fd, char *buf, size_t cap) {
  /* Reading one byte at a time consumes nothing past the closing brace, so the next object stays
     in the socket. For {"a":{}} the depth goes 1, 2, 1, 0, and the loop ends at 0. */
  size_t len = 0;
  int depth = 0;
  bool started = false, in_string = false, escaped = false, truncated = false;
  for (;;) {
    char ch;
    ssize_t n = read(fd, &ch, 1);
    if (n < 0 && errno == EINTR)
      continue;
    /* Covers end of stream and also the receive timeout set at registration, which makes read
       return -1 with EAGAIN. */
    if (n <= 0) {
      zorvik_vq_debug("QMP Socket error");
      buf[len] = '\0';
      return -1;
    }
    /* Skips what lies between objects, such as the line end after the previous one. */
    if (!started && ch != '{')
      continue;
    started = true;
    /* Leaves space for the terminator: with cap 10, at most 8 bytes are kept and the terminator
       goes to index 8. Bytes that do not fit still pass through the brace tracking below, so the
       end of the object is found. */
    if (len < cap - 2)
      buf[len++] = ch;
    else
      truncated = true;
    /* An escaped quote does not end the string: the backslash sets escaped, and the character
       after it is passed over whatever it is. */
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        in_string = false;
      continue;
    }
    if (ch == '"')
      in_string = true;
    else if (ch == '{')
      depth++;
    else if (ch == '}' && --depth == 0)
      break;
  }
  buf[len] = '\0';
  return truncated ? 1 : 0;
}

/* The next object that is not an asynchronous event. */
static int qmp_read_reply(int fd, char *buf) {
  /* The monitor may send events between a command and its answer, so they are read and dropped
     here. The text searched for includes the space after the colon, as QEMU writes it. */
  for (;;) {
    int r = qmp_read_object(fd, buf, VQ_QMP_BUFFER);
    if (r < 0)
      return -1;
    if (!strstr(buf, "\"event\": "))
      return r;
  }
}

/* The buffer works both ways: it holds the command on entry and the reply on return, so it must be
   VQ_QMP_BUFFER bytes long. With ignore_result an error reply counts as success, but a failed send
   or read still gives -1. */
int zorvik_vq_qmp_command(int fd, char *buf, int ignore_result) {
  zorvik_vq_debug("QMP Sending Command %s\n", buf);
  size_t len = strlen(buf), sent = 0;
  while (sent < len) {
    /* A send may take only part of the command, hence the loop. MSG_NOSIGNAL turns a closed
       monitor into an error return instead of a SIGPIPE that would end the process. */
    ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      zorvik_vq_debug("QMP Write error");
      return -1;
    }
    sent += (size_t)n;
  }
  int r = qmp_read_reply(fd, buf);
  if (r < 0) {
    zorvik_vq_debug("QMP Error receiving response");
    return -1;
  }
  if (ignore_result)
    return 0;
  /* Only a complete reply with an empty return object counts as success; a truncated one is taken
     as failure. */
  if (r == 0 && strstr(buf, "{\"return\": {}}")) {
    zorvik_vq_debug("QMP Returned success");
    return 0;
  }
  zorvik_vq_debug("QMP Returned failure or warning: %s\n", buf);
  return -1;
}

/* The attribute lets the compiler check the arguments against the format string. */
static int qmp_send(int fd, int ignore_result, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static int qmp_send(int fd, int ignore_result, const char *fmt, ...) {
  char buf[VQ_QMP_BUFFER];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  /* A command that did not fit is not sent, as it would be broken JSON. The length returned leaves
     out the terminator, so n equal to the buffer size already means a lost character. */
  if (n < 0 || n >= (int)sizeof(buf))
    return -1;
  return zorvik_vq_qmp_command(fd, buf, ignore_result);
}

/* What a registration adds, in the order it goes away. */
static void qmp_remove_devices(int fd, uint32_t id) {
  /* The exact reverse of the order in qmp_add_devices, each device before the chardev it uses.
     Results are ignored, since some or all of these may not exist. The virtio-serial controller is
     added without an id and is left in place. */
  qmp_send(fd, 1, "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"shmem-%u\"}}", id);
  qmp_send(fd, 1, "{\"execute\": \"chardev-remove\", \"arguments\": {\"id\": \"shmemsock-%u\"}}", id);
  qmp_send(fd, 1, "{\"execute\": \"device_del\", \"arguments\": {\"id\": \"vport-%u\"}}", id);
  qmp_send(fd, 1, "{\"execute\": \"chardev-remove\", \"arguments\": {\"id\": \"vportsock-%u\"}}", id);
}

/* The two sockets run in opposite directions. For the serial port the machine is the server and
   the registration connects to it afterwards; for the shared memory the machine is the client, so
   shm_start must already be listening. The size is passed in whole mebibytes: 268435456 bytes
   become 256m. The first command that fails ends the chain, and the caller removes what was added. */
static int qmp_add_devices(int fd, uint32_t id, uint64_t memory_size) {
  char vport[256], shmem[256];
  host_path(vport, sizeof(vport), VQ_VM_VPORT_SOCK, id);
  host_path(shmem, sizeof(shmem), VQ_VM_SHMEM_SOCK, id);
  if (qmp_send(fd, 0, "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"virtio-serial\"}}") != 0 ||
      qmp_send(fd, 0,
               "{\"execute\": \"chardev-add\", \"arguments\": {\"id\": \"vportsock-%u\", \"backend\": {\"type\": "
               "\"socket\", \"data\": {\"addr\": {\"type\": \"unix\", \"data\": {\"path\": \"%s\"}}, \"server\": "
               "true, \"wait\": false}}}}",
               id, vport) != 0 ||
      qmp_send(fd, 0,
               "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"virtserialport\", \"chardev\": "
               "\"vportsock-%u\", \"name\": \"%s%u\", \"id\": \"vport-%u\"}}",
               id, VQ_VM_PORT_NAME, id, id) != 0 ||
      qmp_send(fd, 0,
               "{\"execute\": \"chardev-add\", \"arguments\": {\"id\": \"shmemsock-%u\", \"backend\": {\"type\": "
               "\"socket\", \"data\": {\"addr\": {\"type\": \"unix\", \"data\": {\"path\": \"%s\"}}, \"server\": "
               "false, \"wait\": false}}}}",
               id, shmem) != 0 ||
      qmp_send(fd, 0,
               "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"ivshmem\", \"chardev\": \"shmemsock-%u\", "
               "\"size\": \"%lum\", \"ioeventfd\": \"false\", \"id\": \"shmem-%u\"}}",
               id, (unsigned long)(memory_size >> 20), id) != 0)
    return -1;
  zorvik_vq_debug("VM initialized successfully");
  return 0;
}

static int connect_local(const char *path) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  /* Equality is refused too, because the copy below needs one more byte for the terminator. */
  if (strlen(path) >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
    /* close may change errno, so the reason for the failed connect is kept across it. */
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

/* ---- Shared-memory server ------------------------------------------------ */

/* One 8-byte value, with a descriptor when fd >= 0. */
static int shm_send(int sock, int64_t value, int fd) {
  /* The value goes out in the host's byte order; both ends are on the same machine. */
  struct iovec iov = {.iov_base = &value, .iov_len = sizeof(value)};
  /* The union gives the control bytes the alignment that a cmsghdr needs. */
  union {
    struct cmsghdr align;
    char space[CMSG_SPACE(sizeof(int))];
  } control;
  struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1};
  if (fd >= 0) {
    memset(&control, 0, sizeof(control));
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    /* The kernel installs a duplicate of the descriptor in the receiver, so ours stays open and
       can be sent to the next peer. */
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  return sendmsg(sock, &msg, MSG_NOSIGNAL) == (ssize_t)sizeof(value) ? 0 : -1;
}

/* The segment is handed only to a peer of our own user, or root. */
static bool peer_entitled(int sock) {
  /* These are the ids the kernel recorded for the peer's end of the connection, not something the
     peer states itself. */
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
    return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

static void shm_accept(VQVmSupport *vm) {
  int sock = accept4(vm->listen_fd, NULL, NULL, SOCK_CLOEXEC);
  if (sock < 0)
    return;
  zorvik_vq_debug("SHM new connection");
  if (!peer_entitled(sock)) {
    zorvik_vq_debug("SHM peer of another user refused");
    close(sock);
    return;
  }
  /* peer_cap is no valid index and stands for "no free slot" until the search finds one. */
  size_t slot = vm->peer_cap;
  for (size_t i = 0; i < vm->peer_cap; i++)
    if (!vm->peers[i].active) {
      slot = i;
      break;
    }
  if (slot == vm->peer_cap) {
    zorvik_vq_debug("SHM increasing vm slots");
    /* The table grows 0, 16, 32, 64 and so on. The new part is zeroed, which makes those slots
       inactive. */
    size_t cap = vm->peer_cap * 2 > 16 ? vm->peer_cap * 2 : 16;
    VQShmPeer *p = realloc(vm->peers, cap * sizeof(*p));
    if (!p) {
      zorvik_vq_debug("SHM realloc failed");
      close(sock);
      return;
    }
    memset(p + vm->peer_cap, 0, (cap - vm->peer_cap) * sizeof(*p));
    vm->peers = p;
    vm->peer_cap = cap;
  }
  /* No event descriptors per peer: the peer learns its id and gets the
   * memory. */
  int64_t id = vm->peer_count;
  /* The order is fixed: first the id alone, then -1 with the memory's descriptor. The slot is
     filled only after both have gone out, so on failure closing the socket is the whole cleanup. */
  if (shm_send(sock, id, -1) != 0 || shm_send(sock, -1, vm->memory_fd) != 0) {
    close(sock);
    return;
  }
  vm->peers[slot] = (VQShmPeer){.id = id, .fd = sock, .active = true};
  vm->peer_count++;
  vm->live_count++;
}

static void shm_disconnect(VQVmSupport *vm, VQShmPeer *peer) {
  zorvik_vq_debug("SHM disconnection");
  /* Cleared before the loop, so that the leaving peer is not told about itself. */
  peer->active = false;
  close(peer->fd);
  for (size_t i = 0; i < vm->peer_cap; i++) {
    VQShmPeer *other = &vm->peers[i];
    if (!other->active)
      continue;
    /* With no events asked for, poll still reports hang-up and error. Peers in that state are
       passed over; the server loop disconnects them on their own turn. */
    struct pollfd p = {.fd = other->fd, .events = 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)))
      continue;
    /* An id sent without a descriptor tells the remaining peers that this one has left. */
    shm_send(other->fd, peer->id, -1);
  }
  vm->live_count--;
}

static void *shm_server(void *arg) {
  VQVmSupport *vm = arg;
  struct pollfd *fds = NULL;
  size_t *slot_of = NULL;
  size_t room = 0;
  /* Pairs with the release store of zorvik_vq_vm_stop. */
  while (!__atomic_load_n(&vm->shm_stop, __ATOMIC_ACQUIRE)) {
    /* Two entries are always present, the wake-up and the listening socket, and each peer slot may
       need one more. Entries 0 and 1 have no slot_of value, so the peer loop starts at 2. */
    if (poll_room(&fds, &slot_of, &room, vm->peer_cap + 2) != 0)
      break;
    size_t n = 0;
    fds[n++] = (struct pollfd){.fd = vm->shm_wake, .events = POLLIN};
    fds[n++] = (struct pollfd){.fd = vm->listen_fd, .events = POLLIN};
    for (size_t i = 0; i < vm->peer_cap; i++)
      if (vm->peers[i].active) {
        slot_of[n] = i;
        fds[n++] = (struct pollfd){.fd = vm->peers[i].fd, .events = POLLIN};
      }
    if (poll(fds, n, -1) <= 0)
      continue;
    if (fds[0].revents)
      drain(vm->shm_wake);
    /* Departures come before the accept, so a slot freed in this round can be taken by the new
       connection. It also keeps slot_of matched to the table that was polled, which shm_accept may
       move or refill. */
    for (size_t k = 2; k < n; k++) {
      if (!fds[k].revents)
        continue;
      char byte;
      /* Bytes from a peer carry no meaning here and are dropped one per turn. End of stream or an
         error removes the peer. */
      if (recv(fds[k].fd, &byte, 1, MSG_DONTWAIT) <= 0)
        shm_disconnect(vm, &vm->peers[slot_of[k]]);
    }
    if (fds[1].revents & POLLIN)
      shm_accept(vm);
  }
  free(fds);
  free(slot_of);
  return NULL;
}

/* Listens on the cluster's shared-memory path, for our user only. */
static int shm_start(VQVmSupport *vm) {
  char path[256];
  host_path(path, sizeof(path), VQ_VM_SHMEM_SOCK, vm->cluster_id);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strcpy(addr.sun_path, path);
  /* On the failures below the socket stays open in listen_fd; vm_new then calls shm_stop, which
     closes it. */
  vm->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (vm->listen_fd < 0) {
    zorvik_vq_debug("Socket error");
    return -1;
  }
  /* A socket file left by an earlier run would make bind fail with "address in use". */
  unlink(path);
  if (bind(vm->listen_fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
    zorvik_vq_debug("Bind error");
    return -1;
  }
  /* Nobody connects before listen: the mode is ours first. */
  if (chmod(path, 0600) != 0 || listen(vm->listen_fd, 5) != 0) {
    zorvik_vq_debug("Listen error");
    unlink(path);
    return -1;
  }
  zorvik_vq_debug("Listening on socket %s\n", path);
  if (pthread_create(&vm->shm_thread, NULL, shm_server, vm) != 0) {
    unlink(path);
    return -1;
  }
  vm->shm_running = true;
  return 0;
}

static void shm_stop(VQVmSupport *vm) {
  /* Also reached after a shm_start that failed, when there is no thread to join. */
  if (vm->shm_running) {
    /* Pairs with the acquire load of the server loop. */
    __atomic_store_n(&vm->shm_stop, 1, __ATOMIC_RELEASE);
    wake(vm->shm_wake);
    pthread_join(vm->shm_thread, NULL);
    vm->shm_running = false;
  }
  /* The server thread has ended by now, so its table can be read and freed without a lock. */
  for (size_t i = 0; i < vm->peer_cap; i++)
    if (vm->peers[i].active)
      close(vm->peers[i].fd);
  free(vm->peers);
  vm->peers = NULL;
  vm->peer_cap = 0;
  if (vm->listen_fd >= 0) {
    char path[256];
    host_path(path, sizeof(path), VQ_VM_SHMEM_SOCK, vm->cluster_id);
    close(vm->listen_fd);
    unlink(path);
    /* Marks the socket as gone, so that a repeated call neither closes a descriptor twice nor
       unlinks the path again. */
    vm->listen_fd = -1;
  }
}

/* ---- Referee ------------------------------------------------------------- */

static void reply(VQVmMachine *m, int32_t result, const char *what, const VQRefereeRequest *r) {
  /* A failed send is only reported. If the port is gone, the next read in machine_readable notices
     it. */
  if (send(m->port_fd, &result, sizeof(result), MSG_NOSIGNAL) != (ssize_t)sizeof(result))
    fprintf(stderr, " * Error notifying %s on object %u type %u mask %u\n", what, r->object_id, r->type, r->mask);
}

static bool same_object(const VQRefereeRequest *a, const VQRefereeRequest *b) {
  /* The operation is left out because a stored entry is the lock request and is compared with an
     unlock. The cluster id is left out because serve_request has already checked it. */
  return a->type == b->type && a->object_id == b->object_id && a->mask == b->mask;
}

static void close_referee_socket(VQVmMachine *m) {
  if (m->referee_fd >= 0)
    zorvik_kmod_close(m->referee_fd);
  m->referee_fd = -1;
  /* Only the count is reset; the array is kept for the machine's next locks and freed in
     machine_gone. */
  m->hold_count = 0;
}

/* Drops what the machine still holds, newest first, then its socket. */
static void release_holds(VQVmSupport *vm, VQVmMachine *m) {
  /* With three holds the entries go in the order 2, 1, 0. An unlock that fails does not stop the
     others. */
  while (m->hold_count > 0) {
    VQRefereeRequest *h = &m->holds[--m->hold_count];
    zorvik_vq_kmod_unlock(m->referee_fd, vm->cluster_id, h->type, h->object_id, h->mask);
  }
  close_referee_socket(m);
}

static int remember(VQVmMachine *m, const VQRefereeRequest *r) {
  if (m->hold_count == m->hold_cap) {
    /* The capacity goes 0, 8, 16, 32. If realloc fails, the old array and its entries remain
       valid. */
    size_t cap = m->hold_cap ? m->hold_cap * 2 : 8;
    VQRefereeRequest *h = realloc(m->holds, cap * sizeof(*h));
    if (!h)
      return -1;
    m->holds = h;
    m->hold_cap = cap;
  }
  /* The same object locked twice gets two entries, and each unlock takes one of them away. */
  m->holds[m->hold_count++] = *r;
  return 0;
}

static void serve_lock(VQVmSupport *vm, VQVmMachine *m, const VQRefereeRequest *r) {
  int32_t result = zorvik_vq_kmod_lock(m->referee_fd, vm->cluster_id, r->type, r->object_id, r->mask);
  /* A lock that cannot be recorded is given back and reported as failed; otherwise release_holds
     would not know of it when the machine leaves. */
  if (result == 0 && remember(m, r) != 0) {
    zorvik_vq_kmod_unlock(m->referee_fd, vm->cluster_id, r->type, r->object_id, r->mask);
    result = -1;
  }
  if (result != 0)
    fprintf(stderr, " * Error locking object %u type %u mask %u\n", r->object_id, r->type, r->mask);
  else
    zorvik_vq_debug("REF VM locked object %u type %u mask %u\n", r->object_id, r->type, r->mask);
  reply(m, result, "lock", r);
}

static void serve_unlock(VQVmSupport *vm, VQVmMachine *m, const VQRefereeRequest *r) {
  /* Searches from the newest entry, with i one past the candidate and 0 for "not held". With three
     holds and a match at index 1, i ends at 2; after the unlock, entry 2 moves into index 1 and
     the count drops to 2. */
  size_t i = m->hold_count;
  while (i > 0 && !same_object(&m->holds[i - 1], r))
    i--;
  /* Stays -1 for an object the machine does not hold, so no unlock reaches the kernel module for
     it. If the module's unlock fails, the entry is kept and tried again in release_holds. */
  int32_t result = -1;
  if (i == 0)
    fprintf(stderr, " * Error: unlock of object %u type %u mask %u that the VM does not hold\n", r->object_id,
            r->type, r->mask);
  else if ((result = zorvik_vq_kmod_unlock(m->referee_fd, vm->cluster_id, r->type, r->object_id, r->mask)) != 0)
    fprintf(stderr, " * Error unlocking objects, cluster restart required\n");
  else
    zorvik_vq_debug("REF VM unlocked object %u type %u mask %u\n", r->object_id, r->type, r->mask);
  if (result == 0)
    m->holds[i - 1] = m->holds[--m->hold_count];
  reply(m, result, "unlock", r);
  /* Giving up the cluster object means the process in the machine has detached, so whatever else
     is held goes too. The reply is sent first. The machine stays registered, and its next request
     opens a new kernel-module socket. */
  if (result == 0 && r->type == VQ_CHUNK_CLUSTER) {
    zorvik_vq_debug("REF Slave on VM Disconnected!");
    release_holds(vm, m);
  }
}

static void serve_request(VQVmSupport *vm, VQVmMachine *m, const VQRefereeRequest *r) {
  /* Each path through this function sends exactly one reply, since the process in the machine
     waits for an answer to its request. */
  if (r->cluster_id != vm->cluster_id) {
    fprintf(stderr, " * Error: request of the VM for cluster %u, registered for %u\n", r->cluster_id,
            vm->cluster_id);
    reply(m, -1, "refusal", r);
    return;
  }
  if (r->operation != VQ_OP_LOCK && r->operation != VQ_OP_UNLOCK && r->operation != VQ_OP_STATUS) {
    fprintf(stderr, " * Error: unrecognized message received from VM (version mismatch?) (1)\n");
    reply(m, -1, "refusal", r);
    return;
  }
  /* A failed open leaves a negative value behind, so the next request tries again. */
  if (m->referee_fd < 0 && (m->referee_fd = zorvik_vq_kmod_open()) < 0) {
    fprintf(stderr, " * Error opening referee socket\n");
    reply(m, -1, "refusal", r);
    return;
  }
  if (r->operation == VQ_OP_LOCK)
    serve_lock(vm, m, r);
  else if (r->operation == VQ_OP_UNLOCK)
    serve_unlock(vm, m, r);
  else
    reply(m, zorvik_vq_kmod_status_word(m->referee_fd, vm->cluster_id, r->object_id), "status", r);
}

/* The machine is gone: what it held, its devices and its sockets. */
static void machine_gone(VQVmSupport *vm, VQVmMachine *m) {
  /* Called by the referee with the lock held, or by zorvik_vq_vm_stop once that thread has been
     joined. Locks are released and devices removed first, as both need the descriptors that are
     closed afterwards. */
  zorvik_vq_debug("REF VM Disconnected!");
  release_holds(vm, m);
  qmp_remove_devices(m->qmp_fd, vm->cluster_id);
  close(m->qmp_fd);
  close(m->port_fd);
  free(m->holds);
  memset(m, 0, sizeof(*m));
  /* The memset leaves 0, which is a valid descriptor, so the empty slot gets -1 instead. */
  m->referee_fd = m->qmp_fd = m->port_fd = -1;
  vm->machine_count--;
}

/* Reads what the port has; whole requests are served as they complete. */
static void machine_readable(VQVmSupport *vm, VQVmMachine *m) {
  /* Asks for no more than what the current request still lacks, so two requests never mix in the
     buffer. The amount is never 0, because a full buffer is emptied before it is served; a return
     of 0 therefore means end of stream. */
  ssize_t n = recv(m->port_fd, m->pending + m->pending_len, sizeof(m->pending) - m->pending_len, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return;
  if (n <= 0) {
    machine_gone(vm, m);
    return;
  }
  m->pending_len += (size_t)n;
  if (m->pending_len < sizeof(m->pending))
    return;
  VQRefereeRequest r;
  /* The byte array has no particular alignment, so the request is copied into a proper structure
     before its fields are read. */
  memcpy(&r, m->pending, sizeof(r));
  m->pending_len = 0;
  serve_request(vm, m, &r);
}

static void *referee(void *arg) {
  VQVmSupport *vm = arg;
  struct pollfd *fds = NULL;
  size_t *slot_of = NULL;
  size_t room = 0;
  /* Held throughout except during poll, so a registration can change the table only while this
     thread waits. */
  pthread_mutex_lock(&vm->lock);
  /* Pairs with the release store of referee_stop. */
  while (!__atomic_load_n(&vm->ref_stop, __ATOMIC_ACQUIRE)) {
    if (poll_room(&fds, &slot_of, &room, vm->machine_cap + 1) != 0)
      break;
    size_t n = 0;
    fds[n++] = (struct pollfd){.fd = vm->ref_wake, .events = POLLIN};
    for (size_t i = 0; i < vm->machine_cap; i++)
      if (vm->machines[i].active) {
        slot_of[n] = i;
        fds[n++] = (struct pollfd){.fd = vm->machines[i].port_fd, .events = POLLIN};
      }
    /* The wait has no time limit; keeping the lock across it would block add_machine until some
       port became active. */
    pthread_mutex_unlock(&vm->lock);
    int ready = poll(fds, n, -1);
    pthread_mutex_lock(&vm->lock);
    if (ready <= 0)
      continue;
    if (fds[0].revents)
      drain(vm->ref_wake);
    for (size_t k = 1; k < n; k++) {
      /* The slot is looked up again by index, because add_machine may have moved the table during
         the wait. The test below skips a slot that no longer holds the descriptor that was polled. */
      VQVmMachine *m = &vm->machines[slot_of[k]];
      if (fds[k].revents && m->active && m->port_fd == fds[k].fd)
        machine_readable(vm, m);
    }
  }
  pthread_mutex_unlock(&vm->lock);
  free(fds);
  free(slot_of);
  return NULL;
}

int zorvik_vq_vm_start_referee(VQCluster *c) {
  if (!c || !c->vm) {
    errno = EINVAL;
    return -1;
  }
  VQVmSupport *vm = c->vm;
  /* A second start is a success without effect, so there is one referee however many machines are
     registered. */
  if (vm->ref_running)
    return 0;
  /* Before the thread exists: pthread_create orders it. */
  __atomic_store_n(&vm->ref_stop, 0, __ATOMIC_RELAXED);
  if (pthread_create(&vm->ref_thread, NULL, referee, vm) != 0)
    return -1;
  vm->ref_running = true;
  return 0;
}

static void referee_stop(VQVmSupport *vm) {
  if (!vm->ref_running)
    return;
  /* Pairs with the acquire load of the referee loop. */
  __atomic_store_n(&vm->ref_stop, 1, __ATOMIC_RELEASE);
  /* The referee waits without a time limit, so without this the join could block until a machine
     happened to send something. */
  wake(vm->ref_wake);
  pthread_join(vm->ref_thread, NULL);
  vm->ref_running = false;
}

/* ---- Registration -------------------------------------------------------- */

static void vm_free(VQVmSupport *vm) {
  /* Both threads must have ended before this, since they wait on these descriptors and use the
     tables. */
  if (vm->shm_wake >= 0)
    close(vm->shm_wake);
  if (vm->ref_wake >= 0)
    close(vm->ref_wake);
  pthread_mutex_destroy(&vm->lock);
  free(vm->machines);
  free(vm);
}

static VQVmSupport *vm_new(VQCluster *c) {
  VQVmSupport *vm = calloc(1, sizeof(*vm));
  if (!vm)
    return NULL;
  vm->cluster_id = c->id;
  /* calloc left 0 here, and shm_stop would take that for an open socket if a later step failed. */
  vm->listen_fd = -1;
  vm->memory_fd = c->memory && c->memory->segment ? c->memory->segment->fd : -1;
  pthread_mutex_init(&vm->lock, NULL);
  vm->shm_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  vm->ref_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  /* shm_start comes last in the chain because its thread uses the descriptors tested before it. */
  if (vm->memory_fd < 0 || vm->shm_wake < 0 || vm->ref_wake < 0 || shm_start(vm) != 0) {
    shm_stop(vm);
    vm_free(vm);
    return NULL;
  }
  return vm;
}

static int add_machine(VQVmSupport *vm, int qmp_fd, int port_fd) {
  pthread_mutex_lock(&vm->lock);
  int rc = -1;
  if (vm->machine_count == vm->machine_cap) {
    /* Capacity goes 0, 16, 32 and so on. Once this has run there is at least one inactive slot for
       the search below. */
    size_t cap = vm->machine_cap * 2 > 16 ? vm->machine_cap * 2 : 16;
    VQVmMachine *m = realloc(vm->machines, cap * sizeof(*m));
    if (!m)
      goto out;
    memset(m + vm->machine_cap, 0, (cap - vm->machine_cap) * sizeof(*m));
    vm->machines = m;
    vm->machine_cap = cap;
  }
  for (size_t i = 0; i < vm->machine_cap; i++)
    if (!vm->machines[i].active) {
      /* From here the table owns both descriptors. On failure they still belong to the caller,
         which closes them. */
      vm->machines[i] = (VQVmMachine){.active = true, .referee_fd = -1, .qmp_fd = qmp_fd, .port_fd = port_fd};
      vm->machine_count++;
      rc = 0;
      break;
    }
out:
  pthread_mutex_unlock(&vm->lock);
  /* The referee may be waiting on a set without the new port; the wake-up makes it build the set
     again. */
  if (rc == 0)
    wake(vm->ref_wake);
  return rc;
}

int zorvik_vq_vm_register(VQCluster *c, const char *qmp_path) {
  if (!c || !qmp_path) {
    errno = EINVAL;
    return -1;
  }
  bool created = false;
  if (!c->vm) {
    /* The shared-memory server has to be listening before the devices are added, because the
       machine connects to it as a client. */
    if (!(c->vm = vm_new(c)))
      return -1;
    created = true;
  }
  VQVmSupport *vm = c->vm;
  zorvik_vq_debug("Connecting to socket %s\n", qmp_path);
  int qmp = connect_local(qmp_path);
  if (qmp < 0) {
    if (created)
      zorvik_vq_vm_stop(c);
    return -1;
  }
  /* The limit applies to every read on this socket, including those machine_gone makes later from
     the referee thread, so a silent monitor cannot block them forever. */
  struct timeval wait = {.tv_sec = QMP_WAIT_S};
  setsockopt(qmp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char greeting[VQ_QMP_BUFFER];
  /* QMP speaks first: the greeting must be read, and qmp_capabilities sent, before the monitor
     accepts other commands. */
  if (qmp_read_object(qmp, greeting, sizeof(greeting)) < 0) {
    close(qmp);
    if (created)
      zorvik_vq_vm_stop(c);
    return -1;
  }
  zorvik_vq_debug("QMP Message: %s\n", greeting);
  qmp_send(qmp, 1, "{\"execute\": \"qmp_capabilities\"}");
  /* Device ids depend only on the cluster id, so leftovers of an earlier registration would clash
     with the ones about to be added. */
  qmp_remove_devices(qmp, c->id);
  uint8_t *base;
  uint64_t size;
  zorvik_vq_memory_region(c->memory, &base, &size);
  int port = -1;
  if (qmp_add_devices(qmp, c->id, size) == 0) {
    char vport[256];
    host_path(vport, sizeof(vport), VQ_VM_VPORT_SOCK, c->id);
    port = connect_local(vport);
  }
  if (port < 0 || add_machine(vm, qmp, port) != 0) {
    if (port >= 0)
      close(port);
    /* Also undoes a partly completed qmp_add_devices; commands for devices that were never added
       fail without effect. */
    qmp_remove_devices(qmp, c->id);
    close(qmp);
    return -1;
  }
  return 0;
}

void zorvik_vq_vm_stop(VQCluster *c) {
  if (!c || !c->vm)
    return;
  VQVmSupport *vm = c->vm;
  /* The referee ends first, so the loop below can walk the machine table without the lock. The
     tables and descriptors are freed only after shm_stop has joined the second thread. */
  referee_stop(vm);
  for (size_t i = 0; i < vm->machine_cap; i++)
    if (vm->machines[i].active)
      machine_gone(vm, &vm->machines[i]);
  shm_stop(vm);
  vm_free(vm);
  c->vm = NULL;
}
