// The bypass card of Silicom adapters, driven through the vendor's
// bypass-control driver: every command goes to the master port of the pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "BypassTransport.h"
#include "HwBypass.h"

class SilicomHwBypass : public HwBypass {
 public:
  // Driver commands as the daemon uses them.
  static constexpr int kMasterProbe = 1;
  static constexpr int kBypass = 5;  // 1 on, 0 off
  static constexpr int kBypassState = 6;
  static constexpr int kWatchdogPeriod = 8;  // ms, 0 off; answers the period granted
  static constexpr int kWatchdogReset = 11;  // answers 1
  static constexpr int kSetting12 = 12, kSetting14 = 14, kSetting16 = 16, kSetting18 = 18;
  static constexpr int kSetting29 = 29, kSetting31 = 31;  // cleared before bypass or watchdog change

  // True when exactly one of the two ports answers the master probe.
  static bool isSupported(const char *wan, const char *lan,
                          BypassTransport &transport = DeviceBypassTransport::instance());
  // Finds the master and writes the card settings; throws the integer 1.
  SilicomHwBypass(const char *wan, const char *lan, BypassTransport &transport = DeviceBypassTransport::instance());

  bool isBypassed() override;
  int engage() override;
  int release() override;
  int armWatchdog(uint32_t periodMs, uint32_t *granted) override;
  int kickWatchdog() override;

  int masterIndex() const { return master; }
  int slaveIndex() const { return slave; }

 private:
  // One command to the master; the answer, value read back.
  int send(int command, int32_t value, int32_t *readBack = nullptr);

  BypassTransport &transport;
  int32_t master = 0;
  int32_t slave = 0;
  // Written by the main thread and the REST handler (under the engine's card
  // lock); relaxed: no other data hangs on it.
  std::atomic<bool> armed{false};
};

// The port of the pair that manages the card: starting from the larger
// hardware address of the two, the last interface in a run of consecutive
// addresses. Its name, "" when no interface carries it.
std::string getManagmentInterface(const char *first, const char *second);

// A device name without its module prefix ("zc:eth1" -> "eth1"), at most
// 31 characters.
std::string bypassPortName(const char *device);
