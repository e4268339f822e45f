/*
 * Implements the containers of the property-list tree. A dictionary is two parallel vectors in
 * which index i pairs a key with its value, so every change must touch both. Lookup is a linear
 * scan that set and the comparison share. Pointers and references into the values can dangle once
 * an entry is added or removed.
 */
#include "platform/plist/value.h"

namespace tavlen::plist {

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Dictionary: return "dictionary";
    case Kind::Array: return "array";
    case Kind::String: return "string";
    case Kind::Data: return "data";
    case Kind::Integer: return "integer";
    case Kind::Real: return "real";
    case Kind::Boolean: return "boolean";
    case Kind::Date: return "date";
  }
  return "unknown";
}

void Array::append(Value v) {
  items_.push_back(std::move(v));
}

void Array::reserve(size_t n) {
  items_.reserve(n);
}

bool Array::operator==(const Array& other) const {
  return items_ == other.items_;
}

Value* Dictionary::find(std::string_view key) {
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key)
      return &values_[i];
  return nullptr;
}

const Value* Dictionary::find(std::string_view key) const {
  return const_cast<Dictionary*>(this)->find(key);
}

Value& Dictionary::set(std::string_view key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  keys_.emplace_back(key);
  values_.push_back(std::move(v));
  return values_.back();
}

void Dictionary::reserve(size_t n) {
  keys_.reserve(n);
  values_.reserve(n);
}

// The caller must rule out duplicates: find stops at the first match, so a second entry with the
// same key would be unreachable by name.
void Dictionary::appendUnchecked(std::string key, Value v) {
  keys_.push_back(std::move(key));
  values_.push_back(std::move(v));
}

bool Dictionary::remove(std::string_view key) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      keys_.erase(keys_.begin() + i);
      values_.erase(values_.begin() + i);
      return true;
    }
  }
  return false;
}

// Dictionaries compare as the platform compares them: same keys with equal values, in any order.
bool Dictionary::operator==(const Dictionary& other) const {
  // Without this test {a=1} would equal {a=1; b=2}, since the loop looks up only this side's keys.
  if (size() != other.size())
    return false;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const Value* theirs = other.find(keys_[i]);
    if (!theirs || !(*theirs == values_[i]))
      return false;
  }
  return true;
}

}  // namespace tavlen::plist
