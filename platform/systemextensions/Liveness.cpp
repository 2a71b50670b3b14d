/*
 * Asks the provider process whether it still serves. It connects to the provider's socket, bounds
 * sending and receiving by `timeout`, then greets it; a failed connection means there is nothing
 * to ask.
 */
#include "platform/systemextensions/Liveness.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/transport/Wire.h"

namespace sysext {

Liveness probeProvider(pid_t pid, std::chrono::milliseconds timeout) {
  auto connected = cmio::runtime::connectProviderProcess(pid);
  if (!connected) return Liveness::unknown;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // The timeout is split into whole seconds and leftover microseconds. For example, 1500 ms
  // becomes {1, 500000}.
  timeval limit{seconds.count(),
                static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count())};
  os::calls().setsockopt(connected.value().get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  os::calls().setsockopt(connected.value().get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  os::Status greeted = cmio::wire::greetProvider(connected.value().get());
  if (greeted) return Liveness::answered;
  // A refusal is an answer too; only time running out is silence.
  return greeted.error().code == ETIMEDOUT ? Liveness::silent : Liveness::answered;
}

}  // namespace sysext
