/* Stand-in Xandri library: module, protocol and category names, guesses by
 * port and address, the protocols and categories files. */
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "xandri_standin.h"

/* Builds and holds the module that detection consults: names and categories by protocol id, and
   rule tables for ports, hosts, networks and host categories. Init fills in the built-in entries,
   the file loaders append to the same tables, and lookups scan the rules from the start, so a
   built-in rule beats a later one from a file. Host categories have no effect until they are
   enabled. The category names are shared by the whole process and filled in by init, so init has
   to run before they are looked up or a categories file is loaded. */
static const struct {
  uint16_t id;
  const char *name;
  int32_t category;
} named_protocols[] = {
    {XS_UNKNOWN, "Unknown", 0},   {1, "FTP_CONTROL", 4},    {2, "POP3", 3},
    {XS_RELAY, "Relay", 9},       {4, "SMTP", 3},           {XS_DNS, "DNS", 14},
    {6, "IMAP", 3},               {XS_HTTP, "HTTP", 5},     {8, "MDNS", 14},
    {XS_NTP, "NTP", 18},          {22, "SIP", 10},          {23, "RDP", 12},
    {XS_VOICE, "Voice", 10},      {XS_ESP, "IPsec", 2},     {XS_GRE, "GRE", 14},
    {XS_ICMP, "ICMP", 14},        {XS_IGMP, "IGMP", 14},    {XS_OSPF, "OSPF", 14},
    {XS_TLS, "TLS", 5},           {XS_SSH, "SSH", 12},      {XS_ICMPV6, "ICMPV6", 14},
    {XS_STREAMLY, "Streamly", 17},
};

static const char *const named_categories[] = {
    "Unspecified", "Media",   "VPN",          "Email",  "DataTransfer", "Web",
    "SocialNetwork", "Download", "Game",      "Chat",   "VoIP",         "Database",
    "RemoteAccess", "Cloud",  "Network",      "Collaborative", "RPC",   "Streaming",
    "System",      "SoftwareUpdate",
};
#define NAMED_CATEGORIES (sizeof(named_categories) / sizeof(named_categories[0]))

static char category_names[XANDRI_CATEGORY_COUNT][XS_NAME_SIZE];

static const XsPortRule builtin_ports[] = {
    {17, 53, XS_DNS},  {6, 53, XS_DNS},   {6, 80, XS_HTTP},  {6, 8080, XS_HTTP},
    {6, 443, XS_TLS},  {6, 22, XS_SSH},   {17, 123, XS_NTP}, {6, 25, 4},
};

XS_EXPORT XandriModule *xandri_init_detection_module(void *reserved, int mode) {
  (void)reserved;
  (void)mode;
  XandriModule *m = calloc(1, sizeof(*m));
  if (m == NULL)
    return NULL;
  m->guess_on_giveup = 1;
  m->protocol_count = XS_BUILTIN_PROTOCOLS;
  /* Every built-in id gets a placeholder first, so ids without an entry in the table still have a
     name; the table then overwrites its own. */
  for (uint32_t id = 0; id < XS_BUILTIN_PROTOCOLS; id++)
    snprintf(m->names[id], XS_NAME_SIZE, "Proto%u", id);
  for (size_t i = 0; i < sizeof(named_protocols) / sizeof(named_protocols[0]); i++) {
    snprintf(m->names[named_protocols[i].id], XS_NAME_SIZE, "%s", named_protocols[i].name);
    m->category_of[named_protocols[i].id] = named_protocols[i].category;
  }
  for (int c = 0; c < XANDRI_CATEGORY_COUNT; c++) {
    if ((size_t)c < NAMED_CATEGORIES)
      snprintf(category_names[c], XS_NAME_SIZE, "%s", named_categories[c]);
    else
      snprintf(category_names[c], XS_NAME_SIZE, "Category%d", c);
  }
  memcpy(m->ports, builtin_ports, sizeof(builtin_ports));
  m->port_count = sizeof(builtin_ports) / sizeof(builtin_ports[0]);
  snprintf(m->hosts[0].suffix, sizeof(m->hosts[0].suffix), "streamly.test");
  m->hosts[0].value = XS_STREAMLY;
  m->host_count = 1;
  return m;
}

XS_EXPORT void xandri_finalize_initialization(XandriModule *m) { m->finalized = 1; }

XS_EXPORT void xandri_exit_detection_module(XandriModule *m) { free(m); }

XS_EXPORT uint16_t xandri_get_api_version(void) { return XANDRI_STANDIN_REVISION; }

XS_EXPORT const char *xandri_revision(void) {
  return XANDRI_STANDIN_REVISION == 14803 ? "6.1.0-14803-standin" : "6.0.9-14802-standin";
}

XS_EXPORT int xandri_set_config(XandriModule *m, const char *protocol, const char *key,
                                const char *value) {
  (void)protocol;
  if (m == NULL || key == NULL || value == NULL)
    return -1;
  if (strcmp(key, "dpi.guess_on_giveup") == 0) {
    m->guess_on_giveup = atoi(value) != 0;
    return 0;
  }
  return -1;
}

XS_EXPORT uint32_t xandri_detection_get_sizeof_xandri_flow_struct(void) {
  return sizeof(XandriFlow);
}

/* The caller allocates the flow, with the size reported above, so the memory must come from malloc
   or calloc. */
XS_EXPORT void xandri_free_flow(XandriFlow *flow) { free(flow); }

XS_EXPORT uint32_t xandri_get_num_protocols(XandriModule *m) { return m->protocol_count; }

XS_EXPORT const char *xandri_get_proto_by_id(XandriModule *m, uint16_t id) {
  return id < m->protocol_count ? m->names[id] : NULL;
}

XS_EXPORT uint16_t xandri_get_proto_by_name(XandriModule *m, const char *name) {
  /* Starts at 1 because id 0 stands for no protocol. */
  for (uint32_t id = 1; id < m->protocol_count; id++)
    if (strcasecmp(m->names[id], name) == 0)
      return (uint16_t)id;
  return XS_UNKNOWN;
}

XS_EXPORT char *xandri_protocol2name(XandriModule *m, XandriProtocol p, char *buffer,
                                     uint32_t size) {
  /* Ids out of range count as 0. HTTP with Streamly gives "HTTP.Streamly"; a guess with only the
     master DNS gives "DNS". */
  uint16_t master = p.master_protocol < m->protocol_count ? p.master_protocol : 0;
  uint16_t app = p.app_protocol < m->protocol_count ? p.app_protocol : 0;
  if (master != 0 && app != 0 && master != app)
    snprintf(buffer, size, "%s.%s", m->names[master], m->names[app]);
  else
    snprintf(buffer, size, "%s", m->names[app != 0 ? app : master]);
  return buffer;
}

XS_EXPORT const char *xandri_category_get_name(XandriModule *m, int category) {
  (void)m;
  return category >= 0 && category < XANDRI_CATEGORY_COUNT ? category_names[category] : NULL;
}

int xs_host_ends_with(const char *host, const char *suffix) {
  size_t h = strlen(host), s = strlen(suffix);
  if (s == 0 || s > h || strcasecmp(host + h - s, suffix) != 0)
    return 0;
  /* The suffix must start at a label: for video.streamly.test (19) and streamly.test (13) host[5]
     is the dot, while notstreamly.test has 't' at host[2] and fails. */
  return s == h || host[h - s - 1] == '.';
}

uint16_t xs_port_guess(const XandriModule *m, uint8_t l4_protocol, uint16_t sport,
                       uint16_t dport) {
  /* All rules are tried on the destination port before any on the source: TCP from 443 to 80 is
     HTTP, not TLS. */
  for (unsigned i = 0; i < m->port_count; i++)
    if (m->ports[i].l4_protocol == l4_protocol && (m->ports[i].port == dport))
      return m->ports[i].protocol;
  for (unsigned i = 0; i < m->port_count; i++)
    if (m->ports[i].l4_protocol == l4_protocol && (m->ports[i].port == sport))
      return m->ports[i].protocol;
  return XS_UNKNOWN;
}

/* The address is in host byte order, like the rules. Rules are tried in load order, not by longest
   prefix, so a /16 loaded before a /24 inside it hides the /24. */
uint16_t xs_net_guess(const XandriModule *m, uint32_t address) {
  for (unsigned i = 0; i < m->net_count; i++)
    if ((address & m->nets[i].mask) == m->nets[i].network)
      return m->nets[i].protocol;
  return XS_UNKNOWN;
}

XS_EXPORT uint16_t xandri_network_ptree_match(XandriModule *m, uint32_t address_v4) {
  return xs_net_guess(m, address_v4);
}

/* A matching host rule overrides the protocol's own category, but only once categories are
   enabled. Protocols added from a file have category 0. */
int32_t xs_category_for(const XandriModule *m, uint16_t protocol, const char *host) {
  if (host != NULL && host[0] != '\0' && m->categories_enabled)
    for (unsigned i = 0; i < m->host_category_count; i++)
      if (xs_host_ends_with(host, m->host_categories[i].suffix))
        return m->host_categories[i].value;
  return protocol < m->protocol_count ? m->category_of[protocol] : 0;
}

XS_EXPORT int xandri_load_hostname_category(XandriModule *m, const char *host, int category) {
  if (m->host_category_count == XS_MAX_RULES || category < 0 ||
      category >= XANDRI_CATEGORY_COUNT)
    return -1;
  XsHostRule *r = &m->host_categories[m->host_category_count++];
  snprintf(r->suffix, sizeof(r->suffix), "%s", host);
  r->value = category;
  return 0;
}

XS_EXPORT int xandri_enable_loaded_categories(XandriModule *m) {
  m->categories_enabled = 1;
  return (int)m->host_category_count;
}

/* Works in place: writes NULs over trailing blanks and returns a pointer into s, so the string
   must be writable and the result lives only as long as it does. */
static char *trim(char *s) {
  while (isspace((unsigned char)*s))
    s++;
  char *e = s + strlen(s);
  while (e > s && isspace((unsigned char)e[-1]))
    *--e = '\0';
  return s;
}

/* The id of a protocol name, added as a new protocol when unknown. */
static int protocol_for_name(XandriModule *m, const char *name) {
  uint16_t id = xandri_get_proto_by_name(m, name);
  if (id != XS_UNKNOWN)
    return id;
  if (m->protocol_count == XS_MAX_PROTOCOLS)
    return -1;
  snprintf(m->names[m->protocol_count], XS_NAME_SIZE, "%s", name);
  /* The new id is the old count, so added ids follow the built-in ones without gaps and the range
     checks against protocol_count hold. */
  return (int)m->protocol_count++;
}

/* One line of a protocols file: "tcp:8081,8082@Name", "udp:9999@Name",
 * "host:\"suffix\"@Name" or "ip:198.18.5.0/24@Name". */
static int protocols_line(XandriModule *m, char *line) {
  /* The last '@' and the first ':' split the line; a colon found only behind the '@' is refused.
     "tcp:8081,8082@Name" becomes "tcp", "8081,8082" and "Name". */
  char *at = strrchr(line, '@');
  char *colon = strchr(line, ':');
  if (at == NULL || colon == NULL || colon > at)
    return -1;
  *at = '\0';
  *colon = '\0';
  /* The name is registered before the rule is checked, so a line that fails below can still leave
     a new protocol behind. */
  int id = protocol_for_name(m, trim(at + 1));
  if (id <= 0)
    return -1;
  char *kind = trim(line), *what = trim(colon + 1);
  if (strcmp(kind, "tcp") == 0 || strcmp(kind, "udp") == 0) {
    for (char *port = strtok(what, ","); port != NULL; port = strtok(NULL, ",")) {
      long p = strtol(port, NULL, 10);
      if (p <= 0 || p > 65535 || m->port_count == XS_MAX_RULES)
        return -1;
      XsPortRule r = {(uint8_t)(kind[0] == 't' ? 6 : 17), (uint16_t)p, (uint16_t)id};
      m->ports[m->port_count++] = r;
    }
    return 0;
  }
  if (strcmp(kind, "host") == 0) {
    size_t n = strlen(what);
    /* Three characters at least: two quotes and one character of suffix, as an empty suffix would
       never match. */
    if (n < 3 || what[0] != '"' || what[n - 1] != '"' || m->host_count == XS_MAX_RULES)
      return -1;
    what[n - 1] = '\0';
    XsHostRule *r = &m->hosts[m->host_count++];
    snprintf(r->suffix, sizeof(r->suffix), "%s", what + 1);
    r->value = id;
    return 0;
  }
  if (strcmp(kind, "ip") == 0) {
    char *slash = strchr(what, '/');
    int bits = 32;
    if (slash != NULL) {
      *slash = '\0';
      bits = atoi(slash + 1);
    }
    struct in_addr a;
    if (bits < 0 || bits > 32 || inet_pton(AF_INET, what, &a) != 1 || m->net_count == XS_MAX_RULES)
      return -1;
    uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    XsNetRule r = {ntohl(a.s_addr) & mask, mask, (uint16_t)id};
    m->nets[m->net_count++] = r;
    return 0;
  }
  return -1;
}

/* 0, -1 when the file cannot be opened, -2 when a line is not understood
 * (the other lines still count). */
XS_EXPORT int xandri_load_protocols_file(XandriModule *m, const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL)
    return -1;
  char buf[512];
  int rc = 0;
  while (fgets(buf, sizeof(buf), f) != NULL) {
    char *line = trim(buf);
    if (line[0] == '\0' || line[0] == '#')
      continue;
    if (protocols_line(m, line) != 0)
      rc = -2;
  }
  fclose(f);
  return rc;
}

#ifndef XANDRI_STANDIN_NO_CATEGORIES_FILE
/* Lines "host-suffix category-name": the number of entries loaded, or -1
 * when the file cannot be opened. */
XS_EXPORT int xandri_load_categories_file(XandriModule *m, const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL)
    return -1;
  char buf[512];
  int loaded = 0;
  while (fgets(buf, sizeof(buf), f) != NULL) {
    char *line = trim(buf);
    if (line[0] == '\0' || line[0] == '#')
      continue;
    /* The host ends at the first blank; a line with no category is skipped, not counted as an
       error. */
    char *space = line + strcspn(line, " \t");
    if (*space == '\0')
      continue;
    *space = '\0';
    const char *category = trim(space + 1);
    /* The category is matched by name, ignoring case. An unknown name, or a full table, leaves the
       line out of the count. */
    for (int c = 0; c < XANDRI_CATEGORY_COUNT; c++)
      if (strcasecmp(category_names[c], category) == 0 &&
          xandri_load_hostname_category(m, line, c) == 0) {
        loaded++;
        break;
      }
  }
  fclose(f);
  /* Loading a file also enables the host categories, including those added earlier one by one. */
  xandri_enable_loaded_categories(m);
  return loaded;
}
#endif
