#include "platform/foundation/PropertyList.h"

namespace plist {

// Bundles carry no Info.plist reader yet: no bundle has an identifier.
Ref<NSString> bundleIdentifierAt(const std::string&) { return nullptr; }

}  // namespace plist
