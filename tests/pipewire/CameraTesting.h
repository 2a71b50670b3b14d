// What the PipeWire tests share: a
// producer writing a known picture through `orvanta-relay stream`, children
// tied to the test process, and polling under a watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"

namespace pipewire_testing {

// A child that dies with this test process (see tied()).
std::unique_ptr<testing_support::Child> spawn(const std::string& program, const std::vector<std::string>& arguments);

// A path in the test's private runtime directory.
std::string privatePath(const std::string& name);

std::vector<uint8_t> readFile(const std::string& path);

// The whole lines of `text` (a last line without its newline is left out).
std::vector<std::string> lines(const std::string& text);

// Polls `condition` (which may run programs) until it holds or the watchdog ends.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds watchdog = std::chrono::seconds(60));

// The producer's picture, RGBA as the frame pipe carries it: every pixel
// tells where it is, so a shifted, mirrored or swapped frame cannot pass.
std::vector<uint8_t> pictureRGBA();

// The producer's picture as the camera's BGRA frames carry it: every pixel
// tells where it is, so a shifted, mirrored or swapped frame cannot pass.
std::vector<uint8_t> producerPictureBGRA();

// Writes the picture into `orvanta-relay stream` about 30 times a second
// until destroyed, as a host application does.
class Producer {
 public:
  Producer();
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  bool opened() const { return opened_; }

 private:
  std::unique_ptr<testing_support::Child> relay_;
  bool opened_ = false;
  std::atomic<bool> done_{false};
  std::thread writer_;
};

}  // namespace pipewire_testing
