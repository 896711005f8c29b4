// The software bypass switch and the bypass card: its probe at
// construction, the watchdog of the housekeeping, and its engagement at stop.
#include <ctime>

#include "Bridge.h"
#include "HwBypass.h"
#include "Options.h"
#include "SilicomHwBypass.h"
#include "Tarvex.h"
#include "Trace.h"

namespace {

constexpr uint32_t kWatchdogPeriodMs = 3000;
constexpr int32_t kEventHwBypass = 7;
constexpr int32_t kReasonWatchdog = 5;

}  // namespace

// A card only when both sides are configured and they are the two ports of
// one bypass pair. A card that cannot be configured throws the integer 1.
void Tarvex::probeBypassCard() {
  if (!options.wanInterface || !options.lanInterface) return;
  const char *wan = options.wanInterface->c_str(), *lan = options.lanInterface->c_str();
  if (!SilicomHwBypass::isSupported(wan, lan)) return;
  bypassCard = std::make_unique<SilicomHwBypass>(wan, lan);
  TRACE(Trace::kInfo, "Card with hw bypass detected");
}

void Tarvex::enableBypass() {
  swBypass.store(true, std::memory_order_relaxed);
  // Relaxed: single words the threads may see one packet late.
  for (auto &b : bridges) b->bypass.store(1, std::memory_order_relaxed);
  if (!bypassCard) return;
  cardLock.lock();
  bypassCard->engage();
  hwBypassState.store(bypassCard->isBypassed(), std::memory_order_relaxed);
  cardLock.unlock();
}

void Tarvex::disableBypass() {
  swBypass.store(false, std::memory_order_relaxed);
  for (auto &b : bridges) b->bypass.store(0, std::memory_order_relaxed);
  if (!bypassCard) return;
  cardLock.lock();
  uint32_t granted = 0;
  bypassCard->armWatchdog(kWatchdogPeriodMs, &granted);
  TRACE(Trace::kInfo, "Hw bypass watchdog set to %u msec", granted);
  hwBypassState.store(bypassCard->isBypassed(), std::memory_order_relaxed);
  cardLock.unlock();
}

// Reports a card that went into bypass by itself, then kicks its watchdog
// while every processing thread answers: a hung datapath is left to the card.
void Tarvex::driveBypassWatchdog(uint32_t now) {
  if (!bypassCard) return;
  cardLock.lock();
  bool reported = false;
  if (!hwBypassState.load(std::memory_order_relaxed) && bypassCard->isBypassed()) {
    hwBypassState.store(true, std::memory_order_relaxed);
    reported = true;
  }
  cardLock.unlock();
  if (reported) {
    TRACE(Trace::kWarning, "Hardware bypass engaged by the watchdog!");
    postEvent(kEventHwBypass, kReasonWatchdog, true, now, 0);
  }
  if (checkDatapath() != 0) {
    TRACE(Trace::kWarning, "Detected datapath hang or slowdown, skipping watchdog ping");
    return;
  }
  cardLock.lock();
  bypassCard->kickWatchdog();
  cardLock.unlock();
}

void Tarvex::engageBypassCard() {
  if (!bypassCard) return;
  cardLock.lock();
  bypassCard->engage();
  cardLock.unlock();
}

const char *Tarvex::hardwareBypassText() {
  if (!bypassCard) return "not-available";
  cardLock.lock();
  bool on = bypassCard->isBypassed();
  cardLock.unlock();
  return on ? "enabled" : "disabled";
}

bool Tarvex::postEvent(int32_t type, int32_t reason, bool isNew, uint32_t epoch, int32_t duration) {
  return enginePoster.post(type, reason, isNew, epoch, duration, "");
}
