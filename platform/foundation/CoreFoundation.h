// CoreFoundation's names for the platform objects: every CF type is the
// matching Foundation object (toll-free bridged), so CFRetain/CFRelease work
// on all of them, including pixel buffers, sample buffers and queues.
#pragma once

#include <cstdint>

#include "platform/foundation/Foundation.h"

using Boolean = bool;
using CFIndex = long;
using OSStatus = int32_t;
using FourCharCode = uint32_t;

using CFTypeRef = const NSObject*;
using CFStringRef = const NSString*;
using CFNumberRef = const NSNumber*;
using CFBooleanRef = const NSNumber*;
using CFDictionaryRef = const NSDictionary*;
using CFArrayRef = const NSArray*;
using CFDataRef = const NSData*;

// Allocators are accepted for shape only; every object uses the default heap.
struct CFAllocator;
using CFAllocatorRef = const CFAllocator*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

inline constexpr OSStatus noErr = 0;

// One reference more; returns its argument. Thread rule: any thread.
CFTypeRef CFRetain(CFTypeRef object);
// One reference less; the object dies with its last one. Thread rule: any thread.
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

// Adopts a +1 CF reference returned through a Create or Copy call.
template <class T>
Ref<T> CFAdopt(const T* object) {
  return Ref<T>::adopt(const_cast<T*>(object));
}
