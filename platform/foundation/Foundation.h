// Foundation's value objects as the system uses them: strings, numbers,
// data, arrays, dictionaries, sets, UUIDs and errors. All are immutable once
// made, except the Mutable variants, which are not thread-safe while being
// filled (as Foundation's are not).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/NSObject.h"

using NSInteger = long;
using NSUInteger = unsigned long;

class NSString final : public NSObject {
 public:
  static Ref<NSString> stringWithUTF8String(std::string_view text);
  // Null unless `bytes` is valid UTF-8, as initWithBytes:encoding: answers.
  static Ref<NSString> stringWithValidatedUTF8(std::string_view bytes);

  const char* UTF8String() const { return text_.c_str(); }
  const std::string& string() const { return text_; }
  NSUInteger length() const { return text_.size(); }
  bool isEqualToString(const NSString* other) const { return other && other->text_ == text_; }
  // The part after the last dot of the last path component, or "".
  Ref<NSString> pathExtension() const;

  bool isEqual(const NSObject* other) const override;
  size_t hash() const override;

 private:
  explicit NSString(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Short form for string literals in code: NSStr("Orvanta Camera").
inline Ref<NSString> NSStr(std::string_view text) { return NSString::stringWithUTF8String(text); }

class NSNumber final : public NSObject {
 public:
  enum class Kind { integer, floating, boolean };
  static Ref<NSNumber> numberWithInt(int32_t value);
  static Ref<NSNumber> numberWithLongLong(int64_t value);
  static Ref<NSNumber> numberWithUnsignedInt(uint32_t value);
  static Ref<NSNumber> numberWithDouble(double value);
  // The two shared boolean objects (kCFBooleanTrue / kCFBooleanFalse).
  static Ref<NSNumber> numberWithBool(bool value);

  Kind kind() const { return kind_; }
  int32_t intValue() const { return static_cast<int32_t>(longLongValue()); }
  int64_t longLongValue() const;
  double doubleValue() const;
  bool boolValue() const { return kind_ == Kind::floating ? floating_ != 0.0 : integer_ != 0; }

  bool isEqual(const NSObject* other) const override;
  size_t hash() const override;

 private:
  NSNumber(Kind kind, int64_t integer, double floating) : kind_(kind), integer_(integer), floating_(floating) {}
  Kind kind_;
  int64_t integer_;
  double floating_;
};

class NSData final : public NSObject {
 public:
  static Ref<NSData> dataWithBytes(const void* bytes, size_t length);
  const uint8_t* bytes() const { return bytes_.data(); }
  NSUInteger length() const { return bytes_.size(); }
  bool isEqual(const NSObject* other) const override;

 private:
  explicit NSData(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<uint8_t> bytes_;
};

class NSArray : public NSObject {
 public:
  static Ref<NSArray> arrayWithObjects(std::initializer_list<Ref<NSObject>> objects);
  static Ref<NSArray> arrayWithVector(std::vector<Ref<NSObject>> objects);
  NSUInteger count() const { return objects_.size(); }
  // Borrowed; null past the end (Foundation would raise).
  NSObject* objectAtIndex(NSUInteger index) const { return index < objects_.size() ? objects_[index].get() : nullptr; }
  const std::vector<Ref<NSObject>>& objects() const { return objects_; }
  bool isEqual(const NSObject* other) const override;

 protected:
  explicit NSArray(std::vector<Ref<NSObject>> objects) : objects_(std::move(objects)) {}
  std::vector<Ref<NSObject>> objects_;
};

class NSDictionary : public NSObject {
 public:
  using Entries = std::vector<std::pair<Ref<NSObject>, Ref<NSObject>>>;
  static Ref<NSDictionary> dictionary();
  static Ref<NSDictionary> dictionaryWithEntries(Entries entries);
  // Borrowed; null when absent.
  NSObject* objectForKey(const NSObject* key) const;
  NSObject* objectForKey(std::string_view key) const;
  NSUInteger count() const { return entries_.size(); }
  const Entries& entries() const { return entries_; }
  bool isEqual(const NSObject* other) const override;

 protected:
  explicit NSDictionary(Entries entries) : entries_(std::move(entries)) {}
  Entries entries_;
};

class NSMutableDictionary final : public NSDictionary {
 public:
  static Ref<NSMutableDictionary> dictionary();
  // Replaces an equal key's value; a null value removes the key.
  void setObject(Ref<NSObject> value, Ref<NSObject> key);

 private:
  NSMutableDictionary() : NSDictionary({}) {}
};

class NSSet : public NSObject {
 public:
  static Ref<NSSet> set();
  static Ref<NSSet> setWithObjects(std::initializer_list<Ref<NSObject>> objects);
  NSUInteger count() const { return objects_.size(); }
  bool containsObject(const NSObject* object) const;
  const std::vector<Ref<NSObject>>& allObjects() const { return objects_; }
  bool isEqual(const NSObject* other) const override;

 protected:
  NSSet() = default;
  std::vector<Ref<NSObject>> objects_;
};

class NSMutableSet final : public NSSet {
 public:
  static Ref<NSMutableSet> set();
  static Ref<NSMutableSet> setWithObjects(std::initializer_list<Ref<NSObject>> objects);
  void addObject(Ref<NSObject> object);

 private:
  NSMutableSet() = default;
};

class NSUUID final : public NSObject {
 public:
  using Bytes = std::array<uint8_t, 16>;
  // Null unless the text is a UUID in 8-4-4-4-12 hexadecimal form.
  static Ref<NSUUID> UUIDWithString(std::string_view text);
  static Ref<NSUUID> UUIDWithBytes(const Bytes& bytes);
  static Ref<NSUUID> UUID();  // random, version 4
  // Uppercase 8-4-4-4-12 text.
  Ref<NSString> UUIDString() const;
  const Bytes& bytes() const { return bytes_; }
  bool isEqual(const NSObject* other) const override;
  size_t hash() const override;

 private:
  explicit NSUUID(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

class NSError final : public NSObject {
 public:
  static Ref<NSError> errorWithDomain(std::string_view domain, NSInteger code, std::string_view description);
  const std::string& domain() const { return domain_; }
  NSInteger code() const { return code_; }
  Ref<NSString> localizedDescription() const { return NSStr(description_); }

 private:
  NSError(std::string domain, NSInteger code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}
  std::string domain_;
  NSInteger code_;
  std::string description_;
};

// The error out-parameter of platform calls: written only on failure, and
// only when the caller passed somewhere to write it.
using NSErrorOut = Ref<NSError>*;
