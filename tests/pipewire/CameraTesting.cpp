/*
 * Shared helpers for the PipeWire tests: starting children tied to this process, reading files and
 * lines, polling under a watchdog, and building the test picture. Producer starts `orvanta-relay
 * stream` and waits for its first output line. A writer thread then sends a valid header followed
 * by the RGBA picture about every 33 ms. It stops when the destructor sets done_ or a write fails,
 * and then closes the relay's input. The destructor joins that thread before waiting for the relay
 * to exit.
 */
#include "tests/pipewire/CameraTesting.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/Constants.h"
#include "relay/FramePipe.h"
#include "tests/pipewire/PipeWireSession.h"

namespace pipewire_testing {

using testing_support::binary;
using testing_support::Child;

std::unique_ptr<Child> spawn(const std::string& program, const std::vector<std::string>& arguments) {
  auto command = tied(program, arguments);
  // The child is started through setpriv, so it is killed if the test process dies.
  return std::make_unique<Child>(command.program, command.arguments);
}

std::string privatePath(const std::string& name) { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name; }

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes. A file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // For example, "a\n\nb" gives {"a", ""}.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds watchdog) {
  auto deadline = std::chrono::steady_clock::now() + watchdog;
  // The condition is checked before the deadline, so a condition that holds late still returns
  // true. Checks are made every 50 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// RGBA, as the frame pipe carries it.
std::vector<uint8_t> pictureRGBA() {
  std::vector<uint8_t> rgba(orvanta::framePayloadBytes);
  for (uint32_t y = 0; y < orvanta::frameHeight; ++y) {
    for (uint32_t x = 0; x < orvanta::frameWidth; ++x) {
      uint8_t* p = &rgba[(y * orvanta::frameWidth + x) * 4];
      // Red is x mod 256, green is 3y mod 256, blue is (x + y) mod 256, and alpha is 255 - x. For
      // example, pixel (1, 2) is 1, 6, 3, 254.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = static_cast<uint8_t>(255 - x);
    }
  }
  return rgba;
}


std::vector<uint8_t> producerPictureBGRA() {
  std::vector<uint8_t> bgra = pictureRGBA();
  // Swapping bytes 0 and 2 of each pixel turns RGBA into BGRA, so pixel (1, 2) becomes 3, 6, 1,
  // 254.
  for (size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

Producer::Producer() : relay_(spawn(binary("orvanta-relay"), {"stream"})) {
  std::vector<uint8_t> header(orvanta::relay::frameHeaderBytes);
  orvanta::relay::writeValidHeader(header.data());
  std::vector<uint8_t> payload = pictureRGBA();
  // The relay says "streaming" before it reads; only the writer touches it after that.
  opened_ = relay_->waitForLines(1);
  // The header and payload are copied into the thread, so it needs nothing from the constructor's
  // stack.
  writer_ = std::thread([this, header, payload] {
    while (!done_) {
      if (!relay_->write(header.data(), header.size()) || !relay_->write(payload.data(), payload.size())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    // Closing the relay's input lets it see the end of the stream, so the destructor's wait can
    // end.
    relay_->closeInput();
  });
}

Producer::~Producer() {
  // done_ is atomic because the writer thread reads it on every loop.
  done_ = true;
  writer_.join();
  relay_->wait(std::chrono::seconds(30));
}

}  // namespace pipewire_testing
