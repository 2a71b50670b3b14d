// The extension framework's objects: what they refuse, and what they hold.
#include <gtest/gtest.h>

#include "platform/cmio/CMIOExtension.h"
#include "platform/foundation/CoreFoundation.h"
#include "tests/platform/ProviderTesting.h"

namespace {

using namespace provider_testing;

// The first addStream succeeds without setting error. Adding the same stream again fails with
// AlreadyAdded, and a new stream reusing its ID fails with DuplicateID. A stream already in one
// device is refused by another device even when no error is asked for (nullptr), and the first
// device keeps just its one stream.
TEST(ExtensionObjects, AddStreamFailsForRealReasons) {
  Graph graph;
  Ref<NSError> error;
  ASSERT_TRUE(graph.device->addStream(graph.sourceStream.get(), &error));
  EXPECT_FALSE(error);

  EXPECT_FALSE(graph.device->addStream(graph.sourceStream.get(), &error)) << "added twice";
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorAlreadyAdded);

  auto sameID = CMIOExtensionStream::initWithLocalizedName(NSStr("twin"), Ref<NSUUID>::retain(graph.sourceStream->streamID()),
                                                           CMIOExtensionStreamDirectionSource,
                                                           CMIOExtensionStreamClockTypeHostTime, graph.source);
  error.reset();
  EXPECT_FALSE(graph.device->addStream(sameID.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorDuplicateID);

  Graph other("66666666-2222-3333-4444-555555555555");
  EXPECT_FALSE(other.device->addStream(graph.sourceStream.get(), nullptr)) << "already in another device";
  EXPECT_EQ(graph.device->streams()->count(), 1u);
}

// Once linked, re-adding the device fails with AlreadyAdded, and a second device with the same ID
// fails with DuplicateID. A second graph built with the default ID fails to link and gets
// IDPublished. Only after the first provider removes its device can the rival add it.
TEST(ExtensionObjects, AddDeviceFailsForRealReasons) {
  Graph graph;
  ASSERT_TRUE(graph.link());
  Ref<NSError> error;
  EXPECT_FALSE(graph.provider->addDevice(graph.device.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorAlreadyAdded);

  auto twin = CMIOExtensionDevice::initWithLocalizedName(NSStr("Twin"), NSUUID::UUIDWithString(kDeviceID),
                                                         NSStr(kDeviceID), graph.source);
  error.reset();
  EXPECT_FALSE(graph.provider->addDevice(twin.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorDuplicateID);

  // Another provider may not publish a device ID that a provider of this user has.
  Graph rival;
  error.reset();
  EXPECT_FALSE(rival.link());
  EXPECT_FALSE(rival.provider->addDevice(rival.device.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), CMIOExtensionErrorIDPublished);
  EXPECT_TRUE(graph.provider->removeDevice(graph.device.get(), nullptr));
  EXPECT_TRUE(rival.provider->addDevice(rival.device.get(), nullptr)) << "free again once the first let it go";
}

// Creating another provider from the source must leave the source's retain count unchanged. Once
// the last strong reference is reset, a WeakRef and the provider's source() both lock to null.
TEST(ExtensionObjects, SourcesAreHeldWeakly) {
  Graph graph;
  long before = CFGetRetainCount(graph.source.get());
  auto extra = CMIOExtensionProvider::initWithSource(graph.source, graph.queue.get());
  EXPECT_EQ(CFGetRetainCount(graph.source.get()), before);
  WeakRef<FakeSource> weak(graph.source);
  graph.source.reset();
  EXPECT_FALSE(weak.lock());
  EXPECT_FALSE(graph.provider->source().lock()) << "a dead source is never called";
}

}  // namespace
