// Reading bundle property lists.
#pragma once

#include <string>

#include "platform/foundation/Foundation.h"

namespace plist {

// The CFBundleIdentifier of the property list at `path`, or null when the
// file is missing, unreadable or names none.
Ref<NSString> bundleIdentifierAt(const std::string& path);

}  // namespace plist
