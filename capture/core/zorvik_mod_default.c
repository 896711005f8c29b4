/* Default module: opens a device through the Zorvik kernel module and fills
 * the handle's operations with the module's socket options. */
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"

/* Turns operations on a handle into options of the Zorvik socket: setters and getters pack the
   argument in the size the option takes and pass it through zorvik_kopt_set or zorvik_kopt_get.
   zorvik_mod_open installs them in the handle's table and then sets up the ring; zorvik_mod_close
   releases ring and socket. Statistics are read straight from the mapped ring header, and frames
   are sent through the kmod seam, so neither needs an option. Getters that return a plain value
   signal failure with a fallback such as 0, 1, -1 or 0xFFFF. */
enum { kDefaultPollDurationMs = 500, kHashRuleStatsLen = 2048, kIfindexQueryLen = 32 };

/* These helpers pass the address of their own parameter, which is valid only during the call. The
   value's type fixes the argument length, so choose the helper by the byte count listed with the
   option. */
static int set_u8(ZorvikHandle *h, int option, uint8_t v) { return zorvik_kopt_set(h, option, &v, sizeof(v)); }
static int set_u16(ZorvikHandle *h, int option, uint16_t v) { return zorvik_kopt_set(h, option, &v, sizeof(v)); }
static int set_u32(ZorvikHandle *h, int option, uint32_t v) { return zorvik_kopt_set(h, option, &v, sizeof(v)); }

/* The length goes in as 4, and the length that comes back is dropped; callers see only the result
   code and the value. */
static int get_u32(ZorvikHandle *h, int option, uint32_t *v) {
  uint32_t len = sizeof(*v);
  return zorvik_kopt_get(h, option, v, &len);
}

void zorvik_warn_unmap(const void *address, uint64_t size) {
  fprintf(stderr, "[Zorvik] Warning: unable to unmap ring buffer memory [address=%p][size=%u]\n", address,
          (unsigned)size);
}

/* Every field is reset after its release, so a second close finds no ring and no descriptor and
   does nothing. A failed unmap only prints a warning, and the socket is still closed. */
void zorvik_mod_close(ZorvikHandle *h) {
  if (h->ring_memory != NULL && munmap(h->ring_memory, h->ring_size) != 0)
    zorvik_warn_unmap(h->ring_memory, h->ring_size);
  h->ring_memory = h->ring_slots = NULL;
  h->ring_header = NULL;
  h->ring_size = 0;
  /* The reader belongs to the socket closed below, so the handle must not keep the pointer. */
  h->kmod_reader = NULL;
  if (h->socket_fd >= 0)
    zorvik_kmod_close(h->socket_fd);
  h->socket_fd = -1;
}

static int mod_stats(ZorvikHandle *h, ZorvikStats *stats) {
  /* Without a mapped ring there are no counters to read, so the call fails and leaves stats
     untouched. */
  if (h->ring_header == NULL)
    return -1;
  /* The received count is what the library has read from the ring, not what the module inserted;
     packets still waiting are not in it. The two relaxed loads are separate, so the counters may
     be from slightly different moments. */
  stats->recv = __atomic_load_n(&h->ring_header->read_count, __ATOMIC_RELAXED);
  stats->drop = __atomic_load_n(&h->ring_header->lost, __ATOMIC_RELAXED);
  stats->unused = 0;
  return 0;
}

static int mod_set_poll_watermark(ZorvikHandle *h, uint16_t packets) {
  return set_u16(h, ZORVIK_SO_POLL_WATERMARK, packets);
}

static int mod_set_poll_threshold_timeout(ZorvikHandle *h, uint16_t timeout) {
  return set_u16(h, ZORVIK_SO_WATERMARK_TIMEOUT, timeout);
}

int zorvik_mod_set_poll_duration(ZorvikHandle *h, uint32_t ms) {
  h->poll_duration_ms = (uint16_t)ms;
  return 0;
}

int zorvik_mod_set_channel_id(ZorvikHandle *h, uint32_t channel) {
  /* Selects a single channel as a one-bit mask: channel 3 gives 0x8. The modulo keeps the shift
     below 64, where it would be undefined, so channel 70 selects bit 6. */
  return zorvik_set_channel_mask(h, UINT64_C(1) << (channel % 64));
}

static int mod_set_channel_mask(ZorvikHandle *h, uint64_t mask) {
  return zorvik_kopt_set(h, ZORVIK_SO_CHANNEL_MASK, &mask, sizeof(mask));
}

int zorvik_mod_set_application_name(ZorvikHandle *h, const char *name) {
  if (name == NULL)
    return -1;
  /* The length leaves out the terminating zero, so the text travels as bare characters. */
  return zorvik_kopt_set(h, ZORVIK_SO_APPLICATION_NAME, name, (uint32_t)strlen(name));
}

int zorvik_mod_set_application_stats(ZorvikHandle *h, const char *stats) {
  if (stats == NULL)
    return -1;
  return zorvik_kopt_set(h, ZORVIK_SO_APPLICATION_STATS, stats, (uint32_t)strlen(stats));
}

/* len is a local copy, so the caller learns success from the returned pointer but not how many
   bytes were written. */
char *zorvik_mod_get_stats_file_name(ZorvikHandle *h, char *buf, uint32_t len) {
  if (buf == NULL)
    return NULL;
  return zorvik_kopt_get(h, ZORVIK_SO_GET_STATS_FILE_NAME, buf, &len) == 0 ? buf : NULL;
}

static int mod_set_vlan_id(ZorvikHandle *h, uint16_t vlan_id) { return set_u16(h, ZORVIK_SO_VLAN_ID, vlan_id); }

static int mod_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush) {
  /* Each frame goes out with the address stored in the handle, which must be filled in before the
     first send. The byte count or negative result is passed back as an int. */
  return (int)zorvik_kmod_send(h->socket_fd, frame, len, (const struct sockaddr *)&h->send_address,
                               sizeof(h->send_address), flush);
}

/* Frames sent without flush may wait in the stand-in for the end of the
 * caller's batch; over the kernel module they are already out. */
static int mod_flush_tx(ZorvikHandle *h) { return zorvik_kmod_flush(h->socket_fd); }

/* Falls back to one channel when the module gives no answer, so callers can still loop over
   channels. Larger counts are capped to fit the return type: 300 becomes 255. */
static uint8_t mod_get_rx_channel_count(ZorvikHandle *h) {
  uint32_t n = 0;
  if (get_u32(h, ZORVIK_SO_GET_RX_CHANNELS, &n) != 0)
    return 1;
  return n > 255 ? 255 : (uint8_t)n;
}

static int mod_set_sampling_rate(ZorvikHandle *h, uint32_t rate) {
  return set_u32(h, ZORVIK_SO_SAMPLING_RATE, rate);
}

static int mod_set_filtering_sampling_rate(ZorvikHandle *h, uint32_t rate) {
  return set_u32(h, ZORVIK_SO_FILTERING_SAMPLING_RATE, rate);
}

static int mod_get_poll_fd(ZorvikHandle *h) { return h->socket_fd; }

int zorvik_mod_set_direction(ZorvikHandle *h, int32_t direction) {
  return set_u32(h, ZORVIK_SO_DIRECTION, (uint32_t)direction);
}

int zorvik_mod_set_socket_mode(ZorvikHandle *h, int32_t mode) {
  return set_u32(h, ZORVIK_SO_SOCKET_MODE, (uint32_t)mode);
}

static int mod_set_cluster(ZorvikHandle *h, uint16_t id, uint16_t max_members, uint32_t type, uint32_t extra) {
  /* Packed to exactly the 12 bytes the option takes. In memory extra comes before type, the
     reverse of the parameter order, so keep the initializer in field order. */
  struct __attribute__((packed)) {
    uint16_t id;
    uint16_t max_members;
    uint32_t extra;
    uint32_t type;
  } arg = {id, max_members, extra, type};
  return zorvik_kopt_set(h, ZORVIK_SO_ADD_TO_CLUSTER, &arg, sizeof(arg));
}

static int mod_remove_from_cluster(ZorvikHandle *h) {
  return zorvik_kopt_set(h, ZORVIK_SO_REMOVE_FROM_CLUSTER, NULL, 0);
}

static int mod_set_master_id(ZorvikHandle *h, uint32_t ring_id) {
  return set_u32(h, ZORVIK_SO_MASTER_ID, ring_id);
}

static int mod_set_master(ZorvikHandle *h, ZorvikHandle *master) {
  /* A negative id means the master's ring could not be identified; stopping here keeps it from
     being sent as a huge unsigned number. */
  int id = zorvik_get_ring_id(master);
  if (id < 0)
    return -1;
  return zorvik_set_master_id(h, (uint32_t)id);
}

int zorvik_mod_get_ring_id(ZorvikHandle *h) {
  uint32_t id = 0;
  if (get_u32(h, ZORVIK_SO_GET_RING_ID, &id) != 0)
    return -1;
  return (int)id;
}

static uint32_t mod_get_queued_packets(ZorvikHandle *h) {
  uint32_t n = 0;
  /* A failed query looks the same as an empty queue: both give 0. */
  return get_u32(h, ZORVIK_SO_GET_QUEUED_PACKETS, &n) == 0 ? n : 0;
}

static int mod_get_hash_rule_stats(ZorvikHandle *h, const ZorvikHashFilteringRule *rule, char *buf,
                                   uint32_t *len) {
  if (rule == NULL || buf == NULL || len == NULL)
    return -1;
  /* One buffer serves both ways: the rule goes in at the front with zeros behind it, and the
     answer replaces it. The caller's buffer may therefore be shorter than the 2048 bytes the
     option works with. */
  char query[kHashRuleStatsLen];
  memset(query, 0, sizeof(query));
  memcpy(query, rule, sizeof(*rule));
  uint32_t qlen = sizeof(query);
  int rc = zorvik_kopt_get(h, ZORVIK_SO_GET_HASH_RULE_STATS, query, &qlen);
  if (rc < 0)
    return rc;
  /* Copies no more than the caller's room or the answer's length. With room for 4096 and an answer
     of 2048, *len becomes 2048; with room for 100, the answer is cut to 100. */
  if (*len > qlen)
    *len = qlen;
  memcpy(buf, query, *len);
  return 0;
}

static int mod_purge_idle_hash_rules(ZorvikHandle *h, uint16_t seconds) {
  return set_u16(h, ZORVIK_SO_PURGE_IDLE_HASH_RULES, seconds);
}

static int mod_purge_idle_rules(ZorvikHandle *h, uint16_t seconds) {
  return set_u16(h, ZORVIK_SO_PURGE_IDLE_RULES, seconds);
}

static int mod_get_filtering_rule_stats(ZorvikHandle *h, uint16_t rule_id, char *buf, uint32_t *len) {
  /* The buffer must hold at least the two id bytes, since the id is written into it before the
     query. */
  if (buf == NULL || len == NULL || *len < sizeof(rule_id))
    return -1;
  /* The caller's buffer carries the rule id in and the statistics out, so its earlier content is
     lost even when the query fails. */
  memcpy(buf, &rule_id, sizeof(rule_id));
  return zorvik_kopt_get(h, ZORVIK_SO_GET_RULE_STATS, buf, len);
}

int zorvik_mod_set_filtering_policy(ZorvikHandle *h, uint8_t policy) {
  int rc = set_u8(h, ZORVIK_SO_FILTERING_POLICY, policy);
  /* The handle remembers the policy only once the module has accepted it, so a refused change
     leaves the old value in place. */
  if (rc == 0)
    h->filtering_policy = policy;
  if (rc < 0)
    return rc;
  /* The hardware default policy step has nothing to do on these devices. */
  return 0;
}

static int mod_enable_rss_rehash(ZorvikHandle *h) { return set_u8(h, ZORVIK_SO_RSS_REHASH, 0); }

static int mod_get_version(ZorvikHandle *h, uint32_t *version) {
  return get_u32(h, ZORVIK_SO_GET_VERSION, version);
}

static int mod_get_device_mac(ZorvikHandle *h, uint8_t mac[6]) {
  uint32_t len = 6;
  return zorvik_kopt_get(h, ZORVIK_SO_GET_MAC, mac, &len);
}

static int mod_get_device_ifindex(ZorvikHandle *h, int32_t *ifindex) {
  return get_u32(h, ZORVIK_SO_GET_IFINDEX, (uint32_t *)ifindex);
}

/* The module's answer, else the interface index the system knows. */
static int mod_get_ifindex_by_name(ZorvikHandle *h, const char *name, int32_t *ifindex) {
  if (name == NULL || ifindex == NULL)
    return -1;
  char query[kIfindexQueryLen];
  memset(query, 0, sizeof(query));
  /* Copies at most 31 characters into the zeroed buffer, so the name always ends in a zero byte.
     Longer names are cut for this query only; the fallback below uses the full name. */
  strncpy(query, name, sizeof(query) - 1);
  uint32_t len = sizeof(query);
  if (zorvik_kopt_get(h, ZORVIK_SO_GET_IFINDEX_BY_NAME, query, &len) == 0) {
    /* The answer overwrites the start of the name, so the index is read from the first four bytes
       of the same buffer. */
    memcpy(ifindex, query, sizeof(*ifindex));
    return 0;
  }
  int32_t system = zorvik_system_ifindex(name);
  if (system < 0)
    return -1;
  *ifindex = system;
  return 0;
}

static int mod_get_slot_header_len(ZorvikHandle *h) {
  uint16_t len16 = 0;
  uint32_t len = sizeof(len16);
  /* 0xFFFF marks failure because 0 would pass for a length; callers must test for it before using
     the result in slot arithmetic. */
  if (zorvik_kopt_get(h, ZORVIK_SO_GET_SLOT_HEADER_LEN, &len16, &len) != 0)
    return 0xFFFF;
  return len16;
}

static int mod_set_virtual_device(ZorvikHandle *h, const ZorvikVirtualDevice *device) {
  if (device == NULL)
    return -1;
  return zorvik_kopt_set(h, ZORVIK_SO_VIRTUAL_DEVICE, device, sizeof(*device));
}

static int mod_loopback_test(ZorvikHandle *h, char *buf, uint32_t len, uint32_t capacity) {
  if (buf == NULL)
    return -1;
  /* Offers the smaller of the two sizes, so a len of 2000 with a capacity of 1500 asks for 1500.
     The length answered stays in n and is not returned. */
  uint32_t n = len < capacity ? len : capacity;
  return zorvik_kopt_get(h, ZORVIK_SO_GET_LOOPBACK_TEST, buf, &n);
}

/* Enabling and disabling send the same zero byte; the option number alone tells them apart. */
int zorvik_mod_enable_ring(ZorvikHandle *h) { return set_u8(h, ZORVIK_SO_ENABLE_RING, 0); }

static int mod_disable_ring(ZorvikHandle *h) { return set_u8(h, ZORVIK_SO_DISABLE_RING, 0); }

/* The operation returns nothing, so a failed option is dropped on purpose. */
static void mod_shutdown(ZorvikHandle *h) { (void)set_u32(h, ZORVIK_SO_SHUTDOWN, 0); }

/* Marks the packet received last by writing value into its slot header. The checks run in a fixed
   order with distinct results: bounce not enabled, a handle mode that does not support it, then no
   packet received yet. */
static int mod_bounce_packet(ZorvikHandle *h, uint32_t value) {
  if (!h->rx_bounce)
    return -5;
  if (h->reentrant || !h->long_header)
    return ZORVIK_ERR_NOT_SUPPORTED;
  if (h->last_slot == NULL)
    return -3;
  /* Offset 48 lies inside the slot header, so the packet bytes stay unchanged. The write goes to
     the slot itself, not to a copy. */
  memcpy((uint8_t *)h->last_slot + ZORVIK_SLOT_BOUNCE_OFF, &value, sizeof(value));
  return 0;
}

/* Asks the system by device name instead of using the socket, so it depends on device_name being
   set in the handle. */
uint32_t zorvik_mod_get_link_speed(ZorvikHandle *h) { return zorvik_ethtool_link_speed(h->device_name); }

/* Replaces the listed entries and touches no others. A new operation needs its line here, or the
   table keeps whatever the handle held before. */
void zorvik_mod_fill_ops(ZorvikHandle *h) {
  ZorvikOps *o = &h->ops;
  o->close = zorvik_mod_close;
  o->stats = mod_stats;
  o->recv = zorvik_mod_recv;
  o->set_poll_watermark = mod_set_poll_watermark;
  o->set_poll_threshold_timeout = mod_set_poll_threshold_timeout;
  o->set_poll_duration = zorvik_mod_set_poll_duration;
  o->set_channel_id = zorvik_mod_set_channel_id;
  o->set_channel_mask = mod_set_channel_mask;
  o->set_application_name = zorvik_mod_set_application_name;
  o->set_application_stats = zorvik_mod_set_application_stats;
  o->get_stats_file_name = zorvik_mod_get_stats_file_name;
  o->set_vlan_id = mod_set_vlan_id;
  o->bind = zorvik_mod_bind;
  o->send = mod_send;
  o->flush_tx = mod_flush_tx;
  o->get_rx_channel_count = mod_get_rx_channel_count;
  o->set_sampling_rate = mod_set_sampling_rate;
  o->set_filtering_sampling_rate = mod_set_filtering_sampling_rate;
  o->get_poll_fd = mod_get_poll_fd;
  o->set_direction = zorvik_mod_set_direction;
  o->set_socket_mode = zorvik_mod_set_socket_mode;
  o->set_cluster = mod_set_cluster;
  o->remove_from_cluster = mod_remove_from_cluster;
  o->set_master_id = mod_set_master_id;
  o->set_master = mod_set_master;
  o->get_ring_id = zorvik_mod_get_ring_id;
  o->get_queued_packets = mod_get_queued_packets;
  o->get_hash_filtering_rule_stats = mod_get_hash_rule_stats;
  o->handle_hash_filtering_rule = zorvik_mod_handle_hash_rule;
  o->purge_idle_hash_rules = mod_purge_idle_hash_rules;
  o->add_filtering_rule = zorvik_mod_add_filtering_rule;
  o->remove_filtering_rule = zorvik_mod_remove_filtering_rule;
  o->purge_idle_rules = mod_purge_idle_rules;
  o->get_filtering_rule_stats = mod_get_filtering_rule_stats;
  o->set_filtering_policy = zorvik_mod_set_filtering_policy;
  o->enable_rss_rehash = mod_enable_rss_rehash;
  o->poll = zorvik_mod_poll;
  o->packet_available = zorvik_mod_packet_available;
  o->get_version = mod_get_version;
  o->get_device_mac = mod_get_device_mac;
  o->get_device_ifindex = mod_get_device_ifindex;
  o->get_ifindex_by_name = mod_get_ifindex_by_name;
  o->get_slot_header_len = mod_get_slot_header_len;
  o->set_virtual_device = mod_set_virtual_device;
  o->add_hw_rule = zorvik_mod_add_hw_rule;
  o->remove_hw_rule = zorvik_mod_remove_hw_rule;
  o->loopback_test = mod_loopback_test;
  o->enable_ring = zorvik_mod_enable_ring;
  o->disable_ring = mod_disable_ring;
  o->shutdown = mod_shutdown;
  o->set_bpf_filter = zorvik_mod_set_bpf_filter;
  o->remove_bpf_filter = zorvik_mod_remove_bpf_filter;
  o->bounce_packet = mod_bounce_packet;
  o->get_link_speed = zorvik_mod_get_link_speed;
  /* Also resets the poll duration to 500 ms, so a duration chosen before this call is lost; set it
     after opening. */
  h->poll_duration_ms = kDefaultPollDurationMs;
}

/* The table is filled first, so the operations are already in place while the ring is set up. The
   result is that of the ring setup. */
int zorvik_mod_open(ZorvikHandle *h) {
  zorvik_mod_fill_ops(h);
  return zorvik_mod_ring_setup(h);
}
