/*
 * Encodes status events and host info as single-line compact JSON, and writes each event to
 * standard output with a line feed and a flush.
 */
#include "relay/Status.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/Constants.h"

namespace orvanta::relay {
namespace {

std::string compact(const nlohmann::json& object) {
  // Indent -1 gives one line with no extra spaces. ensure_ascii false keeps non-ASCII text as
  // UTF-8. The replace handler substitutes invalid UTF-8 instead of throwing.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string statusEventJSON(const char* state, const char* message) {
  // deviceName is the shared constant, so every event names the same device whatever the state.
  return compact({{"state", state}, {"deviceName", deviceName}, {"message", message}});
}

std::string hostInfoJSON(const char* bundlePath, const char* bundleIdentifier) {
  return compact({{"bundlePath", bundlePath}, {"bundleIdentifier", bundleIdentifier}});
}

void emit(const char* state, const char* message) {
  std::string line = statusEventJSON(state, message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orvanta::relay
