// The conversions run once per frame, so they must not allocate. This
// binary counts every malloc of the converting thread; it stands alone
// because it replaces malloc for the whole process (and is not built under
// the sanitizers, which replace it themselves).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/camerasystem/host/VideoLayouts.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* pointer, size_t size);

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
void note() {
  if (counting) ++allocations;
}
}  // namespace

extern "C" void* malloc(size_t size) {
  note();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  note();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
  note();
  return __libc_realloc(pointer, size);
}

namespace {

TEST(PipeWireConversions, AllocateNothingPerFrame) {
  constexpr uint32_t kWidth = 1280, kHeight = 720;
  constexpr size_t kRowBytes = *CVPixelFormatRowBytes(cmio::kSourceFormat, kWidth);
  std::vector<uint8_t> bgra(kRowBytes * kHeight, 0x5A);
  for (OSType format : cmio::kConvertibleFormats) {
    SCOPED_TRACE(CVPixelFormatGetGeometry(format)->name);
    auto layout = cmio::frameLayout(format, kWidth, kHeight);
    ASSERT_TRUE(layout);
    std::vector<uint8_t> frame(layout->size), scratch(cmio::scratchBytes(*layout));
    auto convert = [&] {
      return cmio::convertFromBGRA(bgra.data(), kRowBytes, *layout, frame.data(), frame.size(), scratch.data(),
                                       scratch.size());
    };
    ASSERT_TRUE(convert());  // the first call may set libyuv up
    allocations = 0;
    counting = true;
    bool converted = convert() && convert();
    counting = false;
    EXPECT_TRUE(converted);
    EXPECT_EQ(allocations, 0);
  }
  // The counter itself works.
  counting = true;
  void* volatile probe = std::malloc(16);
  counting = false;
  std::free(probe);
  EXPECT_EQ(allocations, 1);
}

}  // namespace
