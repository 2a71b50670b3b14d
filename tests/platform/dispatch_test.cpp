/*
 * Tests the dispatch layer: serial queues that run one item at a time in order, the global pool
 * running blocking items at once, and the main queue, which is signalled through a pollable
 * descriptor and run only by dispatch_main_queue_drain. They also cover timer sources,
 * dispatch_time arithmetic, raising thread priority, and the drain-here scope that lets an event
 * thread run interactive-queue work itself. Kernel calls are swapped through os::ScopedCalls, with
 * PriorityKernel recording what each thread asked for; testing_support supplies waitUntil polling,
 * HeldTimers and StoppedClock to control timing. Locals written by items are read after a
 * dispatch_sync on the same queue, which waits for every item submitted before it. Death tests use
 * the threadsafe style because pool threads already exist when they fork.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <set>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/os/os.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::waitUntil;

// order is a plain vector written from queue items without a lock, so its contents are only
// meaningful because the queue runs items one at a time; the running counter catches any overlap.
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
  // An empty synchronous item returns only after all 200 earlier items have run.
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

// A nested sync onto the serial queue it is running on could never start, so the library aborts
// with a message matching "deadlock".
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
      // Each item blocks until both have arrived, which needs two pool threads at once.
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
  // The first item makes sure a pool thread exists, and the idle check waits until that thread is
  // parked again.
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
      // The long wait keeps the first item blocked, so the second can only arrive if another
      // thread runs it.
      waitUntil([&] { return meeting->arrived.load() == 2; }, std::chrono::seconds(60));
      meeting->done.fetch_add(1);
    });
  }
  EXPECT_TRUE(waitUntil([&] { return meeting->done.load() == 2; }));
}

TEST(Dispatch, MainQueueDescriptorSignalsWorkAndDrainRunsIt) {
  int fd = dispatch_main_queue_fd();
  ASSERT_GE(fd, 0);
  // Draining first clears work left by earlier tests, so the descriptor starts unreadable.
  dispatch_main_queue_drain();
  struct pollfd idle {fd, POLLIN, 0};
  // A zero timeout makes poll report readiness without blocking.
  EXPECT_EQ(::poll(&idle, 1, 0), 0) << "nothing queued, not readable";
  int ran = 0;
  dispatch_async(dispatch_get_main_queue(), [&] { ++ran; });
  dispatch_async(dispatch_get_main_queue(), [&] { ++ran; });
  struct pollfd ready {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 1);
  EXPECT_EQ(ran, 0) << "main-queue work waits for the thread that services it";
  // The drain runs both items on this thread and returns how many ran, which is why ran needs no
  // atomic.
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
  // The first firing is due at once, then one every 5 ms.
  dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC, 0);
  dispatch_source_set_event_handler(timer.get(), [&, q = queue.get()] {
    if (dispatch_current_queue_for_testing() != q) wrongQueue = true;
    fired.fetch_add(1);
  });
  EXPECT_EQ(fired.load(), 0) << "a source is created suspended";
  dispatch_resume(timer.get());
  EXPECT_TRUE(waitUntil([&] { return fired.load() >= 3; }));
  // Cancelling from inside the timer's queue ensures no handler is running at that moment, so
  // atCancel cannot be raised by a handler already under way.
  dispatch_sync(queue.get(), [&] { dispatch_source_cancel(timer.get()); });
  int atCancel = fired.load();
  EXPECT_TRUE(dispatch_source_testcancel(timer.get()));
  // Let any stale deadline pass; nothing may run after the cancel.
  auto later = dispatch_time(DISPATCH_TIME_NOW, 30 * static_cast<int64_t>(NSEC_PER_MSEC));
  // waitUntil serves here as a 30 ms sleep; its result is ignored.
  waitUntil([&] { return dispatch_time(DISPATCH_TIME_NOW, 0) > later; });
  // The empty sync flushes any handler already queued before the count is compared.
  dispatch_sync(queue.get(), [] {});
  EXPECT_EQ(fired.load(), atCancel);
  EXPECT_FALSE(wrongQueue);
}

TEST(DispatchTimer, CancelReleasesTheHandlerAndItsCaptures) {
  auto queue = dispatch_queue_create("test.timer.release", DISPATCH_QUEUE_SERIAL);
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue.get());
  auto captured = NSStr("held by the handler");
  dispatch_source_set_event_handler(timer.get(), [captured] {});
  // A FOREVER start means the timer never fires, so only set-up and cancel affect the retain
  // count.
  dispatch_source_set_timer(timer.get(), DISPATCH_TIME_FOREVER, NSEC_PER_SEC, 0);
  dispatch_resume(timer.get());
  // Two references: the test's own, and the copy held by the stored handler.
  EXPECT_EQ(CFGetRetainCount(captured.get()), 2);
  dispatch_source_cancel(timer.get());
  // Cancelling drops the handler and its capture, leaving only the test's reference.
  EXPECT_EQ(CFGetRetainCount(captured.get()), 1);
}

TEST(DispatchTimer, HeldTimersDoNotFireUntilReleased) {
  auto queue = dispatch_queue_create("test.timer.held", DISPATCH_QUEUE_SERIAL);
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue.get());
  std::atomic<int> fired{0};
  dispatch_source_set_event_handler(timer.get(), [&] { fired.fetch_add(1); });
  dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
  {
    // While HeldTimers is alive the timer thread does not fire, even 20 ms past a due time of now.
    testing_support::HeldTimers held;
    dispatch_resume(timer.get());
    auto later = dispatch_time(DISPATCH_TIME_NOW, 20 * static_cast<int64_t>(NSEC_PER_MSEC));
    waitUntil([&] { return dispatch_time(DISPATCH_TIME_NOW, 0) > later; });
    dispatch_sync(queue.get(), [] {});
    EXPECT_EQ(fired.load(), 0);
  }
  // Ending the held scope lets the overdue timer fire.
  EXPECT_TRUE(waitUntil([&] { return fired.load() > 0; }));
  dispatch_source_cancel(timer.get());
}

TEST(DispatchTime, AddsDeltasWithoutOverflow) {
  EXPECT_EQ(dispatch_time(1000, 500), 1500u);
  EXPECT_EQ(dispatch_time(1000, -400), 600u);
  // FOREVER absorbs any delta.
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, 1), DISPATCH_TIME_FOREVER);
  // ~0 - 10 + 100 would wrap past 2^64, so the sum saturates to FOREVER instead of becoming a
  // small time.
  EXPECT_EQ(dispatch_time(~0ULL - 10, 100), DISPATCH_TIME_FOREVER);
}

TEST(DispatchTimer, ARepeatingTimerHeldUpKeepsItsPhase) {
  constexpr uint64_t kStart = 1'000 * NSEC_PER_SEC;
  constexpr uint64_t kInterval = 100 * NSEC_PER_MSEC;
  // The clock stays at 1000 s until set, so every deadline below is exact.
  testing_support::StoppedClock clock(kStart);
  auto queue = dispatch_queue_create("test.timer.phase", DISPATCH_QUEUE_SERIAL);
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue.get());
  dispatch_source_set_event_handler(timer.get(), [] {});
  {
    testing_support::HeldTimers held;
    dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, kInterval, 0);
    dispatch_resume(timer.get());
    // A start of NOW becomes the stopped clock's value, so the first deadline is kStart.
    EXPECT_EQ(dispatch_source_next_deadline_for_testing(timer.get()), kStart);
    // The timer thread is held up past two and a half periods.
    clock.set(kStart + 2 * kInterval + kInterval / 2);
  }
  // Released at kStart + 250 ms, the overdue timer fires once, not once for each missed period.
  ASSERT_TRUE(waitUntil([&] { return dispatch_source_fire_count_for_testing(timer.get()) == 1; }));
  // Waits until the deadline moves past the previous one; FOREVER does not count as rearmed.
  auto rearmedAfter = [&](uint64_t previous) {
    return waitUntil([&] {
      uint64_t next = dispatch_source_next_deadline_for_testing(timer.get());
      return next != previous && next != DISPATCH_TIME_FOREVER;
    });
  };
  ASSERT_TRUE(rearmedAfter(kStart));
  // From kStart + 250 ms, the next multiple of 100 ms after the start is kStart + 300 ms, not
  // kStart + 350 ms.
  EXPECT_EQ(dispatch_source_next_deadline_for_testing(timer.get()), kStart + 3 * kInterval)
      << "the missed periods are skipped and the next firing lands on start + k * interval";

  clock.set(kStart + 3 * kInterval);
  ASSERT_TRUE(waitUntil([&] { return dispatch_source_fire_count_for_testing(timer.get()) == 2; }));
  ASSERT_TRUE(rearmedAfter(kStart + 3 * kInterval));
  EXPECT_EQ(dispatch_source_next_deadline_for_testing(timer.get()), kStart + 4 * kInterval);
  dispatch_source_cancel(timer.get());
}

// A kernel that grants or refuses, and remembers which threads asked.
struct PriorityKernel {
  // Return value of the fake sched_setscheduler; anything nonzero also sets errno to EPERM.
  static inline int schedResult = 0;
  static inline int niceResult = 0;
  // Reported as both the soft and hard RLIMIT_RTPRIO.
  static inline rlim_t rtprioLimit = RLIM_INFINITY;
  // Guards the recorded values, because pool threads call the fakes concurrently.
  static inline std::mutex mutex;
  static inline int policyAsked = -1;
  static inline int priorityAsked = -1;
  static inline int niceAsked = 0;
  // Thread ids of every thread that asked for a realtime policy, whether or not it was granted.
  static inline std::set<pid_t> raisedThreads;

  // Starts from the real calls and replaces three; getrlimit passes resources other than
  // RLIMIT_RTPRIO to the real call.
  static os::Calls calls() {
    os::Calls kernel = os::systemCalls();
    kernel.schedSetscheduler = [](pid_t, int policy, const sched_param* param) {
      std::lock_guard lock(mutex);
      policyAsked = policy;
      priorityAsked = param->sched_priority;
      raisedThreads.insert(gettid());
      if (schedResult != 0) errno = EPERM;
      return schedResult;
    };
    kernel.setpriority = [](int, id_t, int value) {
      std::lock_guard lock(mutex);
      niceAsked = value;
      if (niceResult != 0) errno = EACCES;
      return niceResult;
    };
    kernel.getrlimit = [](int resource, rlimit* limit) {
      if (resource != RLIMIT_RTPRIO) return os::systemCalls().getrlimit(resource, limit);
      limit->rlim_cur = limit->rlim_max = rtprioLimit;
      return 0;
    };
    return kernel;
  }
  static bool raised(pid_t thread) {
    std::lock_guard lock(mutex);
    return raisedThreads.count(thread) != 0;
  }
};

TEST(ThreadPriority, RealtimeWhenAllowedElseNiceElseNothing) {
  using Kind = os::ThreadPriority::Kind;
  struct Case {
    const char* name;
    int sched, nice;
    rlim_t rtprio;
    Kind kind;
    int level;
    int priorityAsked;
    int refusedBy;
  };
  // Each case asks for level 20. A limit of 5 asks for and gets 5; a limit of 0 still asks for 20;
  // if realtime is refused a nice of -11 is tried, and if that is refused too the thread stays
  // normal at level 0 with EPERM recorded.
  const Case cases[] = {
      {"privileged: the priority asked for", 0, 0, RLIM_INFINITY, Kind::realtime, 20, 20, 0},
      {"a realtime limit below it: the limit", 0, 0, 5, Kind::realtime, 5, 5, 0},
      {"a limit of zero: try anyway (CAP_SYS_NICE)", 0, 0, 0, Kind::realtime, 20, 20, 0},
      {"realtime refused: nice", -1, 0, 0, Kind::raised, -11, 20, EPERM},
      {"both refused: as it was", -1, -1, 0, Kind::normal, 0, 20, EPERM},
  };
  for (const auto& c : cases) {
    PriorityKernel::schedResult = c.sched;
    PriorityKernel::niceResult = c.nice;
    PriorityKernel::rtprioLimit = c.rtprio;
    // Reset so a case that never calls setpriority reads 0.
    PriorityKernel::niceAsked = 0;
    os::ScopedCalls inject(PriorityKernel::calls());
    os::ThreadPriority got = os::raiseThreadPriority(20);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.level, c.level) << c.name;
    EXPECT_EQ(got.refusedBy, c.refusedBy) << c.name;
    EXPECT_EQ(PriorityKernel::priorityAsked, c.priorityAsked) << c.name;
    EXPECT_EQ(PriorityKernel::policyAsked, SCHED_FIFO | SCHED_RESET_ON_FORK) << c.name << ": children must not inherit it";
    EXPECT_EQ(PriorityKernel::niceAsked, c.sched == 0 ? 0 : -11) << c.name;
  }
}

TEST(Dispatch, UserInteractiveQueuesAndTheirTimersRunRaisedAndOthersDoNot) {
  PriorityKernel::schedResult = 0;
  PriorityKernel::rtprioLimit = RLIM_INFINITY;
  os::ScopedCalls inject(PriorityKernel::calls());
  // Runs one item on the queue and returns the id of the thread it ran on.
  auto threadOf = [](dispatch_queue_t queue) {
    std::atomic<pid_t> thread{0};
    dispatch_async(queue, [&] { thread = gettid(); });
    EXPECT_TRUE(waitUntil([&] { return thread.load() != 0; }));
    return thread.load();
  };
  auto interactive = dispatch_queue_create(
      "test.interactive", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0));
  auto ordinary = dispatch_queue_create("test.ordinary", DISPATCH_QUEUE_SERIAL);
  auto defaultClass = dispatch_queue_create(
      "test.default-class", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_DEFAULT, 0));
  // Only the user-interactive class leads to a raise; an unspecified or default class does not.
  EXPECT_TRUE(PriorityKernel::raised(threadOf(interactive.get())));
  EXPECT_FALSE(PriorityKernel::raised(threadOf(ordinary.get())));
  EXPECT_FALSE(PriorityKernel::raised(threadOf(defaultClass.get())));

  std::atomic<pid_t> handlerThread{0};
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, interactive.get());
  dispatch_source_set_event_handler(timer.get(), [&] { handlerThread = gettid(); });
  dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC, 0);
  dispatch_resume(timer.get());
  ASSERT_TRUE(waitUntil([&] { return handlerThread.load() != 0; }));
  dispatch_source_cancel(timer.get());
  // The timer's handler ran on a raised thread, as the queue it targets requires.
  EXPECT_TRUE(PriorityKernel::raised(handlerThread.load()));
}

}  // namespace

namespace {

// Deadline work may run on the timer thread itself; it must still be one
// item at a time with everything else on its queue, in order.
TEST(DispatchTimer, AnInteractiveQueuesHandlersAndItemsNeverOverlap) {
  // A timer every half millisecond competes with items on one interactive serial queue. enter
  // busy-waits 20 µs and flags any overlap or any run off the queue.
  auto queue = dispatch_queue_create(
      "test.interactive.serial", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0));
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> wrongQueue{false};
  std::atomic<int> fired{0};
  auto enter = [&, q = queue.get()] {
    if (running.fetch_add(1) != 0) overlapped = true;
    if (dispatch_current_queue_for_testing() != q) wrongQueue = true;
    // Long enough that firings and items meet.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    running.fetch_sub(1);
  };
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue.get());
  dispatch_source_set_event_handler(timer.get(), [&] {
    enter();
    fired.fetch_add(1);
  });
  dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, NSEC_PER_MSEC / 2, 0);
  dispatch_resume(timer.get());
  std::vector<int> order;
  std::atomic<int> done{0};
  // The loop submits at least 200 items and continues until the timer has fired 50 times.
  for (int i = 0; i < 200 || fired.load() < 50; ++i) {
    // A short backlog, so firings find the queue both busy and idle.
    while (i - done.load() > 2) std::this_thread::yield();
    dispatch_async(queue.get(), [&, i] {
      enter();
      order.push_back(i);
      done.fetch_add(1);
    });
  }
  // Cancelling on the queue ensures no handler is running or starts afterwards, before the flags
  // and order are read.
  dispatch_sync(queue.get(), [&] { dispatch_source_cancel(timer.get()); });
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(wrongQueue);
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i));
}

}  // namespace

namespace {

TEST(Dispatch, AnEventThreadRunsWhatItQueuedForAnIdleInteractiveQueueAfterItsOwnWork) {
  auto interactive = dispatch_queue_create(
      "test.drain-here", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0));
  auto ordinary = dispatch_queue_create("test.drain-here.ordinary", DISPATCH_QUEUE_SERIAL);
  std::vector<std::string> order;
  std::atomic<pid_t> interactiveThread{0};
  std::atomic<pid_t> ordinaryThread{0};
  std::atomic<bool> wrongQueue{false};
  {
    // Inside this scope, work sent to an idle interactive queue is held for this thread instead of
    // going to the pool.
    DispatchDrainHere drainHere;
    dispatch_async(interactive.get(), [&, q = interactive.get()] {
      interactiveThread = gettid();
      if (dispatch_current_queue_for_testing() != q) wrongQueue = true;
      order.push_back("first");
      // Queued from inside the drain: runs after this item, still here.
      dispatch_async(q, [&] { order.push_back("second"); });
    });
    dispatch_async(ordinary.get(), [&] { ordinaryThread = gettid(); });
    // The ordinary queue's item runs on a pool thread while this thread is still busy.
    EXPECT_TRUE(waitUntil([&] { return ordinaryThread.load() != 0; }));
    // Its own work is not interrupted: nothing ran yet.
    EXPECT_EQ(interactiveThread.load(), 0);
    order.push_back("own work");
  }
  // The held item, and the one it queued, ran on this thread when the scope ended.
  EXPECT_EQ(interactiveThread.load(), gettid());
  EXPECT_NE(ordinaryThread.load(), gettid()) << "other queues still go to the pool";
  EXPECT_FALSE(wrongQueue);
  // Waits for the queue before order is compared.
  dispatch_sync(interactive.get(), [] {});
  EXPECT_EQ(order, (std::vector<std::string>{"own work", "first", "second"}));
}

}  // namespace

namespace {

// An event thread that waits on a queue it holds back must not wait on itself.
TEST(Dispatch, SyncFromAThreadThatDrainsHereDoesNotWaitOnItself) {
  auto interactive = dispatch_queue_create(
      "test.drain-here.sync", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0));
  std::vector<std::string> order;
  std::atomic<bool> returned{false};
  // The synchronous call after the held-back async must run that item first, on this thread,
  // instead of waiting for a pool thread that will never get it.
  std::thread eventThread([&] {
    DispatchDrainHere drainHere;
    dispatch_sync(interactive.get(), [&] { order.push_back("on an idle queue"); });
    dispatch_async(interactive.get(), [&] { order.push_back("held back"); });
    dispatch_sync(interactive.get(), [&] { order.push_back("waited for"); });
    returned = true;
  });
  if (!waitUntil([&] { return returned.load(); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "dispatch_sync waited on its own thread";
    // A thread stuck in dispatch_sync cannot be joined, and destroying a joinable std::thread
    // would terminate the process anyway.
    std::abort();  // the thread cannot be joined
  }
  eventThread.join();
  EXPECT_EQ(order, (std::vector<std::string>{"on an idle queue", "held back", "waited for"}));
}

}  // namespace

#if defined(ORVANTA_THREAD_CHECKS)
namespace {

// A method whose rule is "on `queue` only".
void onlyOnItsQueue(dispatch_queue_t queue) { dispatch_assert_queue(queue); }

TEST(DispatchDeathTest, AssertQueuePassesOnTheQueueAndAbortsNamingTheCallerElsewhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = dispatch_queue_create("test.owner", DISPATCH_QUEUE_SERIAL);
  auto other = dispatch_queue_create("test.other", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t main = dispatch_get_main_queue();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* abort;  // what the message says, or nullptr when the rule holds
  };
  // Cases with a null abort must pass the check; the others must abort with a message naming the
  // caller, the queue's label and where it actually ran.
  const Case cases[] = {
      {"on the queue", [&] { dispatch_sync(queue.get(), [&] { onlyOnItsQueue(queue.get()); }); }, nullptr},
      {"the main queue on its thread, outside an item", [&] { onlyOnItsQueue(main); }, nullptr},
      {"the main queue in its item", [&] {
         // Draining on this thread runs the item as the main queue's item.
         dispatch_async(main, [&] { onlyOnItsQueue(main); });
         dispatch_main_queue_drain();
       },
       nullptr},
      {"on no queue", [&] { onlyOnItsQueue(queue.get()); },
       "onlyOnItsQueue.*ran off the queue \"test.owner\" \\(on no queue\\)"},
      {"on another queue", [&] { dispatch_sync(other.get(), [&] { onlyOnItsQueue(queue.get()); }); },
       "onlyOnItsQueue.*ran off the queue \"test.owner\" \\(on \"test.other\"\\)"},
      {"the main queue on a pool thread", [&] { dispatch_sync(other.get(), [&] { onlyOnItsQueue(main); }); },
       "onlyOnItsQueue.*ran off the queue \"com.apple.main-thread\" \\(on \"test.other\"\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.abort) {
      EXPECT_DEATH(c.call(), c.abort);
    } else {
      c.call();  // aborts the test if the check is wrong
    }
  }
}

// The rules of dispatch itself: one thread runs the main queue, and a
// drain-here scope ends on the thread that made it.
TEST(DispatchDeathTest, ItsOwnThreadRulesAbortWhenBroken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> broken;
    const char* abort;
  };
  const Case cases[] = {
      {"the main queue drained by a second thread",
       [] {
         // This thread drains first, so the drain on the second thread is the one off the
         // servicing thread.
         dispatch_main_queue_drain();
         std::thread([] { dispatch_main_queue_drain(); }).join();
       },
       "dispatch_main_queue_drain.*ran off the thread that services the main queue"},
      {"a drain-here scope ended on another thread",
       [] {
         // The scope is created here and destroyed on another thread, so it ends off the thread
         // that owns it.
         auto* scope = new DispatchDrainHere;
         std::thread([scope] { delete scope; }).join();
       },
       "DispatchDrainHere.*ran off the thread that owns what it uses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.broken(), c.abort);
  }
  // The thread that runs the main queue may run it again.
  dispatch_main_queue_drain();
  // Repeated drains on the thread that already services the main queue must not abort.
  dispatch_main_queue_drain();
}

}  // namespace
#endif
