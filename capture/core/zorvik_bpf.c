/* BPF programs compiled and run in user space with libpcap. */
#include <pcap/pcap.h>
#include <string.h>

#include "zorvik.h"

/* Compiles a filter expression into BPF instructions on a capture handle that has no device, and
   runs them on packets in user space. Failures leave one error code, and a program with no
   instructions counts as a failure. */
int zorvik_compile_bpf(const char *expression, uint32_t snaplen, struct bpf_program *program) {
  if (expression == NULL || program == NULL)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  memset(program, 0, sizeof(*program));
  /* libpcap takes a signed length, so larger values are capped before the cast could turn them
     negative. */
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, (int)(snaplen > 0x7FFFFFFF ? 0x7FFFFFFF : snaplen));
  if (dead == NULL)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  int rc = pcap_compile(dead, program, expression, 1, 0);
  pcap_close(dead);
  if (rc != 0)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  if (program->bf_len == 0 || program->bf_insns == NULL) {
    zorvik_free_bpf(program);
    return ZORVIK_ERR_INVALID_ARGUMENT;
  }
  return 0;
}

void zorvik_free_bpf(struct bpf_program *program) {
  if (program == NULL)
    return;
  pcap_freecode(program);
  program->bf_len = 0;
  program->bf_insns = NULL;
}

int zorvik_bpf_match(const struct bpf_insn *insns, const uint8_t *packet, uint32_t wire_len,
                     uint32_t caplen) {
  return (int)bpf_filter(insns, packet, wire_len, caplen) != 0;
}
