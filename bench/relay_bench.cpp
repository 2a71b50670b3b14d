// The relay's per-frame pixel work: the RGBA to BGRA conversion with libyuv
// and with a plain per-pixel loop, against a memcpy of one frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/Constants.h"
#include "relay/StreamPump.h"

namespace {

// One frame's payload: 3,686,400 bytes.
constexpr size_t kBytes = orvanta::framePayloadBytes;

void BM_ConvertLibyuv(benchmark::State& state) {
  std::vector<uint8_t> payload(kBytes, 3), frame(kBytes, 0);
  for (auto _ : state) {
    // The stride is frameWidth * 4 = 5,120 bytes, a packed row with no padding.
    orvanta::relay::convertPayload(payload.data(), frame.data(), orvanta::frameWidth * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_ConvertLibyuv)->Unit(benchmark::kMicrosecond);

// Swaps bytes 0 and 2 of each pixel and keeps 1 and 3: a pixel 10, 20, 30, 255 becomes 30, 20, 10,
// 255.
void BM_ConvertPerPixelLoop(benchmark::State& state) {
  std::vector<uint8_t> payload(kBytes, 3), frame(kBytes, 0);
  for (auto _ : state) {
    for (size_t y = 0; y < orvanta::frameHeight; ++y) {
      for (size_t x = 0; x < orvanta::frameWidth; ++x) {
        size_t s = (y * orvanta::frameWidth + x) * 4;
        // Source and destination use the same offset, since both are packed at 4 bytes a pixel.
        uint8_t* d = frame.data() + y * orvanta::frameWidth * 4 + x * 4;
        d[0] = payload[s + 2];
        d[1] = payload[s + 1];
        d[2] = payload[s];
        d[3] = payload[s + 3];
      }
    }
    // ClobberMemory keeps the writes from being dropped as unread.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_ConvertPerPixelLoop)->Unit(benchmark::kMicrosecond);

// The yardstick, with the same buffers and byte count as the two conversions.
void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> payload(kBytes, 3), frame(kBytes, 0);
  for (auto _ : state) {
    std::memcpy(frame.data(), payload.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
