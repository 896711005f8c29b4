// The application's half of a side of the vq device benchmarks
// (VqDeviceCompare.h) on a cluster device queue: numbered frames sent in
// bursts of kBurst, received bursts checked for their numbers. The device's
// half (fill, drain, deviceThread) is the benchmark's own.
#pragma once

#include <cstring>

#include "VqDeviceCompare.h"
#include "vq/vq_internal.h"
#include "zorvik_vq.h"

namespace vqdevice {

struct AppSide {
  VQQueue *q;
  VQCluster *cluster;
  unsigned size;
  alignas(64) uint32_t number = 0;  // of the next frame the application makes
  uint64_t expect = 0;              // number of the next frame received
  uint64_t outOfOrder = 0;
  VQBufferHandle hs[kBurst];

  AppSide(VQQueue *queue, VQCluster *c, unsigned frame) : q(queue), cluster(c), size(frame) {
    for (auto &h : hs) h = zorvik_vq_get_packet_handle(cluster);
  }
  ~AppSide() {
    for (auto &h : hs) zorvik_vq_release_packet_handle(cluster, h);
  }
  AppSide(const AppSide &) = delete;
  AppSide &operator=(const AppSide &) = delete;

  unsigned take() {
    int k = zorvik_vq_recv_burst(q, hs, kBurst, 0);
    for (int i = 0; i < k; i++, expect++) {
      uint32_t n;
      memcpy(&n, zorvik_vq_buffer_data(hs[i], q), 4);
      outOfOrder += n != static_cast<uint32_t>(expect);
    }
    return k > 0 ? static_cast<unsigned>(k) : 0;
  }
  // The application's frames, one burst; unsent ones stay for the next.
  unsigned send() {
    for (unsigned i = 0; i < kBurst; i++) {
      *vq_handle_data_offset(hs[i]) = ZORVIK_VQ_HEADROOM;
      uint32_t num = number + i;
      memcpy(zorvik_vq_cluster_buffer_data(hs[i], cluster), &num, 4);
      hs[i]->length = static_cast<uint16_t>(size);
    }
    int k = zorvik_vq_send_burst(q, hs, kBurst, 0);
    number += static_cast<unsigned>(k);
    return static_cast<unsigned>(k);
  }
  void flush() { zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_SEND); }
};

}  // namespace vqdevice
