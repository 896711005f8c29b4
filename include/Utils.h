// The daemon's free functions: process set-up, paths and files, text, address
// printing, name tables, network devices, passwords and memory figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace Utils {

// Process set-up.
int bindThreadToCore(pthread_t thread, unsigned core);
void bindToCore(unsigned core);

}  // namespace Utils
