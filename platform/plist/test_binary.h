// Test-only: assembles binary property lists object by object, as the platform's writer lays
// them out (references of a chosen size), so tests can hand the reader exactly the bytes they mean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavlen::plist::testing {

class BinaryBuilder {
 public:
  explicit BinaryBuilder(uint8_t refSize = 1) : refSize_(refSize) {}

  // Each add returns the new object's index.
  size_t raw(std::vector<uint8_t> bytes) {
    objects_.push_back(std::move(bytes));
    return objects_.size() - 1;
  }
  size_t ascii(const std::string& s) { return raw(withCount(0x50, s.size(), s)); }
  size_t utf16(const std::u16string& s) {
    std::string be;
    for (char16_t c : s) {
      be += static_cast<char>(c >> 8);
      be += static_cast<char>(c & 0xFF);
    }
    return raw(withCount(0x60, s.size(), be));
  }
  size_t data(const std::string& bytes) { return raw(withCount(0x40, bytes.size(), bytes)); }
  size_t integer(int64_t v) {
    std::vector<uint8_t> o{0x13};
    for (int i = 7; i >= 0; --i)
      o.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return raw(o);
  }
  size_t smallInt(uint8_t v) { return raw({0x10, v}); }
  size_t real(double d) { return raw(eight(0x23, d)); }
  size_t date(double d) { return raw(eight(0x33, d)); }
  size_t boolean(bool b) { return raw({static_cast<uint8_t>(b ? 0x09 : 0x08)}); }
  size_t array(const std::vector<size_t>& refs) {
    std::string r;
    for (size_t x : refs)
      ref(r, x);
    return raw(withCount(0xA0, refs.size(), r));
  }
  size_t dict(const std::vector<size_t>& keys, const std::vector<size_t>& values) {
    std::string r;
    for (size_t x : keys)
      ref(r, x);
    for (size_t x : values)
      ref(r, x);
    return raw(withCount(0xD0, keys.size(), r));
  }
  // A placeholder whose bytes are filled later, for references to objects made after it.
  std::vector<uint8_t>& at(size_t index) { return objects_[index]; }

  std::vector<uint8_t> build(size_t top) const {
    std::vector<uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const auto& o : objects_) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    uint64_t table = out.size();
    uint8_t offsetSize = table < 256 ? 1 : table < 65536 ? 2 : 4;
    for (uint64_t off : offsets)
      for (int i = offsetSize - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(off >> (8 * i)));
    std::vector<uint8_t> trailer(32, 0);
    trailer[6] = offsetSize;
    trailer[7] = refSize_;
    put64(trailer, 8, objects_.size());
    put64(trailer, 16, top);
    put64(trailer, 24, table);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
  }

  static void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
      b[at + i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  }

 private:
  void ref(std::string& out, size_t index) const {
    for (int i = refSize_ - 1; i >= 0; --i)
      out += static_cast<char>(index >> (8 * i));
  }
  static std::vector<uint8_t> withCount(uint8_t type, size_t count, const std::string& payload) {
    std::vector<uint8_t> o;
    if (count < 15) {
      o.push_back(static_cast<uint8_t>(type | count));
    } else {
      o.push_back(static_cast<uint8_t>(type | 0x0F));
      o.push_back(0x13);
      for (int i = 7; i >= 0; --i)
        o.push_back(static_cast<uint8_t>(static_cast<uint64_t>(count) >> (8 * i)));
    }
    o.insert(o.end(), payload.begin(), payload.end());
    return o;
  }
  static std::vector<uint8_t> eight(uint8_t marker, double d) {
    uint64_t bits;
    static_assert(sizeof bits == sizeof d);
    __builtin_memcpy(&bits, &d, 8);
    std::vector<uint8_t> o{marker};
    for (int i = 7; i >= 0; --i)
      o.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return o;
  }

  uint8_t refSize_;
  std::vector<std::vector<uint8_t>> objects_;
};

// A dictionary whose one key holds an array of `uses` references to one string of `length` bytes:
// a small file that a reader counting objects rather than bytes would make huge.
inline std::vector<uint8_t> stringFanOut(size_t uses, size_t length) {
  BinaryBuilder b(2);
  size_t shared = b.ascii(std::string(length, 'x'));
  size_t key = b.ascii("CFBundleIdentifier");
  size_t array = b.array(std::vector<size_t>(uses, shared));
  return b.build(b.dict({key}, {array}));
}

}  // namespace tavlen::plist::testing
