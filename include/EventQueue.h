// The 64-slot single-producer, single-consumer ring that carries ScrubEvents
// from one producer (a processing thread, or the engine's main thread) to the
// event dispatcher. Each index lies on its own cache line.
#pragma once

#include <atomic>
#include <cstdint>

#include "ScrubEvent.h"

struct EventQueue {
  static constexpr uint64_t kSlots = 64;
  static constexpr uint64_t kMask = kSlots - 1;
  // The consumer publishes its progress when it takes a slot that is a
  // multiple of this, to cut cross-core traffic.
  static constexpr uint64_t kPublishEvery = 8;

  alignas(64) uint64_t producerIndex = 0;  // producer only
  alignas(64) std::atomic<uint64_t> publishedIndex{0};
  alignas(64) std::atomic<uint64_t> consumerPublishedIndex{kSlots - 1};
  alignas(64) uint64_t consumerIndex = kSlots - 1;  // consumer only
  alignas(64) ScrubEvent *slots[kSlots] = {};

  // Producer: stores the event and publishes it; false when the ring is full
  // (the event stays the caller's).
  bool tryPush(ScrubEvent *event) {
    uint64_t next = (producerIndex + 1) & kMask;
    // Acquire pairs with the consumer's release in tryPop: the slots it has
    // published as taken are free to overwrite.
    if (next == consumerPublishedIndex.load(std::memory_order_acquire)) return false;
    slots[producerIndex] = event;
    producerIndex = next;
    // Release pairs with the consumer's acquire: the slot is written first.
    publishedIndex.store(next, std::memory_order_release);
    return true;
  }

  // Producer: tryPush, and on a full ring frees the event and logs
  // "Event queue is full!". True when the event was queued.
  bool post(ScrubEvent *event);

  // Consumer: the next event, or null when the ring is empty.
  ScrubEvent *tryPop() {
    uint64_t next = (consumerIndex + 1) & kMask;
    // Acquire pairs with the producer's release: the slot is complete.
    if (publishedIndex.load(std::memory_order_acquire) == next) return nullptr;
    ScrubEvent *event = slots[next];
    consumerIndex = next;
    // Release pairs with the producer's acquire: the slot was read before the
    // producer may reuse it.
    if (next % kPublishEvery == 0) consumerPublishedIndex.store(next, std::memory_order_release);
    return event;
  }
};
