/* Receiving the numbered 64-byte packets of the zero-copy tests, shared by
 * the test programs. */
#ifndef VQ_NUMBERED_H
#define VQ_NUMBERED_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zorvik_vq.h"

/* Receives count packets (waiting), each carrying a 32-bit number: the first
 * number and how many broke the run from it. -1 when a receive failed. */
static inline int receive_numbered(VQQueue *q, VQBufferHandle *h, uint32_t count, uint32_t *first,
                                   uint32_t *out_of_order) {
  uint32_t expect = 0;
  *first = *out_of_order = 0;
  for (uint32_t got = 0; got < count; got++) {
    if (zorvik_vq_recv_pkt(q, h, 1) != 1) {
      fprintf(stderr, "receive failed\n");
      return -1;
    }
    uint32_t n;
    memcpy(&n, zorvik_vq_buffer_data(*h, q), sizeof(n));
    if (got == 0)
      *first = expect = n;
    if (n != expect || (*h)->length != 64)
      (*out_of_order)++;
    expect = n + 1;
  }
  return 0;
}

#endif
