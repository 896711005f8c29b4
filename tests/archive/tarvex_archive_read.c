/* tarvex-archive-read: the recorder-archive reader from the command line,
 * for the tests (not installed).
 *   tarvex-archive-read [-l LEVEL] to-pcap FILE OUT|-
 *       the plain pcap of a compressed pcap; exit 0, else the code on
 *       standard error and exit 1.
 *   tarvex-archive-read [-l LEVEL] read-at FILE OFFSET
 *       "caplen C len L" and the data in hex; exit 0, else "error CODE"
 *       and exit 1.
 *   tarvex-archive-read [-l LEVEL] index INDEX DUMP [FILTER]
 *       the index header, then a line per record: its header record and,
 *       with FILTER, the record match. Matching is set as the timeline
 *       does it (MAC off, IPv6 last word only). A refused index prints
 *       "refused errno E window W" and exits 1; a filter that does not
 *       parse exits 2.
 *   tarvex-archive-read [-l LEVEL] extract DEVICE FILTER OUT [--caplen N]
 *       [--zero-copy]
 *       opens DEVICE, sets FILTER, receives every packet into the pcap OUT
 *       (nanosecond times when the packets carry them) and prints the
 *       count; a refused open or filter exits 1. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "modules/brolla.h"
#include "zorvik.h"

static int to_pcap(const char *file, const char *out) {
  int rc = brolla_compressed_pcap_to_pcap(file, out);
  if (rc != 0) {
    fprintf(stderr, "\nerror %d\n", rc);
    return 1;
  }
  return 0;
}

static int read_at(const char *file, const char *offset_text) {
  BrollaCompressedPcapReader *reader = brolla_compressed_pcap_open(file, 0);
  if (!reader) {
    printf("error %d\n", errno);
    return 1;
  }
  const uint8_t *record = NULL, *data = NULL;
  int rc = cpcap_read_at(reader, strtoull(offset_text, NULL, 0), &record, &data);
  if (rc != 0) {
    printf("error %d\n", rc);
    brolla_compressed_pcap_close(reader);
    return 1;
  }
  uint32_t caplen, len;
  memcpy(&caplen, record + 8, 4);
  memcpy(&len, record + 12, 4);
  printf("caplen %u len %u\n", caplen, len);
  for (uint32_t i = 0; i < caplen; i++)
    printf("%02x", data[i]);
  printf("\n");
  brolla_compressed_pcap_close(reader);
  return 0;
}

/* Size the index must describe: the plain size of a compressed pcap, or
 * the file's size. */
static int64_t dump_size(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return -1;
  FILE *f = fopen(path, "rb");
  uint8_t head[40];
  size_t n = f ? fread(head, 1, sizeof(head), f) : 0;
  if (f)
    fclose(f);
  uint32_t magic;
  if (n >= 40 && (memcpy(&magic, head, 4), magic == BROLLA_CPCAP_MAGIC)) {
    uint64_t plain;
    memcpy(&plain, head + 32, 8);
    return (int64_t)plain;
  }
  return st.st_size;
}

static void print_part(const char *name, const TeskarHeaderPart *p) {
  char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
  int family = p->ip_version == 6 ? AF_INET6 : AF_INET;
  inet_ntop(family, p->src, src, sizeof(src));
  inet_ntop(family, p->dst, dst, sizeof(dst));
  printf(" %s %04x/%u/%u %s %s %u %u", name, p->eth_type, p->ip_version, p->l4_protocol, src, dst,
         ntohs(p->src_port), ntohs(p->dst_port));
}

static int index_dump(const char *index_path, const char *dump_path, const char *filter) {
  TeskarTree *tree = NULL;
  if (filter) {
    tree = teskar_tree_from_text(filter, NULL);
    if (!tree) {
      fprintf(stderr, "filter refused\n");
      return 2;
    }
    tree->index_class = (uint32_t)brolla_tree_index_check(tree, NULL);
    teskar_set_mac_matching(tree, 0);
    teskar_set_ipv6_last_word_only(tree, 1);
  }
  BrollaDumpFile dump;
  memset(&dump, 0, sizeof(dump));
  snprintf(dump.path, sizeof(dump.path), "%s", dump_path);
  dump.size = dump_size(dump_path);
  BrollaIndex index;
  memset(&index, 0, sizeof(index));
  snprintf(index.path, sizeof(index.path), "%s", index_path);
  int window = 0;
  if (brolla_read_index(&index, &dump, 0, 0, &window, tree, NULL) != 0) {
    printf("refused errno %d window %d\n", errno, window);
    teskar_tree_release(tree);
    return 1;
  }
  const BrollaIndexHeader *h = &index.header;
  printf("version %u type %u codec %u size %lu records %u flags 0x%x first %u last %u class %u\n", h->version,
         h->index_type, h->record_codec, (unsigned long)h->dump_size, h->record_len, h->flags, h->first_second,
         h->last_second, tree ? tree->index_class : 0);
  for (size_t at = 0; at + index.record_size <= index.records_len; at += index.record_size) {
    const uint8_t *record = index.records + at;
    TeskarPacketHeader header;
    uint16_t caplen;
    memcpy(&caplen, record, 2);
    printf("%zu caplen %u", at / index.record_size, caplen);
    if (brolla_digest_to_header(&header, record, h->index_type, h->version, h->flags) < 0) {
      printf(" invalid");
    } else {
      printf(" dev %u/%u vlan %u/%u l7 %u/%u", header.input_device, header.output_device, header.outer_vlan_id,
             header.inner_vlan_id, header.l7_master_protocol, header.l7_app_protocol);
      print_part("outer", &header.outer);
      if (h->index_type == 1)
        print_part("inner", &header.inner);
    }
    if (tree)
      printf(" match %d", brolla_record_match(tree, record, h->index_type, h->version, h->flags));
    printf("\n");
  }
  brolla_index_free(&index);
  teskar_tree_release(tree);
  return 0;
}

static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

static int extract(int argc, char **argv) {
  const char *device = argv[0], *filter = argv[1], *out_path = argv[2];
  uint32_t caplen = 65535;
  int zero_copy = 0;
  for (int i = 3; i < argc; i++) {
    if (strcmp(argv[i], "--caplen") == 0 && i + 1 < argc)
      caplen = (uint32_t)strtoul(argv[++i], NULL, 0);
    else if (strcmp(argv[i], "--zero-copy") == 0)
      zero_copy = 1;
    else
      return 2;
  }
  ZorvikHandle *h = zorvik_open(device, caplen, 0);
  if (!h) {
    fprintf(stderr, "open failed: %s\n", strerror(errno));
    return 1;
  }
  int rc = zorvik_set_bpf_filter(h, filter);
  if (rc != 0) {
    fprintf(stderr, "filter refused (%d)\n", rc);
    zorvik_close(h);
    return 1;
  }
  zorvik_enable(h);
  FILE *out = fopen(out_path, "wb");
  if (!out) {
    zorvik_close(h);
    return 1;
  }
  static uint8_t buffer[262144];
  uint8_t global[24] = {0};
  put32(global, 0xa1b2c3d4u);
  global[4] = 2;
  global[6] = 4;
  put32(global + 16, 262144);
  put32(global + 20, 1);
  fwrite(global, 1, sizeof(global), out);
  unsigned long count = 0;
  ZorvikPacketHeader hdr;
  for (;;) {
    uint8_t *data = buffer;
    if (zorvik_recv(h, &data, zero_copy ? 0 : (uint32_t)sizeof(buffer), &hdr, 0) <= 0)
      break;
    uint32_t n = hdr.caplen < caplen ? hdr.caplen : caplen;
    if (count == 0 && hdr.timestamp_ns) {
      put32(global, 0xa1b23c4du);
      fseek(out, 0, SEEK_SET);
      fwrite(global, 1, sizeof(global), out);
      fseek(out, 0, SEEK_END);
    }
    uint8_t record[16];
    int nsec = brolla_load32(global) == 0xa1b23c4du;
    put32(record, (uint32_t)hdr.ts_sec);
    put32(record + 4, nsec ? (uint32_t)(hdr.timestamp_ns % 1000000000ull) : (uint32_t)hdr.ts_usec);
    put32(record + 8, n);
    put32(record + 12, hdr.len);
    fwrite(record, 1, sizeof(record), out);
    fwrite(data, 1, n, out);
    count++;
  }
  fclose(out);
  zorvik_close(h);
  printf("%lu\n", count);
  return 0;
}

int main(int argc, char **argv) {
  int arg = 1;
  if (argc > 2 && strcmp(argv[1], "-l") == 0) {
    brolla_set_log_level(atoi(argv[2]));
    arg = 3;
  }
  if (argc - arg == 3 && strcmp(argv[arg], "to-pcap") == 0)
    return to_pcap(argv[arg + 1], argv[arg + 2]);
  if (argc - arg == 3 && strcmp(argv[arg], "read-at") == 0)
    return read_at(argv[arg + 1], argv[arg + 2]);
  if ((argc - arg == 3 || argc - arg == 4) && strcmp(argv[arg], "index") == 0)
    return index_dump(argv[arg + 1], argv[arg + 2], argc - arg == 4 ? argv[arg + 3] : NULL);
  if (argc - arg >= 4 && strcmp(argv[arg], "extract") == 0)
    return extract(argc - arg - 1, argv + arg + 1);
  fprintf(stderr, "usage: tarvex-archive-read [-l LEVEL] to-pcap FILE OUT|- | read-at FILE OFFSET | "
                  "index INDEX DUMP [FILTER]\n");
  return 2;
}
