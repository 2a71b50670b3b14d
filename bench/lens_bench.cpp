// What one pump tick costs with the placeholder and with a fresh frame, what
// a new frame buffer costs, and the placeholder fill against a plain memcpy
// of a frame (the memory-speed yardstick).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "common/Constants.h"
#include "common/FrameBuffers.h"
#include "extension/Lens.h"
#include "platform/camerasystem/host/ProviderHost.h"

namespace {

// A client port that only counts the samples handed to it, so a benchmark can report how many
// ticks ended in a delivery. The counter is atomic, so the benchmark thread can read it whichever
// thread delivers.
class CountingPort final : public cmio::ClientPort {
 public:
  void deliverSample(CMIOExtensionStream*, CMSampleBufferRef, uint32_t, uint64_t) override { ++delivered; }
  // Schedule changes are ignored: only deliveries are measured.
  void scheduledOutputChanged(CMIOExtensionStream*, CMIOExtensionScheduledOutput*) override {}
  std::atomic<uint64_t> delivered{0};
};

// One camera with a connected client and its source stream started, so each tick has a stream to
// send to. The port is made by its field initialiser, before the constructor body hands it to the
// host.
struct Reading {
  orvanta::Lens lens;
  Ref<cmio::ProviderHost> host;
  Ref<CountingPort> port = makeRef<CountingPort>();
  Ref<CMIOExtensionClient> client;

  // The order is required: the lens is built and linked before its provider goes to the host, and
  // the client exists before startStream names it.
  Reading() {
    dispatch_hold_timers_for_testing(true);  // the benchmark is the only ticker
    orvanta::buildLens(lens);
    orvanta::linkDevice(lens.camera.get());
    host = cmio::ProviderHost::hostWithProvider(lens.camera->provider().get());
    client = host->connectClient(port, 1, nullptr);
    host->startStream(client.get(), lens.camera->sourceStream().get());
  }
  // Undoes the constructor in reverse order: client first, then the timer hold.
  ~Reading() {
    host->disconnectClient(client.get());
    dispatch_hold_timers_for_testing(false);
  }
};

// Ticks with no frame set by the benchmark. "sent" is the delivery count of this run's port, so
// comparing it with the iteration count shows how many ticks actually delivered.
void BM_TickPlaceholder(benchmark::State& state) {
  Reading reading;
  auto* camera = reading.lens.camera.get();
  for (auto _ : state) camera->tick();
  state.SetItemsProcessed(state.iterations());
  state.counters["sent"] = static_cast<double>(reading.port->delivered.load());
}
BENCHMARK(BM_TickPlaceholder)->Unit(benchmark::kMicrosecond);

void BM_TickFreshFrame(benchmark::State& state) {
  Reading reading;
  auto* camera = reading.lens.camera.get();
  CVPixelBufferRef frame = orvanta::newPixel();
  // One frame is set once, and its arrival time is restamped to the current host time before every
  // tick.
  camera->setLatest(frame);
  for (auto _ : state) {
    camera->setLastFrame(orvanta::hostNanos());
    camera->tick();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickFreshFrame)->Unit(benchmark::kMicrosecond);

// Times one create and release of a buffer; DoNotOptimize keeps the creation from being discarded.
void BM_NewPixel(benchmark::State& state) {
  for (auto _ : state) {
    CVPixelBufferRef pixel = orvanta::newPixel();
    benchmark::DoNotOptimize(pixel);
    CVPixelBufferRelease(pixel);
  }
}
BENCHMARK(BM_NewPixel)->Unit(benchmark::kMicrosecond);

// A buffer that is never recycled: the cost of a fresh surface, page faults included.
void BM_NewPixelFreshSurfaceFirstTouch(benchmark::State& state) {
  for (auto _ : state) {
    CVSurfaceCacheFlushForTesting();
    CVPixelBufferRef pixel = orvanta::newPixel();
    // Writing every byte of the buffer's data size touches each of its pages, so their faults fall
    // inside the timed loop.
    std::memset(CVPixelBufferGetBaseAddress(pixel), 0, CVPixelBufferGetDataSize(pixel));
    CVPixelBufferRelease(pixel);
  }
}
BENCHMARK(BM_NewPixelFreshSurfaceFirstTouch)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFrame(benchmark::State& state) {
  // The source is filled with 1 and the destination with 0, so both vectors are written before
  // timing starts. SetBytesProcessed turns the result into a bandwidth figure.
  std::vector<uint8_t> from(orvanta::framePayloadBytes, 1);
  std::vector<uint8_t> to(orvanta::framePayloadBytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * orvanta::framePayloadBytes);
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
