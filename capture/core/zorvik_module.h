/* The module table and the default module's operations, which other modules
 * reuse on their own sockets. */
#ifndef ZORVIK_MODULE_H
#define ZORVIK_MODULE_H

#include "core/zorvik_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the module table. */
typedef struct ZorvikModule {
  const char *name;
  int (*open)(ZorvikHandle *h);       /* 0, or negative with errno set */
  ZorvikDevice *(*list_devices)(void); /* NULL: the module cannot list */
} ZorvikModule;

/* The rows in their fixed order, ended by a row without a name. */
extern const ZorvikModule zorvik_modules[];

/* Row whose "name:" starts device_name, or NULL. */
const ZorvikModule *zorvik_module_for(const char *device_name);

/* Default module (kernel module rings). */
int zorvik_mod_open(ZorvikHandle *h);
/* The default module's operations and poll duration, without a ring: for
 * modules that keep most of its socket options. */
void zorvik_mod_fill_ops(ZorvikHandle *h);
/* "vq" module: VQ devices and cluster queues. */
int zorvik_vq_mod_open(ZorvikHandle *h);
ZorvikDevice *zorvik_mod_list_devices(void);
int zorvik_mod_ring_setup(ZorvikHandle *h);
/* Maps the ring of the handle's socket after checking its version; on
 * failure the socket is closed and errno set (EINVAL for a wrong version). */
int zorvik_mod_map_ring(ZorvikHandle *h);
void zorvik_mod_close(ZorvikHandle *h);
int zorvik_mod_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr, uint8_t wait);
int zorvik_mod_poll(ZorvikHandle *h, uint32_t ms);
int zorvik_mod_packet_available(ZorvikHandle *h);
int zorvik_mod_bind(ZorvikHandle *h, const char *device_list);
int zorvik_mod_set_direction(ZorvikHandle *h, int32_t direction);
int zorvik_mod_set_socket_mode(ZorvikHandle *h, int32_t mode);
int zorvik_mod_set_channel_id(ZorvikHandle *h, uint32_t channel);
int zorvik_mod_set_application_name(ZorvikHandle *h, const char *name);
int zorvik_mod_set_application_stats(ZorvikHandle *h, const char *stats);
char *zorvik_mod_get_stats_file_name(ZorvikHandle *h, char *buf, uint32_t len);
int zorvik_mod_get_ring_id(ZorvikHandle *h);
int zorvik_mod_set_filtering_policy(ZorvikHandle *h, uint8_t policy);
int zorvik_mod_handle_hash_rule(ZorvikHandle *h, ZorvikHashFilteringRule *rule, uint8_t add);
uint32_t zorvik_mod_get_link_speed(ZorvikHandle *h);
int zorvik_mod_set_poll_duration(ZorvikHandle *h, uint32_t ms);
int zorvik_mod_enable_ring(ZorvikHandle *h);
int zorvik_mod_detach_bpf(ZorvikHandle *h);
int zorvik_mod_set_bpf_filter(ZorvikHandle *h, const char *expression);
int zorvik_mod_remove_bpf_filter(ZorvikHandle *h);
int zorvik_mod_get_device_type(ZorvikHandle *h);
int zorvik_mod_set_option140(ZorvikHandle *h);
int zorvik_mod_add_filtering_rule(ZorvikHandle *h, ZorvikFilteringRule *rule);
int zorvik_mod_remove_filtering_rule(ZorvikHandle *h, uint16_t rule_id);
int zorvik_mod_add_hw_rule(ZorvikHandle *h, ZorvikHwRule *rule);
int zorvik_mod_remove_hw_rule(ZorvikHandle *h, uint16_t rule_id);

/* The "stack" module (sends into the host stack) and the "pcap" module
 * (capture files and live interfaces through libpcap). */
int zorvik_mod_stack_open(ZorvikHandle *h);
int zorvik_pcap_open(ZorvikHandle *h);
int zorvik_timeline_open(ZorvikHandle *h);

/* Kernel-module socket options on the handle's socket (through the seam). */
int zorvik_kopt_set(ZorvikHandle *h, int option, const void *value, uint32_t len);
int zorvik_kopt_get(ZorvikHandle *h, int option, void *value, uint32_t *len);

/* "[Zorvik] Warning: unable to unmap ring buffer memory ..." on stderr. */
void zorvik_warn_unmap(const void *address, uint64_t size);
/* Interface index from SIOCGIFINDEX on a socket of our own, -1 on failure. */
int32_t zorvik_system_ifindex(const char *ifname);

/* Process-wide switch of the timestamp debug prints (ZORVIK_DEBUG_TS). */
extern int zorvik_debug_ts;

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_MODULE_H */
