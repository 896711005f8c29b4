#include "EventQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "LogCapture.h"

namespace {

ScrubEvent *numbered(uint32_t n) { return ScrubEvent::create(0, 1, true, false, n, 5, 0, "t"); }

// Pushes events numbered from `first` until the ring refuses one; returns how
// many went in.
int fill(EventQueue &queue, uint32_t first) {
  int count = 0;
  for (;;) {
    ScrubEvent *event = numbered(first + static_cast<uint32_t>(count));
    if (!queue.tryPush(event)) {
      delete event;
      return count;
    }
    count++;
  }
}

}  // namespace

// The consumer publishes its index only on slots that are multiples of 8, and
// the producer's room follows what was published.
TEST(EventQueue, RoomFollowsPublishedConsumerIndex) {
  EventQueue queue;
  EXPECT_EQ(queue.tryPop(), nullptr);
  ASSERT_EQ(fill(queue, 0), 62);  // slots 0 to 61

  uint32_t expected = 0;
  auto take = [&]() {
    ScrubEvent *event = queue.tryPop();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->epoch, expected++);
    delete event;
  };
  take();  // slot 0 publishes 0
  EXPECT_EQ(fill(queue, 62), 1);  // slot 62
  for (int i = 1; i <= 7; i++) take();
  EXPECT_EQ(fill(queue, 63), 0);
  take();  // slot 8 publishes 8
  EXPECT_EQ(fill(queue, 63), 8);  // slots 63, 0 to 6

  // Everything comes out in order, then the ring is empty.
  while (expected < 71) take();
  EXPECT_EQ(queue.tryPop(), nullptr);
}

TEST(EventQueue, PostOnFullRingFreesAndLogs) {
  testsupport::LogCapture capture;
  EventQueue queue;
  for (uint32_t i = 0; i < 62; i++) ASSERT_TRUE(queue.post(numbered(i)));
  EXPECT_FALSE(capture.contains("Event queue is full!"));
  EXPECT_FALSE(queue.post(numbered(62)));  // freed by post: ASan would see a leak
  EXPECT_TRUE(capture.contains("WARNING: Event queue is full!"));
  for (uint32_t i = 0; i < 62; i++) {
    ScrubEvent *event = queue.tryPop();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->epoch, i);
    delete event;
  }
}

// One producer and one consumer on two threads: every event arrives once, in order.
TEST(EventQueue, ConcurrentProducerAndConsumerKeepOrder) {
  constexpr uint32_t kEvents = 200000;
  EventQueue queue;
  std::thread producer([&]() {
    for (uint32_t i = 0; i < kEvents; i++) {
      ScrubEvent *event = numbered(i);
      while (!queue.tryPush(event)) std::this_thread::yield();
    }
  });
  uint32_t next = 0;
  bool inOrder = true;
  while (next < kEvents) {
    ScrubEvent *event = queue.tryPop();
    if (!event) {
      std::this_thread::yield();
      continue;
    }
    if (event->epoch != next) inOrder = false;
    next++;
    delete event;
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(queue.tryPop(), nullptr);
}

TEST(ScrubEvent, CreateKeepsAtMost63TargetCharacters) {
  std::string longName(100, 'x');
  ScrubEvent *event = ScrubEvent::create(8, 6, false, true, 7, 9, 2, longName.c_str());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(std::string(event->target), std::string(63, 'x'));
  EXPECT_EQ(event->isNew, 0);
  EXPECT_EQ(event->isContinuation, 1);
  delete event;
  event = ScrubEvent::create(7, 5, true, false, 1, 0, 0, nullptr);
  EXPECT_STREQ(event->target, "");
  delete event;
}
