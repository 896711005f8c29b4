/* Inside of the stand-in Xandri library: the module's tables shared by its
 * naming and its detection halves. */
#ifndef XANDRI_STANDIN_H
#define XANDRI_STANDIN_H

#include <stdint.h>

#include "flowtable/xandri_abi.h"

#define XS_EXPORT __attribute__((visibility("default")))

#ifndef XANDRI_STANDIN_REVISION
#define XANDRI_STANDIN_REVISION 14803
#endif

#define XS_BUILTIN_PROTOCOLS 250u
#define XS_MAX_PROTOCOLS 512u
#define XS_NAME_SIZE 32
#define XS_MAX_RULES 256

/* Protocol ids of the stand-in. */
enum {
  XS_UNKNOWN = 0,
  XS_RELAY = 3,   /* slow: a TCP line protocol seen only after three packets */
  XS_DNS = 5,
  XS_HTTP = 7,
  XS_NTP = 9,
  XS_VOICE = 77,  /* slow: an RTP stream seen only after four packets */
  XS_ESP = 79,
  XS_GRE = 80,
  XS_ICMP = 81,
  XS_IGMP = 82,
  XS_OSPF = 85,
  XS_TLS = 91,
  XS_SSH = 92,
  XS_ICMPV6 = 102,
  XS_STREAMLY = 120, /* an application of HTTP, by host */
};

typedef struct XsPortRule {
  uint8_t l4_protocol;
  uint16_t port;
  uint16_t protocol;
} XsPortRule;

typedef struct XsHostRule {
  char suffix[XANDRI_HOST_NAME_SIZE];
  int value; /* protocol id or category */
} XsHostRule;

typedef struct XsNetRule {
  uint32_t network, mask;
  uint16_t protocol;
} XsNetRule;

struct XandriModule {
  int guess_on_giveup;
  int finalized;
  int categories_enabled;
  uint32_t protocol_count;
  char names[XS_MAX_PROTOCOLS][XS_NAME_SIZE];
  int32_t category_of[XS_MAX_PROTOCOLS];
  XsPortRule ports[XS_MAX_RULES];
  unsigned port_count;
  XsHostRule hosts[XS_MAX_RULES]; /* host suffix -> application */
  unsigned host_count;
  XsHostRule host_categories[XS_MAX_RULES];
  unsigned host_category_count;
  XsNetRule nets[XS_MAX_RULES];
  unsigned net_count;
};

/* Module half, used by detection. */
int xs_host_ends_with(const char *host, const char *suffix);
uint16_t xs_port_guess(const XandriModule *m, uint8_t l4_protocol, uint16_t sport, uint16_t dport);
uint16_t xs_net_guess(const XandriModule *m, uint32_t address);
int32_t xs_category_for(const XandriModule *m, uint16_t protocol, const char *host);

#endif
