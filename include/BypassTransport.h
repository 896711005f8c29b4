// How bypass-card commands reach the card's driver. The engine uses
// DeviceBypassTransport; tests put a scripted transport in its place.
#pragma once

#include <cstdint>

class BypassTransport {
 public:
  virtual ~BypassTransport() = default;
  // One command to the port with that interface index; the driver's answer
  // (negative on failure), with value read back.
  virtual int command(int command, int ifindex, int32_t *value) = 0;
  // The system interface index of a name, 0 when there is none.
  virtual int interfaceIndex(const char *name) = 0;
};

// The control device "/dev/bpctl0" when it answers the probe, else a
// device-private ioctl on a datagram socket of the port's interface.
class DeviceBypassTransport : public BypassTransport {
 public:
  static constexpr const char *kDevice = "/dev/bpctl0";

  int command(int command, int ifindex, int32_t *value) override;
  int interfaceIndex(const char *name) override;

  // The process's one instance (stateless).
  static DeviceBypassTransport &instance();

 private:
  int deviceCommand(int fd, int command, int ifindex, int32_t *value);
  int socketCommand(int command, int ifindex, int32_t *value);
};
