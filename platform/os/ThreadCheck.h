// Thread rules checked as the code runs, in builds with ORVANTA_THREAD_CHECKS
// (the debug, asan and tsan presets); elsewhere the checks compile to nothing.
//
// os::ThreadOwner is for state that one plain thread owns, such as the
// thread that runs a loop: that thread claims it, and every method whose
// rule says "that thread only" asserts it. A call from another thread
// aborts with a message naming the method, where a data race would only
// show now and then. A queue's rule is checked with dispatch_assert_queue
// (platform/dispatch/dispatch.h).
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#if defined(ORVANTA_THREAD_CHECKS)
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace os {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Where a call was made, for a library without std::source_location (clang
// 14 with libstdc++ 12): the same builtins, the same names.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* function = __builtin_FUNCTION(),
                                          const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    SourceLocation here;
    here.function_ = function;
    here.file_ = file;
    here.line_ = line;
    return here;
  }
  constexpr const char* function_name() const { return function_; }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* function_ = "";
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

#if defined(ORVANTA_THREAD_CHECKS)

// Says which rule `where` broke, and how, on stderr, then aborts.
[[noreturn]] inline void threadRuleBroken(const char* how, const SourceLocation& where) {
  std::fprintf(stderr, "thread check: %s (%s:%u) %s (thread %d)\n", where.function_name(), where.file_name(),
               static_cast<unsigned>(where.line()), how, static_cast<int>(::gettid()));
  std::abort();
}

class ThreadOwner {
 public:
  ThreadOwner() = default;
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // The calling thread owns it from now on: the loop's thread as its loop
  // starts, or the thread that tears down after joining it.
  void claim() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

  // Aborts, naming the caller, unless the calling thread made the last claim.
  void assertOwner(SourceLocation where = SourceLocation::current()) const {
    std::thread::id owner = owner_.load(std::memory_order_relaxed);
    if (owner == std::this_thread::get_id()) return;
    threadRuleBroken(owner == std::thread::id() ? "ran before any thread claimed what it uses"
                                                : "ran off the thread that owns what it uses",
                     where);
  }

 private:
  std::atomic<std::thread::id> owner_{};
};

#else

class ThreadOwner {
 public:
  ThreadOwner() = default;
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;
  void claim() {}
  void assertOwner(SourceLocation = SourceLocation::current()) const {}
};

#endif

}  // namespace os
