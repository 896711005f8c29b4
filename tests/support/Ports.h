// Loopback ports for tests that run in parallel.
#pragma once

#include <cstdint>

namespace testsupport {

// A loopback TCP port that was free a moment ago (0 when none could be had).
uint16_t freeLoopbackPort();

}  // namespace testsupport
