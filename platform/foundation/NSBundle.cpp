/*
 * Finds the running program's bundle: an executable inside X.app/Contents/MacOS belongs to X.app,
 * and any other belongs to its own directory. The identifier is read from that bundle's
 * Contents/Info.plist.
 */
#include "platform/foundation/NSBundle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/foundation/PropertyList.h"

Ref<NSBundle> NSBundle::bundleForExecutableAtPath(const std::string& path) {
  namespace fs = std::filesystem;
  auto bundle = Ref<NSBundle>::adopt(new NSBundle());
  fs::path executable(path);
  fs::path directory = executable.parent_path();
  fs::path bundlePath = directory;
  if (directory.filename() == "MacOS" && directory.parent_path().filename() == "Contents" &&
      directory.parent_path().parent_path().extension() == ".app") {
    bundlePath = directory.parent_path().parent_path();
  }
  bundle->bundlePath_ = NSStr(bundlePath.string());
  bundle->bundleIdentifier_ = plist::bundleIdentifierAt((bundlePath / "Contents" / "Info.plist").string());
  return bundle;
}

// Built once from /proc/self/exe; if that link cannot be read, the executable path is empty.
NSBundle* NSBundle::mainBundle() {
  static NSBundle* const bundle = [] {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return bundleForExecutableAtPath(error ? std::string() : executable.string()).leak();
  }();
  return bundle;
}

// On Linux the main thread's thread id equals the process id.
bool NSThread::isMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }
