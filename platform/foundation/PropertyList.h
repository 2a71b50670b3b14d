// Reading bundle property lists (XML or binary), through libplist.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/foundation/Foundation.h"

namespace plist {

// The string entries of the top-level dictionary of the property list at
// `path`; nothing when the file is missing or is not a dictionary plist.
std::optional<std::map<std::string, std::string>> readStrings(const std::string& path);

// The CFBundleIdentifier of the property list at `path`, or null.
Ref<NSString> bundleIdentifierAt(const std::string& path);

}  // namespace plist
