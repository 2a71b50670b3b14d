// The relay's voice: one compact JSON object per line on standard output.
#pragma once

#include <string>

namespace orvanta::relay {

inline constexpr const char* usageText =
    "Usage: orvanta-relay status|stream|activate|deactivate|--self-test|--host-info";

// {"state", "deviceName": "Orvanta Camera", "message"} as one line, then a
// flush, so the host reads each event at once through its pipe. Text that
// is not valid UTF-8 gets one U+FFFD per maximal invalid subpart (the
// Unicode recommendation), nothing dropped; line breaks are escaped, so an
// event never spans two lines.
void emit(const char* state, const char* message);

// The same encoding, as text (without the line feed).
std::string statusEventJSON(const char* state, const char* message);
std::string hostInfoJSON(const char* bundlePath, const char* bundleIdentifier);

}  // namespace orvanta::relay
