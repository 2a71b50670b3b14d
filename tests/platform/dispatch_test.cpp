#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/os/os.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::waitUntil;

TEST(Dispatch, SerialQueueRunsItemsOneAtATimeInOrder) {
  auto queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    dispatch_async(queue.get(), [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  dispatch_sync(queue.get(), [] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(Dispatch, SyncRunsOnTheQueueAndReportsItAsCurrent) {
  auto queue = dispatch_queue_create("test.current", DISPATCH_QUEUE_SERIAL);
  EXPECT_STREQ(dispatch_queue_get_label(queue.get()), "test.current");
  dispatch_queue_t seen = nullptr;
  dispatch_sync(queue.get(), [&] { seen = dispatch_current_queue_for_testing(); });
  EXPECT_EQ(seen, queue.get());
}

TEST(DispatchDeathTest, SyncOntoTheCurrentQueueAbortsInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = dispatch_queue_create("test.deadlock", DISPATCH_QUEUE_SERIAL);
        dispatch_sync(queue.get(), [&] { dispatch_sync(queue.get(), [] {}); });
      },
      "deadlock");
}

TEST(Dispatch, GlobalQueueRunsBlockingItemsConcurrently) {
  // Two items that each wait for the other finish only if they run at once.
  std::atomic<int> arrived{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), [&] {
      arrived.fetch_add(1);
      waitUntil([&] { return arrived.load() == 2; });
      done.fetch_add(1);
    });
  }
  EXPECT_TRUE(waitUntil([&] { return done.load() == 2; }));
}

TEST(Dispatch, ItemsSubmittedTogetherToOneIdleThreadStillRunAtOnce) {
  // One pool thread, idle: both items are given to it before it wakes, so
  // the pool must not count it once for each of them.
  std::atomic<bool> warmed{false};
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), [&] { warmed = true; });
  ASSERT_TRUE(waitUntil([&] { return warmed.load(); }));
  ASSERT_TRUE(waitUntil([] { return dispatch_pool_idle_threads_for_testing() > 0; })) << "back to waiting for work";
  struct Meeting {
    std::atomic<int> arrived{0};
    std::atomic<int> done{0};
  };
  auto meeting = std::make_shared<Meeting>();  // outlives a failed test's items
  for (int i = 0; i < 2; ++i) {
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), [meeting] {
      meeting->arrived.fetch_add(1);
      waitUntil([&] { return meeting->arrived.load() == 2; }, std::chrono::seconds(60));
      meeting->done.fetch_add(1);
    });
  }
  EXPECT_TRUE(waitUntil([&] { return meeting->done.load() == 2; }));
}

TEST(Dispatch, MainQueueDescriptorSignalsWorkAndDrainRunsIt) {
  int fd = dispatch_main_queue_fd();
  ASSERT_GE(fd, 0);
  dispatch_main_queue_drain();
  struct pollfd idle {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&idle, 1, 0), 0) << "nothing queued, not readable";
  int ran = 0;
  dispatch_async(dispatch_get_main_queue(), [&] { ++ran; });
  dispatch_async(dispatch_get_main_queue(), [&] { ++ran; });
  struct pollfd ready {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 1);
  EXPECT_EQ(ran, 0) << "main-queue work waits for the thread that services it";
  EXPECT_EQ(dispatch_main_queue_drain(), 2u);
  EXPECT_EQ(ran, 2);
  struct pollfd drained {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&drained, 1, 0), 0);
}

TEST(DispatchTimer, FiresAtOnceThenPeriodicallyOnItsQueueUntilCancelled) {
  auto queue = dispatch_queue_create("test.timer", DISPATCH_QUEUE_SERIAL);
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue.get());
  std::atomic<int> fired{0};
  std::atomic<bool> wrongQueue{false};
  dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC, 0);
  dispatch_source_set_event_handler(timer.get(), [&, q = queue.get()] {
    if (dispatch_current_queue_for_testing() != q) wrongQueue = true;
    fired.fetch_add(1);
  });
  EXPECT_EQ(fired.load(), 0) << "a source is created suspended";
  dispatch_resume(timer.get());
  EXPECT_TRUE(waitUntil([&] { return fired.load() >= 3; }));
  dispatch_sync(queue.get(), [&] { dispatch_source_cancel(timer.get()); });
  int atCancel = fired.load();
  EXPECT_TRUE(dispatch_source_testcancel(timer.get()));
  // Let any stale deadline pass; nothing may run after the cancel.
  auto later = dispatch_time(DISPATCH_TIME_NOW, 30 * static_cast<int64_t>(NSEC_PER_MSEC));
  waitUntil([&] { return dispatch_time(DISPATCH_TIME_NOW, 0) > later; });
  dispatch_sync(queue.get(), [] {});
  EXPECT_EQ(fired.load(), atCancel);
  EXPECT_FALSE(wrongQueue);
}

TEST(DispatchTimer, CancelReleasesTheHandlerAndItsCaptures) {
  auto queue = dispatch_queue_create("test.timer.release", DISPATCH_QUEUE_SERIAL);
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue.get());
  auto captured = NSStr("held by the handler");
  dispatch_source_set_event_handler(timer.get(), [captured] {});
  dispatch_source_set_timer(timer.get(), DISPATCH_TIME_FOREVER, NSEC_PER_SEC, 0);
  dispatch_resume(timer.get());
  EXPECT_EQ(CFGetRetainCount(captured.get()), 2);
  dispatch_source_cancel(timer.get());
  EXPECT_EQ(CFGetRetainCount(captured.get()), 1);
}

TEST(DispatchTimer, HeldTimersDoNotFireUntilReleased) {
  auto queue = dispatch_queue_create("test.timer.held", DISPATCH_QUEUE_SERIAL);
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue.get());
  std::atomic<int> fired{0};
  dispatch_source_set_event_handler(timer.get(), [&] { fired.fetch_add(1); });
  dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
  {
    testing_support::HeldTimers held;
    dispatch_resume(timer.get());
    auto later = dispatch_time(DISPATCH_TIME_NOW, 20 * static_cast<int64_t>(NSEC_PER_MSEC));
    waitUntil([&] { return dispatch_time(DISPATCH_TIME_NOW, 0) > later; });
    dispatch_sync(queue.get(), [] {});
    EXPECT_EQ(fired.load(), 0);
  }
  EXPECT_TRUE(waitUntil([&] { return fired.load() > 0; }));
  dispatch_source_cancel(timer.get());
}

TEST(DispatchTime, AddsDeltasWithoutOverflow) {
  EXPECT_EQ(dispatch_time(1000, 500), 1500u);
  EXPECT_EQ(dispatch_time(1000, -400), 600u);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, 1), DISPATCH_TIME_FOREVER);
  EXPECT_EQ(dispatch_time(~0ULL - 10, 100), DISPATCH_TIME_FOREVER);
}

// A monotonic clock that moves only when the test moves it.
std::atomic<uint64_t> gFakeNanos{0};
int fakeClock(clockid_t, struct timespec* now) {
  uint64_t nanos = gFakeNanos.load();
  now->tv_sec = static_cast<time_t>(nanos / NSEC_PER_SEC);
  now->tv_nsec = static_cast<long>(nanos % NSEC_PER_SEC);
  return 0;
}

TEST(DispatchTimer, ARepeatingTimerHeldUpKeepsItsPhase) {
  constexpr uint64_t kStart = 1'000 * NSEC_PER_SEC;
  constexpr uint64_t kInterval = 100 * NSEC_PER_MSEC;
  gFakeNanos = kStart;
  os::Calls clocked = os::systemCalls();
  clocked.clockGettime = fakeClock;
  os::ScopedCalls inject(clocked);
  auto queue = dispatch_queue_create("test.timer.phase", DISPATCH_QUEUE_SERIAL);
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue.get());
  dispatch_source_set_event_handler(timer.get(), [] {});
  {
    testing_support::HeldTimers held;
    dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, kInterval, 0);
    dispatch_resume(timer.get());
    EXPECT_EQ(dispatch_source_next_deadline_for_testing(timer.get()), kStart);
    // The timer thread is held up past two and a half periods.
    gFakeNanos = kStart + 2 * kInterval + kInterval / 2;
  }
  ASSERT_TRUE(waitUntil([&] { return dispatch_source_fire_count_for_testing(timer.get()) == 1; }));
  auto rearmedAfter = [&](uint64_t previous) {
    return waitUntil([&] {
      uint64_t next = dispatch_source_next_deadline_for_testing(timer.get());
      return next != previous && next != DISPATCH_TIME_FOREVER;
    });
  };
  ASSERT_TRUE(rearmedAfter(kStart));
  EXPECT_EQ(dispatch_source_next_deadline_for_testing(timer.get()), kStart + 3 * kInterval)
      << "the missed periods are skipped and the next firing lands on start + k * interval";

  gFakeNanos = kStart + 3 * kInterval;
  ASSERT_TRUE(waitUntil([&] { return dispatch_source_fire_count_for_testing(timer.get()) == 2; }));
  ASSERT_TRUE(rearmedAfter(kStart + 3 * kInterval));
  EXPECT_EQ(dispatch_source_next_deadline_for_testing(timer.get()), kStart + 4 * kInterval);
  dispatch_source_cancel(timer.get());
}

}  // namespace
