// Writes binary property lists ("bplist00") the way the platform lays them out: the root first,
// containers before their contents, equal strings, numbers, dates and data stored once, and the
// narrowest reference and offset widths that fit; integers from 2^63 up in 16 bytes. Linear in
// the size of the tree; text that is not UTF-8 is refused.

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/plist/codec.h"
#include "platform/plist/internal.h"
#include "platform/text/utf8.h"

namespace plist::internal {
namespace {

void putBigEndian(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;)
    out += static_cast<char>(v >> (8 * i));
}

constexpr size_t kTrailerReserve = 32;

size_t widthFor(uint64_t max) {
  return max <= 0xFF ? 1 : max <= 0xFFFF ? 2 : max <= 0xFFFFFFFF ? 4 : 8;
}

// A marker with its count: in the low nibble when it fits, else in a following integer.
void putMarker(std::string& out, uint8_t type, uint64_t count) {
  if (count < 15) {
    out += static_cast<char>(type << 4 | count);
    return;
  }
  out += static_cast<char>(type << 4 | 0x0F);
  size_t w = widthFor(count);
  out += static_cast<char>(0x10 | (w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3));
  putBigEndian(out, count, w);
}

void putDouble(std::string& out, uint8_t marker, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  out += static_cast<char>(marker);
  putBigEndian(out, bits, 8);
}

struct Object {
  std::string bytes;            // a leaf's whole encoding, or a container's marker
  std::vector<uint64_t> refs;   // a container's references, keys first for a dictionary
};

class Writer {
 public:
  std::vector<uint8_t> run(const Value& root) {
    flatten(root, 1);
    size_t refSize = widthFor(objects_.size() - 1);
    size_t total = 8 + kTrailerReserve;
    for (const Object& o : objects_)
      total += o.bytes.size() + o.refs.size() * refSize + 8;
    std::string out = "bplist00";
    out.reserve(total);
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& o : objects_) {
      offsets.push_back(out.size());
      out += o.bytes;
      for (uint64_t r : o.refs)
        putBigEndian(out, r, refSize);
    }
    uint64_t tableOffset = out.size();
    size_t offsetSize = widthFor(tableOffset);
    for (uint64_t off : offsets)
      putBigEndian(out, off, offsetSize);
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    putBigEndian(out, objects_.size(), 8);
    putBigEndian(out, 0, 8);  // the root is the first object
    putBigEndian(out, tableOffset, 8);
    const auto* begin = reinterpret_cast<const uint8_t*>(out.data());
    return std::vector<uint8_t>(begin, begin + out.size());
  }

 private:
  // Equal leaves are stored once. The index is keyed by views of the stored bytes, which stay
  // where they are since a deque never moves its elements.
  uint64_t leaf(std::string bytes) {
    if (auto it = unique_.find(bytes); it != unique_.end())
      return it->second;
    objects_.push_back({std::move(bytes), {}});
    unique_.emplace(objects_.back().bytes, objects_.size() - 1);
    return objects_.size() - 1;
  }

  uint64_t string(const std::string& s, const char* what) {
    if (!text::validUtf8(s))
      invalid(std::string(what) + " is not valid UTF-8");
    std::string out;
    bool ascii = true;
    for (unsigned char c : s)
      ascii = ascii && c < 0x80;
    if (ascii) {
      putMarker(out, 0x5, s.size());
      out += s;
      return leaf(std::move(out));
    }
    std::string units;  // UTF-16, big-endian
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      uint32_t cp = n == 1 ? c : c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        putBigEndian(units, 0xD800 + (cp >> 10), 2);
        putBigEndian(units, 0xDC00 + (cp & 0x3FF), 2);
      } else {
        putBigEndian(units, cp, 2);
      }
    }
    putMarker(out, 0x6, units.size() / 2);
    out += units;
    return leaf(std::move(out));
  }

  uint64_t flatten(const Value& v, int depth) {
    if (depth > kMaxDepth)
      invalid("nesting too deep");
    std::string out;
    switch (v.kind()) {
      case Kind::Boolean:
        return leaf(std::string(1, *v.boolean() ? '\x09' : '\x08'));
      case Kind::Integer: {
        if (const uint64_t* u = v.unsignedInteger()) {
          out += '\x14';
          putBigEndian(out, 0, 8);
          putBigEndian(out, *u, 8);
          return leaf(std::move(out));
        }
        int64_t i = *v.integer();
        size_t w = i < 0 ? 8 : widthFor(static_cast<uint64_t>(i));
        out += static_cast<char>(0x10 | (w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3));
        putBigEndian(out, static_cast<uint64_t>(i), w);
        return leaf(std::move(out));
      }
      case Kind::Real:
        putDouble(out, 0x23, *v.real());
        return leaf(std::move(out));
      case Kind::Date:
        putDouble(out, 0x33, v.date()->secondsSince2001);
        return leaf(std::move(out));
      case Kind::Data:
        putMarker(out, 0x4, v.data()->size());
        out.append(v.data()->begin(), v.data()->end());
        return leaf(std::move(out));
      case Kind::String:
        return string(*v.string(), "a string");
      case Kind::Array: {
        const Array& a = *v.array();
        uint64_t index = objects_.size();
        objects_.emplace_back();
        putMarker(objects_[index].bytes, 0xA, a.size());
        std::vector<uint64_t> refs;
        refs.reserve(a.size());
        for (const Value& item : a)
          refs.push_back(flatten(item, depth + 1));
        objects_[index].refs = std::move(refs);
        return index;
      }
      case Kind::Dictionary: {
        const Dictionary& d = *v.dictionary();
        uint64_t index = objects_.size();
        objects_.emplace_back();
        putMarker(objects_[index].bytes, 0xD, d.size());
        std::vector<uint64_t> refs(2 * d.size());
        for (size_t i = 0; i < d.size(); ++i)
          refs[i] = string(d.keyAt(i), "a dictionary key");
        for (size_t i = 0; i < d.size(); ++i)
          refs[d.size() + i] = flatten(d.valueAt(i), depth + 1);
        objects_[index].refs = std::move(refs);
        return index;
      }
    }
    invalid("unknown kind");
  }

  std::deque<Object> objects_;
  std::unordered_map<std::string_view, uint64_t> unique_;
};

}  // namespace

std::vector<uint8_t> writeBinary(const Value& root) { return Writer().run(root); }

}  // namespace plist::internal
