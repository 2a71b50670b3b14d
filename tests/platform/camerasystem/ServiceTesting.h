// What more than one of the socket service's tests needs: a connection to
// this process's provider socket, and a reader over it.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/os/os.h"
#include "tests/platform/ProviderTesting.h"

namespace service_testing {

// A connection to the one provider socket of this process, with a receive
// timeout so that a test fails instead of waiting for an answer that never comes.
inline os::UniqueFd connectWithTimeout(std::chrono::seconds timeout) {
  auto sockets = cmio::runtime::liveProviderSockets();
  EXPECT_EQ(sockets.size(), 1u);
  if (sockets.empty()) return {};
  auto connected = cmio::runtime::connectProvider(sockets[0]);
  EXPECT_TRUE(connected.ok());
  if (!connected) return {};
  timeval limit{timeout.count(), 0};
  ::setsockopt(connected.value().get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return std::move(connected.value());
}

// A reader over the socket that has started the graph's source stream.
class SocketReader {
 public:
  explicit SocketReader(provider_testing::Graph& graph) : fd_(connectWithTimeout(std::chrono::seconds(20))) {
    namespace wire = cmio::wire;
    if (!fd_) return;
    EXPECT_TRUE(wire::greetProvider(fd_.get()));
    EXPECT_TRUE(wire::send(fd_.get(), wire::StartStream{1, graph.sourceStream->streamID()->bytes()}));
    started_ = nextOf(cmio::wire::Type::reply, std::chrono::seconds(20)).has_value();
  }

  bool started() const { return started_; }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  int release() { return fd_.release(); }

  // The next message of `type` within `limit`, skipping others; nothing if none came.
  std::optional<cmio::wire::Message> nextOf(cmio::wire::Type type, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    cmio::wire::Message message;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      if (cmio::wire::receive(fd_.get(), message) != cmio::wire::ReceiveResult::message) return std::nullopt;
      if (message.type == type) return message;
    }
  }

  // The lease of the next sample within `limit`, or 0.
  uint32_t nextLease(std::chrono::milliseconds limit) {
    auto message = nextOf(cmio::wire::Type::sample, limit);
    cmio::wire::Sample fields;
    if (!message || !cmio::wire::decode(*message, fields)) return 0;
    return fields.lease;
  }

 private:
  os::UniqueFd fd_;
  bool started_ = false;
};

}  // namespace service_testing
