// The standard capture back-end: one processing thread ("BR") that moves the
// packets of one queue between a WAN and a LAN device through capture-library
// handles, hands each to the Bridge decision, and forwards, drops or mirrors
// it. One instance per queue of every WAN/LAN port pair.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CaptureBackend.h"

struct ZorvikHandle;

// Where mirrored packets go: a set of queues picked by a bit mask. The
// zero-copy framework supplies the real one; tests record.
class MirrorQueues {
 public:
  virtual ~MirrorQueues() = default;
  // Queues the frame on every queue whose bit is set; false when none took it.
  virtual bool send(const uint8_t *frame, uint32_t length, uint64_t packedTime, uint32_t mask) = 0;
  // Makes what was queued visible to the readers.
  virtual void sync() = 0;
};

// The four device names of one queue's port pair; a transmit name equal to
// the receive name means one handle per side receives and sends.
struct ZorvikBridgeDevices {
  std::string wan, lan, wanTx, lanTx;
};

class ZorvikBridge : public CaptureBackend {
 public:
  static constexpr uint32_t kCaptureLength = 1536;
  static constexpr int32_t kSendFailedWan = kCounterCount + 2 * kSideCounters;
  static constexpr int32_t kSendFailedLan = kSendFailedWan + 1;
  static constexpr int32_t kZorvikCounterCount = kSendFailedLan + 1;

  // Opens the handles of both sides for this queue. frameSize is the engine's
  // buffer length (the largest frame of the devices). mirrors takes the
  // mirror copies; with mirrorCount above 0 and no mirrors the construction
  // fails. Every failure logs its cause, closes what was open and throws the
  // integer 1.
  ZorvikBridge(const Options &options, const ZorvikBridgeDevices &devices, int32_t queueNumber,
               int32_t portNumber, uint32_t mirrorCount, TimeSource &timeSource, uint32_t frameSize,
               uint32_t processingThreads = 1, const DynPlugin *plugins = nullptr,
               MirrorQueues *mirrors = nullptr, HostStackOpener openStack = nullptr);
  ~ZorvikBridge() override;

  // StatsInterface.
  const char *getName() override { return "vq-bridge"; }

  // Bridge.
  uint8_t *getTxBuffer() override { return txBuffer.data(); }
  uint32_t getTxBufferSize() override { return static_cast<uint32_t>(txBuffer.size()); }
  int send(uint32_t side, uint32_t length) override;

  // One pass of the loop: a pending request, then one packet (true), or the
  // idle work when neither side had one (false).
  bool pollOnce() override;

 private:
  void threadStarting() override { pendingTx[kWan] = pendingTx[kLan] = 0; }
  void threadStopping() override;
  void wakeReceivers() override;
  void fillSides(uint64_t *values) override;

  ZorvikHandle *openHandle(const std::string &device, int32_t socketMode, uint32_t flags);
  void closeHandles();
  [[noreturn]] void fail();
  void handlePacket(uint32_t side, uint8_t *frame, uint32_t caplen);
  void flushSide(uint32_t side);
  void idle();
  bool mirrorReceived(uint32_t type, uint32_t side, const uint8_t *frame, uint32_t caplen);
  void syncMirrors();
  void fillSide(uint32_t side, ZorvikHandle *handle, uint64_t *values);

  ZorvikHandle *rxHandle[2] = {nullptr, nullptr};
  ZorvikHandle *txHandle[2] = {nullptr, nullptr};
  std::vector<uint8_t> txBuffer;
  std::vector<uint8_t> mirrorBuffer;
  int32_t pendingTx[2] = {0, 0};
  MirrorQueues *mirrors;
  bool txOffload;
  bool rssRehash = false;
  // Loop state kept across pollOnce calls.
  uint32_t cursor = kWan;
};
