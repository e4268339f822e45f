// Test-only helpers shared by the property-list tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/plist/codec.h"

namespace tavlen::plist {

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
    case Kind::Integer:
      if (v.unsignedInteger())
        *os << *v.unsignedInteger() << "u";
      else
        *os << *v.integer();
      break;
    case Kind::Real: *os << *v.real() << "r"; break;
    case Kind::Boolean: *os << (*v.boolean() ? "true" : "false"); break;
    case Kind::Date: *os << "date:" << v.date()->secondsSince2001; break;
  }
}

}  // namespace tavlen::plist

namespace tavlen::plist::testing {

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

inline Document parseText(const std::string& s) {
  return parse(bytesOf(s));
}

// Equality stricter than the platform's: reals and dates by their bits (so -0.0 differs from
// 0.0 and NaN equals NaN) and dictionaries in key order. A rewrite must keep values this well.
inline bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind())
    return false;
  auto sameBits = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  switch (a.kind()) {
    case Kind::Dictionary: {
      const Dictionary &x = *a.dictionary(), &y = *b.dictionary();
      if (x.size() != y.size())
        return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x.keyAt(i) != y.keyAt(i) || !identical(x.valueAt(i), y.valueAt(i)))
          return false;
      return true;
    }
    case Kind::Array: {
      const Array &x = *a.array(), &y = *b.array();
      if (x.size() != y.size())
        return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i]))
          return false;
      return true;
    }
    case Kind::Real: return sameBits(*a.real(), *b.real());
    case Kind::Date: return sameBits(a.date()->secondsSince2001, b.date()->secondsSince2001);
    default: return a == b;
  }
}

// The error a parse raises, or "" when it succeeds.
inline std::string parseError(const std::vector<uint8_t>& b) {
  try {
    parse(b);
    return "";
  } catch (const platform::Error& e) {
    return e.description();
  }
}

}  // namespace tavlen::plist::testing
