#include "Check.h"

#include <atomic>
#include <new>

#include "DNSCheck.h"
#include "Profile.h"
#include "SynProxyCheck.h"
#include "SynRFCCheck.h"

int32_t Check::check(Bridge *, VirtualScrubber *, Profile *profile, uint32_t, PacketInfo *) {
  return static_cast<int32_t>(profile->defaultVerdict);
}

Check *Check::createPlain() { return new (std::nothrow) Check(PlainTag{}); }

namespace {

// The check classes by slot and method: SYN slots take 1 RFC and 2 proxy, the
// DNS slot 1 force-TCP; anything else holds a plain Check.
Check *builtInFactory(CheckSlot slot, uint32_t method) {
  if (slot == CheckSlot::kDns) {
    if (method == kDnsCheckMethodForceTcp) return new (std::nothrow) DNSCheck();
    return Check::createPlain();
  }
  if (method == kSynCheckMethodRfc) return new (std::nothrow) SynRFCCheck();
  if (method == kSynCheckMethodProxy) return new (std::nothrow) SynProxyCheck();
  return Check::createPlain();
}

// Set by tests before profiles are built; read on the thread that builds them.
std::atomic<CheckFactory> installedFactory{nullptr};

}  // namespace

Check *createCheck(CheckSlot slot, uint32_t method) {
  CheckFactory factory = installedFactory.load(std::memory_order_acquire);
  return factory ? factory(slot, method) : builtInFactory(slot, method);
}

void setCheckFactory(CheckFactory factory) {
  installedFactory.store(factory, std::memory_order_release);
}
