// The mirrors of one processing thread as queues of the zero-copy cluster:
// one queue of 1024 slots per mirror, each with a pool of the same id that
// holds the one buffer a reader in another process swaps in, and a
// multi-queue over all of them, so that one copy of a frame reaches every
// mirror whose bit is set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZorvikBridge.h"
#include "zorvik_vq.h"

class VQMirrorQueues : public MirrorQueues {
 public:
  static constexpr uint32_t kQueueLength = 1024;

  // count mirrors for the thread whose transmit devices are named (for the
  // log); null, after logging what failed, when the cluster cannot hold them.
  static std::unique_ptr<VQMirrorQueues> create(VQCluster *cluster, uint32_t count, const std::string &wanTx,
                                                const std::string &lanTx);
  ~VQMirrorQueues() override;
  VQMirrorQueues(const VQMirrorQueues &) = delete;
  VQMirrorQueues &operator=(const VQMirrorQueues &) = delete;

  // The processing thread's own calls.
  bool send(const uint8_t *frame, uint32_t length, uint64_t packedTime, uint32_t mask) override;
  void sync() override;

  uint32_t queueId(uint32_t mirror) const { return zorvik_vq_get_queue_id(queues[mirror]); }

 private:
  explicit VQMirrorQueues(VQCluster *cluster) : cluster(cluster) {}

  VQCluster *cluster;
  std::vector<VQQueue *> queues;
  VQMultiQueue *multi = nullptr;  // lives as long as the cluster
  VQBufferHandle buffer = nullptr;  // the next copy goes here
  uint32_t bufferLength = 0;
};
