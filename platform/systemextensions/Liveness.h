// Whether a running extension still serves: the supervisor greets it on
// its socket now and then, as any client would, and restarts one that
// accepts connections but no longer answers (stopped, deadlocked, spinning).
#pragma once

#include <sys/types.h>

#include <chrono>

namespace sysext {

enum class Liveness {
  answered,  // it greeted back, or refused with a reason: it serves
  silent,    // its socket took the connection and it said nothing in time
  unknown,   // nothing to ask: no socket yet, or its runtime directory is gone
};

// Greets the provider process `pid` and waits at most `timeout` for the
// answer. Thread rule: any thread; blocks up to `timeout`.
Liveness probeProvider(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace sysext
