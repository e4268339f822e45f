// A property-list value tree that can be changed in place, standing in for the mutable
// containers and leaves of NSPropertyListSerialization / CFPropertyList.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavlen::plist {

enum class Kind { Dictionary, Array, String, Data, Integer, Real, Boolean, Date };

const char* kindName(Kind kind);

class Value;

using Bytes = std::vector<uint8_t>;

// A date as the platform keeps it: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double secondsSince2001 = 0;
  bool operator==(const Date&) const = default;
};

// The members that look into the vectors are defined after Value, once it is complete, as
// clang's standard library requires.
class Array {
 public:
  size_t size() const;
  bool empty() const;
  Value& operator[](size_t i);
  const Value& operator[](size_t i) const;
  void append(Value v);
  void reserve(size_t n);
  std::vector<Value>::iterator begin();
  std::vector<Value>::iterator end();
  std::vector<Value>::const_iterator begin() const;
  std::vector<Value>::const_iterator end() const;
  bool operator==(const Array& other) const;

 private:
  std::vector<Value> items_;
};

// Keys keep the order they were read or set in, so a rewritten file lists them as before.
class Dictionary {
 public:
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const std::string& keyAt(size_t i) const { return keys_[i]; }
  Value& valueAt(size_t i);
  const Value& valueAt(size_t i) const;

  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  // Replaces the value of an existing key in place, or appends the key.
  Value& set(std::string_view key, Value v);
  // Appends without looking for an existing key; for readers that have checked already.
  void appendUnchecked(std::string key, Value v);
  void reserve(size_t n);
  bool remove(std::string_view key);
  bool operator==(const Dictionary& other) const;

 private:
  std::vector<std::string> keys_;
  std::vector<Value> values_;
};

class Value {
 public:
  Value() : v_(Dictionary()) {}
  Value(Dictionary d) : v_(std::move(d)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(int64_t i) : v_(i) {}
  Value(int i) : v_(int64_t{i}) {}
  // Above INT64_MAX an integer stays unsigned, as the platform keeps it; below it is signed.
  Value(uint64_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX))
      v_ = static_cast<int64_t>(u);
    else
      v_ = u;
  }
  Value(double r) : v_(r) {}
  Value(bool b) : v_(b) {}
  Value(Date d) : v_(d) {}

  Kind kind() const {
    return v_.index() == kUnsignedIndex ? Kind::Integer : static_cast<Kind>(v_.index());
  }

  // Typed views: null when the value is of another kind. Mistyped values are never errors
  // for callers; they read them as absent.
  Dictionary* dictionary() { return std::get_if<Dictionary>(&v_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
  Array* array() { return std::get_if<Array>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Bytes* data() const { return std::get_if<Bytes>(&v_); }
  // An integer from INT64_MIN to INT64_MAX; larger ones are unsignedInteger().
  const int64_t* integer() const { return std::get_if<int64_t>(&v_); }
  // An integer from 2^63 to 2^64-1, the range only an unsigned 64-bit number holds.
  const uint64_t* unsignedInteger() const { return std::get_if<uint64_t>(&v_); }
  const double* real() const { return std::get_if<double>(&v_); }
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const Date* date() const { return std::get_if<Date>(&v_); }

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  // The order matches Kind, with the large unsigned integers after the rest.
  static constexpr size_t kUnsignedIndex = 8;
  std::variant<Dictionary, Array, std::string, Bytes, int64_t, double, bool, Date, uint64_t> v_;
};

inline size_t Array::size() const {
  return items_.size();
}
inline bool Array::empty() const {
  return items_.empty();
}
inline Value& Array::operator[](size_t i) {
  return items_[i];
}
inline const Value& Array::operator[](size_t i) const {
  return items_[i];
}
inline std::vector<Value>::iterator Array::begin() {
  return items_.begin();
}
inline std::vector<Value>::iterator Array::end() {
  return items_.end();
}
inline std::vector<Value>::const_iterator Array::begin() const {
  return items_.begin();
}
inline std::vector<Value>::const_iterator Array::end() const {
  return items_.end();
}
inline Value& Dictionary::valueAt(size_t i) {
  return values_[i];
}
inline const Value& Dictionary::valueAt(size_t i) const {
  return values_[i];
}

}  // namespace tavlen::plist
