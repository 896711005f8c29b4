// Connects one side of a bridge with the host's own network stack: frames for
// the host are handed to the kernel as if they had arrived on the interface,
// and what the host sends on the interface is picked up for the wire. Two
// handles of the capture library's "stack" module, on "stack:<interface>".
#pragma once

#include <cstdint>

struct ZorvikHandle;

class StackInterface {
 public:
  // Opens the handles; withTransmit also opens the one that captures what the
  // host transmits. Logs the reason and throws the integer 1 on failure.
  StackInterface(const char *device, bool withTransmit);
  ~StackInterface();
  StackInterface(const StackInterface &) = delete;
  StackInterface &operator=(const StackInterface &) = delete;

  // Hands a frame to the host stack; the result is not looked at.
  void inject(const uint8_t *frame, uint32_t length);
  // Non-blocking look for a frame the host sent: above 0 with frame and length
  // set (the frame stays in the library's memory until the next call), else
  // the receive result. Only on objects opened with the transmit direction.
  int poll(uint8_t **frame, uint32_t *length);

  const uint8_t *getMac() const { return mac; }

 private:
  void openHandles(const char *device, bool withTransmit);
  void closeHandles();

  ZorvikHandle *fromHost = nullptr;
  ZorvikHandle *toHost = nullptr;
  uint8_t mac[6] = {};
};
