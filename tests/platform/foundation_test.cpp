/*
 * Exercises the reference-counted object model and the value types built on it. It covers retain
 * counts through `Ref` copies and explicit `CFRetain`/`CFRelease`, and weak references, including
 * a race against the last release. It also checks an atomic field whose `load` hands out its own
 * reference, UUID parsing, path extensions, UTF-8 validation, and equality by value in sets,
 * dictionaries and numbers. `Tracked` counts its destructions into an int owned by the test, so
 * each test can check that destruction happened exactly once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/CoreFoundation.h"

namespace {

// The destructor bumps the caller's counter, so the int it points to must outlive every `Tracked`
// made with it.
class Tracked final : public NSObject {
 public:
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(ObjectModel, RetainReleaseAndDestructionHappenExactlyOnce) {
  int destroyed = 0;
  // A fresh object starts at a count of 1, held by the `Ref` alone.
  Ref<Tracked> object = makeRef<Tracked>(&destroyed);
  EXPECT_EQ(CFGetRetainCount(object.get()), 1);
  CFRetain(object.get());
  EXPECT_EQ(CFGetRetainCount(object.get()), 2);
  {
    // Copying a `Ref` retains, taking 2 to 3, and the end of the block releases it back to 2.
    Ref<Tracked> copy = object;
    EXPECT_EQ(CFGetRetainCount(object.get()), 3);
  }
  // This release balances the explicit `CFRetain` above, leaving only the `Ref`'s reference, so
  // `reset` drops the count to zero and the destructor runs once.
  CFRelease(object.get());
  EXPECT_EQ(CFGetRetainCount(object.get()), 1);
  object.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectModel, WeakReferenceLocksWhileAliveAndIsNullAfterwards) {
  int destroyed = 0;
  Ref<Tracked> object = makeRef<Tracked>(&destroyed);
  WeakRef<Tracked> weak(object);
  {
    // `lock` yields a strong `Ref` to the same object, so the count is 2 while `locked` lives.
    Ref<Tracked> locked = weak.lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked.get(), object.get());
    EXPECT_EQ(CFGetRetainCount(object.get()), 2);
  }
  EXPECT_EQ(CFGetRetainCount(object.get()), 1) << "a weak reference must not keep its object";
  object.reset();
  EXPECT_EQ(destroyed, 1);
  // Once the object is destroyed, `lock` gives a null `Ref`.
  EXPECT_FALSE(weak.lock());
}

// Each of 200 rounds races 50 locks against the main thread's `reset`. Any lock that succeeds must
// see a live object, and the object is still destroyed exactly once.
TEST(ObjectModel, WeakLockRacingTheLastReleaseNeverResurrects) {
  for (int round = 0; round < 200; ++round) {
    int destroyed = 0;
    Ref<Tracked> object = makeRef<Tracked>(&destroyed);
    WeakRef<Tracked> weak(object);
    std::thread locker([&] {
      for (int i = 0; i < 50; ++i) {
        if (Ref<Tracked> locked = weak.lock()) {
          EXPECT_GT(CFGetRetainCount(locked.get()), 0);
        }
      }
    });
    // Whether this runs before, between or after the locker's attempts, the destroyed count after
    // `join` is 1.
    object.reset();
    locker.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(weak.lock());
  }
}

TEST(ObjectModel, AtomicRefSetterReleasesTheOldValueAndGetterHandsOutItsOwn) {
  int destroyed = 0;
  AtomicRef<Tracked> field;
  field.store(makeRef<Tracked>(&destroyed));
  // The field keeps its own reference and `load` hands out another, which makes 2.
  Ref<Tracked> held = field.load();
  EXPECT_EQ(CFGetRetainCount(held.get()), 2);
  // Storing null releases only the field's reference, from 2 to 1, so `held` alone keeps the
  // object until its `reset`.
  field.store(nullptr);
  EXPECT_EQ(destroyed, 0) << "the getter's reference stays valid after the field is replaced";
  EXPECT_EQ(CFGetRetainCount(held.get()), 1);
  held.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(Foundation, UUIDParsesBothCasesAndPrintsUppercase) {
  // Lower and upper case parse to equal UUIDs, and printing always gives uppercase.
  auto lower = NSUUID::UUIDWithString("5b4305dd-422c-4f9c-b954-06528db898a1");
  auto upper = NSUUID::UUIDWithString("5B4305DD-422C-4F9C-B954-06528DB898A1");
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  EXPECT_TRUE(lower->isEqual(upper.get()));
  EXPECT_EQ(lower->UUIDString()->string(), "5B4305DD-422C-4F9C-B954-06528DB898A1");
}

TEST(Foundation, UUIDRejectsMalformedText) {
  // Empty text, missing hyphens, one digit short, a non-hex digit and a wrong separator must each
  // give null.
  for (const char* text : {"", "5B4305DD422C4F9CB95406528DB898A1", "5B4305DD-422C-4F9C-B954-06528DB898A",
                           "5B4305DD-422C-4F9C-B954-06528DB898AG", "5B4305DD_422C-4F9C-B954-06528DB898A1"}) {
    EXPECT_FALSE(NSUUID::UUIDWithString(text)) << text;
  }
}

TEST(Foundation, PathExtensionIsTheLastComponentsSuffix) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {
      {"/Applications/Orvanta.app", "app"}, {"/x/Orvanta.app/", "app"}, {"/x/y.app/bin", ""},
      {"/x/.app", ""},                      {"/x/archive.tar.gz", "gz"}, {"", ""},
  };
  // A trailing slash is ignored, only the last component's last suffix counts, a name that starts
  // with its dot has none, and an empty path gives an empty extension.
  for (const auto& c : cases) EXPECT_EQ(NSStr(c.path)->pathExtension()->string(), c.extension) << c.path;
}

TEST(Foundation, ValidatedUTF8RefusesBrokenSequences) {
  EXPECT_TRUE(NSString::stringWithValidatedUTF8("status"));
  EXPECT_TRUE(NSString::stringWithValidatedUTF8("caf\xC3\xA9 \xF0\x9F\x8E\xA5"));
  // Each malformed sequence makes the whole string fail, even after valid bytes.
  for (std::string_view bad : {std::string_view("\xC3"), std::string_view("\xC0\xAF"), std::string_view("\xED\xA0\x80"),
                               std::string_view("\xFF"), std::string_view("ab\x80")}) {
    EXPECT_FALSE(NSString::stringWithValidatedUTF8(bad));
  }
}

TEST(Foundation, ContainersCompareByValue) {
  auto a = NSSet::setWithObjects({NSStr("x"), NSStr("y")});
  // The repeated "x" is kept once and order is ignored, so the two sets are equal.
  auto b = NSSet::setWithObjects({NSStr("y"), NSStr("x"), NSStr("x")});
  EXPECT_EQ(b->count(), 2u);
  EXPECT_TRUE(a->isEqual(b.get()));
  auto dictionary = NSMutableDictionary::dictionary();
  dictionary->setObject(NSNumber::numberWithInt(1), NSStr("k"));
  // Setting an existing key replaces its value, leaving count 1, and a plain string key finds it.
  dictionary->setObject(NSNumber::numberWithInt(2), NSStr("k"));
  EXPECT_EQ(dictionary->count(), 1u);
  EXPECT_EQ(static_cast<NSNumber*>(dictionary->objectForKey("k"))->intValue(), 2);
  // Numbers compare by numeric value across int and double, but a boolean never equals 0, and
  // `numberWithBool(false)` returns the `kCFBooleanFalse` object itself.
  EXPECT_TRUE(NSNumber::numberWithInt(3)->isEqual(NSNumber::numberWithDouble(3.0).get()));
  EXPECT_FALSE(NSNumber::numberWithBool(false)->isEqual(NSNumber::numberWithInt(0).get()));
  EXPECT_EQ(kCFBooleanFalse, NSNumber::numberWithBool(false).get());
}

}  // namespace
