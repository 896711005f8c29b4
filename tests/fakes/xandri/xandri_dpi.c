/* Stand-in Xandri library: detection on the bytes of IP packets. DNS, HTTP
 * and TLS ClientHellos are read from one packet; Relay and Voice only after
 * several; an HTTP or DNS flow stays in extra dissection until its first
 * response. Every read is bounded by the length handed in. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "xandri_standin.h"

/* Classifies flows from raw IP packets, one packet at a time, with the progress kept in the
   caller's flow. A packet is parsed down to its payload, then offered to the UDP or the TCP
   detectors in a fixed order until one accepts; the result is stored in the flow. Once a flow is
   known, later packets only feed the DNS or HTTP reader, which picks up the response and ends
   extra dissection. Flows that stay unknown can be guessed from protocol number, port or address.
   The flow has to start zeroed, since zero means not yet seen in its fields. */
#define RELAY_PACKETS 3
#define VOICE_PACKETS 4
#define DISSECTION_WAITING 1

typedef struct Packet {
  uint8_t l4_protocol;
  uint16_t sport, dport;
  uint32_t src_v4, dst_v4;
  const uint8_t *payload;
  size_t length;
} Packet;

static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t be32(const uint8_t *p) { return (uint32_t)be16(p) << 16 | be16(p + 2); }

/* IPv4 or IPv6 (no extension headers) down to the TCP or UDP payload. */
static int parse(const uint8_t *ip, size_t len, Packet *p) {
  memset(p, 0, sizeof(*p));
  size_t l4;
  if (len >= 20 && ip[0] >> 4 == 4) {
    l4 = (size_t)(ip[0] & 15) * 4;
    size_t total = be16(ip + 2);
    if (l4 < 20 || l4 > len)
      return -1;
    /* Bytes past the total length are link padding: 46 bytes captured with a total of 40 and two
       20-byte headers leave no payload instead of six stray bytes. A total shorter than the header
       or longer than the capture is ignored. */
    if (total >= l4 && total < len)
      len = total;
    p->l4_protocol = ip[9];
    p->src_v4 = be32(ip + 12);
    p->dst_v4 = be32(ip + 16);
  } else if (len >= 40 && ip[0] >> 4 == 6) {
    l4 = 40;
    p->l4_protocol = ip[6];
  } else {
    return -1;
  }
  const uint8_t *t = ip + l4;
  size_t left = len - l4;
  if (p->l4_protocol == 6) {
    /* The data offset counts 32-bit words, so 5 means 20 bytes, the smallest TCP header; it must
       also fit in what is left. */
    if (left < 20 || (size_t)(t[12] >> 4) * 4 < 20 || (size_t)(t[12] >> 4) * 4 > left)
      return -1;
    size_t off = (size_t)(t[12] >> 4) * 4;
    p->payload = t + off;
    p->length = left - off;
  } else if (p->l4_protocol == 17) {
    if (left < 8)
      return -1;
    p->payload = t + 8;
    p->length = left - 8;
  } else {
    return -1;
  }
  p->sport = be16(t);
  p->dport = be16(t + 2);
  return 0;
}

/* A DNS message with one question: name and type into the flow, and the
 * reply code when it is a response. */
static int dns(XandriFlow *f, const Packet *p) {
  const uint8_t *d = p->payload;
  size_t n = p->length;
  /* The fixed header is 12 bytes, and only opcode 0 (standard query) with exactly one question
     passes. The checks are strict because dns() is tried on UDP of any port. */
  if (n < 12 || be16(d + 4) != 1 || ((d[2] >> 3) & 15) != 0)
    return 0;
  size_t at = 12, out = 0;
  char name[XANDRI_HOST_NAME_SIZE];
  for (;;) {
    if (at >= n)
      return 0;
    uint8_t label = d[at++];
    if (label == 0)
      break;
    /* Lengths above 63 include compression pointers, which are refused, so the walk only moves
       forward and ends. */
    if (label > 63 || at + label > n)
      return 0;
    for (uint8_t i = 0; i < label; i++) {
      unsigned char c = d[at + i];
      if (!isgraph(c))
        return 0;
      /* Room is kept for a dot, a character and the final NUL. A longer name is cut, but the walk
         goes on because type and class follow it. */
      if (out + 2 < sizeof(name)) {
        if (out != 0 && i == 0)
          name[out++] = '.';
        name[out++] = (char)c;
      }
    }
    at += label;
  }
  if (at + 4 > n || be16(d + at + 2) != 1)
    return 0;
  name[out] = '\0';
  /* The first name seen wins: a response or a later query in the same flow leaves name and type
     alone. */
  if (f->host_name[0] == '\0') {
    memcpy(f->host_name, name, out + 1);
    f->dns_query_type = be16(d + at);
  }
  if (d[2] & 0x80) {
    f->dns_reply_code = d[3] & 15;
    f->extra_dissection_state = XANDRI_DISSECTION_FINISHED;
  } else if (f->extra_dissection_state == 0) {
    f->extra_dissection_state = DISSECTION_WAITING;
  }
  return 1;
}

static const char *const http_methods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ",
                                           "OPTIONS ", "PATCH ", "CONNECT "};

/* The value of a header in an HTTP head, into out. */
static int http_header(const uint8_t *d, size_t n, const char *name, char *out, size_t size) {
  size_t k = strlen(name);
  for (size_t at = 0; at < n;) {
    const uint8_t *eol = memchr(d + at, '\n', n - at);
    size_t end = eol != NULL ? (size_t)(eol - d) : n;
    if (end - at > k && strncasecmp((const char *)d + at, name, k) == 0 && d[at + k] == ':') {
      size_t v = at + k + 1;
      while (v < end && d[v] == ' ')
        v++;
      size_t e = end;
      while (e > v && (d[e - 1] == '\r' || d[e - 1] == ' '))
        e--;
      size_t len = e - v < size - 1 ? e - v : size - 1;
      memcpy(out, d + v, len);
      out[len] = '\0';
      return 1;
    }
    at = end + 1;
  }
  return 0;
}

/* An HTTP request (host and URL into the flow) or response (its code). */
static int http(XandriFlow *f, const Packet *p) {
  const uint8_t *d = p->payload;
  size_t n = p->length;
  if (n >= 12 && memcmp(d, "HTTP/1.", 7) == 0 && d[8] == ' ' && isdigit(d[9]) &&
      isdigit(d[10]) && isdigit(d[11])) {
    if (f->http_response_code == 0)
      f->http_response_code = (uint16_t)((d[9] - '0') * 100 + (d[10] - '0') * 10 + d[11] - '0');
    f->extra_dissection_state = XANDRI_DISSECTION_FINISHED;
    return 1;
  }
  size_t method = 0;
  for (size_t i = 0; i < sizeof(http_methods) / sizeof(http_methods[0]); i++) {
    size_t k = strlen(http_methods[i]);
    if (n > k && memcmp(d, http_methods[i], k) == 0)
      method = k;
  }
  if (method == 0)
    return 0;
  const uint8_t *sp = memchr(d + method, ' ', n - method);
  if (sp == NULL || (size_t)(sp - d) + 8 > n || memcmp(sp + 1, "HTTP/1.", 7) != 0)
    return 0;
  if (f->url[0] == '\0') {
    http_header(d, n, "Host", f->host_name, sizeof(f->host_name));
    int uri = (int)(sp - d - (long)method);
    snprintf(f->url, sizeof(f->url), "http://%s%.*s", f->host_name, uri,
             (const char *)d + method);
  }
  if (f->extra_dissection_state == 0)
    f->extra_dissection_state = DISSECTION_WAITING;
  return 1;
}

/* A TLS ClientHello: the head of its server name and a value of version and
 * cipher count into the flow. */
static int tls(XandriFlow *f, const Packet *p) {
  const uint8_t *d = p->payload;
  size_t n = p->length;
  if (n < 11 || d[0] != 0x16 || d[1] != 3 || d[5] != 1)
    return 0;
  uint16_t version = be16(d + 9);
  /* The fixed part is 43 bytes: 5 of record header, 4 of handshake header, 2 of version and 32 of
     random. A hello cut short after its first 11 bytes still counts as TLS, with what was read so
     far. */
  size_t at = 43;
  if (at >= n)
    goto done;
  at += 1 + d[at]; /* session id */
  if (at + 2 > n)
    goto done;
  uint16_t ciphers = be16(d + at);
  /* The list length is in bytes and a suite takes two: version 0x0303 with 32 bytes gives
     0x03030010. */
  f->tls_value = (uint32_t)version << 16 | (ciphers / 2);
  at += 2 + ciphers;
  if (at >= n)
    goto done;
  at += 1 + d[at]; /* compression methods */
  if (at + 2 > n)
    goto done;
  size_t end = at + 2 + be16(d + at);
  at += 2;
  if (end > n)
    end = n;
  while (at + 4 <= end) {
    uint16_t type = be16(d + at), len = be16(d + at + 2);
    at += 4;
    if (at + len > end)
      break;
    /* Extension type 0 is server_name: a 2-byte list length, a name type (0 for a host), a 2-byte
       name length, then the name at offset 5. The name is clamped to the extension. */
    if (type == 0 && len >= 5 && d[at + 2] == 0) {
      size_t name = be16(d + at + 3);
      if (name > (size_t)len - 5)
        name = (size_t)len - 5;
      size_t keep = name < sizeof(f->host_name) - 1 ? name : sizeof(f->host_name) - 1;
      memcpy(f->host_name, d + at + 5, keep);
      f->host_name[keep] = '\0';
      size_t head = keep < XANDRI_TLS_BLOCK_SIZE - 1 ? keep : XANDRI_TLS_BLOCK_SIZE - 1;
      memcpy(f->tls_block, d + at + 5, head);
      break;
    }
    at += len;
  }
done:
  if (f->tls_value == 0)
    f->tls_value = (uint32_t)version << 16;
  f->extra_dissection_state = XANDRI_DISSECTION_FINISHED;
  return 1;
}

/* Relay: TCP payloads opening with "RLY/"; seen from the third such packet. */
static int relay(XandriFlow *f, const Packet *p) {
  if (p->length < 4 || memcmp(p->payload, "RLY/", 4) != 0)
    return 0;
  return ++f->slow_hits >= RELAY_PACKETS;
}

/* Voice: RTP version 2 with an audio payload type and one SSRC; seen from the
 * fourth packet in a row of the same stream. */
static int voice(XandriFlow *f, const Packet *p) {
  const uint8_t *d = p->payload;
  if (p->length < 12 || d[0] >> 6 != 2 || (d[1] & 0x7F) >= 35) {
    f->slow_hits = 0;
    return 0;
  }
  uint32_t ssrc = be32(d + 8);
  /* A new SSRC restarts the count, and the packet at hand becomes the first of its stream: packets
     from A A B B B B are detected at the sixth. */
  if (f->slow_hits == 0 || ssrc != f->rtp_ssrc)
    f->slow_hits = 0;
  f->rtp_ssrc = ssrc;
  return ++f->slow_hits >= VOICE_PACKETS;
}

/* Fixes the result in the flow, which sends later packets down the known path. HTTP on a listed
   host becomes a pair: with the built-in rule, video.streamly.test gives master HTTP, application
   Streamly and a category looked up again for the new id. */
static XandriProtocol found(const XandriModule *m, XandriFlow *f, uint16_t id) {
  XandriProtocol r = {0, id, xs_category_for(m, id, f->host_name)};
  if (id == XS_HTTP) {
    for (unsigned i = 0; i < m->host_count; i++)
      if (xs_host_ends_with(f->host_name, m->hosts[i].suffix)) {
        r.master_protocol = XS_HTTP;
        r.app_protocol = (uint16_t)m->hosts[i].value;
        r.category = xs_category_for(m, r.app_protocol, f->host_name);
        break;
      }
  }
  f->detected = r;
  return r;
}

XS_EXPORT XandriProtocol xandri_detection_process_packet(XandriModule *m, XandriFlow *f,
                                                         const uint8_t *packet, uint16_t length,
                                                         uint64_t time_ms) {
  (void)time_ms;
  static const XandriProtocol none = {0, 0, 0};
  Packet p;
  if (m == NULL || f == NULL || packet == NULL || parse(packet, length, &p) != 0)
    return f != NULL ? f->detected : none;
  /* Set by the first packet that parses, even one without payload, so a captured TCP SYN fixes
     which side is the source. */
  if (f->packets_seen++ == 0) {
    f->l4_protocol = p.l4_protocol;
    f->source_port = p.sport;
    f->destination_port = p.dport;
    f->source_v4 = p.src_v4;
    f->destination_v4 = p.dst_v4;
  }
  uint16_t known = f->detected.app_protocol;
  /* An application over HTTP has its own id here and HTTP as master, so both fields are tested. */
  if (known != 0) {
    /* Extra dissection of a flow already known. */
    if (known == XS_DNS || f->detected.master_protocol == XS_DNS)
      dns(f, &p);
    else if (known == XS_HTTP || f->detected.master_protocol == XS_HTTP)
      http(f, &p);
    return f->detected;
  }
  if (p.length == 0)
    return none;
  /* voice() and relay() keep counts in the flow, so they run last, on payloads the other detectors
     refused. */
  if (p.l4_protocol == 17) {
    if (dns(f, &p))
      return found(m, f, XS_DNS);
    if (voice(f, &p))
      return found(m, f, XS_VOICE);
  } else {
    if (http(f, &p))
      return found(m, f, XS_HTTP);
    if (tls(f, &p))
      return found(m, f, XS_TLS);
    if (relay(f, &p))
      return found(m, f, XS_RELAY);
  }
  return none;
}

/* Gives up on a flow: what was detected, else (when guessing is on) a guess
 * by port or address. A guess names only the master; the application is left
 * in guessed_protocol_id. */
XS_EXPORT XandriProtocol xandri_detection_giveup(XandriModule *m, XandriFlow *f,
                                                 uint8_t enable_guess, uint8_t *guessed) {
  XandriProtocol r = {0, 0, 0};
  if (guessed != NULL)
    *guessed = 0;
  if (f->detected.app_protocol != 0)
    return f->detected;
  if (!enable_guess || !m->guess_on_giveup)
    return r;
  uint16_t id = xs_port_guess(m, f->l4_protocol, f->source_port, f->destination_port);
  if (id == XS_UNKNOWN)
    id = xs_net_guess(m, f->destination_v4);
  if (id == XS_UNKNOWN)
    id = xs_net_guess(m, f->source_v4);
  if (id == XS_UNKNOWN)
    return r;
  f->guessed_protocol_id = id;
  r.master_protocol = id;
  r.category = xs_category_for(m, id, NULL);
  if (guessed != NULL)
    *guessed = 1;
  return r;
}

/* These IP protocols carry no ports, so the protocol number alone decides the result. */
static uint16_t guess_by_l4(uint8_t l4_protocol) {
  switch (l4_protocol) {
  case 1: return XS_ICMP;
  case 2: return XS_IGMP;
  case 47: return XS_GRE;
  case 50: return XS_ESP;
  case 58: return XS_ICMPV6;
  case 89: return XS_OSPF;
  default: return XS_UNKNOWN;
  }
}

/* Unlike the giveup guess, the id is returned as the application, and neither guess_on_giveup nor
   the flow is consulted. Addresses are in host byte order, as the network rules are. */
XS_EXPORT XandriProtocol xandri_guess_undetected_protocol_v4(XandriModule *m, XandriFlow *f,
                                                             uint8_t l4_protocol, uint32_t source,
                                                             uint16_t source_port,
                                                             uint32_t destination,
                                                             uint16_t destination_port) {
  (void)f;
  uint16_t id = guess_by_l4(l4_protocol);
  if (id == XS_UNKNOWN)
    id = xs_port_guess(m, l4_protocol, source_port, destination_port);
  if (id == XS_UNKNOWN)
    id = xs_net_guess(m, destination);
  if (id == XS_UNKNOWN)
    id = xs_net_guess(m, source);
  XandriProtocol r = {0, id, xs_category_for(m, id, NULL)};
  return r;
}

XS_EXPORT XandriProtocol xandri_guess_undetected_protocol(XandriModule *m, XandriFlow *f,
                                                          uint8_t l4_protocol) {
  if (f == NULL)
    return xandri_guess_undetected_protocol_v4(m, NULL, l4_protocol, 0, 0, 0, 0);
  return xandri_guess_undetected_protocol_v4(m, f, l4_protocol, f->source_v4, f->source_port,
                                             f->destination_v4, f->destination_port);
}
