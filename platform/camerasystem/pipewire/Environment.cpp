// What the environment asks of the publisher: the formats its nodes offer
// (ORVANTA_PIPEWIRE_FORMATS), and where libpipewire will look for the daemon.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/camerasystem/pipewire/NodeFormats.h"
#include "platform/camerasystem/pipewire/PublisherState.h"
#include "platform/os/Log.h"

namespace pipewire {

// Starts from every convertible format, and with ORVANTA_PIPEWIRE_FORMATS unset or empty returns
// them all. Otherwise each comma-separated word is trimmed of spaces and tabs and matched against
// the PipeWire names in any case; a name given twice is kept once, in the order first named. For
// example " nv12 ,BGRx,,NV12" gives NV12 then BGRx. When no word matches, the list is all of them
// again.
std::vector<OSType> offeredFormats() {
  std::vector<OSType> all(std::begin(cmio::kConvertibleFormats), std::end(cmio::kConvertibleFormats));
  const char* named = std::getenv("ORVANTA_PIPEWIRE_FORMATS");
  if (!named || !*named) return all;
  auto lowered = [](std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  };
  std::vector<OSType> chosen;
  std::string_view rest = named;
  while (!rest.empty()) {
    std::string_view word = rest.substr(0, rest.find(','));
    // With no comma left the word is the whole rest, and size + 1 would pass its end; the min
    // empties rest, so the loop ends.
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
    // "BGRx, NV12" as written by hand: the spaces are no part of a name.
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
    // An empty word, from ",," or a trailing comma, counts as no name.
    if (word.empty()) continue;
    std::string lower = lowered(word);
    auto found = std::find_if(all.begin(), all.end(),
                              [&](OSType format) { return lowered(spaFormat(format)->name) == lower; });
    // An unknown name is logged with the known ones and left out, each time it appears.
    if (found == all.end()) {
      std::string names;
      for (OSType format : all) names += (names.empty() ? "" : ", ") + std::string(spaFormat(format)->name);
      os::logNotice(kLogName, "ORVANTA_PIPEWIRE_FORMATS: \"" + std::string(word) + "\" is not one of " + names +
                                  " and is left out");
      continue;
    }
    if (std::find(chosen.begin(), chosen.end(), *found) == chosen.end()) chosen.push_back(*found);
  }
  return chosen.empty() ? all : chosen;
}

// PIPEWIRE_REMOTE, or "pipewire-0" when it is unset or empty; name is never empty, so front() is
// valid. An absolute path is the address as given; any other name lies in PIPEWIRE_RUNTIME_DIR, or
// else XDG_RUNTIME_DIR, so "/run/user/1000" gives "at /run/user/1000/pipewire-0".
std::string daemonAddress() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote && *remote ? remote : "pipewire-0";
  if (name.front() == '/') return "at " + name;
  const char* directory = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!directory || !*directory) directory = std::getenv("XDG_RUNTIME_DIR");
  if (!directory || !*directory) return "(neither PIPEWIRE_RUNTIME_DIR nor XDG_RUNTIME_DIR is set)";
  return "at " + std::string(directory) + "/" + name;
}

}  // namespace pipewire
