/* Timestamps carried in the packet itself: trailers appended by taps and
 * switches, the Arista header, key-frames and tick trailers, and the
 * trailers of timestamping NICs. All fields are big-endian and every read is
 * bounded by the bytes the caller says are there. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/zorvik_module.h"
#include "core/zorvik_tstamp_internal.h"
#include "core/zorvik_wire.h"

/* Takes capture times out of packet bytes and puts them in the packet header, and probes a control
   device for a port's timestamping ability. The apply functions refuse a frame captured short,
   because trailers are located from its end, then call a parser, set the header's times and, where
   a trailer was used, shorten both lengths. Arista tick trailers make sense only after a
   key-frame, whose ticks and UTC are kept in two process-wide variables. NIC trailers go through a
   state supplied by the caller, which carries seconds from packet to packet. The probe reads a
   proc folder first and then sends requests through a replaceable ioctl function. */
enum {
  kMetawatchLen = 16,
  kTrailer19Len = 19,
  kAristaTickLen = 4,
  kAristaEtherType = 0xD28B,
  kAristaHeaderEnd = 26,    /* seconds at 18, nanoseconds at 22 */
  kKeyFrameProto = 253,
  kKeyFramePayload = 46,
  kEthHeaderLen = 14,
  kVlanTpid = 0x8100,
  kEtherTypeIpv4 = 0x0800,
  kHwTrailerMode2 = 2,
  kMarkerNsOnly = 0xC2,
  kMarkerFull = 0xC3,
  kTstampRecordLen = 128,
};

/* The ull suffix keeps products and divisions with this constant in at least 64 bits. */
#define NS_PER_SEC 1000000000ull
#define ARISTA_NS_PER_TICK 2.857
#define TSCTL_PORT_STATUS 0xC0804A0Aul
#define TSCTL_PORT_MAP 0xC0804A0Bul

static uint64_t rd64(const uint8_t *p) { return (uint64_t)zorvik_rd32(p) << 32 | zorvik_rd32(p + 4); }

/* The header's three times from one instant. */
static void set_time(ZorvikPacketHeader *hdr, uint64_t sec, uint64_t nsec) {
  /* For sec 5 and nsec 1500 this gives ts_usec 1 and timestamp_ns 5000001500; the microsecond
     field drops the remainder. */
  hdr->ts_sec = (int64_t)sec;
  hdr->ts_usec = (int64_t)(nsec / 1000);
  hdr->timestamp_ns = sec * NS_PER_SEC + nsec;
}

/* Neither length can wrap below zero: callers have checked that caplen equals len and that the
   frame holds at least n bytes. */
static void cut(ZorvikPacketHeader *hdr, uint32_t n) {
  hdr->len -= n;
  hdr->caplen -= n;
}

/* ---- Metawatch ------------------------------------------------------- */

uint32_t zorvik_parse_metawatch_trailer(const uint8_t *packet, uint32_t len, uint32_t *sec, uint32_t *nsec) {
  *sec = 0;
  *nsec = 0;
  /* Length is the sole test here, as the trailer has no marker that is checked. The caller must
     already know that the frames carry it. */
  if (len < kMetawatchLen)
    return 0;
  const uint8_t *t = packet + len - kMetawatchLen;
  *sec = zorvik_rd32(t + 4);
  *nsec = zorvik_rd32(t + 8);
  return kMetawatchLen;
}

int zorvik_apply_metawatch_trailer(const uint8_t *packet, ZorvikPacketHeader *hdr) {
  uint32_t sec, nsec;
  /* The length comparison comes first so that the parser never reads near hdr->len when fewer
     bytes were captured. */
  if (hdr->caplen != hdr->len || zorvik_parse_metawatch_trailer(packet, hdr->len, &sec, &nsec) == 0)
    return -1;
  /* Device and port are read before cut() shortens hdr->len, since t is derived from the uncut
     length. */
  const uint8_t *t = packet + hdr->len - kMetawatchLen;
  uint32_t fraction_word = zorvik_rd32(t);
  uint8_t flags = t[12];
  set_time(hdr, sec, nsec);
  hdr->device_id = zorvik_rd16(t + 13);
  hdr->port_id = t[15];
  cut(hdr, kMetawatchLen);
  if (zorvik_debug_ts) {
    /* The upper 24 bits are a binary fraction used when flag bit 0 is set: a word of 0x80000000
       becomes 0x800000 / 2^24 = 0.5. It goes into the debug line and not into the header's times. */
    double fraction = (flags & 1) ? (double)(fraction_word >> 8) / (double)(1u << 24) : 0.0;
    fprintf(stderr, "[METAWATCH] Flags: %d Timestamp: %lu.%lu(%.9f) DeviceID: %d PortID: %d TLV: %d\n", flags,
            (unsigned long)sec, (unsigned long)nsec, fraction, hdr->device_id, hdr->port_id, (int)fraction_word);
  }
  return 0;
}

/* ---- 19-byte trailer ------------------------------------------------- */

uint32_t zorvik_parse_ts_trailer19(const uint8_t *packet, uint32_t len, uint32_t *sec, uint32_t *nsec) {
  *sec = 0;
  *nsec = 0;
  if (len < kTrailer19Len)
    return 0;
  const uint8_t *t = packet + len - kTrailer19Len;
  /* These two bytes tell a trailer from ordinary payload; without them the frame counts as having
     none. */
  if (t[11] != 0xAF || t[12] != 0x12)
    return 0;
  *sec = zorvik_rd32(t + 2);
  *nsec = zorvik_rd32(t + 6);
  return kTrailer19Len;
}

/* Returns 0 both when a trailer was applied and when there was none, in which case the header is
   untouched. -1 means the frame was captured short. */
int zorvik_apply_ts_trailer19(const uint8_t *packet, ZorvikPacketHeader *hdr) {
  if (hdr->caplen != hdr->len)
    return -1;
  uint32_t sec, nsec;
  if (zorvik_parse_ts_trailer19(packet, hdr->len, &sec, &nsec) == 0)
    return 0;
  /* The tap writes local time. */
  int64_t utc = (int64_t)sec - zorvik_local_time_offset(0);
  /* A time that falls before the epoch once the offset is removed becomes 0, as the cast to
     unsigned would otherwise turn it into a huge value. */
  set_time(hdr, utc > 0 ? (uint64_t)utc : 0, nsec);
  cut(hdr, kTrailer19Len);
  return 0;
}

/* Seconds to add to UTC to get local time at t. Across a year boundary the day of year jumps, so
   the year difference serves as the day difference: local 1 January 01:00 against UTC 31 December
   23:00 gives -22 * 3600 + 86400 = 7200. */
static long offset_at(time_t t) {
  struct tm local, utc;
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
  long days = local.tm_year == utc.tm_year ? local.tm_yday - utc.tm_yday : local.tm_year - utc.tm_year;
  return (long)(local.tm_hour - utc.tm_hour) * 3600 + (long)(local.tm_min - utc.tm_min) * 60 + days * 86400;
}

/* Computed once for "now"; 0 (UTC, or not computed yet) is computed again.
 * Relaxed: every thread computes the same value. */
static long cached_offset;

/* A t of 0 stands for "now" and uses the cache; other values are computed afresh and leave the
   cache alone. */
long zorvik_local_time_offset(time_t t) {
  if (t != 0)
    return offset_at(t);
  long v = __atomic_load_n(&cached_offset, __ATOMIC_RELAXED);
  if (v == 0) {
    v = offset_at(time(NULL));
    __atomic_store_n(&cached_offset, v, __ATOMIC_RELAXED);
  }
  return v;
}

/* ---- Arista ---------------------------------------------------------- */

/* The last key-frame, for one receiving thread per process. Relaxed: a
 * reader on another thread may pair one key-frame's ticks with another's
 * time, which only an unsupported setup can see. */
static uint32_t arista_ticks;
static uint64_t arista_utc_ns;

void zorvik_tstamp_reset_arista(void) {
  __atomic_store_n(&arista_ticks, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&arista_utc_ns, 0, __ATOMIC_RELAXED);
}

/* Outputs are written only on success, and the stored key-frame is not changed here;
   zorvik_apply_arista_timestamp does that. */
int zorvik_parse_arista_keyframe(const uint8_t *packet, uint32_t len, uint64_t *utc_ns, uint32_t *ticks) {
  static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  /* The 14-byte minimum also covers the type field read at offset 12 below. */
  if (len < kEthHeaderLen || memcmp(packet, broadcast, sizeof(broadcast)) != 0)
    return -1;
  uint32_t off = 12;
  if (zorvik_rd16(packet + off) == kVlanTpid) {
    /* One VLAN tag is skipped, moving the type field from 12 to 16, which needs a new length
       check. */
    off += 4;
    if (len < off + 2)
      return -1;
  }
  if (zorvik_rd16(packet + off) != kEtherTypeIpv4)
    return -1;
  uint32_t ip = off + 2;
  if (len < ip + 20 || (packet[ip] >> 4) != 4 || packet[ip + 9] != kKeyFrameProto)
    return -1;
  /* The header length is counted in 4-byte words. Untagged with 5 words, payload is 14 + 20 = 34,
     so the frame needs at least 80 bytes. */
  uint32_t payload = ip + (uint32_t)(packet[ip] & 0x0F) * 4;
  /* Header lengths under 20 bytes are refused, and len < payload is tested before the subtraction
     so that it cannot wrap. */
  if (payload < ip + 20 || len < payload || len - payload < kKeyFramePayload)
    return -1;
  *ticks = zorvik_rd32(packet + payload + 4);
  *utc_ns = rd64(packet + payload + 8);
  return 0;
}

/* The return value is the trailer length, not a sign that a time is known: before a key-frame it
   is 4 with *ns at 0. With key ticks 0xFFFFFFF0 and packet ticks 0x10, elapsed is 32 and about 91
   ns are added. */
uint32_t zorvik_arista_ticks_to_ns(const uint8_t *packet, uint32_t len, uint64_t *ns) {
  *ns = 0;
  if (len < kAristaTickLen)
    return 0;
  uint32_t ticks = zorvik_rd32(packet + len - kAristaTickLen);
  uint32_t key_ticks = __atomic_load_n(&arista_ticks, __ATOMIC_RELAXED);
  uint64_t key_utc = __atomic_load_n(&arista_utc_ns, __ATOMIC_RELAXED);
  if (key_ticks == 0 && key_utc == 0)
    return kAristaTickLen; /* no key-frame yet */
  /* Unsigned difference: a counter that wrapped since the key-frame still
   * counts forward from it. */
  uint32_t elapsed = ticks - key_ticks;
  *ns = (uint64_t)((double)key_utc + (double)elapsed * ARISTA_NS_PER_TICK);
  if (zorvik_debug_ts)
    printf("[ARISTA][Packet] Ticks: %u UTC: %ld.%ld\n", ticks, (long)(*ns / NS_PER_SEC), (long)(*ns % NS_PER_SEC));
  return kAristaTickLen;
}

/* Returns 0 when the times were set, 1 for a key-frame, whose header is left as it was, and -1
   when the frame is short. The tick trailer has no marker, so it must be tried last: whatever is
   neither of the other forms is read as ticks. */
int zorvik_apply_arista_timestamp(const uint8_t *packet, ZorvikPacketHeader *hdr) {
  uint32_t len = hdr->len;
  if (hdr->caplen != len)
    return -1;
  if (len >= kAristaHeaderEnd && zorvik_rd16(packet + 12) == kAristaEtherType) {
    uint32_t sec = zorvik_rd32(packet + 18), nsec = zorvik_rd32(packet + 22);
    set_time(hdr, sec, nsec);
    if (zorvik_debug_ts)
      printf("[ARISTA][Packet] UTC: %u.%uns\n", sec, nsec);
    return 0;
  }
  uint64_t utc;
  uint32_t ticks;
  if (zorvik_parse_arista_keyframe(packet, len, &utc, &ticks) == 0) {
    __atomic_store_n(&arista_ticks, ticks, __ATOMIC_RELAXED);
    __atomic_store_n(&arista_utc_ns, utc, __ATOMIC_RELAXED);
    if (zorvik_debug_ts)
      printf("[ARISTA][Key-Frame] Ticks: %u UTC: %ju.%ju\n", ticks, (uintmax_t)(utc / NS_PER_SEC),
             (uintmax_t)(utc % NS_PER_SEC));
    return 1;
  }
  uint64_t ns;
  if (zorvik_arista_ticks_to_ns(packet, len, &ns) == 0)
    return -1;
  /* Until a key-frame has been stored ns is 0, so the header gets time zero, yet the four tick
     bytes are still cut. */
  set_time(hdr, ns / NS_PER_SEC, ns % NS_PER_SEC);
  cut(hdr, kAristaTickLen);
  return 0;
}

/* ---- NIC trailers ---------------------------------------------------- */

/* The trailer with its marker at packet[marker]; 0 when the marker is
 * neither form or the fields before it are not there. */
static uint32_t marked_trailer(ZorvikHwTsState *st, const uint8_t *packet, uint32_t len, uint32_t marker) {
  if (packet[marker] == kMarkerNsOnly && len >= 5) {
    uint32_t nsec = zorvik_rd32(packet + len - 5);
    /* This form carries no seconds, so a drop in nanoseconds is taken as a new second: after 10 s
       and 999999900 ns, a value of 100 gives 11 s. Packets must therefore come in order through
       the same state. */
    if (nsec < st->nsec)
      st->sec++;
    st->nsec = nsec;
    return 5;
  }
  if (packet[marker] == kMarkerFull && len >= 9) {
    st->sec = zorvik_rd32(packet + len - 9);
    st->nsec = zorvik_rd32(packet + len - 5);
    return marker == len - 1 ? 9 : 5;
  }
  return 0;
}

/* Returns 1 when a trailer was found and st updated, else 0 with *trailer_len at 0. */
int zorvik_parse_hw_ts_trailer(ZorvikHwTsState *st, uint32_t *trailer_len, const uint8_t *packet, uint32_t len,
                               uint32_t room, int mode) {
  *trailer_len = 0;
  /* Widened to 64 bits so that len + 4 cannot wrap for a len near the 32-bit maximum. */
  int past_end = (uint64_t)room >= (uint64_t)len + 4; /* the four bytes after len are readable */
  if (mode == kHwTrailerMode2) {
    if (len < 4 || !past_end)
      return 0;
    /* The seconds are the last four bytes inside len and the nanoseconds the four after it, so
       only 4 bytes count as trailer. */
    st->sec = zorvik_rd32(packet + len - 4);
    st->nsec = zorvik_rd32(packet + len) & 0x7FFFFFFFu;
    *trailer_len = 4;
    return 1;
  }
  /* A marker at the end takes precedence; the position past len is tried only when the last byte
     is no marker. */
  int marked_at_end = len >= 1 && (packet[len - 1] == kMarkerNsOnly || packet[len - 1] == kMarkerFull);
  if (marked_at_end)
    *trailer_len = marked_trailer(st, packet, len, len - 1);
  else if (past_end)
    *trailer_len = marked_trailer(st, packet, len, len + 3);
  return *trailer_len != 0;
}

/* ---- Timestamping control device -------------------------------------- */

static int system_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

static const char *tstamp_proc_dir = "/proc/net/tstamp";
static const char *tstamp_device = "/dev/tsctl0";
static int (*tstamp_ioctl)(int, unsigned long, void *) = system_ioctl;

/* The strings are kept by pointer, so they must outlive later probes. */
void zorvik_tstamp_set_paths(const char *proc_dir, const char *device_path,
                             int (*ioctl_fn)(int fd, unsigned long request, void *arg)) {
  tstamp_proc_dir = proc_dir != NULL ? proc_dir : "/proc/net/tstamp";
  tstamp_device = device_path != NULL ? device_path : "/dev/tsctl0";
  tstamp_ioctl = ioctl_fn != NULL ? ioctl_fn : system_ioctl;
}

static int is_subdir(const char *parent, const char *name) {
  char path[512];
  DIR *d;
  /* A truncated path is refused before opendir, which could otherwise open a different folder.
     Success of opendir is what proves a directory. */
  if (snprintf(path, sizeof(path), "%s/%s", parent, name) >= (int)sizeof(path) || (d = opendir(path)) == NULL)
    return 0;
  closedir(d);
  return 1;
}

/* 1 when the first subdirectory (by name, hidden ones skipped) of the proc
 * folder says "off" in the first line of its ts_crc. */
static int crc_off(void) {
  struct dirent **names;
  int n = scandir(tstamp_proc_dir, &names, NULL, alphasort);
  if (n < 0)
    return 0;
  int off = 0, found = 0;
  /* The loop runs on after the deciding folder is found, because every entry from scandir has to
     be freed. */
  for (int i = 0; i < n; i++) {
    if (!found && names[i]->d_name[0] != '.' && is_subdir(tstamp_proc_dir, names[i]->d_name)) {
      found = 1;
      char path[512], line[16] = "";
      snprintf(path, sizeof(path), "%s/%s/ts_crc", tstamp_proc_dir, names[i]->d_name);
      FILE *f = fopen(path, "r");
      if (f != NULL) {
        off = fgets(line, sizeof(line), f) != NULL && strncmp(line, "off", 3) == 0;
        fclose(f);
      }
    }
    free(names[i]);
  }
  free(names);
  return off;
}

/* One request on the device: the port at byte 8; the answer at byte 0 and
 * the mapped port at byte 64. -1 when the request fails. */
static int query(int fd, unsigned long request, int32_t port, int32_t *answer, int32_t *mapped) {
  uint8_t record[kTstampRecordLen];
  memset(record, 0, sizeof(record));
  memcpy(record + 8, &port, sizeof(port));
  /* On failure the outputs are left unset, so callers read them only after a 0. */
  if (tstamp_ioctl(fd, request, record) < 0)
    return -1;
  memcpy(answer, record, sizeof(*answer));
  if (mapped != NULL)
    memcpy(mapped, record + 64, sizeof(*mapped));
  return 0;
}

/* Returns 2 when the proc folder reports "off", which is checked only with a handle; 1 when the
   port qualifies itself or through a mapped port; else 0, also when the device cannot be opened. */
int zorvik_hw_tstamp_probe(const ZorvikHandle *h, int32_t port) {
  if (h != NULL && crc_off())
    return 2;
  int fd = open(tstamp_device, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  int result = 0;
  int32_t answer, mapped, second;
  if (query(fd, TSCTL_PORT_STATUS, port, &answer, NULL) == 0) {
    /* A status of 0 leads to the mapping. If port 3 has status 0 and maps to port 5 with a
       positive answer, a status of 0 or more on port 5 is enough for 1. */
    if (answer > 0)
      result = 1;
    else if (answer == 0 && query(fd, TSCTL_PORT_MAP, port, &answer, &mapped) == 0 && answer > 0 && mapped >= 0 &&
             query(fd, TSCTL_PORT_STATUS, mapped, &second, NULL) == 0 && second >= 0)
      result = 1;
  }
  close(fd);
  return result;
}
