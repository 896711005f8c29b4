/*
 * Runs a callback on its own thread, first at once and then after each pause of about
 * kPeriodSeconds, until stop sets the flag and joins.
 */
#include "RRDThread.h"

#include <pthread.h>

#include <chrono>
#include <utility>

#include "Utils.h"

RRDThread::RRDThread(std::function<void()> work) : work(std::move(work)) {}

RRDThread::~RRDThread() { stop(); }

void RRDThread::start() {
  if (thread.joinable()) return;
  stopped.store(false, std::memory_order_relaxed);
  thread = std::thread([this] { run(); });
  pthread_setname_np(thread.native_handle(), "RRD");
}

void RRDThread::stop() {
  stopped.store(true, std::memory_order_relaxed);
  if (thread.joinable()) thread.join();
}

void RRDThread::run() {
  if (core >= 0) Utils::bindToCore(static_cast<unsigned>(core));
  while (!stopped.load(std::memory_order_relaxed)) {
    if (work) work();
    // Sleeping in one-second slices lets stop return without waiting out the whole period.
    for (unsigned i = 0; i < kPeriodSeconds && !stopped.load(std::memory_order_relaxed); i++)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
