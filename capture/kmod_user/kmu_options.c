/* Socket options of the stand-in, one handler per option. An option that is
 * not in these tables is refused with ENOPROTOOPT: nothing is accepted and
 * then ignored. */
#include <errno.h>
#include <net/if.h>
#include <string.h>
#include <time.h>

#include "kmod_user/kmu_internal.h"

/* Dispatches a socket's set and get options to handlers through two tables that pair an option
   number with a function, once the kmu_vq functions have had first refusal. Handlers validate the
   caller's bytes before they change the socket, and report failure as -1 with errno set. Many
   settings are atomics, because the thread that reads frames loads them while options change.
   Settings that the packet sockets' kernel filters carry are stored first and then pushed out
   through refresh_filters. The BPF program is instead swapped, waited on and freed, in that order. */
typedef int (*set_fn)(kmu_socket *s, const void *val, socklen_t len);
typedef int (*get_fn)(kmu_socket *s, void *val, socklen_t *len);

/* Returns -1 in every case, so a handler can set errno and leave in one statement. */
static int fail(int err) {
  errno = err;
  return -1;
}

/* A longer buffer is accepted and only its first four bytes count. The copy goes through memcpy
   because val carries no alignment promise. On failure *out stays unset, so callers must test the
   result before using it. */
static int read_u32(const void *val, socklen_t len, uint32_t *out) {
  if (!val || len < sizeof(uint32_t))
    return fail(EINVAL);
  memcpy(out, val, sizeof(*out));
  return 0;
}

static int read_u16(const void *val, socklen_t len, uint16_t *out) {
  if (!val || len < sizeof(uint16_t))
    return fail(EINVAL);
  memcpy(out, val, sizeof(*out));
  return 0;
}

/* For options whose argument is a single byte that must be 0. A missing, empty or nonzero argument
   gives EINVAL, and callers check this before they touch the socket. */
static int read_zero_byte(const void *val, socklen_t len) {
  if (!val || len < 1 || *(const uint8_t *)val != 0)
    return fail(EINVAL);
  return 0;
}

/* *len is the buffer's capacity on entry and the number of bytes written on return. When the
   capacity is too small, neither the buffer nor *len changes. */
static int put(void *val, socklen_t *len, const void *src, socklen_t n) {
  if (*len < n)
    return fail(EINVAL);
  memcpy(val, src, n);
  *len = n;
  return 0;
}

static int put_u32(void *val, socklen_t *len, uint32_t v) { return put(val, len, &v, sizeof(v)); }

/* dst must hold KMU_TEXT_MAX bytes. Text that is too long is cut to KMU_TEXT_MAX - 1 bytes rather
   than refused, and the terminator is added here, so the caller's text needs none. */
static int copy_text(char *dst, const void *val, socklen_t len) {
  if (!val && len)
    return fail(EFAULT);
  size_t n = len < KMU_TEXT_MAX - 1 ? len : KMU_TEXT_MAX - 1;
  memcpy(dst, val, n);
  dst[n] = 0;
  return 0;
}

/* Returns NULL while nothing is bound, which the getters turn into ENODEV. The pointer refers to
   the socket's own array, so the caller must not free it. */
static const kmu_iface *first_iface(const kmu_socket *s) {
  return atomic_load(&s->iface_count) > 0 ? &s->ifaces[0] : NULL;
}

/* Settings the kernel filters of the packet sockets carry. */
static int refresh_filters(kmu_socket *s) { return kmu_iface_refresh_filters(s, atomic_load(&s->iface_count)); }

/* ---- set options ---- */

static int set_attach_filter(kmu_socket *s, const void *val, socklen_t len) {
  struct zorvik_kmod_bpf_prog prog;
  if (!val || len < sizeof(prog))
    return fail(EINVAL);
  memcpy(&prog, val, sizeof(prog));
  /* The copy is made before the swap, so a program that is refused leaves the current filter in
     place. */
  kmu_bpf *bpf = kmu_bpf_copy(&prog);
  if (!bpf)
    return -1;
  /* The order matters: publish the new program, wait for the frame-reading thread to let go of the
     old one, then free it. Freeing before the wait could pull the program from under a thread that
     is still running it. */
  kmu_bpf *old = atomic_exchange_explicit(&s->bpf, bpf, memory_order_acq_rel);
  kmu_feeder_quiesce(s);
  kmu_bpf_free(old);
  return 0;
}

static int set_detach_filter(kmu_socket *s, const void *val, socklen_t len) {
  (void)val;
  (void)len;
  /* Storing NULL removes the filter, with the same swap, wait and free order as when attaching.
     The option's argument is not looked at. */
  kmu_bpf *old = atomic_exchange_explicit(&s->bpf, NULL, memory_order_acq_rel);
  kmu_feeder_quiesce(s);
  kmu_bpf_free(old);
  return 0;
}

static int set_sampling_rate(kmu_socket *s, const void *val, socklen_t len) {
  uint32_t rate;
  if (read_u32(val, len, &rate) != 0)
    return -1;
  /* Any 32-bit value is stored, including 0. */
  atomic_store(&s->sampling_rate, rate);
  return 0;
}

static int set_enable(kmu_socket *s, const void *val, socklen_t len) {
  if (read_zero_byte(val, len) != 0)
    return -1;
  struct timespec now;
  /* Wall-clock time, because direct reading compares this value with the packet ring's own frame
     stamps and drops older frames. Seconds and nanoseconds are joined into one number: 5 s and 20
     ns become 5000000020. */
  clock_gettime(CLOCK_REALTIME, &now);
  /* Relaxed: a reader that sees it late keeps a few frames of the time the
   * ring was disabled. */
  atomic_store_explicit(&s->enabled_since_ns, (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec,
                        memory_order_relaxed);
  atomic_store(&s->enabled, 1);
  return 0;
}

static int set_disable(kmu_socket *s, const void *val, socklen_t len) {
  if (read_zero_byte(val, len) != 0)
    return -1;
  /* Only the flag changes, so bindings and filters stay. Frames that arrive while it is 0 may
     still lie in the packet rings, and the start time set by the next enable sorts them out. */
  atomic_store(&s->enabled, 0);
  return 0;
}

/* Capture length and slot header length shape the ring: only before it
 * exists. The capture length also sizes the packet rings of the bound
 * interfaces: only before the first bind. */
static int set_bucket_len(kmu_socket *s, const void *val, socklen_t len) {
  uint32_t caplen;
  if (read_u32(val, len, &caplen) != 0)
    return -1;
  /* State is checked before range, so a length of 0 on a bound socket gives EBUSY, not EINVAL. */
  if (s->mem || atomic_load(&s->iface_count) > 0)
    return fail(EBUSY);
  if (caplen == 0 || caplen > ZORVIK_MAX_CAPLEN)
    return fail(EINVAL);
  s->bucket_len = caplen;
  return 0;
}

static int set_long_headers_off(kmu_socket *s, const void *val, socklen_t len) {
  if (read_zero_byte(val, len) != 0)
    return -1;
  /* Bound interfaces do not block this one, unlike the capture length: only an existing ring does. */
  if (s->mem)
    return fail(EBUSY);
  s->slot_header_len = ZORVIK_SLOT_HEADER_SHORT;
  return 0;
}

static int set_channel_mask(kmu_socket *s, const void *val, socklen_t len) {
  uint64_t mask;
  if (!val || len < sizeof(mask))
    return fail(EINVAL);
  memcpy(&mask, val, sizeof(mask));
  /* The mask must be stored before the refresh, which is given the socket and not the new value.
     If the refresh fails, the call returns -1 with the new mask already stored. */
  atomic_store(&s->channel_mask, mask);
  return refresh_filters(s);
}

static int set_application_name(kmu_socket *s, const void *val, socklen_t len) {
  return copy_text(s->application_name, val, len);
}

static int set_application_stats(kmu_socket *s, const void *val, socklen_t len) {
  return copy_text(s->application_stats, val, len);
}

static int set_device_name(kmu_socket *s, const void *val, socklen_t len) {
  return copy_text(s->device_name, val, len);
}

static int set_direction(kmu_socket *s, const void *val, socklen_t len) {
  uint32_t dir;
  if (read_u32(val, len, &dir) != 0)
    return -1;
  /* The value is unsigned, so one upper bound also catches negative input: -1 arrives as
     4294967295 and is refused. */
  if (dir > ZORVIK_DIR_TX_ONLY)
    return fail(EINVAL);
  atomic_store(&s->direction, (int)dir);
  return refresh_filters(s);
}

static int set_socket_mode(kmu_socket *s, const void *val, socklen_t len) {
  uint32_t mode;
  if (read_u32(val, len, &mode) != 0)
    return -1;
  if (mode > ZORVIK_MODE_RECV_ONLY)
    return fail(EINVAL);
  /* Direct reading looks at this on each receive call and hands out nothing in send-only mode. */
  atomic_store(&s->socket_mode, (int)mode);
  return refresh_filters(s);
}

/* Channels are a software symmetric hash already: rehashing asks for what the
 * stand-in always does. */
static int set_rss_rehash(kmu_socket *s, const void *val, socklen_t len) {
  (void)s;
  return read_zero_byte(val, len);
}

/* The reader is woken as soon as one packet waits: watermarks 0 and 1 are
 * what the stand-in does; higher ones it cannot honour yet. */
static int set_poll_watermark(kmu_socket *s, const void *val, socklen_t len) {
  uint16_t mark;
  (void)s;
  if (read_u16(val, len, &mark) != 0)
    return -1;
  return mark <= 1 ? 0 : fail(EINVAL);
}

static int set_shutdown(kmu_socket *s, const void *val, socklen_t len) {
  uint32_t v;
  if (read_u32(val, len, &v) != 0)
    return -1;
  /* The argument's value is ignored; only its length is checked. The flag is set before the wake,
     since a reader woken first could find it still clear and go back to waiting. */
  atomic_store_explicit(&s->shut_down, 1, memory_order_release);
  kmu_ring_wake(s);

  return 0;
}

static int set_promisc(kmu_socket *s, const void *val, socklen_t len) {
  uint32_t on;
  if (read_u32(val, len, &on) != 0)
    return -1;
  if (on > 1)
    return fail(EINVAL);
  /* Repeating the current value succeeds without touching the interfaces or their filters. */
  if ((int)on == atomic_load(&s->promisc))
    return 0;
  atomic_store(&s->promisc, (int)on);
  int count = atomic_load(&s->iface_count);
  for (int i = 0; i < count; i++)
    if (kmu_iface_set_promisc(&s->ifaces[i], (int)on) != 0)
      return -1;
  /* The kernel filter's settings include promiscuous mode, so changing the interfaces alone is not
     enough. */
  return refresh_filters(s);
}

/* VLAN filter of the interface bound last (each element of a device list
 * carries its own). */
static int set_vlan_id(kmu_socket *s, const void *val, socklen_t len) {
  uint16_t vlan;
  if (read_u16(val, len, &vlan) != 0)
    return -1;
  /* A VLAN id has 12 bits, so 4095 is the largest value that fits. */
  if (vlan > 4095)
    return fail(EINVAL);
  int count = atomic_load(&s->iface_count);
  if (count == 0)
    return fail(ENODEV);
  /* With three interfaces bound this sets ifaces[2]. A caller therefore has to set the id after
     binding one interface and before binding the next. */
  atomic_store(&s->ifaces[count - 1].vlan_id, vlan);
  return 0;
}

static int set_filtering_policy(kmu_socket *s, const void *val, socklen_t len) {
  if (!val || len < 1)
    return fail(EINVAL);
  uint8_t policy = *(const uint8_t *)val;
  if (policy > 1)
    return fail(EINVAL);
  atomic_store(&s->filtering_policy, policy);
  return 0;
}

/* Host-stack injection, once set, stays for the socket's life. */
static int set_stack_injection(kmu_socket *s, const void *val, socklen_t len) {
  uint32_t v;
  if (read_u32(val, len, &v) != 0)
    return -1;
  if (v != 0)
    return fail(EINVAL);
  return kmu_stack_enable(s);
}

/* Searched from the top, so the first entry for a number wins. The argument of
   ZORVIK_SO_CLUSTER_REFEREE must be writable despite the const: kmu_referee_create writes its
   second word when a live owner already holds the id. */
static const struct {
  int opt;
  set_fn fn;
} set_table[] = {
    {ZORVIK_SO_ADD_RULE, kmu_rules_add},
    {ZORVIK_SO_REMOVE_RULE, kmu_rules_remove},
    {ZORVIK_SO_FILTERING_POLICY, set_filtering_policy},
    {ZORVIK_SO_ATTACH_FILTER, set_attach_filter},
    {ZORVIK_SO_DETACH_FILTER, set_detach_filter},
    {ZORVIK_SO_SAMPLING_RATE, set_sampling_rate},
    {ZORVIK_SO_ENABLE_RING, set_enable},
    {ZORVIK_SO_BUCKET_LEN, set_bucket_len},
    {ZORVIK_SO_CHANNEL_MASK, set_channel_mask},
    {ZORVIK_SO_APPLICATION_NAME, set_application_name},
    {ZORVIK_SO_DIRECTION, set_direction},
    {ZORVIK_SO_DISABLE_RING, set_disable},
    {ZORVIK_SO_POLL_WATERMARK, set_poll_watermark},
    {ZORVIK_SO_RSS_REHASH, set_rss_rehash},
    {ZORVIK_SO_SHUTDOWN, set_shutdown},
    {ZORVIK_SO_SOCKET_MODE, set_socket_mode},
    {ZORVIK_SO_LONG_HEADERS_OFF, set_long_headers_off},
    {ZORVIK_SO_APPLICATION_STATS, set_application_stats},
    {ZORVIK_SO_STACK_INJECTION, set_stack_injection},
    {ZORVIK_SO_DEVICE_NAME, set_device_name},
    {ZORVIK_SO_PROMISC, set_promisc},
    {ZORVIK_SO_VLAN_ID, set_vlan_id},
    {ZORVIK_SO_CLUSTER_REFEREE, kmu_referee_create},
    {ZORVIK_SO_PUBLISH_OBJECT, kmu_referee_publish},
    {ZORVIK_SO_LOCK_OBJECT, kmu_referee_lock},
    {ZORVIK_SO_UNLOCK_OBJECT, kmu_referee_unlock},
};

int kmu_set_option(kmu_socket *s, int optname, const void *optval, socklen_t optlen) {
  int rc;
  /* A nonzero return means the option was handled there, and only then is rc read. */
  if (kmu_vq_set_option(s, optname, optval, optlen, &rc))
    return rc;
  for (size_t i = 0; i < sizeof(set_table) / sizeof(set_table[0]); i++)
    if (set_table[i].opt == optname)
      return set_table[i].fn(s, optval, optlen);
  return fail(ENOPROTOOPT);
}

/* ---- get options ---- */

static int get_version(kmu_socket *s, void *val, socklen_t *len) {
  (void)s;
  return put_u32(val, len, KMU_VERSION);
}

static int get_rx_channels(kmu_socket *s, void *val, socklen_t *len) {
  return put_u32(val, len, atomic_load(&s->channels));
}

static int get_ring_id(kmu_socket *s, void *val, socklen_t *len) { return put_u32(val, len, s->ring_id); }

/* The user-space interpreter knows no Linux BPF extensions. */
static int get_bpf_extensions(kmu_socket *s, void *val, socklen_t *len) {
  (void)s;
  return put_u32(val, len, 0);
}

static int get_mac(kmu_socket *s, void *val, socklen_t *len) {
  const kmu_iface *ifc = first_iface(s);
  uint8_t mac[6];
  if (!ifc)
    return fail(ENODEV);
  if (kmu_iface_mac(s, ifc->ifindex, mac) != 0)
    return -1;
  /* Needs room for six bytes; a smaller buffer gives EINVAL. */
  return put(val, len, mac, sizeof(mac));
}

static int get_queued_packets(kmu_socket *s, void *val, socklen_t *len) {
  uint64_t queued = 0;
  /* Direct reading is tested first because it raises the inserted count only as it hands a frame
     out, so the counters' difference would not show what waits. Its figure is taken before the
     socket's rules, so it can include frames that are later dropped. For a memory ring, 1000
     inserted and 940 read give 60. With neither, the answer is 0. */
  if (s->direct)
    queued = kmu_reader_queued(s);
  else if (s->mem)
    queued = __atomic_load_n(kmu_ring_u64(s, ZORVIK_RING_INSERTED_OFF), __ATOMIC_ACQUIRE) -
             __atomic_load_n(kmu_ring_u64(s, ZORVIK_RING_READ_COUNT_OFF), __ATOMIC_ACQUIRE);
  /* Saturates rather than wraps, so a huge backlog never looks like a small one. */
  return put_u32(val, len, queued > UINT32_MAX ? UINT32_MAX : (uint32_t)queued);
}

static int get_slot_header_len(kmu_socket *s, void *val, socklen_t *len) {
  return put(val, len, &s->slot_header_len, sizeof(s->slot_header_len));
}

/* A plain network interface: no hardware rules. */
static int get_device_type(kmu_socket *s, void *val, socklen_t *len) {
  (void)s;
  return put_u32(val, len, 0);
}

static int get_ifindex(kmu_socket *s, void *val, socklen_t *len) {
  const kmu_iface *ifc = first_iface(s);
  if (!ifc)
    return fail(ENODEV);
  return put_u32(val, len, (uint32_t)ifc->ifindex);
}

static int get_ifindex_by_name(kmu_socket *s, void *val, socklen_t *len) {
  char name[33];
  /* The buffer carries the name in and the 32-bit index out, so it needs four bytes even for a
     shorter name. */
  if (*len < 4)
    return fail(EINVAL);
  /* At most 32 bytes are taken, which leaves name[32] for the terminator: a 40-byte buffer gives n
     = 32. The caller's name may come without a terminator. */
  size_t n = *len < 32 ? *len : 32;
  memcpy(name, val, n);
  name[n] = 0;
  int ifindex = kmu_ifindex_by_name(s, name);
  if (ifindex < 0)
    return -1;
  return put_u32(val, len, (uint32_t)ifindex);
}

static int get_link_status(kmu_socket *s, void *val, socklen_t *len) {
  const kmu_iface *ifc = first_iface(s);
  short flags;
  if (!ifc)
    return fail(ENODEV);
  if (kmu_iface_flags(s, ifc->ifindex, &flags) != 0)
    return -1;
  /* IFF_RUNNING reflects the operational state, whereas IFF_UP would only say that the interface
     was switched on. */
  return put_u32(val, len, (flags & IFF_RUNNING) ? 1 : 0);
}

/* Rule statistics: the rule's id (u16) in the first bytes of the buffer,
 * the packets it matched (u64) out. */
static int get_rule_count(kmu_socket *s, int hash, void *val, socklen_t *len) {
  uint16_t id;
  uint64_t packets;
  /* Eight bytes are required although the id takes two, because the count overwrites the id in the
     same buffer. */
  if (*len < sizeof(packets))
    return fail(EINVAL);
  memcpy(&id, val, sizeof(id));
  if (kmu_rules_count(s, hash, id, &packets) != 0)
    return -1;
  return put(val, len, &packets, sizeof(packets));
}

/* The two wrappers differ only in the hash flag, which tells kmu_rules_count which kind of rule
   the id belongs to. */
static int get_rule_stats(kmu_socket *s, void *val, socklen_t *len) { return get_rule_count(s, 0, val, len); }
static int get_hash_rule_stats(kmu_socket *s, void *val, socklen_t *len) { return get_rule_count(s, 1, val, len); }

static const struct {
  int opt;
  get_fn fn;
} get_table[] = {
    {ZORVIK_SO_GET_RULE_STATS, get_rule_stats},
    {ZORVIK_SO_GET_HASH_RULE_STATS, get_hash_rule_stats},
    {ZORVIK_SO_GET_VERSION, get_version},
    {ZORVIK_SO_GET_RX_CHANNELS, get_rx_channels},
    {ZORVIK_SO_GET_RING_ID, get_ring_id},
    {ZORVIK_SO_GET_BPF_EXTENSIONS, get_bpf_extensions},
    {ZORVIK_SO_GET_MAC, get_mac},
    {ZORVIK_SO_GET_QUEUED_PACKETS, get_queued_packets},
    {ZORVIK_SO_GET_SLOT_HEADER_LEN, get_slot_header_len},
    {ZORVIK_SO_GET_DEVICE_TYPE, get_device_type},
    {ZORVIK_SO_GET_IFINDEX, get_ifindex},
    {ZORVIK_SO_GET_IFINDEX_BY_NAME, get_ifindex_by_name},
    {ZORVIK_SO_GET_LINK_STATUS, get_link_status},
    {ZORVIK_SO_GET_OBJECT_STATUS, kmu_referee_status},
};

/* optlen is both input and output: capacity on entry, size of the result on success. As with
   setting, rc counts only when kmu_vq_get_option claims the option, and a number found nowhere
   gives ENOPROTOOPT. */
int kmu_get_option(kmu_socket *s, int optname, void *optval, socklen_t *optlen) {
  int rc;
  if (kmu_vq_get_option(s, optname, optval, optlen, &rc))
    return rc;
  for (size_t i = 0; i < sizeof(get_table) / sizeof(get_table[0]); i++)
    if (get_table[i].opt == optname)
      return get_table[i].fn(s, optval, optlen);
  return fail(ENOPROTOOPT);
}
