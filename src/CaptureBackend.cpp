/*
 * Runs one processing thread that repeats pollOnce() until stop() raises a flag, with
 * threadStarting() and threadStopping() called on that same thread around the loop. countBurst()
 * and idleWork() share the burst counter, so the host stack is drained both under load and when
 * idle. Mirror settings reach mirrorMask() through relaxed atomics. The counters extend those of
 * Bridge in one index order that names, kinds and values must all follow.
 */
#include "CaptureBackend.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "Options.h"
#include "Trace.h"
#include "Utils.h"

namespace {

// WAN entries come first, then LAN. A repeated name is a packet counter followed by its byte
// counter, told apart by kSideKinds.
const char *const kSideNames[CaptureBackend::kSideCounters * 2] = {
    "wan_total", "wan_received", "wan_received", "wan_lost", "wan_sent", "wan_sent",
    "lan_total", "lan_received", "lan_received", "lan_lost", "lan_sent", "lan_sent"};
const int32_t kSideKinds[CaptureBackend::kSideCounters] = {
    StatsInterface::kPackets, StatsInterface::kPackets, StatsInterface::kBytes,
    StatsInterface::kPackets, StatsInterface::kPackets, StatsInterface::kBytes};
const char *const kSendFailedNames[2] = {"wan_send_failed", "lan_send_failed"};
// How late the kernel may end the idle step's sleep: every wake-up of an
// idle thread costs a context switch, and what 10 Gb/s of 64-byte frames
// brings in 200 us (about 3000) still fits a ring.
constexpr unsigned long kIdleTimerSlackNs = 200000;

}  // namespace

// A mirrorCount above kMaxMirrors is cut to it without an error. The name tables cover two sides,
// so sides must not exceed 2.
CaptureBackend::CaptureBackend(const Options &options, int32_t queueNumber, int32_t portNumber,
                               TimeSource &timeSource, uint32_t processingThreads, const DynPlugin *plugins,
                               HostStackOpener openStack, uint32_t mirrorCount, uint32_t sides,
                               const char *threadName)
    : Bridge(options, queueNumber, portNumber, timeSource, processingThreads, plugins, openStack),
      mirrorCount(mirrorCount < kMaxMirrors ? mirrorCount : kMaxMirrors),
      activeWait(options.activeWait),
      sides(sides),
      threadName(threadName) {}

// ---------------------------------------------------------------------------
// Thread

int CaptureBackend::start() {
  if (isRunning()) return 0;
  stopRequested.store(0, std::memory_order_relaxed);
  // Release pairs with the acquire in isRunning(): the control side that sees
  // the thread running sees the settings written before start.
  running.store(true, std::memory_order_release);
  thread = std::thread([this] { run(); });
  // Linux takes at most 15 characters here; a longer name is refused and the thread keeps the one
  // it inherited.
  pthread_setname_np(thread.native_handle(), threadName);
  return 0;
}

void CaptureBackend::stop() {
  if (!thread.joinable()) return;
  // Relaxed: a flag on its own, read at the top of every round.
  stopRequested.store(1, std::memory_order_relaxed);
  // Follows the flag, since a wake-up sent earlier could be spent on a round that begins before
  // the flag is set.
  wakeReceivers();
  thread.join();
  // Cleared only after the join: start() assigns to thread, and assigning to a joinable
  // std::thread terminates the program.
  running.store(false, std::memory_order_release);
}

void CaptureBackend::run() {
  if (core >= 0) Utils::bindToCore(static_cast<unsigned>(core));
  // Timer slack belongs to the calling thread, so it has to be set here and not in start().
  if (!activeWait) prctl(PR_SET_TIMERSLACK, kIdleTimerSlackNs, 0, 0, 0);
  threadStarting();
  TRACE(Trace::kInfo, "Processing Thread #%d started on core %d", queueNumber, core);
  // Relaxed: see stop().
  while (!stopRequested.load(std::memory_order_relaxed)) pollOnce();
  threadStopping();
}

// After an idle step burst is 0. Were kDrainEvery 4, five calls would raise it to 5, the sixth
// would drain, and then every fifth call.
void CaptureBackend::countBurst() {
  if (burst > kDrainEvery) {
    drainHostStack();
    burst = 1;
  } else {
    burst++;
  }
}

void CaptureBackend::idleWork() {
  drainHostStack();
  int maySleep = purgeIdleFlows();
  if (!activeWait && maySleep) usleep(1);
  burst = 0;
}

// ---------------------------------------------------------------------------
// Mirrors

void CaptureBackend::setMirrorSampling(int mirror, uint32_t value) {
  if (mirror < 0 || static_cast<uint32_t>(mirror) >= mirrorCount) return;
  // Relaxed: a single word that the thread may see one packet late.
  mirrorSampling[mirror].store(value, std::memory_order_relaxed);
}

void CaptureBackend::setMirrorType(int mirror, uint32_t value) {
  if (mirror < 0 || static_cast<uint32_t>(mirror) >= mirrorCount) return;
  mirrorType[mirror].store(value, std::memory_order_relaxed);
}

void CaptureBackend::setMirrorDirection(int mirror, uint32_t value) {
  if (mirror < 0 || static_cast<uint32_t>(mirror) >= mirrorCount) return;
  mirrorDirection[mirror].store(value, std::memory_order_relaxed);
}

// Bit m of the result is set when mirror m takes this packet. Only packets that pass the type and
// side filters advance a mirror's sampling count.
uint32_t CaptureBackend::mirrorMask(uint32_t packetType, uint32_t side) {
  uint32_t mask = 0;
  for (uint32_t m = 0; m < mirrorCount; m++) {
    // Relaxed: single words the control side writes (see the setters).
    uint32_t wantedType = mirrorType[m].load(std::memory_order_relaxed);
    if (wantedType != kMirrorAll && wantedType != packetType) continue;
    uint32_t wantedSide = mirrorDirection[m].load(std::memory_order_relaxed);
    if (wantedSide == kMirrorWanSide && side != kWan) continue;
    if (wantedSide == kMirrorLanSide && side != kLan) continue;
    uint32_t every = mirrorSampling[m].load(std::memory_order_relaxed);
    if (every == 0) continue;
    // With every at 3, the count goes 0, 1, 2 and the third packet is taken. Using >= also copes
    // with a rate lowered below the current count.
    if (mirrorCounter[m] + 1 >= every) {
      mirrorCounter[m] = 0;
      mask |= 1u << m;
    } else {
      mirrorCounter[m]++;
    }
  }
  return mask;
}

// ---------------------------------------------------------------------------
// Statistics

const char *CaptureBackend::getCounterName(int32_t index) {
  if (index < kCounterCount) return Bridge::getCounterName(index);
  int32_t own = index - kCounterCount, perSide = static_cast<int32_t>(sides) * kSideCounters;
  if (own < perSide) return kSideNames[own];
  if (own - perSide < static_cast<int32_t>(sides)) return kSendFailedNames[own - perSide];
  return "unknown";
}

int32_t CaptureBackend::getCounterKind(int32_t index) {
  if (index < kCounterCount) return Bridge::getCounterKind(index);
  int32_t own = index - kCounterCount, perSide = static_cast<int32_t>(sides) * kSideCounters;
  // Both sides share one kind table: own 8 wraps to 2, the bytes of "lan_received".
  if (own < perSide) return kSideKinds[own % kSideCounters];
  if (own - perSide < static_cast<int32_t>(sides)) return kPackets;
  return 0;
}

// The caller's array needs room for kCounterCount plus kSideCounters + 1 values per side.
int32_t CaptureBackend::getCounters(uint64_t *values) {
  fillSides(values + kCounterCount);
  uint64_t *failed = values + kCounterCount + sides * kSideCounters;
  for (uint32_t side = 0; side < sides; side++) failed[side] = sendFailed[side].load(std::memory_order_relaxed);
  return Bridge::getCounters(values);
}
