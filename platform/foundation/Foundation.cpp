/*
 * Implements the value objects over standard containers: strings over std::string, numbers as a
 * kind tag with an integer and a double, and arrays, dictionaries and sets as vectors searched
 * linearly. Member comparison goes through sameObject, so containers compare contents by value.
 * Dictionaries made here are filled only through NSMutableDictionary::setObject, which settles
 * duplicate keys and null values.
 */
#include "platform/foundation/Foundation.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

namespace {

// The lead byte sets how many continuation bytes follow and their payload bits; each continuation
// must be 10xxxxxx and adds six bits. Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC, which
// is above the three-byte minimum of 0x800.
bool validUTF8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    size_t extra;
    uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      point = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      point = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      point = c & 0x07u;
    } else {
      return false;
    }
    // The last continuation byte is at i + extra, so a sequence cut off by the end of the input
    // fails before reading past it.
    if (i + extra >= bytes.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Two nulls are equal, and a null and a non-null are not; otherwise a's isEqual decides.
bool sameObject(const NSObject* a, const NSObject* b) {
  if (a == b) return true;
  return a && b && a->isEqual(b);
}

}  // namespace

// NSString

Ref<NSString> NSString::stringWithUTF8String(std::string_view text) {
  return Ref<NSString>::adopt(new NSString(std::string(text)));
}

Ref<NSString> NSString::stringWithValidatedUTF8(std::string_view bytes) {
  if (!validUTF8(bytes)) return nullptr;
  return stringWithUTF8String(bytes);
}

// Trailing slashes are dropped, keeping a lone "/". Examples: "/a/b.tar.gz/" gives "gz";
// ".profile" and "dir/name" give "", since a leading dot or no dot is no extension.
Ref<NSString> NSString::pathExtension() const {
  std::string_view text(text_);
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  size_t slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return NSStr("");
  return NSStr(last.substr(dot + 1));
}

bool NSString::isEqual(const NSObject* other) const {
  auto* string = dynamic_cast<const NSString*>(other);
  return string && string->text_ == text_;
}

size_t NSString::hash() const { return std::hash<std::string>{}(text_); }

// NSNumber

Ref<NSNumber> NSNumber::numberWithInt(int32_t value) {
  return Ref<NSNumber>::adopt(new NSNumber(Kind::integer, value, 0.0));
}
Ref<NSNumber> NSNumber::numberWithLongLong(int64_t value) {
  return Ref<NSNumber>::adopt(new NSNumber(Kind::integer, value, 0.0));
}
Ref<NSNumber> NSNumber::numberWithUnsignedInt(uint32_t value) {
  return Ref<NSNumber>::adopt(new NSNumber(Kind::integer, value, 0.0));
}
Ref<NSNumber> NSNumber::numberWithDouble(double value) {
  return Ref<NSNumber>::adopt(new NSNumber(Kind::floating, 0, value));
}
// Each call returns a reference to one of two objects made on first use, so every boolean NSNumber
// is one of these two.
Ref<NSNumber> NSNumber::numberWithBool(bool value) {
  static NSNumber* const kTrue = new NSNumber(Kind::boolean, 1, 0.0);
  static NSNumber* const kFalse = new NSNumber(Kind::boolean, 0, 0.0);
  return Ref<NSNumber>::retain(value ? kTrue : kFalse);
}

// Floating values truncate toward zero: 2.9 gives 2, and -2.9 gives -2.
int64_t NSNumber::longLongValue() const {
  return kind_ == Kind::floating ? static_cast<int64_t>(floating_) : integer_;
}

double NSNumber::doubleValue() const {
  return kind_ == Kind::floating ? floating_ : static_cast<double>(integer_);
}

// Booleans equal only booleans, so numberWithBool(true) differs from numberWithInt(1). If either
// side is floating, both compare as doubles (2 equals 2.0); otherwise the integers compare
// exactly, which keeps 64-bit values past a double's precision distinct.
bool NSNumber::isEqual(const NSObject* other) const {
  auto* number = dynamic_cast<const NSNumber*>(other);
  if (!number) return false;
  if ((kind_ == Kind::boolean) != (number->kind_ == Kind::boolean)) return false;
  if (kind_ == Kind::floating || number->kind_ == Kind::floating) return doubleValue() == number->doubleValue();
  return integer_ == number->integer_;
}

// Hashing the double makes 2 and 2.0 hash alike, as their equality requires.
size_t NSNumber::hash() const { return std::hash<double>{}(doubleValue()); }

// NSData

Ref<NSData> NSData::dataWithBytes(const void* bytes, size_t length) {
  auto* begin = static_cast<const uint8_t*>(bytes);
  return Ref<NSData>::adopt(new NSData(std::vector<uint8_t>(begin, begin + length)));
}

bool NSData::isEqual(const NSObject* other) const {
  auto* data = dynamic_cast<const NSData*>(other);
  return data && data->bytes_ == bytes_;
}

// NSArray

Ref<NSArray> NSArray::arrayWithObjects(std::initializer_list<Ref<NSObject>> objects) {
  return arrayWithVector(std::vector<Ref<NSObject>>(objects));
}

Ref<NSArray> NSArray::arrayWithVector(std::vector<Ref<NSObject>> objects) {
  return Ref<NSArray>::adopt(new NSArray(std::move(objects)));
}

// Order matters: element i must be sameObject with the other's element i, and a null slot matches
// only a null slot.
bool NSArray::isEqual(const NSObject* other) const {
  auto* array = dynamic_cast<const NSArray*>(other);
  if (!array || array->objects_.size() != objects_.size()) return false;
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (!sameObject(objects_[i].get(), array->objects_[i].get())) return false;
  }
  return true;
}

// NSDictionary

Ref<NSDictionary> NSDictionary::dictionary() { return dictionaryWithEntries({}); }

// Through setObject, a later entry with an equal key replaces the earlier value but keeps the
// first key object, and a null value removes that key instead of being stored.
Ref<NSDictionary> NSDictionary::dictionaryWithEntries(Entries entries) {
  auto result = NSMutableDictionary::dictionary();
  for (auto& [key, value] : entries) result->setObject(std::move(value), std::move(key));
  return result;
}

NSObject* NSDictionary::objectForKey(const NSObject* key) const {
  for (const auto& [k, v] : entries_) {
    if (sameObject(k.get(), key)) return v.get();
  }
  return nullptr;
}

NSObject* NSDictionary::objectForKey(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    auto* string = dynamic_cast<const NSString*>(k.get());
    if (string && string->string() == key) return v.get();
  }
  return nullptr;
}

// Equal counts plus each value matching the other's value for its key are enough, since setObject
// keeps keys unique by isEqual.
bool NSDictionary::isEqual(const NSObject* other) const {
  auto* dictionary = dynamic_cast<const NSDictionary*>(other);
  if (!dictionary || dictionary->entries_.size() != entries_.size()) return false;
  return std::all_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
    return sameObject(entry.second.get(), dictionary->objectForKey(entry.first.get()));
  });
}

Ref<NSMutableDictionary> NSMutableDictionary::dictionary() {
  return Ref<NSMutableDictionary>::adopt(new NSMutableDictionary());
}

// The key is found before the null check so that a null value can remove it. A replaced entry
// keeps its place and its key object, and a new key is appended, so entries stay in insertion
// order.
void NSMutableDictionary::setObject(Ref<NSObject> value, Ref<NSObject> key) {
  auto existing = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& entry) { return sameObject(entry.first.get(), key.get()); });
  if (!value) {
    if (existing != entries_.end()) entries_.erase(existing);
    return;
  }
  if (existing != entries_.end()) {
    existing->second = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

// NSSet

Ref<NSSet> NSSet::set() { return NSMutableSet::set(); }

Ref<NSSet> NSSet::setWithObjects(std::initializer_list<Ref<NSObject>> objects) {
  return NSMutableSet::setWithObjects(objects);
}

// Linear search; a null argument matches nothing, since addObject never stores null.
bool NSSet::containsObject(const NSObject* object) const {
  return std::any_of(objects_.begin(), objects_.end(),
                     [&](const Ref<NSObject>& member) { return sameObject(member.get(), object); });
}

bool NSSet::isEqual(const NSObject* other) const {
  auto* set = dynamic_cast<const NSSet*>(other);
  if (!set || set->objects_.size() != objects_.size()) return false;
  return std::all_of(objects_.begin(), objects_.end(),
                     [&](const Ref<NSObject>& member) { return set->containsObject(member.get()); });
}

Ref<NSMutableSet> NSMutableSet::set() { return Ref<NSMutableSet>::adopt(new NSMutableSet()); }

Ref<NSMutableSet> NSMutableSet::setWithObjects(std::initializer_list<Ref<NSObject>> objects) {
  auto result = set();
  for (const auto& object : objects) result->addObject(object);
  return result;
}

// Skipping null and equal members keeps the vector free of duplicates, which isEqual's count check
// relies on.
void NSMutableSet::addObject(Ref<NSObject> object) {
  if (object && !containsObject(object.get())) objects_.push_back(std::move(object));
}

// NSUUID

Ref<NSUUID> NSUUID::UUIDWithString(std::string_view text) {
  // After the hyphens at 8, 13, 18 and 23, the 32 hex digits form 16 pairs, each one byte with the
  // high nibble first, so out ends at exactly 16. Either letter case is accepted.
  if (text.size() != 36) return nullptr;
  Bytes bytes{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return nullptr;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return nullptr;
    bytes[out++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return UUIDWithBytes(bytes);
}

Ref<NSUUID> NSUUID::UUIDWithBytes(const Bytes& bytes) { return Ref<NSUUID>::adopt(new NSUUID(bytes)); }

// Two 64-bit draws from a generator seeded once per thread fill the bytes. Then byte 6 gets
// version nibble 4 and byte 8 gets top bits 10, the RFC 4122 version-4 marks.
Ref<NSUUID> NSUUID::UUID() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  Bytes bytes{};
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t value = generator();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return UUIDWithBytes(bytes);
}

// Hyphens before bytes 4, 6, 8 and 10 split the 16 bytes into groups of 4-2-2-2-6, which print as
// 8-4-4-4-12 digits.
Ref<NSString> NSUUID::UUIDString() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes_[i] >> 4];
    text += kHex[bytes_[i] & 0x0F];
  }
  return NSStr(text);
}

bool NSUUID::isEqual(const NSObject* other) const {
  auto* uuid = dynamic_cast<const NSUUID*>(other);
  return uuid && uuid->bytes_ == bytes_;
}

// Takes the first eight bytes in host byte order, so UUIDs equal by bytes hash alike.
size_t NSUUID::hash() const {
  uint64_t value;
  std::memcpy(&value, bytes_.data(), sizeof value);
  return static_cast<size_t>(value);
}

// NSError

Ref<NSError> NSError::errorWithDomain(std::string_view domain, NSInteger code, std::string_view description) {
  return Ref<NSError>::adopt(new NSError(std::string(domain), code, std::string(description)));
}
