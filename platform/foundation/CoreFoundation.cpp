/*
 * Routes the CF reference and equality calls to NSObject's own counting and isEqual; retain and
 * release abort on null, while the count answers 0.
 */
#include "platform/foundation/CoreFoundation.h"

#include <cstdlib>

CFTypeRef CFRetain(CFTypeRef object) {
  if (!object) std::abort();  // CFRetain(NULL) crashes on the real platform too
  object->retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  if (!object) std::abort();
  object->release();
}

CFIndex CFGetRetainCount(CFTypeRef object) { return object ? object->retainCount() : 0; }

// Identical pointers, even two nulls, are equal.
Boolean CFEqual(CFTypeRef a, CFTypeRef b) { return a == b || (a && b && a->isEqual(b)); }

const CFBooleanRef kCFBooleanTrue = NSNumber::numberWithBool(true).leak();
const CFBooleanRef kCFBooleanFalse = NSNumber::numberWithBool(false).leak();
