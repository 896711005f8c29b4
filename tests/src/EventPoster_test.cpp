/*
 * Checks how posted values turn into queued events, and what a post does when the ring cannot take
 * one. Each test attaches a poster to a local ring, posts through it and pops from the ring
 * directly. A popped event belongs to the test, which must delete it. The last test runs two
 * writers against one consumer and compares totals per type.
 */
#include "EventPoster.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "EventQueue.h"
#include "LogCapture.h"

using testsupport::LogCapture;

namespace {

TEST(EventPoster, FlagsFollowNewAndDuration) {
  EventQueue ring;
  EventPoster poster(5);
  poster.attach(&ring);
  // A new event is never a continuation, even with a duration: {true, 12} gives 1, 0. Otherwise a
  // nonzero duration marks a continuation, and {false, 0} sets neither flag.
  struct Case {
    bool isNew;
    int32_t duration;
    uint8_t newFlag, continuation;
  } cases[] = {{true, 12, 1, 0}, {false, 12, 0, 1}, {false, 0, 0, 0}, {true, 0, 1, 0}};
  for (const Case &c : cases) {
    ASSERT_TRUE(poster.post(8, 6, c.isNew, 1700000000, c.duration, "web-farm"));
    ScrubEvent *event = ring.tryPop();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, 8);
    EXPECT_EQ(event->reason, 6);
    EXPECT_EQ(event->isNew, c.newFlag);
    EXPECT_EQ(event->isContinuation, c.continuation);
    EXPECT_EQ(event->epoch, 1700000000u);
    EXPECT_EQ(event->duration, c.duration);
    EXPECT_EQ(event->thread, 5);
    EXPECT_STREQ(event->target, "web-farm");
    delete event;
  }
  std::string longName(80, 'n');
  ASSERT_TRUE(poster.post(0, 1, true, 1, 5, longName.c_str()));
  ScrubEvent *event = ring.tryPop();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(std::string(event->target), std::string(63, 'n'));
  delete event;
}

TEST(EventPoster, FullRingRefusesAndFreesTheEvent) {
  EventQueue ring;
  EventPoster poster;
  poster.attach(&ring);
  LogCapture log(Trace::kWarning);
  for (int i = 0; i < 62; i++) ASSERT_TRUE(poster.post(3, 0, true, uint32_t(i), 0, "t")) << i;
  EXPECT_FALSE(poster.post(3, 0, true, 62, 0, "t"));
  EXPECT_TRUE(log.contains("Event queue is full!"));
  // Epochs 0 to 61 come back in order, so the refused post with epoch 62 displaced nothing.
  for (uint32_t i = 0; i < 62; i++) {
    ScrubEvent *event = ring.tryPop();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->epoch, i);
    delete event;
  }
  EXPECT_EQ(ring.tryPop(), nullptr);

  EventPoster detached;
  EXPECT_FALSE(detached.post(3, 0, true, 1, 0, "t"));
}

// The processing thread and the housekeeping post into one ring: the lock
// keeps every event whole and none is lost while there is room.
TEST(EventPoster, TwoWritersShareOneRing) {
  EventQueue ring;
  EventPoster poster(1);
  poster.attach(&ring);
  std::vector<int> seen(2, 0);
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (true) {
      ScrubEvent *event = ring.tryPop();
      if (!event) {
        if (done.load()) break;
        std::this_thread::yield();
        continue;
      }
      seen[event->type]++;
      delete event;
    }
  });
  // The 4000 posts far exceed the 62 places, so refusals are expected; each is retried until
  // accepted.
  auto writer = [&](int type) {
    for (int i = 0; i < 2000; i++)
      while (!poster.post(type, 0, true, uint32_t(i), 0, "t")) std::this_thread::yield();
  };
  {
    LogCapture quiet(Trace::kError);  // full-ring warnings while racing
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
  }
  done = true;
  consumer.join();
  // The consumer may see an empty ring just before the last posts and then read done as true.
  // Whatever it left is counted here, after the join, when no other thread touches seen.
  while (ScrubEvent *event = ring.tryPop()) {
    seen[event->type]++;
    delete event;
  }
  EXPECT_EQ(seen[0], 2000);
  EXPECT_EQ(seen[1], 2000);
}

}  // namespace
