// One side's hand-off to the host's own network stack: frames for the host go
// in, frames the host sends on the interface come out. The bridge opens one per
// side through a HostStackOpener (StackInterface by default), so tests can
// stand in for the host.
#pragma once

#include <cstdint>

class HostStack {
 public:
  virtual ~HostStack() = default;
  // Hands a frame to the host stack as if it had been received.
  virtual void inject(const uint8_t *frame, uint32_t length) = 0;
  // A frame the host has sent: above 0 with frame and length set, 0 when none.
  virtual int poll(uint8_t **frame, uint32_t *length) = 0;
  // The interface's MAC address.
  virtual const uint8_t *mac() const = 0;
};

// Opens the hand-off of a capture device; withTransmit also picks up what the
// host sends. Throws the integer 1 (after logging) when it cannot.
using HostStackOpener = HostStack *(*)(const char *device, bool withTransmit);

// The default opener: a StackInterface on the device.
HostStack *openHostStack(const char *device, bool withTransmit);
