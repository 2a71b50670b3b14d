// Finding the camera in an object model of the test's making: by its UID,
// wherever it is listed, with every UID string given back once.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "common/Discovery.h"
#include "tests/relay/FakeObjectModel.h"

namespace {

using fake_model::Device;
using fake_model::model;
using orvanta::device;
using orvanta::deviceWithUID;

// A UID that is not the camera's; deviceWithUID searches for it in each case, so a search for one
// UID is checked beside a search for another.
constexpr const char* kOtherUID = "0F0E0D0C-0B0A-0908-0706-050403020100";

// Distinct IDs let each expectation tell which listed entry was found: kTwin and kLower carry the
// camera's UID, or a lowercased copy of it, under IDs other than kCamera.
constexpr CMIOObjectID kCamera = 10, kOther = 11, kTwin = 12, kLower = 13, kThird = 14;

Device withUID(CMIOObjectID id, const char* uid, CMIOStreamID firstStream) {
  Device made;
  made.id = id;
  made.uid = uid;
  made.sources = {firstStream};
  made.sinks = {firstStream + 1};
  return made;
}
Device camera(CMIOObjectID id = kCamera) { return withUID(id, orvanta::deviceUID, 20); }
Device other(CMIOObjectID id = kOther) { return withUID(id, kOtherUID, 30); }

std::string lowerCase(std::string text) {
  // The char goes through unsigned char before std::tolower, because passing a negative char value
  // to it is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Every string the model handed out came back exactly once.
void expectEveryUIDStringReleasedOnce() {
  // A count back at ownReferences means every UID string read from the model was released exactly
  // once; the message reports how many reads there were.
  for (const auto& entry : model().devices) {
    EXPECT_EQ(entry.uidString->retainCount(), fake_model::ownReferences)
        << "device " << entry.id << " was handed its UID " << entry.uidReads << " times";
  }
}

class Discovery : public ::testing::Test {
 protected:
  // Installing an empty model keeps one test's devices out of the next test.
  void TearDown() override { fake_model::install({}); }
};

// Matching is exact, case-sensitive and over the whole string, and with duplicates the entry
// earlier in the list wins, whatever its position relative to other devices.
TEST_F(Discovery, FindsEachDeviceByItsUIDNotByItsPlaceInTheList) {
  struct Case {
    const char* name;
    std::vector<Device> devices;
    CMIOObjectID camera, other;  // what each UID must find
  } cases[] = {
      {"camera listed after another provider's device", {other(), camera()}, kCamera, kOther},
      {"camera listed first", {camera(), other()}, kCamera, kOther},
      {"only another device", {other()}, kCMIOObjectUnknown, kOther},
      {"no devices", {}, kCMIOObjectUnknown, kCMIOObjectUnknown},
      {"two devices with the camera's UID: the first wins", {other(), camera(kTwin), camera()}, kTwin, kOther},
      {"a UID differing only in case does not match",
       {[] { Device d = camera(kLower); d.uid = lowerCase(orvanta::deviceUID); return d; }()},
       kCMIOObjectUnknown, kCMIOObjectUnknown},
      {"the case-folded twin is passed over",
       {[] { Device d = camera(kLower); d.uid = lowerCase(orvanta::deviceUID); return d; }(), camera()}, kCamera,
       kCMIOObjectUnknown},
      {"a UID that only begins like the camera's", {[] { Device d = camera(kThird); d.uid += "0"; return d; }()},
       kCMIOObjectUnknown, kCMIOObjectUnknown},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs a fresh model, so its read and release counts start anew.
    fake_model::install(c.devices);
    EXPECT_EQ(device(), c.camera);
    EXPECT_EQ(deviceWithUID(kOtherUID), c.other);
    expectEveryUIDStringReleasedOnce();
  }
}

TEST_F(Discovery, RefusesAUIDValueThatIsNotOneStringReference) {
  // The refused device carries the camera's UID; a good one listed after it is still found.
  struct Case {
    const char* name;
    // Each case sets either the size reported for the UID property or the size delivered when it
    // is read; the other stays unset.
    std::optional<UInt32> reported, delivered;
  } cases[] = {
      {"reported empty", 0, std::nullopt},
      {"reported as 4 bytes", 4, std::nullopt},
      {"reported as two references", 2 * sizeof(CFStringRef), std::nullopt},
      {"4 bytes delivered", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device odd = camera(kTwin);
    odd.uidSize = c.reported;
    odd.uidDelivered = c.delivered;
    // On its own the refused device gives no camera; listed before a good camera, it is skipped
    // and the search goes on to that camera.
    fake_model::install({odd});
    EXPECT_EQ(device(), kCMIOObjectUnknown);
    expectEveryUIDStringReleasedOnce();
    fake_model::install({odd, camera()});
    EXPECT_EQ(device(), kCamera);
    expectEveryUIDStringReleasedOnce();
  }
}

TEST_F(Discovery, GivesBackEveryUIDStringItReadsOnce) {
  Device lower = camera(kLower);
  lower.uid = lowerCase(orvanta::deviceUID);
  fake_model::install({lower, other(), camera(kTwin), camera()});
  // Each round reads lower, other and twin once and stops at twin, so after three rounds those
  // counts are 3 and the later camera's is 0.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(device(), kTwin);
  EXPECT_EQ(fake_model::device(kLower).uidReads, 3);
  EXPECT_EQ(fake_model::device(kOther).uidReads, 3);
  EXPECT_EQ(fake_model::device(kTwin).uidReads, 3);
  EXPECT_EQ(fake_model::device(kCamera).uidReads, 0) << "the search ends at the first match";
  expectEveryUIDStringReleasedOnce();
}

TEST_F(Discovery, ReadsTheListThatIsThereWhenItChangesAfterTheSizeQuery) {
  struct Case {
    const char* name;
    std::vector<Device> devices;
    std::vector<CMIOObjectID> atRead;
    CMIOObjectID found;
  } cases[] = {
      {"shrank, camera still listed", {other(), camera(), other(kThird)}, {kCamera}, kCamera},
      {"shrank, camera gone", {other(), camera()}, {kOther}, kCMIOObjectUnknown},
      {"grew behind the camera", {camera()}, {kCamera, kOther, kThird}, kCamera},
      {"grew, camera beyond the room asked for", {other()}, {kOther, kCamera}, kCMIOObjectUnknown},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_model::install(c.devices);
    // devicesAtRead is what the read returns, which can differ from the list whose size was
    // queried first.
    model().devicesAtRead = c.atRead;
    EXPECT_EQ(device(), c.found);
    // In "grew, camera beyond the room asked for", room is asked for one device, so the camera
    // listed second at read time is never seen.
    EXPECT_EQ(model().requestedListSize, model().reportedListSize) << "the read offers the room that was reported";
    expectEveryUIDStringReleasedOnce();
  }
}

TEST_F(Discovery, SinkAndSourceAreTheFirstStreamOfTheirScope) {
  Device cam = camera();
  cam.sinks = {41, 42};
  cam.sources = {40, 43};
  fake_model::install({cam, other()});
  // The first stream listed in each scope is returned, here 41 and 40, regardless of what follows
  // it.
  EXPECT_EQ(orvanta::findSinkStream(kCamera), 41u);
  EXPECT_EQ(orvanta::findSourceStream(kCamera), 40u);
  EXPECT_EQ(orvanta::findSinkStream(kOther), 31u);
  EXPECT_EQ(orvanta::findSourceStream(kOther), 30u);
  model().devices.front().sinks.clear();
  // An empty scope and an unknown device both give kCMIOObjectUnknown.
  EXPECT_EQ(orvanta::findSinkStream(kCamera), kCMIOObjectUnknown);
  EXPECT_EQ(orvanta::findSourceStream(kCMIOObjectUnknown), kCMIOObjectUnknown);
}

}  // namespace
