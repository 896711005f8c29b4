/* User-space BPF of the stand-in: programs are checked and run with
 * libpcap's validator and interpreter. */
#include <errno.h>
#include <sys/types.h>
#include <pcap/bpf.h>
#include <stdlib.h>
#include <string.h>

#include "kmod_user/kmu_internal.h"

/* A program is copied and validated once, then run on each frame by kmu_bpf_accepts without
   another check, so that call must only get what kmu_bpf_copy returned. */
#define KMU_BPF_MAX_INSNS 4096

struct kmu_bpf {
  unsigned len;
  struct bpf_insn insns[];
};

kmu_bpf *kmu_bpf_copy(const struct zorvik_kmod_bpf_prog *prog) {
  if (!prog->insns || prog->len == 0 || prog->len > KMU_BPF_MAX_INSNS) {
    errno = EINVAL;
    return NULL;
  }
  kmu_bpf *bpf = malloc(sizeof(*bpf) + prog->len * sizeof(struct bpf_insn));
  if (!bpf) {
    errno = ENOMEM;
    return NULL;
  }
  bpf->len = prog->len;
  memcpy(bpf->insns, prog->insns, prog->len * sizeof(struct bpf_insn));
  if (!bpf_validate(bpf->insns, (int)bpf->len)) {
    free(bpf);
    errno = EINVAL;
    return NULL;
  }
  return bpf;
}

int kmu_bpf_accepts(const kmu_bpf *bpf, const uint8_t *frame, uint32_t wire_len, uint32_t caplen) {
  /* bpf_filter returns how many bytes to keep; only zero or nonzero counts here, so a program's
     length never shortens the frame. */
  return bpf_filter(bpf->insns, frame, wire_len, caplen) != 0;
}

void kmu_bpf_free(kmu_bpf *bpf) { free(bpf); }
