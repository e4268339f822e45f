// Test-only helpers shared by the property-list tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/plist/codec.h"

namespace plist {

// Lets test failures show the tree rather than its bytes.
inline void PrintTo(const Value& v, std::ostream* os) {
  switch (v.kind()) {
    case Kind::Dictionary: {
      *os << "{";
      const Dictionary& d = *v.dictionary();
      for (size_t i = 0; i < d.size(); ++i) {
        *os << d.keyAt(i) << "=";
        PrintTo(d.valueAt(i), os);
        *os << ";";
      }
      *os << "}";
      break;
    }
    case Kind::Array:
      *os << "(";
      for (const Value& item : *v.array()) {
        PrintTo(item, os);
        *os << ",";
      }
      *os << ")";
      break;
    case Kind::String: *os << '"' << *v.string() << '"'; break;
    case Kind::Data: *os << "<" << v.data()->size() << " bytes>"; break;
    case Kind::Integer: *os << *v.integer(); break;
    case Kind::Real: *os << *v.real() << "r"; break;
    case Kind::Boolean: *os << (*v.boolean() ? "true" : "false"); break;
    case Kind::Date: *os << "date:" << v.date()->secondsSince2001; break;
  }
}

}  // namespace plist

namespace plist::testing {

inline std::vector<uint8_t> bytesOf(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline Dictionary dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Dictionary d;
  for (const auto& [k, v] : entries)
    d.set(k, v);
  return d;
}

inline Array array(std::initializer_list<Value> items) {
  Array a;
  for (const auto& v : items)
    a.append(v);
  return a;
}

inline Document parseText(const std::string& s) { return parse(bytesOf(s)); }

// The error a parse raises, or "" when it succeeds.
inline std::string parseError(const std::vector<uint8_t>& b) {
  try {
    parse(b);
    return "";
  } catch (const platform::Error& e) {
    return e.description();
  }
}

}  // namespace plist::testing
