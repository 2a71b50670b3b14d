// Dispatch queues and timer sources, shaped like libdispatch.
//
// Serial queues run one work item at a time, in submission order, on
// threads of a shared pool. The global concurrent queue runs items on that
// pool at once. The main queue runs on the thread that calls dispatch_main()
// or, for a foreign event loop, on the thread that drains it through
// dispatch_main_queue_fd() and dispatch_main_queue_drain().
//
// Timer sources keep absolute deadlines (start + n * interval), so a 30 Hz
// timer does not drift; a firing that finds the previous one still queued
// is merged into it, as libdispatch does.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/foundation/NSObject.h"
#include "platform/os/ThreadCheck.h"

using dispatch_block_t = std::function<void()>;
using dispatch_time_t = uint64_t;

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ULL;
inline constexpr uint64_t NSEC_PER_SEC = 1'000'000'000ULL;
inline constexpr uint64_t NSEC_PER_MSEC = 1'000'000ULL;
inline constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
inline constexpr intptr_t QOS_CLASS_USER_INTERACTIVE = 0x21;
inline constexpr intptr_t QOS_CLASS_DEFAULT = 0x15;

class DispatchQueue : public NSObject {
 protected:
  DispatchQueue() = default;
};
class DispatchSource : public NSObject {
 protected:
  DispatchSource() = default;
};
using dispatch_queue_t = DispatchQueue*;
using dispatch_source_t = DispatchSource*;

struct dispatch_queue_attr_s;
using dispatch_queue_attr_t = const dispatch_queue_attr_s*;
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;

enum class dispatch_source_type_t { timer };
inline constexpr dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER = dispatch_source_type_t::timer;

// Serial attributes with a quality of service. A user-interactive queue
// runs its items, and its timers fire, on threads put ahead of ordinary
// work (realtime priority where the process may have it; see
// os::raiseThreadPriority), for work on a deadline such as a camera's frame
// clock. Its timers' handlers run on the timer thread itself when the queue
// is idle, so they must not block. Other classes run as the default.
// Thread rule: any thread.
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr, intptr_t qosClass,
                                                              int relativePriority);

// Creates a serial queue. Thread rule: any thread.
Ref<DispatchQueue> dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// The label given at creation ("" for none). Thread rule: any thread.
const char* dispatch_queue_get_label(dispatch_queue_t queue);
// The main queue (borrowed; lives for the whole process). Thread rule: any thread.
dispatch_queue_t dispatch_get_main_queue();
// The global concurrent queue (borrowed). Thread rule: any thread.
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);

// Queues `block` and returns at once. Thread rule: any thread.
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Queues `block` and waits until it has run. Thread rule: may block; never
// on `queue` itself (that would deadlock, and aborts instead).
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
// Aborts, naming the caller, unless the calling thread runs an item of
// `queue`; for the main queue, also when it is the thread that services
// the main queue (until one does, the process's main thread). Checked in
// builds with ORVANTA_THREAD_CHECKS only; elsewhere it does nothing.
// Thread rule: any thread.
#if defined(ORVANTA_THREAD_CHECKS)
void dispatch_assert_queue(dispatch_queue_t queue, os::SourceLocation caller = os::SourceLocation::current());
#else
inline void dispatch_assert_queue(dispatch_queue_t, os::SourceLocation = os::SourceLocation::current()) {}
#endif

// Runs the main queue on the calling thread forever. Thread rule: the
// process's main thread, once.
[[noreturn]] void dispatch_main();

// For a foreign event loop: a descriptor that becomes readable when work is
// queued on the main queue. Thread rule: any thread.
int dispatch_main_queue_fd();
// Runs the main-queue work queued so far and clears the descriptor's
// readiness; returns the number of items run. Thread rule: only the one
// thread that services the main queue.
size_t dispatch_main_queue_drain();

// For the system's own event threads (a socket loop, the timer thread):
// while one lives on a thread, work that thread queues to an idle
// user-interactive serial queue is not handed to a pool thread; the thread
// runs it itself when the scope ends, after its own work, in order with the
// queue's other items. That
// saves a thread hand-off per frame. A dispatch_sync on that thread first
// gives what it holds back to the pool, so it cannot wait on itself.
// Thread rule: the thread that made it; one at a time on a thread.
class DispatchDrainHere {
 public:
  DispatchDrainHere();
  ~DispatchDrainHere();
  DispatchDrainHere(const DispatchDrainHere&) = delete;
  DispatchDrainHere& operator=(const DispatchDrainHere&) = delete;

 private:
  [[no_unique_address]] os::ThreadOwner owner_;
};

// Nanoseconds on the monotonic clock, `delta` after `when` (NOW: now).
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Creates a suspended timer source whose handler runs on `queue`.
// Thread rule: any thread.
Ref<DispatchSource> dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                           dispatch_queue_t queue);
// Sets the first deadline (`start`, NOW for at once) and the period.
// Thread rule: any thread.
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t leeway);
// Thread rule: any thread; takes effect from the next firing.
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
// Arms a suspended source. A resumed source is kept alive by the system
// until it is cancelled. Thread rule: any thread.
void dispatch_resume(dispatch_source_t source);
// Stops the source: no handler runs after this returns, except one already
// running. Drops the handler. Thread rule: any thread.
void dispatch_source_cancel(dispatch_source_t source);
// Non-zero once cancelled. Thread rule: any thread.
long dispatch_source_testcancel(dispatch_source_t source);

// The queue whose work item runs on this thread, or null.
dispatch_queue_t dispatch_current_queue_for_testing();
// Pool threads waiting for work.
int dispatch_pool_idle_threads_for_testing();
// While held, armed timers keep their deadlines but do not fire; tests then
// drive the work themselves. Releasing fires whatever is due.
void dispatch_hold_timers_for_testing(bool hold);
// The deadline a timer source is armed for, or DISPATCH_TIME_FOREVER.
uint64_t dispatch_source_next_deadline_for_testing(dispatch_source_t source);
// Number of firings of a timer source so far (merged firings count once).
uint64_t dispatch_source_fire_count_for_testing(dispatch_source_t source);
