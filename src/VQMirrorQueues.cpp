/*
 * Builds one cluster queue per mirror and fans a copied packet out to a chosen subset of them.
 * create() makes the queues, then the multi-queue over them, then the packet buffer, and returns
 * null as soon as one of these steps fails. send() fills that buffer and hands it over with a
 * mask, and sync() flushes the sending side of the queues.
 */
#include "VQMirrorQueues.h"

#include <cerrno>
#include <cstring>

#include "Trace.h"

std::unique_ptr<VQMirrorQueues> VQMirrorQueues::create(VQCluster *cluster, uint32_t count, const std::string &wanTx,
                                                       const std::string &lanTx) {
  // Owned from the start, so an early return runs the destructor, which closes the queues added so
  // far.
  std::unique_ptr<VQMirrorQueues> mirrors(new VQMirrorQueues(cluster));
  for (uint32_t m = 0; m < count; m++) {
    VQQueue *queue = nullptr;
    VQBufferPool *pool = nullptr;
    // The pool is the cluster's: it stays for the reader to take from.
    if (zorvik_vq_create_queue_and_pool(cluster, kQueueLength, 1, &queue, &pool) != 0) {
      TRACE(Trace::kError, "zorvik_vq_create_queue error [%s]", strerror(errno));
      return nullptr;
    }
    mirrors->queues.push_back(queue);
    TRACE(Trace::kNormal, "Created auxiliary queue %u@%u for mirror %u on interface %s/%s",
          zorvik_vq_get_cluster_id(cluster), zorvik_vq_get_queue_id(queue), m, wanTx.c_str(), lanTx.c_str());
  }
  mirrors->multi = zorvik_vq_create_multi_queue(mirrors->queues.data(), count);
  if (!mirrors->multi) {
    TRACE(Trace::kError, "zorvik_vq_create_multi_queue error [%s]", strerror(errno));
    return nullptr;
  }
  mirrors->buffer = zorvik_vq_get_packet_handle(cluster);
  if (!mirrors->buffer) {
    TRACE(Trace::kError, "zorvik_vq_get_packet_handle error");
    return nullptr;
  }
  uint32_t metadata = 0;
  // Queue 0 must exist, so count has to be at least 1. One size serves for all, since the loop
  // creates the queues with identical arguments.
  zorvik_vq_queue_buffer_sizes(mirrors->queues[0], &mirrors->bufferLength, &metadata);
  return mirrors;
}

VQMirrorQueues::~VQMirrorQueues() {
  if (buffer) zorvik_vq_release_packet_handle(cluster, buffer);
  for (VQQueue *queue : queues) zorvik_vq_close_queue(queue);
}

bool VQMirrorQueues::send(const uint8_t *frame, uint32_t length, uint64_t packedTime, uint32_t mask) {
  // The buffer a full round of sends used up is replaced on a later packet.
  if (!buffer && !(buffer = zorvik_vq_get_packet_handle(cluster))) return false;
  // Longer frames are cut, not refused, so the copy stays within the buffer.
  if (length > bufferLength) length = bufferLength;
  memcpy(zorvik_vq_cluster_buffer_data(buffer, cluster), frame, length);
  buffer->length = static_cast<uint16_t>(length);
  // The high half holds seconds and the low half nanoseconds: 0x0000000500000007 gives 5 and 7.
  buffer->ts_sec = static_cast<uint32_t>(packedTime >> 32);
  buffer->ts_nsec = static_cast<uint32_t>(packedTime);
  return zorvik_vq_send_pkt_multi(multi, &buffer, mask, 0) > 0;
}

void VQMirrorQueues::sync() {
  for (VQQueue *queue : queues) zorvik_vq_sync_queue(queue, ZORVIK_VQ_SIDE_SEND);
}
