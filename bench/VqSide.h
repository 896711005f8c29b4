// The zero-copy queue as a side of the exchange loops of VqCompare.h: the
// producer's and the consumer's own buffers, swapped by every call.
#pragma once

#include <cstdint>
#include <vector>

#include "zorvik_vq.h"

namespace vqcompare {

struct VqSide {
  VQQueue *q;
  std::vector<VQBufferHandle> prod, cons;
  unsigned single;

  unsigned send(uint32_t first, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      uint8_t *b = zorvik_vq_buffer_data(prod[i], q);
      *reinterpret_cast<uint32_t *>(b) = first + i;
      prod[i]->length = 64;
    }
    if (single) return zorvik_vq_send_pkt(q, &prod[0], 0) > 0 ? 1 : 0;
    int k = zorvik_vq_send_burst(q, prod.data(), n, 0);
    return k > 0 ? static_cast<unsigned>(k) : 0;
  }
  unsigned recv(uint32_t *out, unsigned n) {
    unsigned k;
    if (single)
      k = zorvik_vq_recv_pkt(q, &cons[0], 0) == 1 ? 1 : 0;
    else
      k = static_cast<unsigned>(zorvik_vq_recv_burst(q, cons.data(), n, 0));
    for (unsigned i = 0; i < k; i++) out[i] = *reinterpret_cast<uint32_t *>(zorvik_vq_buffer_data(cons[i], q));
    return k;
  }
  void flush() { zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_SEND); }
};

}  // namespace vqcompare
