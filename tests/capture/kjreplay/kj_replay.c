/* kj_replay [-f flags] [-n max-flows] [-p protocols-file] [-r rules-file]
 * file.pcap: every packet of the file through one KJ flow table, then one
 * line per verdict ("verdict N: count") and the table's statistics
 * ("name: value"), flows flushed at the end counted as "flushed". */
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zorvik_kj.h"

/* Replays a capture offline: main builds a flow table from the options, feeds it the packets in
   file order and tallies what each call returns. The count of ended flows is shared between main
   and the export callback, so main reads it once before the final flush and once after to tell the
   two groups apart. Bad usage exits with 2, a failed setup with 1. */
static unsigned long ended;

/* Each flow handed over here is released here, so it must not be touched after the call. */
static void count_ended(KjFlow *flow, void *user) {
  (void)user;
  ended++;
  zorvik_kj_flow_release(flow);
}

int main(int argc, char **argv) {
  uint32_t flags = KJ_FLAG_DECODE_TUNNELS, max_flows = 0;
  const char *protocols = NULL, *rules = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "f:n:p:r:")) != -1) {
    switch (opt) {
    /* Base 0 accepts decimal, hex and octal, so 0x10 gives 16 and 010 gives 8. The value replaces
       the default flags, so tunnel decoding stays on only if its bit is included. */
    case 'f': flags = (uint32_t)strtoul(optarg, NULL, 0); break;
    case 'n': max_flows = (uint32_t)strtoul(optarg, NULL, 0); break;
    case 'p': protocols = optarg; break;
    case 'r': rules = optarg; break;
    default: fprintf(stderr, "usage: kj_replay [-f flags] [-n max-flows] [-p protocols] [-r rules] file.pcap\n"); return 2;
    }
  }
  if (optind >= argc) {
    fprintf(stderr, "kj_replay: no capture file\n");
    return 2;
  }
  char error[PCAP_ERRBUF_SIZE];
  pcap_t *file = pcap_open_offline(argv[optind], error);
  if (file == NULL) {
    fprintf(stderr, "kj_replay: %s\n", error);
    return 1;
  }
  KjTable *t = zorvik_kj_table_new(flags, max_flows, 0, 0, 0);
  if (t == NULL) {
    fprintf(stderr, "kj_replay: no flow table\n");
    pcap_close(file);
    return 1;
  }
  if ((protocols != NULL && zorvik_kj_read_protocols_file(t, protocols) != 0) ||
      (rules != NULL && zorvik_kj_read_rules_file(t, rules) != 0)) {
    fprintf(stderr, "kj_replay: cannot read the rules or protocols file\n");
    zorvik_kj_table_free(t);
    pcap_close(file);
    return 1;
  }
  /* Set before the first packet so that flows ending during the replay are counted too. */
  zorvik_kj_set_flow_export_callback(t, count_ended, NULL);
  unsigned long verdicts[256] = {0};
  struct pcap_pkthdr *h;
  const u_char *bytes;
  while (pcap_next_ex(file, &h, &bytes) == 1) {
    ZorvikPacketHeader zh;
    /* Header fields not filled in below stay zero. */
    memset(&zh, 0, sizeof(zh));
    zh.ts_sec = h->ts.tv_sec;
    zh.ts_usec = h->ts.tv_usec;
    zh.caplen = h->caplen;
    zh.len = h->len;
    verdicts[zorvik_kj_handle_packet(t, bytes, &zh, NULL)]++;
  }
  /* With 3 flows ended by now and 5 after the flush, the output shows ended 3 and flushed 2. */
  unsigned long before_flush = ended;
  /* Copied by value before the flush, so active_flows describes the table as the last packet left
     it. */
  KjStats s = *zorvik_kj_get_stats(t);
  zorvik_kj_flush_all(t);
  for (int v = 0; v < 256; v++)
    if (verdicts[v] != 0)
      printf("verdict %d: %lu\n", v, verdicts[v]);
  printf("packets: %llu\nbytes: %llu\npackets_ignored: %llu\nflows_created: %llu\n"
         "flows_refused: %llu\nflow_alloc_failures: %llu\nactive_flows: %llu\nmax_chain: %llu\n"
         "ended: %lu\nflushed: %lu\n",
         (unsigned long long)s.packets, (unsigned long long)s.bytes,
         (unsigned long long)s.packets_ignored, (unsigned long long)s.flows_created,
         (unsigned long long)s.flows_refused, (unsigned long long)s.flow_alloc_failures,
         (unsigned long long)s.active_flows, (unsigned long long)s.max_chain, before_flush,
         ended - before_flush);
  zorvik_kj_table_free(t);
  pcap_close(file);
  return 0;
}
