// The main bundle of the running program, shaped like Foundation's NSBundle:
// the enclosing `<Name>.app` when the executable sits in
// `<Name>.app/Contents/MacOS/`, otherwise the executable's directory.
#pragma once

#include "platform/foundation/Foundation.h"

class NSBundle final : public NSObject {
 public:
  // Borrowed; made once per process. Thread rule: any thread.
  static NSBundle* mainBundle();
  // Null when the bundle's Info.plist names no identifier.
  NSString* bundleIdentifier() const { return bundleIdentifier_.get(); }
  NSString* bundlePath() const { return bundlePath_.get(); }

  // Test seam: the bundle as seen from an executable at `path`.
  static Ref<NSBundle> bundleForExecutableAtPath(const std::string& path);

 private:
  Ref<NSString> bundlePath_;
  Ref<NSString> bundleIdentifier_;
};

class NSThread final {
 public:
  // Whether the caller runs on the process's main thread. Thread rule: any thread.
  static bool isMainThread();
};
