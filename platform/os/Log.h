// Refusals leave one line on stderr with their reason, so that an operator
// can see why a peer was dropped. A hostile peer can provoke refusals at
// will, so lines are rate-limited: a burst, then a few per second; what is
// held back is counted and reported with the next line that passes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace os {

// "<component>: refused: <reason>". Thread rule: any thread; never blocks
// for long (one short write).
void logRefusal(std::string_view component, std::string_view reason);

// "<component>: <text>": a change of state an operator should see once (a
// service that is unavailable, lost or back), never per event or per retry.
// Same sink and rate limit as refusals. Thread rule: any thread.
void logNotice(std::string_view component, std::string_view text);

// Testing: where lines go instead of stderr (null restores stderr), and a
// fresh rate limit.
void setLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace os
