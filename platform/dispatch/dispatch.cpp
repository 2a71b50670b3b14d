#include "platform/dispatch/dispatch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Log.h"
#include "platform/os/os.h"

class QueueImpl;
class SourceImpl;

namespace {

thread_local QueueImpl* tCurrentQueue = nullptr;
// Whether a DispatchDrainHere lives on this thread, and the queues it drains
// when it ends (kept, so a scope per event costs no allocation).
thread_local bool tDrainHere = false;
thread_local std::vector<QueueImpl*> tDrainHereQueues;

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "dispatch: %s\n", message);
  std::abort();
}

// Through the OS seam, so that a test's clock reaches the timers too.
uint64_t nowNanos() { return os::monotonicNanos(); }

// Raises the calling thread for work on a deadline; says once per process
// what it got, since a refusal shows as late frames under load.
void raiseForDeadlines() {
  os::ThreadPriority got = os::raiseThreadPriority(os::kFramePathPriority);
  static std::once_flag said;
  std::call_once(said, [&] {
    std::string reason = got.refusedBy ? std::string(" (realtime refused: ") + std::strerror(got.refusedBy) + ")" : "";
    switch (got.kind) {
      case os::ThreadPriority::Kind::realtime:
        os::logInfo("dispatch", "deadline work runs at realtime priority " + std::to_string(got.level));
        break;
      case os::ThreadPriority::Kind::raised:
        os::logNotice("dispatch", "deadline work runs at nice " + std::to_string(got.level) + reason);
        break;
      case os::ThreadPriority::Kind::normal:
        os::logNotice("dispatch", "deadline work runs at normal priority" + reason +
                                      "; frames may come late while the machine is busy");
        break;
    }
  });
}

// Threads shared by every queue. Grows when all of its threads are busy so
// that a blocking work item never starves the others; never destroyed, so
// that no thread outlives it at process exit.
class ThreadPool {
 public:
  static ThreadPool& shared() {
    static auto* pool = new ThreadPool(false);
    return *pool;
  }
  // For user-interactive queues: each thread raises its own priority first.
  static ThreadPool& interactive() {
    static auto* pool = new ThreadPool(true);
    return *pool;
  }

  int idleThreads() {
    std::lock_guard lock(mutex_);
    return idle_;
  }

  void submit(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    work_.push_back(std::move(work));
    // A woken thread counts as idle until it takes an item, so the idle
    // threads are matched against every item still queued, not just this one.
    if (idle_ > 0) wake_.notify_one();
    if (work_.size() > static_cast<size_t>(idle_) && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
  }

 private:
  static constexpr int kMaxThreads = 64;
  static constexpr auto kIdleExit = std::chrono::seconds(5);

  explicit ThreadPool(bool interactive) : interactive_(interactive) {}

  void run() {
    if (interactive_) raiseForDeadlines();
    std::unique_lock lock(mutex_);
    for (;;) {
      while (work_.empty()) {
        ++idle_;
        bool woken = wake_.wait_for(lock, kIdleExit, [&] { return !work_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // drop captures before taking the lock again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  int threads_ = 0;
  int idle_ = 0;
  const bool interactive_;
};

}  // namespace

class QueueImpl final : public DispatchQueue {
 public:
  enum class Kind { serial, concurrent, main };

  QueueImpl(std::string label, Kind kind, bool interactive = false)
      : label_(std::move(label)),
        kind_(kind),
        interactive_(interactive),
        pool_(interactive ? ThreadPool::interactive() : ThreadPool::shared()) {
    if (kind_ == Kind::main) {
      eventFd_ = os::UniqueFd(os::calls().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!eventFd_) fatal("cannot create the main queue's eventfd");
    }
  }

  const char* label() const { return label_.c_str(); }
  Kind kind() const { return kind_; }
  bool interactive() const { return interactive_; }

  void async(dispatch_block_t block) {
    if (kind_ == Kind::concurrent) {
      pool_.submit([this, block = std::move(block)] {
        QueueImpl* outer = std::exchange(tCurrentQueue, this);
        block();
        tCurrentQueue = outer;
      });
      return;
    }
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(block));
      if (kind_ == Kind::main) {
        wake_.notify_one();
      } else if (!scheduled_) {
        scheduled_ = true;
        schedule = true;
      }
    }
    if (kind_ == Kind::main) {
      uint64_t one = 1;
      // EAGAIN only when the counter is saturated, which still reads as ready.
      [[maybe_unused]] ssize_t written = os::calls().write(eventFd_.get(), &one, sizeof one);
    }
    if (schedule) {
      retain();  // the queue lives until its scheduled drain has run
      if (interactive_ && tDrainHere) {
        tDrainHereQueues.push_back(this);
        return;
      }
      pool_.submit([this] {
        drainSerial();
        release();
      });
    }
  }

  // Runs a drain scheduled for a DispatchDrainHere, and drops its reference.
  void drainDeferred() {
    drainSerial();
    release();
  }
  // Gives such a drain to the pool instead.
  void drainDeferredOnPool() {
    pool_.submit([this] { drainDeferred(); });
  }

  [[noreturn]] void runMainForever() {
    for (;;) {
      dispatch_block_t block;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !items_.empty(); });
        block = std::move(items_.front());
        items_.pop_front();
      }
      runItem(block);
    }
  }

  size_t drainMain() {
    uint64_t counter;
    [[maybe_unused]] ssize_t got = os::calls().read(eventFd_.get(), &counter, sizeof counter);
    std::deque<dispatch_block_t> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(items_);
    }
    for (auto& block : batch) runItem(block);
    return batch.size();
  }

  int eventFd() const { return eventFd_.get(); }

 private:
  static constexpr int kBatch = 16;  // then yield the pool thread to other queues

  void runItem(dispatch_block_t& block) {
    QueueImpl* outer = std::exchange(tCurrentQueue, this);
    block();
    block = nullptr;
    tCurrentQueue = outer;
  }

  void drainSerial() {
    for (int done = 0;; ++done) {
      dispatch_block_t block;
      {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
          scheduled_ = false;
          return;
        }
        if (done == kBatch) {
          retain();
          pool_.submit([this] {
            drainSerial();
            release();
          });
          return;
        }
        block = std::move(items_.front());
        items_.pop_front();
      }
      runItem(block);
    }
  }

  std::string label_;
  Kind kind_;
  bool interactive_;
  ThreadPool& pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<dispatch_block_t> items_;
  bool scheduled_ = false;
  os::UniqueFd eventFd_;
};

namespace {

// One thread keeps every armed timer's deadline.
class TimerThread {
 public:
  static TimerThread& shared() {
    static auto* timers = new TimerThread;
    return *timers;
  }

  void arm(SourceImpl* source, uint64_t deadline);
  void disarm(SourceImpl* source);
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    wake_.notify_one();
  }
  uint64_t deadlineOf(SourceImpl* source) {
    std::lock_guard lock(mutex_);
    for (const auto& [deadline, armed] : deadlines_) {
      if (armed.get() == source) return deadline;
    }
    return DISPATCH_TIME_FOREVER;
  }

 private:
  TimerThread() { std::thread([this] { run(); }).detach(); }
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<uint64_t, Ref<SourceImpl>> deadlines_;
  bool held_ = false;
  // Set once a timer of a user-interactive queue is armed; the thread then
  // raises itself before its next wait.
  bool raise_ = false;
  bool raised_ = false;
};

}  // namespace

class SourceImpl final : public DispatchSource {
 public:
  explicit SourceImpl(Ref<QueueImpl> queue) : queue_(std::move(queue)) {}

  // The timer thread's lock is never taken under this source's lock: the
  // timer thread takes them in the other order.
  void setTimer(dispatch_time_t start, uint64_t interval, uint64_t leeway) {
    bool armed;
    uint64_t first;
    {
      std::lock_guard lock(mutex_);
      start_ = start == DISPATCH_TIME_NOW ? nowNanos() : start;
      interval_ = interval;
      leeway_ = leeway;
      armed = resumed_ && !cancelled_;
      first = start_;
    }
    if (armed) TimerThread::shared().arm(this, first);
  }

  void setHandler(dispatch_block_t handler) {
    std::lock_guard lock(mutex_);
    if (!cancelled_) handler_ = std::make_shared<dispatch_block_t>(std::move(handler));
  }

  void resume() {
    uint64_t first;
    {
      std::lock_guard lock(mutex_);
      if (resumed_ || cancelled_) return;
      resumed_ = true;
      first = start_;
    }
    // A cancel racing in here leaves a deadline whose firing finds the source cancelled.
    if (first != DISPATCH_TIME_FOREVER) TimerThread::shared().arm(this, first);
  }

  void cancel() {
    std::shared_ptr<dispatch_block_t> handler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      handler = std::move(handler_);
    }
    TimerThread::shared().disarm(this);
    // `handler` and its captures are released here, outside the lock.
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  uint64_t fireCount() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

  bool interactive() const { return queue_->interactive(); }

  // Called by the timer thread at `deadline`; returns the next deadline.
  uint64_t fire(uint64_t deadline, uint64_t now) {
    bool post = false;
    uint64_t next;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return DISPATCH_TIME_FOREVER;
      if (!queuedFiring_) {
        queuedFiring_ = true;
        post = true;
        ++fired_;
      }
      if (interval_ == 0 || interval_ == DISPATCH_TIME_FOREVER) {
        next = DISPATCH_TIME_FOREVER;
      } else {
        next = deadline + interval_;
        // Behind by whole periods (a stalled machine): skip them, keep the phase.
        if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
      }
    }
    if (post) {
      retain();
      queue_->async([this] {
        std::shared_ptr<dispatch_block_t> handler;
        {
          std::lock_guard lock(mutex_);
          queuedFiring_ = false;
          if (!cancelled_) handler = handler_;
        }
        if (handler && *handler) (*handler)();
        release();
      });
    }
    return next;
  }

 private:
  Ref<QueueImpl> queue_;
  mutable std::mutex mutex_;
  std::shared_ptr<dispatch_block_t> handler_;
  uint64_t start_ = DISPATCH_TIME_FOREVER;
  uint64_t interval_ = DISPATCH_TIME_FOREVER;
  uint64_t leeway_ = 0;  // accepted; deadlines are kept exactly
  uint64_t fired_ = 0;
  bool resumed_ = false;
  bool cancelled_ = false;
  bool queuedFiring_ = false;
};

namespace {

void TimerThread::arm(SourceImpl* source, uint64_t deadline) {
  std::lock_guard lock(mutex_);
  if (source->interactive()) raise_ = true;
  for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it) {
    if (it->second.get() == source) {
      deadlines_.erase(it);
      break;
    }
  }
  deadlines_.emplace(deadline, Ref<SourceImpl>::retain(source));
  wake_.notify_one();
}

void TimerThread::disarm(SourceImpl* source) {
  Ref<SourceImpl> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it) {
      if (it->second.get() == source) {
        removed = std::move(it->second);
        deadlines_.erase(it);
        break;
      }
    }
  }
}

void TimerThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (raise_ && !raised_) {
      raised_ = true;
      lock.unlock();
      raiseForDeadlines();
      lock.lock();
    }
    if (deadlines_.empty() || held_) {
      wake_.wait(lock);
      continue;
    }
    auto first = deadlines_.begin();
    uint64_t deadline = first->first;
    uint64_t now = nowNanos();
    if (deadline > now) {
      wake_.wait_for(lock, std::chrono::nanoseconds(deadline - now));
      continue;
    }
    Ref<SourceImpl> source = std::move(first->second);
    deadlines_.erase(first);
    lock.unlock();
    uint64_t next;
    {
      // Deadline work runs here, on a thread of its priority, when its queue
      // is idle: a firing then costs no hand-off to a pool thread. Other
      // queues' handlers may block, so they still go to the pool.
      DispatchDrainHere drainHere;
      next = source->fire(deadline, now);
    }
    lock.lock();
    // A cancel that raced with this firing has already run disarm; keep it dropped.
    if (next != DISPATCH_TIME_FOREVER && !source->cancelled()) deadlines_.emplace(next, std::move(source));
    if (source) {
      lock.unlock();
      source.reset();
      lock.lock();
    }
  }
}

QueueImpl* mainQueue() {
  static auto* queue = new QueueImpl("com.apple.main-thread", QueueImpl::Kind::main);
  return queue;
}

QueueImpl* globalQueue() {
  static auto* queue = new QueueImpl("com.apple.root.default-qos", QueueImpl::Kind::concurrent);
  return queue;
}

}  // namespace

namespace {
QueueImpl* impl(dispatch_queue_t queue) { return static_cast<QueueImpl*>(queue); }
SourceImpl* impl(dispatch_source_t source) { return static_cast<SourceImpl*>(source); }

#if defined(ORVANTA_THREAD_CHECKS)
// The one thread that runs the main queue's items: the first that runs
// them, and until then the process's main thread.
std::atomic<std::thread::id> gMainServicer{};

bool servicesMain() {
  std::thread::id servicer = gMainServicer.load();
  return servicer == std::thread::id() ? ::gettid() == ::getpid() : servicer == std::this_thread::get_id();
}

// Two threads running the main queue would run its items at once.
void serviceMainHere(const os::SourceLocation& caller) {
  std::thread::id servicer{};
  if (gMainServicer.compare_exchange_strong(servicer, std::this_thread::get_id())) return;
  if (servicer != std::this_thread::get_id()) {
    os::threadRuleBroken("ran off the thread that services the main queue", caller);
  }
}
#endif
}  // namespace

struct dispatch_queue_attr_s {
  bool interactive;
};

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t, intptr_t qosClass, int) {
  static constexpr dispatch_queue_attr_s kInteractive{true};
  return qosClass == QOS_CLASS_USER_INTERACTIVE ? &kInteractive : DISPATCH_QUEUE_SERIAL;
}

Ref<DispatchQueue> dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  return makeRef<QueueImpl>(label ? label : "", QueueImpl::Kind::serial, attr && attr->interactive);
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) { return queue ? impl(queue)->label() : ""; }

dispatch_queue_t dispatch_get_main_queue() { return mainQueue(); }

dispatch_queue_t dispatch_get_global_queue(intptr_t, uintptr_t) { return globalQueue(); }

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue) fatal("dispatch_async on a null queue");
  impl(queue)->async(std::move(block));
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue) fatal("dispatch_sync on a null queue");
  if (tCurrentQueue == impl(queue)) fatal("dispatch_sync on the current queue would deadlock");
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // A thread that would run queues itself later cannot wait for them now:
  // what it holds back goes to the pool, and so does this block.
  bool drainingHere = std::exchange(tDrainHere, false);
  for (QueueImpl* held : tDrainHereQueues) held->drainDeferredOnPool();
  tDrainHereQueues.clear();
  impl(queue)->async([&] {
    block();
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_one();
  });
  tDrainHere = drainingHere;
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
}

#if defined(ORVANTA_THREAD_CHECKS)
void dispatch_assert_queue(dispatch_queue_t queue, os::SourceLocation caller) {
  if (!queue) fatal("dispatch_assert_queue on a null queue");
  if (tCurrentQueue == impl(queue) || (impl(queue) == mainQueue() && servicesMain())) return;
  std::string how = std::string("ran off the queue \"") + impl(queue)->label() + "\" (" +
                    (tCurrentQueue ? std::string("on \"") + tCurrentQueue->label() + "\")" : std::string("on no queue)"));
  os::threadRuleBroken(how.c_str(), caller);
}
#endif

void dispatch_main() {
#if defined(ORVANTA_THREAD_CHECKS)
  auto here = os::SourceLocation::current();
  if (::gettid() != ::getpid()) os::threadRuleBroken("ran off the process's main thread", here);
  serviceMainHere(here);
#endif
  mainQueue()->runMainForever();
}

int dispatch_main_queue_fd() { return mainQueue()->eventFd(); }

size_t dispatch_main_queue_drain() {
#if defined(ORVANTA_THREAD_CHECKS)
  serviceMainHere(os::SourceLocation::current());
#endif
  return mainQueue()->drainMain();
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  uint64_t base = when == DISPATCH_TIME_NOW ? nowNanos() : when;
  if (delta < 0) {
    auto back = static_cast<uint64_t>(-(delta + 1)) + 1;
    return back >= base ? 1 : base - back;
  }
  uint64_t result = base + static_cast<uint64_t>(delta);
  return result < base ? DISPATCH_TIME_FOREVER : result;
}

Ref<DispatchSource> dispatch_source_create(dispatch_source_type_t, uintptr_t, uintptr_t, dispatch_queue_t queue) {
  return makeRef<SourceImpl>(Ref<QueueImpl>::retain(queue ? impl(queue) : globalQueue()));
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t leeway) {
  impl(source)->setTimer(start, interval, leeway);
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
  impl(source)->setHandler(std::move(handler));
}

void dispatch_resume(dispatch_source_t source) { impl(source)->resume(); }

void dispatch_source_cancel(dispatch_source_t source) { impl(source)->cancel(); }

long dispatch_source_testcancel(dispatch_source_t source) { return impl(source)->cancelled() ? 1 : 0; }

DispatchDrainHere::DispatchDrainHere() {
  if (tDrainHere) fatal("DispatchDrainHere: one at a time on a thread");
  tDrainHere = true;
  owner_.claim();
}

DispatchDrainHere::~DispatchDrainHere() {
  // What it holds is the making thread's.
  owner_.assertOwner();
  // A drained item may queue more for another idle queue; those run here too.
  for (size_t next = 0; next < tDrainHereQueues.size(); ++next) tDrainHereQueues[next]->drainDeferred();
  tDrainHereQueues.clear();
  tDrainHere = false;
}

dispatch_queue_t dispatch_current_queue_for_testing() { return tCurrentQueue; }

int dispatch_pool_idle_threads_for_testing() { return ThreadPool::shared().idleThreads(); }

void dispatch_hold_timers_for_testing(bool hold) { TimerThread::shared().hold(hold); }

uint64_t dispatch_source_next_deadline_for_testing(dispatch_source_t source) {
  return TimerThread::shared().deadlineOf(impl(source));
}

uint64_t dispatch_source_fire_count_for_testing(dispatch_source_t source) { return impl(source)->fireCount(); }
