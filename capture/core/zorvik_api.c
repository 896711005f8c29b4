/* The public functions over a handle's operation slots. Each checks the
 * handle and its slot, returns the defined "not supported" value for an
 * empty slot, and adds the work that is the same for every module: the
 * user-space BPF filter, the reflector, locking of reentrant handles and
 * the enable state. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_module.h"
#include "zorvik_kj.h"

enum {
  kFrameOverhead = 18, /* Ethernet header and one VLAN tag over the MTU */
  kEthHeaderLen = 14,
  kVlanTagLen = 4,
  kVlanTpid = 0x8100,
  kMaxSendTags = 2,
};

/* The largest frame the device carries for this one: the MTU, the Ethernet
 * header and each 802.1Q tag in front of the EtherType (at most two). */
static uint32_t max_frame_len(const ZorvikHandle *h, const uint8_t *frame, uint32_t len) {
  /* With an MTU of 1500 an untagged frame may have 1514 bytes, one with a single tag 1518 and one
     with two tags 1522. */
  uint32_t limit = (uint32_t)h->mtu + kEthHeaderLen;
  uint32_t off = 12;
  /* The length test keeps the two-byte read inside the frame: offset 12 needs 14 bytes, offset 16
     needs 18. A NULL frame gets the untagged limit, so the function can run before the caller has
     checked the pointer. */
  for (int tags = 0; tags < kMaxSendTags && frame != NULL && len >= off + 2; tags++, off += kVlanTagLen) {
    /* The type is read in network byte order. Only 0x8100 extends the limit; any other value,
       0x88A8 included, ends the walk. */
    if ((frame[off] << 8 | frame[off + 1]) != kVlanTpid)
      break;
    limit += kVlanTagLen;
  }
  return limit;
}

/* Runs the user-space BPF program; on a reentrant handle under the receive
 * lock, so that a concurrent filter change cannot free it meanwhile. */
static int bpf_accepts(ZorvikHandle *h, const uint8_t *packet, uint32_t wire_len, uint32_t caplen) {
  if (h->reentrant)
    pthread_rwlock_rdlock(&h->rx_lock);
  /* bpf_active is read again although the callers have just tested it: their test is made without
     the lock, and the filter may have been removed in between. The packet then counts as accepted
     and the freed program is not touched. */
  int ok = !zorvik_flag_get(&h->bpf_active) || zorvik_bpf_match(h->bpf_program.bf_insns, packet, wire_len, caplen);
  if (h->reentrant)
    pthread_rwlock_unlock(&h->rx_lock);
  return ok;
}

/* The timestamp trailer the open flags name, the first that applies; 1 for
 * an Arista key-frame, which only sets the clock and is not handed on. */
static int decode_trailer(ZorvikHandle *h, const uint8_t *packet, ZorvikPacketHeader *hdr) {
  /* trailer19 goes before the open flags. The decoder's result is ignored here and for Metawatch,
     so a packet whose trailer cannot be decoded is still delivered. */
  if (h->trailer19) {
    (void)zorvik_apply_ts_trailer19(packet, hdr);
    return 0;
  }
  if (h->open_flags & ZORVIK_OPEN_METAWATCH) {
    (void)zorvik_apply_metawatch_trailer(packet, hdr);
    return 0;
  }
  /* Only a result of exactly 1 withholds the packet; any other result, errors included, lets it
     through. */
  if (h->open_flags & ZORVIK_OPEN_ARISTA_TS)
    return zorvik_apply_arista_timestamp(packet, hdr) == 1;
  return 0;
}

/* The flow table's verdict on a received packet: 1 when it is to be
 * dropped (action discard). */
static int flow_table_discards(ZorvikHandle *h, const uint8_t *packet, const ZorvikPacketHeader *hdr) {
  /* Without a table nothing is discarded and the packet is not looked at. Verdicts other than
     discard count as a pass. */
  return h->kj_table != NULL && zorvik_kj_handle_packet(h->kj_table, packet, hdr, NULL) == KJ_ACTION_DISCARD;
}

int zorvik_stats(ZorvikHandle *h, ZorvikStats *stats) {
  if (h == NULL || h->ops.stats == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  if (stats == NULL)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  /* A handle that is not enabled reports zeros and success without asking the module, so callers
     may poll statistics before zorvik_enable. */
  if (!h->enabled) {
    memset(stats, 0, sizeof(*stats));
    return 0;
  }
  return h->ops.stats(h, stats);
}

/* The module's receive; for a handle whose frames the kernel-module
 * stand-in hands over itself, straight into the stand-in while frames wait
 * (waits and reentrant handles take the module's way). */
static inline int module_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                              uint8_t wait_for_packet) {
  /* The short way is open only while the handle still uses zorvik_mod_recv; a module with its own
     receive must not be bypassed. When the reader has no frame or fails, control falls through to
     the slot, which does the waiting and reports the errors. */
  if (h->kmod_reader != NULL && !h->reentrant && h->ops.recv == zorvik_mod_recv &&
      !zorvik_flag_get(&h->shutting_down) &&
      zorvik_kmod_recv(h->kmod_reader, buffer, buffer_len, h->caplen, hdr) > 0)
    return 1;
  return h->ops.recv(h, buffer, buffer_len, hdr, wait_for_packet);
}

int zorvik_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                uint8_t wait_for_packet) {
  if (h == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  /* The enabled state is tested before the slot and the arguments, so a handle that is not enabled
     gives ZORVIK_ERR_NOT_ENABLED even when buffer is NULL. */
  if (!h->enabled)
    return ZORVIK_ERR_NOT_ENABLED;
  if (h->ops.recv == NULL || h->socket_mode == ZORVIK_SOCKET_SEND_ONLY)
    return ZORVIK_ERR_NOT_SUPPORTED;
  /* buffer_len 0 asks for zero copy, which a reentrant handle refuses: its callers must bring a
     buffer of their own. */
  if (buffer == NULL || hdr == NULL || (buffer_len == 0 && h->reentrant))
    return ZORVIK_ERR_INVALID_ARGUMENT;
  /* Each pass takes one packet from the module, and a packet dropped below leads to another pass.
     One call can thus consume several packets before it returns one, even without waiting. */
  for (;;) {
    /* A break request left over from an earlier call must not end this receive. */
    zorvik_flag_set(&h->break_recv, 0);
    int rc = module_recv(h, buffer, buffer_len, hdr, wait_for_packet);
    if (rc <= 0)
      return rc;
    /* Decoding comes first, so the filter and the flow table work with the header as the trailer
       decoder left it. */
    if (decode_trailer(h, *buffer, hdr))
      continue;
    /* The flag is tested here without the lock, so that a handle without a filter pays for neither
       the lock nor the call. */
    if (zorvik_flag_get(&h->bpf_active) && !bpf_accepts(h, *buffer, hdr->len, hdr->caplen))
      continue;
    if (flow_table_discards(h, *buffer, hdr))
      continue;
    /* Only packets that passed every check are reflected, with the captured bytes and not the wire
       length. A failed send is ignored, since the caller still gets its packet. */
    if (h->reflector != NULL)
      (void)zorvik_send(h->reflector, *buffer, hdr->caplen, 0);
    return rc;
  }
}

int zorvik_recv_and_parse(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                          uint8_t wait_for_packet, uint8_t level, uint8_t add_timestamp, uint8_t add_hash) {
  /* On success the parser's result is returned in place of the receive's. The packet has been
     consumed by then, whatever the parser says. */
  int rc = zorvik_recv(h, buffer, buffer_len, hdr, wait_for_packet);
  if (rc <= 0)
    return rc;
  return zorvik_parse_packet(*buffer, hdr, level, add_timestamp, add_hash);
}

int zorvik_recv_loop(ZorvikHandle *h, ZorvikRecvCallback callback, const uint8_t *user,
                     uint8_t wait_for_packet) {
  /* Delivers packets to the callback until zorvik_break_recv or zorvik_shutdown sets break_loop,
     which gives 0; a module error ends it with that error. It calls the module's slot directly and
     not zorvik_recv, so packets taken here are not sent to the reflector. */
  if (h == NULL)
    return -1;
  /* Both flags are cleared before shutting_down is tested. A break from an earlier run is
     forgotten, while a shutdown stays in force because it has a flag of its own. */
  zorvik_flag_set(&h->break_loop, 0);
  zorvik_flag_set(&h->break_recv, 0);
  if (zorvik_flag_get(&h->shutting_down) || h->ops.recv == NULL ||
      h->socket_mode == ZORVIK_SOCKET_SEND_ONLY || callback == NULL)
    return -1;
  while (!zorvik_flag_get(&h->break_loop)) {
    uint8_t *packet = NULL;
    ZorvikPacketHeader hdr;
    /* Length 0 makes this a zero-copy receive, so the callback gets the module's pointer and
       should not count on it after returning. */
    int rc = h->ops.recv(h, &packet, 0, &hdr, wait_for_packet);
    if (rc < 0)
      return rc;
    /* No packet is not an end: the loop tests break_loop and asks again. With wait_for_packet 0 an
       idle handle therefore keeps the thread busy. */
    if (rc == 0)
      continue;
    /* No buffer length limits the packet here, so the handle's capture length is applied by hand:
       with h->caplen 128 a 1514-byte packet reaches filter and callback with caplen 128 and len
       still 1514. */
    if (hdr.caplen > h->caplen)
      hdr.caplen = h->caplen;
    if (zorvik_flag_get(&h->bpf_active) && !bpf_accepts(h, packet, hdr.len, hdr.caplen))
      continue;
    if (decode_trailer(h, packet, &hdr))
      continue;
    if (flow_table_discards(h, packet, &hdr))
      continue;
    callback(&hdr, packet, user);
  }
  return 0;
}

void zorvik_break_recv(ZorvikHandle *h) {
  if (h == NULL)
    return;
  /* break_loop ends zorvik_recv_loop and break_recv a single waiting receive, so both are needed.
     Only flags are set: the call does not wait until the receiving thread has returned. */
  zorvik_flag_set(&h->break_loop, 1);
  zorvik_flag_set(&h->break_recv, 1);
  /* A child handle may be the one that waits, so it is told as well. */
  if (h->child != NULL)
    zorvik_flag_set(&h->child->break_recv, 1);
}

int zorvik_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush) {
  if (h == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  /* The length is judged before the handle's state, so an oversized frame gives the same error on
     a disabled handle. errno EMSGSIZE tells it apart from a NULL frame, which returns the same
     code. */
  if (len > max_frame_len(h, frame, len)) {
    errno = EMSGSIZE;
    return ZORVIK_ERR_INVALID_ARGUMENT;
  }
  if (!h->enabled)
    return ZORVIK_ERR_NOT_ENABLED;
  if (zorvik_flag_get(&h->shutting_down) || h->ops.send == NULL || h->socket_mode == ZORVIK_SOCKET_RECV_ONLY)
    return ZORVIK_ERR_NOT_SUPPORTED;
  if (frame == NULL)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  /* Sent frames are filtered only when the open flag asks for it. A rejected frame returns 0 and
     not an error, and it never reaches the module. The whole frame is at hand, so len serves as
     wire and captured length. */
  if (zorvik_flag_get(&h->bpf_active) && (h->open_flags & ZORVIK_OPEN_USERSPACE_BPF_TX) &&
      !bpf_accepts(h, frame, len, len))
    return 0;
  /* Taken after the filter has run: bpf_accepts has released rx_lock by then, so the two locks are
     never nested here. The module's send runs under it, one sender at a time on a reentrant
     handle. */
  if (h->reentrant)
    pthread_rwlock_wrlock(&h->tx_lock);
  int rc = h->ops.send(h, frame, len, flush);
  if (h->reentrant)
    pthread_rwlock_unlock(&h->tx_lock);
  return rc;
}

int zorvik_set_vlan_id(ZorvikHandle *h, uint16_t vlan_id) {
  if (h == NULL || h->ops.set_vlan_id == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  /* A VLAN ID has 12 bits; priority bits above it are cut off, so 0x600A becomes 10. */
  return h->ops.set_vlan_id(h, vlan_id & 0xFFF);
}

int zorvik_get_device_settings(ZorvikHandle *h, ZorvikDeviceSettings *settings) {
  if (h == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  if (settings == NULL)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  if (h->ops.get_device_settings == NULL) {
    /* Without a module answer the size is derived: MTU 1500 gives 1518. Zero slots stand for
       unknown, not for a ring without room. */
    settings->max_packet_size = (uint32_t)h->mtu + kFrameOverhead;
    settings->rx_slots = 0;
    settings->tx_slots = 0;
    return 0;
  }
  return h->ops.get_device_settings(h, settings);
}

int zorvik_set_sampling_rate(ZorvikHandle *h, uint32_t rate) {
  if (h == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  /* This seeds the C library's process-wide generator, so it also restarts the rand() sequence for
     the rest of the program. */
  srand((unsigned)time(NULL));
  /* Stored before the module is asked: a module without the slot still succeeds, with the rate
     kept in the handle. */
  h->sampling_rate = rate;
  if (h->ops.set_sampling_rate == NULL)
    return 0;
  return h->ops.set_sampling_rate(h, rate);
}

int zorvik_set_direction(ZorvikHandle *h, int32_t direction) {
  if (h == NULL || h->ops.set_direction == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  int rc = h->ops.set_direction(h, direction);
  /* The handle records only what the module accepted, so after a refusal it still shows the
     direction in force. */
  if (rc == 0)
    h->direction = direction;
  return rc;
}

int zorvik_set_socket_mode(ZorvikHandle *h, int32_t mode) {
  if (h == NULL || h->ops.set_socket_mode == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  /* The mode must be chosen before zorvik_enable; on an enabled handle the call is refused and the
     old mode stays. The receive and send functions rely on socket_mode for their own refusals. */
  if (h->enabled)
    return ZORVIK_ERR_REFUSED;
  int rc = h->ops.set_socket_mode(h, mode);
  if (rc == 0)
    h->socket_mode = mode;
  return rc;
}

int zorvik_set_cluster(ZorvikHandle *h, uint16_t cluster_id, uint32_t type) {
  /* The short form fixes the member limit at 64 and passes 0 for the last argument. */
  return zorvik_set_cluster_ext(h, cluster_id, 64, type, 0);
}

int zorvik_set_filtering_mode(ZorvikHandle *h, int32_t mode) {
  if (h == NULL)
    return -1;
  /* Only recorded in the handle; no module slot is called, and the value is not checked. */
  h->filtering_mode = mode;
  return 0;
}

int zorvik_get_version(ZorvikHandle *h, uint32_t *version) {
  if (version == NULL)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  /* A NULL handle is allowed here: the library's own version is then the answer, so it can be
     asked before anything is opened. */
  if (h == NULL || h->ops.get_version == NULL) {
    zorvik_version(version);
    return 0;
  }
  return h->ops.get_version(h, version);
}

int zorvik_enable(ZorvikHandle *h) {
  if (h == NULL || h->ops.enable_ring == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  /* Enabling twice is harmless: the second call returns 0 without reaching the module. */
  if (h->enabled)
    return 0;
  int rc = h->ops.enable_ring(h);
  if (rc != 0)
    return rc;
  /* Set only after the module succeeded, because receive, send and statistics all take this field
     as proof that the ring runs. */
  h->enabled = 1;
  /* The variable's presence decides, not its value, so an empty one counts too. The manager is
     optional: if it does not start, the ring stays enabled and the call still succeeds. */
  if (getenv("ZORVIK_RUNTIME_MANAGER") != NULL)
    (void)zorvik_runtime_manager_start(h);
  return 0;
}

int zorvik_disable(ZorvikHandle *h) {
  if (h == NULL || h->ops.disable_ring == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  if (!h->enabled)
    return 0;
  int rc = h->ops.disable_ring(h);
  /* When the module fails to disable, the handle stays enabled, so the call can be repeated. */
  if (rc == 0)
    h->enabled = 0;
  return rc;
}

void zorvik_shutdown(ZorvikHandle *h) {
  if (h == NULL)
    return;
  /* The flags go up before the module's shutdown runs, so that a receive it wakes already finds
     them set. From then on zorvik_recv_loop and zorvik_send refuse to work. */
  zorvik_flag_set(&h->shutting_down, 1);
  zorvik_flag_set(&h->break_loop, 1);
  zorvik_flag_set(&h->break_recv, 1);
  if (h->ops.shutdown != NULL)
    h->ops.shutdown(h);
}

/* Frees the user-space program; 1 when there was one. */
static int drop_user_bpf(ZorvikHandle *h) {
  /* The write lock waits for every bpf_accepts still running the program. A handle that is not
     reentrant has no such protection: its filter must not be changed while another thread
     receives. */
  if (h->reentrant)
    pthread_rwlock_wrlock(&h->rx_lock);
  /* Read before the program is freed; zorvik_remove_bpf_filter turns it into its result. */
  int had = h->bpf_program.bf_insns != NULL;
  zorvik_flag_set(&h->bpf_active, 0);
  zorvik_free_bpf(&h->bpf_program);
  if (h->reentrant)
    pthread_rwlock_unlock(&h->rx_lock);
  return had;
}

/* Compiles the expression and only then swaps it in, so that a refused
 * expression leaves the installed program filtering; the old program is
 * freed once no receive can be running it. */
static int install_user_bpf(ZorvikHandle *h, const char *expression) {
  struct bpf_program fresh;
  /* Compiled before the lock is taken, so receiving threads are not held up by the compiler. The
     capture length of the handle goes into the program. */
  int rc = zorvik_compile_bpf(expression, h->caplen, &fresh);
  if (rc != 0)
    return rc;
  if (h->reentrant)
    pthread_rwlock_wrlock(&h->rx_lock);
  /* Under the write lock no reader is inside the old program, and any that follow see the new one.
     The old one can therefore be freed after the unlock, which keeps the locked part short. */
  struct bpf_program old = h->bpf_program;
  h->bpf_program = fresh;
  zorvik_flag_set(&h->bpf_active, 1);
  if (h->reentrant)
    pthread_rwlock_unlock(&h->rx_lock);
  zorvik_free_bpf(&old);
  return 0;
}

/* A filter the module takes replaces one that fell back to user space
 * before; else both would filter. A filter the module refuses falls back to
 * user space, and the module's old filter goes only once the new program is
 * in place: a failed change keeps the old filter on either side. */
int zorvik_set_bpf_filter(ZorvikHandle *h, const char *expression) {
  if (h == NULL)
    return -1;
  /* bpf_in_user_space forces the user-space program even when the module could filter. */
  int module_filters = !h->bpf_in_user_space && h->ops.set_bpf_filter != NULL;
  if (module_filters) {
    int rc = h->ops.set_bpf_filter(h, expression);
    if (rc == 0)
      drop_user_bpf(h);
    /* 0 means the module took the filter, and anything below -1 is a final error that leaves a
       user-space program as it was. So -2 is returned at once, while -1 goes on to the user-space
       program. */
    if (rc == 0 || rc < -1)
      return rc;
  }
  int rc = install_user_bpf(h, expression);
  /* For a short time both filters are active, which can only drop too much. Removing the module's
     first would let unfiltered packets through if the compilation then failed. */
  if (rc == 0 && module_filters && h->ops.remove_bpf_filter != NULL)
    (void)h->ops.remove_bpf_filter(h);
  return rc;
}

/* A program that fell back to user space goes too when the module removes
 * its own filter; else it would keep filtering after the removal. */
int zorvik_remove_bpf_filter(ZorvikHandle *h) {
  if (h == NULL)
    return -1;
  if (!h->bpf_in_user_space && h->ops.remove_bpf_filter != NULL) {
    int rc = h->ops.remove_bpf_filter(h);
    /* The user-space program goes whatever the module answered; the result is the module's alone. */
    drop_user_bpf(h);
    return rc;
  }
  /* With no program installed there was nothing to remove, which is reported as not supported
     rather than as success. */
  return drop_user_bpf(h) ? 0 : ZORVIK_ERR_NOT_SUPPORTED;
}

void zorvik_sync_indexes(ZorvikHandle *h) {
  if (h != NULL && h->ops.sync_indexes != NULL)
    h->ops.sync_indexes(h);
}

int zorvik_flush_tx_packets(ZorvikHandle *h) {
  /* Only a missing slot is reported. The module's own result is dropped, so 0 does not prove that
     the packets have left. */
  if (h == NULL || h->ops.flush_tx == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  (void)h->ops.flush_tx(h);
  return 0;
}

/* Burst and flow receives: only on an enabled handle that receives. */
static int recv_refused(ZorvikHandle *h, int has_slot) {
  /* The checks follow the order of zorvik_recv. has_slot is worked out by the caller, because each
     receive has a slot of its own. */
  if (h == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  if (!h->enabled)
    return ZORVIK_ERR_NOT_ENABLED;
  if (!has_slot || h->socket_mode == ZORVIK_SOCKET_SEND_ONLY)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return 0;
}

int zorvik_recv_burst(ZorvikHandle *h, void *packets, uint8_t count, uint8_t wait_for_packet) {
  /* The argument is evaluated before recv_refused can test the handle, hence the extra NULL check. */
  int rc = recv_refused(h, h != NULL && h->ops.recv_burst != NULL);
  if (rc != 0)
    return rc;
  zorvik_flag_set(&h->break_recv, 0);
  /* The burst comes straight from the module: trailer decoding, the user-space filter, the flow
     table and the reflector of zorvik_recv do not apply to it. */
  return h->ops.recv_burst(h, packets, count, wait_for_packet);
}

int zorvik_recv_flow(ZorvikHandle *h, void *flow, uint8_t wait_for_packet) {
  int rc = recv_refused(h, h != NULL && h->ops.recv_flow != NULL);
  if (rc != 0)
    return rc;
  /* Flow receives have no locked form, so a reentrant handle is refused. */
  if (h->reentrant)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  zorvik_flag_set(&h->break_recv, 0);
  return h->ops.recv_flow(h, flow, wait_for_packet);
}

uint32_t zorvik_get_link_speed(ZorvikHandle *h) {
  if (h == NULL)
    return 0;
  /* The fallback asks the system by device name, so modules without the slot still report a speed.
     A NULL handle gives 0. */
  if (h->ops.get_link_speed == NULL)
    return zorvik_ethtool_link_speed(h->device_name);
  return h->ops.get_link_speed(h);
}

/* ---- Slots passed through unchanged ---------------------------------- */

int zorvik_set_poll_watermark(ZorvikHandle *h, uint16_t packets) {
  if (h == NULL || h->ops.set_poll_watermark == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_poll_watermark(h, packets);
}

int zorvik_set_poll_threshold_timeout(ZorvikHandle *h, uint16_t timeout) {
  if (h == NULL || h->ops.set_poll_threshold_timeout == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_poll_threshold_timeout(h, timeout);
}

int zorvik_set_poll_duration(ZorvikHandle *h, uint32_t ms) {
  if (h == NULL || h->ops.set_poll_duration == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_poll_duration(h, ms);
}

int zorvik_set_channel_id(ZorvikHandle *h, uint32_t channel) {
  if (h == NULL || h->ops.set_channel_id == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_channel_id(h, channel);
}

int zorvik_set_channel_mask(ZorvikHandle *h, uint64_t mask) {
  if (h == NULL || h->ops.set_channel_mask == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_channel_mask(h, mask);
}

int zorvik_set_application_name(ZorvikHandle *h, const char *name) {
  if (h == NULL || h->ops.set_application_name == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_application_name(h, name);
}

int zorvik_set_application_stats(ZorvikHandle *h, const char *stats) {
  if (h == NULL || h->ops.set_application_stats == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_application_stats(h, stats);
}

char *zorvik_get_stats_file_name(ZorvikHandle *h, char *buf, uint32_t len) {
  /* The refusal is NULL because the function returns a pointer; buf is then left untouched. */
  if (h == NULL || h->ops.get_stats_file_name == NULL)
    return NULL;
  return h->ops.get_stats_file_name(h, buf, len);
}

int zorvik_bind(ZorvikHandle *h, const char *device_list) {
  if (h == NULL || h->ops.bind == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.bind(h, device_list);
}

uint8_t zorvik_get_rx_channel_count(ZorvikHandle *h) {
  /* Every device has at least one channel, so the fallback is 1 and callers can loop over the
     count without a special case. */
  if (h == NULL || h->ops.get_rx_channel_count == NULL)
    return 1;
  return h->ops.get_rx_channel_count(h);
}

int zorvik_set_filtering_sampling_rate(ZorvikHandle *h, uint32_t rate) {
  if (h == NULL || h->ops.set_filtering_sampling_rate == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_filtering_sampling_rate(h, rate);
}

int zorvik_get_poll_fd(ZorvikHandle *h) {
  /* -1 is no valid descriptor, so the result must be checked before it is handed to poll. */
  if (h == NULL || h->ops.get_poll_fd == NULL)
    return -1;
  return h->ops.get_poll_fd(h);
}

int zorvik_set_cluster_ext(ZorvikHandle *h, uint16_t cluster_id, uint16_t max_members, uint32_t type, uint32_t extra) {
  if (h == NULL || h->ops.set_cluster == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_cluster(h, cluster_id, max_members, type, extra);
}

int zorvik_remove_from_cluster(ZorvikHandle *h) {
  if (h == NULL || h->ops.remove_from_cluster == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.remove_from_cluster(h);
}

int zorvik_set_master_id(ZorvikHandle *h, uint32_t ring_id) {
  if (h == NULL || h->ops.set_master_id == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_master_id(h, ring_id);
}

int zorvik_set_master(ZorvikHandle *h, ZorvikHandle *master) {
  /* Only h is checked; master goes to the module as given, NULL included. */
  if (h == NULL || h->ops.set_master == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_master(h, master);
}

int zorvik_get_ring_id(ZorvikHandle *h) {
  if (h == NULL || h->ops.get_ring_id == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.get_ring_id(h);
}

uint32_t zorvik_get_queued_packets(ZorvikHandle *h) {
  /* 0 also stands for a module that cannot tell, so it does not prove an empty queue. */
  if (h == NULL || h->ops.get_queued_packets == NULL)
    return 0;
  return h->ops.get_queued_packets(h);
}

int zorvik_get_hash_filtering_rule_stats(ZorvikHandle *h, const ZorvikHashFilteringRule *rule, char *buf, uint32_t *len) {
  if (h == NULL || h->ops.get_hash_filtering_rule_stats == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.get_hash_filtering_rule_stats(h, rule, buf, len);
}

int zorvik_handle_hash_filtering_rule(ZorvikHandle *h, ZorvikHashFilteringRule *rule, uint8_t add) {
  if (h == NULL || h->ops.handle_hash_filtering_rule == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.handle_hash_filtering_rule(h, rule, add);
}

int zorvik_purge_idle_hash_rules(ZorvikHandle *h, uint16_t seconds) {
  if (h == NULL || h->ops.purge_idle_hash_rules == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.purge_idle_hash_rules(h, seconds);
}

int zorvik_add_filtering_rule(ZorvikHandle *h, ZorvikFilteringRule *rule) {
  if (h == NULL || h->ops.add_filtering_rule == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.add_filtering_rule(h, rule);
}

int zorvik_remove_filtering_rule(ZorvikHandle *h, uint16_t rule_id) {
  if (h == NULL || h->ops.remove_filtering_rule == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.remove_filtering_rule(h, rule_id);
}

int zorvik_purge_idle_rules(ZorvikHandle *h, uint16_t seconds) {
  if (h == NULL || h->ops.purge_idle_rules == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.purge_idle_rules(h, seconds);
}

int zorvik_get_filtering_rule_stats(ZorvikHandle *h, uint16_t rule_id, char *buf, uint32_t *len) {
  if (h == NULL || h->ops.get_filtering_rule_stats == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.get_filtering_rule_stats(h, rule_id, buf, len);
}

int zorvik_set_filtering_policy(ZorvikHandle *h, uint8_t policy) {
  if (h == NULL || h->ops.set_filtering_policy == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_filtering_policy(h, policy);
}

int zorvik_enable_rss_rehash(ZorvikHandle *h) {
  if (h == NULL || h->ops.enable_rss_rehash == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.enable_rss_rehash(h);
}

int zorvik_poll(ZorvikHandle *h, uint32_t ms) {
  if (h == NULL || h->ops.poll == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.poll(h, ms);
}

int zorvik_packet_available(ZorvikHandle *h) {
  /* The refusal is not zero, so a plain truth test would take it for a waiting packet. */
  if (h == NULL || h->ops.packet_available == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.packet_available(h);
}

int zorvik_get_device_mac(ZorvikHandle *h, uint8_t mac[6]) {
  if (h == NULL || h->ops.get_device_mac == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.get_device_mac(h, mac);
}

int zorvik_get_device_ifindex(ZorvikHandle *h, int32_t *ifindex) {
  if (h == NULL || h->ops.get_device_ifindex == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.get_device_ifindex(h, ifindex);
}

int zorvik_get_ifindex_by_name(ZorvikHandle *h, const char *name, int32_t *ifindex) {
  if (h == NULL || h->ops.get_ifindex_by_name == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.get_ifindex_by_name(h, name, ifindex);
}

int zorvik_get_slot_header_len(ZorvikHandle *h) {
  if (h == NULL || h->ops.get_slot_header_len == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.get_slot_header_len(h);
}

int zorvik_set_virtual_device(ZorvikHandle *h, const ZorvikVirtualDevice *device) {
  if (h == NULL || h->ops.set_virtual_device == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_virtual_device(h, device);
}

int zorvik_set_default_hw_action(ZorvikHandle *h, int action) {
  if (h == NULL || h->ops.set_default_hw_action == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.set_default_hw_action(h, action);
}

int zorvik_add_hw_rule(ZorvikHandle *h, ZorvikHwRule *rule) {
  if (h == NULL || h->ops.add_hw_rule == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.add_hw_rule(h, rule);
}

int zorvik_remove_hw_rule(ZorvikHandle *h, uint16_t rule_id) {
  if (h == NULL || h->ops.remove_hw_rule == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.remove_hw_rule(h, rule_id);
}

int zorvik_loopback_test(ZorvikHandle *h, char *buf, uint32_t len, uint32_t capacity) {
  if (h == NULL || h->ops.loopback_test == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.loopback_test(h, buf, len, capacity);
}

int zorvik_get_device_clock(ZorvikHandle *h, struct timespec *ts) {
  if (h == NULL || h->ops.get_device_clock == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.get_device_clock(h, ts);
}

int zorvik_bounce_packet(ZorvikHandle *h, uint32_t value) {
  if (h == NULL || h->ops.bounce_packet == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.bounce_packet(h, value);
}

int zorvik_recv_chunk(ZorvikHandle *h, void **chunk, void *chunk_info, uint8_t wait_for_packet) {
  /* Unlike burst and flow receives, this looks at neither the enabled state nor the socket mode
     and does not clear break_recv; the module gets the handle as it stands. */
  if (h == NULL || h->ops.recv_chunk == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.recv_chunk(h, chunk, chunk_info, wait_for_packet);
}

int zorvik_get_send_buffer(ZorvikHandle *h, void **buffer, uint32_t *len) {
  /* On refusal buffer and len keep the caller's values, so test the result before using them. */
  if (h == NULL || h->ops.get_send_buffer == NULL)
    return ZORVIK_ERR_NOT_SUPPORTED;
  return h->ops.get_send_buffer(h, buffer, len);
}
