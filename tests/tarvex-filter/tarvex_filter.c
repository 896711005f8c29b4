/* tarvex-filter: the filter language from the command line.
 *   tarvex-filter parse EXPR   print the tree of EXPR ("-": read standard
 *                              input), a node per line in pre-order with all
 *                              its fields; exit 0. A refused filter prints
 *                              "refused" and the counted error texts; exit 1.
 *   tarvex-filter match EXPR FILE.pcap
 *                              match every packet of an Ethernet capture
 *                              against EXPR: "1" or "0", a line per packet;
 *                              exit 0 (1 for a refused filter, 2 for a file
 *                              that cannot be read).
 *   tarvex-filter rules EXPR   the rule list of EXPR, a rule per line.
 *   tarvex-filter fbcard EXPR  the Fiberblaze expression of its list, in
 *                              the module's 1024 bytes.
 *   tarvex-filter ntpl STREAM PORT EXPR
 *                              the NTPL macros and assignments of its list,
 *                              a command per line.
 *                              These three print "refused" and exit 1 when
 *                              the filter, its list or its text is refused. */
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "TeskarHeaders.h"
#include "filter/teskar.h"
#include "filter/teskar_rules.h"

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

/* The rule list of an expression; NULL (after printing "refused") when the
 * filter or its list is refused. Debug lines of the conversion go to
 * standard error, so standard output holds only the answer. */
static TeskarRule *rule_list(const char *expression) {
  TeskarTree *tree = teskar_tree_from_text(expression, NULL);
  TeskarRule *list = NULL;
  if (tree) {
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    list = teskar_tree_to_rule_list(tree);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  teskar_tree_release(tree);
  if (!list)
    printf("refused\n");
  return list;
}

static int rules(const char *expression) {
  TeskarRule *list = rule_list(expression);
  if (!list)
    return 1;
  char line[1024];
  for (const TeskarRule *r = list; r; r = r->next) {
    teskar_rule_describe(r, line, sizeof(line));
    puts(line);
  }
  teskar_rule_list_release(list);
  return 0;
}

static int fbcard(const char *expression) {
  TeskarRule *list = rule_list(expression);
  if (!list)
    return 1;
  char text[1024];
  int status = 0;
  if (teskar_rule_list_to_fbcard_text(list, text, sizeof(text)))
    puts(text);
  else {
    puts("refused");
    status = 1;
  }
  teskar_rule_list_release(list);
  return status;
}

static void print_command(void *context, const char *command) {
  fprintf((FILE *)context, "%s\n", command);
}

/* A number of at most 32 bits, or -1. */
static long long number(const char *text) {
  char *end;
  unsigned long long v = strtoull(text, &end, 10);
  return *text >= '0' && *text <= '9' && !*end && v <= 0xffffffffull ? (long long)v : -1;
}

static int ntpl(const char *stream, const char *port, const char *expression) {
  long long stream_id = number(stream), port_number = number(port);
  if (stream_id < 0 || port_number < 0) {
    fprintf(stderr, "tarvex-filter: STREAM and PORT are numbers\n");
    return 2;
  }
  TeskarRule *list = rule_list(expression);
  if (!list)
    return 1;
  int status = 0;
  if (teskar_rule_list_to_ntpl_all((uint32_t)stream_id, (uint32_t)port_number, stdout, list, print_command) != 0) {
    puts("refused");
    status = 1;
  }
  teskar_rule_list_release(list);
  return status;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "parse") == 0)
    return parse(argv[2]);
  if (argc == 4 && strcmp(argv[1], "match") == 0)
    return match(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "rules") == 0)
    return rules(argv[2]);
  if (argc == 3 && strcmp(argv[1], "fbcard") == 0)
    return fbcard(argv[2]);
  if (argc == 5 && strcmp(argv[1], "ntpl") == 0)
    return ntpl(argv[2], argv[3], argv[4]);
  fprintf(stderr, "usage: tarvex-filter parse EXPR|-\n       tarvex-filter match EXPR FILE.pcap\n"
                  "       tarvex-filter rules EXPR\n       tarvex-filter fbcard EXPR\n"
                  "       tarvex-filter ntpl STREAM PORT EXPR\n");
  return 2;
}
