// A bypass card: joins the WAN and LAN ports in hardware when the scrubber
// is not in charge (engaged by the engine, at stop, or by its own watchdog
// when nobody kicks it in time).
#pragma once

#include <cstdint>

class HwBypass {
 public:
  virtual ~HwBypass() = default;
  virtual bool isBypassed() = 0;
  // 0, or -1 at the first command that fails; both disarm the watchdog.
  virtual int engage() = 0;
  virtual int release() = 0;
  // 0 with the period the card grants in granted, or -1.
  virtual int armWatchdog(uint32_t periodMs, uint32_t *granted) = 0;
  // 0, -1 when the card refused the kick, -2 when the watchdog is not armed.
  virtual int kickWatchdog() = 0;
};
