/* tarvex-filter: the filter language from the command line.
 *   tarvex-filter parse EXPR   print the tree of EXPR ("-": read standard
 *                              input), a node per line in pre-order with all
 *                              its fields; exit 0. A refused filter prints
 *                              "refused" and the counted error texts; exit 1.
 *   tarvex-filter match EXPR FILE.pcap
 *                              match every packet of an Ethernet capture
 *                              against EXPR: "1" or "0", a line per packet;
 *                              exit 0 (1 for a refused filter, 2 for a file
 *                              that cannot be read). */
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TeskarHeaders.h"
#include "filter/teskar.h"

/* Keeps each counted error text, a line each. */
static void keep_error(const char *text, void *arg) {
  fprintf((FILE *)arg, "%s\n", text);
}

/* All of standard input as one string; NULL when it cannot be read. */
static char *read_input(void) {
  size_t len = 0, size = 4096;
  char *text = malloc(size);
  while (text) {
    len += fread(text + len, 1, size - len - 1, stdin);
    if (ferror(stdin)) {
      free(text);
      return NULL;
    }
    if (feof(stdin))
      break;
    char *grown = realloc(text, size * 2);
    if (!grown)
      free(text);
    text = grown;
    size *= 2;
  }
  if (text)
    text[len] = '\0';
  return text;
}

static int parse(const char *expression) {
  char *input = NULL;
  if (strcmp(expression, "-") == 0) {
    input = read_input();
    if (!input) {
      fprintf(stderr, "tarvex-filter: cannot read standard input\n");
      return 2;
    }
    expression = input;
  }
  char *errors = NULL;
  size_t errors_len = 0;
  FILE *error_stream = open_memstream(&errors, &errors_len);
  if (!error_stream) {
    free(input);
    fprintf(stderr, "tarvex-filter: out of memory\n");
    return 2;
  }
  TeskarParseOptions options = {keep_error, error_stream, -1, 0};
  TeskarTree *tree = teskar_tree_from_text_with(expression, NULL, &options);
  fclose(error_stream);
  free(input);
  int status = 0;
  if (tree) {
    teskar_tree_print(tree, 1, stdout);
    teskar_tree_release(tree);
  } else {
    printf("refused\n%s", errors ? errors : "");
    status = 1;
  }
  free(errors);
  return status;
}

static int match(const char *expression, const char *path) {
  TeskarTree *tree = teskar_tree_from_text(expression, NULL);
  if (!tree) {
    printf("refused\n");
    return 1;
  }
  char error[PCAP_ERRBUF_SIZE];
  pcap_t *file = pcap_open_offline(path, error);
  if (!file || pcap_datalink(file) != DLT_EN10MB) {
    fprintf(stderr, "tarvex-filter: %s: %s\n", path, file ? "not an Ethernet capture" : error);
    if (file)
      pcap_close(file);
    teskar_tree_release(tree);
    return 2;
  }
  struct pcap_pkthdr *record;
  const unsigned char *frame;
  int rc;
  while ((rc = pcap_next_ex(file, &record, &frame)) == 1) {
    TeskarPacketHeader header;
    teskar_header_from_frame(frame, record->caplen, record->len, &header);
    puts(teskar_tree_match(tree, &header) ? "1" : "0");
  }
  int status = 0;
  if (rc == PCAP_ERROR) {
    fprintf(stderr, "tarvex-filter: %s: %s\n", path, pcap_geterr(file));
    status = 2;
  }
  pcap_close(file);
  teskar_tree_release(tree);
  return status;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "parse") == 0)
    return parse(argv[2]);
  if (argc == 4 && strcmp(argv[1], "match") == 0)
    return match(argv[2], argv[3]);
  fprintf(stderr, "usage: tarvex-filter parse EXPR|-\n       tarvex-filter match EXPR FILE.pcap\n");
  return 2;
}
