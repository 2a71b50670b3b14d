/*
 * readStrings reads the whole file, at most 1 MiB, parses it with libplist, and copies out only
 * the top-level entries whose values are strings. bundleIdentifierAt picks one of those entries
 * and turns it into an NSString.
 */
#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstdio>
#include <memory>

namespace plist {

std::optional<std::map<std::string, std::string>> readStrings(const std::string& path) {
  constexpr size_t kMaxPlist = 1 << 20;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  // The buffer is one byte larger than the limit, so an oversized file shows itself. A file of 1
  // MiB plus 1 byte fills the buffer and is refused below.
  std::string bytes(kMaxPlist + 1, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
  if (bytes.empty() || bytes.size() > kMaxPlist) return std::nullopt;
  plist_t root = nullptr;
  // The parse result is not checked here; a failed parse leaves root null, which the next check
  // rejects.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  // This frees the parsed tree on every return path, including the early ones below.
  std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

  std::map<std::string, std::string> strings;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(root, &iterator);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iterator, &key, &value);
    // The iterator reports the end of the dictionary by leaving key null.
    if (!key) break;
    if (value && plist_get_node_type(value) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      // libplist hands over its own copies of key and text. Both are freed after copying, and
      // freeing null does nothing.
      if (text) strings[key] = text;
      std::free(text);
    }
    std::free(key);
  }
  std::free(iterator);
  return strings;
}

Ref<NSString> bundleIdentifierAt(const std::string& path) {
  auto strings = readStrings(path);
  if (!strings) return nullptr;
  auto found = strings->find("CFBundleIdentifier");
  // An empty identifier counts as none, just like a missing one.
  if (found == strings->end() || found->second.empty()) return nullptr;
  return NSStr(found->second);
}

}  // namespace plist
