// orvanta-capture's core: reads the camera's source stream the way any video
// application does, saves or streams what it gets and reports on it.
#pragma once

#include <atomic>

#include "tools/capture/Options.h"

namespace orvanta::capture {

// Runs one capture; the exit code: 0 done, 1 an output failed, 2 no such
// camera, 3 the camera service refused us, the stream could not start or
// the frames did not come in time.
// Ends early, with the summary, once `stop` is set. Thread rule: one at a time.
int run(const Options& options, const std::atomic<bool>& stop);

}  // namespace orvanta::capture
