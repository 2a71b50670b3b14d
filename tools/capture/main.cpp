// orvanta-capture: reads frames from the camera's source stream, as any
// video application would, and saves or streams them.
//
// Options: orvanta-capture --help.
//
// --frames 0 with --duration reads for that long; SIGINT or SIGTERM end the
// run early, with the summary. --png-every rewrites the PNG snapshot while
// running; --report-every prints a JSON status line per interval.
//
// --stamped: the producer wrote its CLOCK_MONOTONIC nanoseconds, as 8
// little-endian bytes, into the first 8 RGBA bytes of each frame; the summary
// then gives the time from that write to the frame's first arrival here.
//
// Prints one JSON line at the end (standard error when the video goes to
// standard output): frames received, measured fps, largest gap between
// frames in ms, frames lost, mean age of a frame on arrival in ms.
#include <csignal>

#include "tools/capture/Capture.h"
#include "tools/capture/Options.h"

namespace {

std::atomic<bool> gInterrupted{false};
void onInterrupt(int) { gInterrupted = true; }

}  // namespace

int main(int argc, char** argv) {
  auto parsed = orvanta::capture::parse(argc, argv);
  if (const int* exitCode = std::get_if<int>(&parsed)) return *exitCode;
  struct sigaction interrupt {};
  interrupt.sa_handler = onInterrupt;
  ::sigaction(SIGINT, &interrupt, nullptr);
  ::sigaction(SIGTERM, &interrupt, nullptr);
  return orvanta::capture::run(std::get<orvanta::capture::Options>(parsed), gInterrupted);
}
