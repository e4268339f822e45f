// Writes binary property lists ("bplist00") the way the platform lays them out: the root first,
// containers before their contents, equal strings, numbers, dates and data stored once, and the
// narrowest reference and offset widths that fit; integers from 2^63 up in 16 bytes. Linear in
// the size of the tree; text that is not UTF-8 is refused.

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/codec.h"
#include "platform/plist/internal.h"
#include "platform/text/utf8.h"

namespace tavlen::plist::internal {
namespace {

void putBigEndian(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr size_t kHeaderAndTrailer = 8 + 32;

size_t widthFor(uint64_t max) {
  return max <= 0xFF ? 1 : max <= 0xFFFF ? 2 : max <= 0xFFFFFFFF ? 4 : 8;
}

uint8_t widthCode(size_t w) {
  return w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3;
}

// A marker with its count: in the low nibble when it fits, else in a following integer.
void putMarker(std::vector<uint8_t>& out, uint8_t type, uint64_t count) {
  if (count < 15) {
    out.push_back(static_cast<uint8_t>(type << 4 | count));
    return;
  }
  out.push_back(static_cast<uint8_t>(type << 4 | 0x0F));
  size_t w = widthFor(count);
  out.push_back(static_cast<uint8_t>(0x10 | widthCode(w)));
  putBigEndian(out, count, w);
}

void putDouble(std::vector<uint8_t>& out, uint8_t marker, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  out.push_back(marker);
  putBigEndian(out, bits, 8);
}

void putBytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// Every object's encoding lives in one buffer, in the order the file lists the objects; a
// container's references are filled in once its contents have their numbers, and written after
// its marker when the file is put together (their width is known only then).
struct Object {
  size_t begin, end;            // the encoding in bytes_ (a container: its marker)
  size_t refsBegin, refsCount;  // a container's references in refs_, keys first for a dictionary
};

class Writer {
 public:
  // The encodings take most of a file, so a file of about sizeHint bytes fills bytes_ without
  // moving it; the hint is capped, as it may come from a file of any size.
  explicit Writer(size_t sizeHint) {
    size_t size = std::min(sizeHint, kMaxInputBytes);
    bytes_.reserve(size);
    // Every object takes at least its marker and an offset, every reference a byte or more:
    // rough upper bounds for a file like the one replaced, so that neither list moves.
    objects_.reserve(size / 32);
    refs_.reserve(size / 8);
  }

  std::vector<uint8_t> run(const Value& root) {
    flatten(root, 1);
    size_t refSize = widthFor(objects_.size() - 1);
    size_t bodySize = 8 + bytes_.size() + refs_.size() * refSize;
    size_t offsetSize = widthFor(bodySize);
    std::vector<uint8_t> out;
    out.reserve(kHeaderAndTrailer + bytes_.size() + refs_.size() * refSize +
                objects_.size() * offsetSize);
    putBytes(out, "bplist00", 8);
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& o : objects_) {
      offsets.push_back(out.size());
      putBytes(out, bytes_.data() + o.begin, o.end - o.begin);
      for (size_t i = 0; i < o.refsCount; ++i)
        putBigEndian(out, refs_[o.refsBegin + i], refSize);
    }
    uint64_t tableOffset = out.size();
    for (uint64_t off : offsets)
      putBigEndian(out, off, offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(static_cast<uint8_t>(refSize));
    putBigEndian(out, objects_.size(), 8);
    putBigEndian(out, 0, 8);  // the root is the first object
    putBigEndian(out, tableOffset, 8);
    return out;
  }

 private:
  // The leaf just encoded at the end of bytes_ (from begin on): equal leaves are stored once, so
  // a leaf seen before gives its bytes back and answers with the earlier object.
  uint64_t leaf(size_t begin) {
    std::string_view bytes(reinterpret_cast<const char*>(bytes_.data()) + begin,
                           bytes_.size() - begin);
    size_t hash = std::hash<std::string_view>{}(bytes);
    if ((used_ + 1) * 4 > slots_.size() * 3)  // kept at most three quarters full
      grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.object == 0) {
        objects_.push_back({begin, bytes_.size(), 0, 0});
        slot = {hash, objects_.size()};
        ++used_;
        return objects_.size() - 1;
      }
      if (slot.hash == hash && textOf(objects_[slot.object - 1]) == bytes) {
        bytes_.resize(begin);
        return slot.object - 1;
      }
    }
  }

  std::string_view textOf(const Object& o) const {
    return {reinterpret_cast<const char*>(bytes_.data()) + o.begin, o.end - o.begin};
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.object == 0)
        continue;
      size_t i = s.hash & mask;
      while (slots_[i].object != 0)
        i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  uint64_t string(const std::string& s, const char* what) {
    if (!text::validUtf8(s))
      invalid(std::string(what) + " is not valid UTF-8");
    size_t begin = bytes_.size();
    size_t units = 0;  // UTF-16 code units, should the text need them
    bool ascii = true;
    for (unsigned char c : s) {
      ascii = ascii && c < 0x80;
      units += (c & 0xC0) != 0x80;  // one per code point...
      units += c >= 0xF0;           // ...and a second for those beyond the first plane
    }
    if (ascii) {
      putMarker(bytes_, 0x5, s.size());
      putBytes(bytes_, s.data(), s.size());
      return leaf(begin);
    }
    putMarker(bytes_, 0x6, units);
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      uint32_t cp = n == 1 ? c : c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        putBigEndian(bytes_, 0xD800 + (cp >> 10), 2);
        putBigEndian(bytes_, 0xDC00 + (cp & 0x3FF), 2);
      } else {
        putBigEndian(bytes_, cp, 2);
      }
    }
    return leaf(begin);
  }

  // A container's marker, and room for its references.
  uint64_t container(uint8_t type, size_t count, size_t refs) {
    size_t begin = bytes_.size();
    putMarker(bytes_, type, count);
    objects_.push_back({begin, bytes_.size(), refs_.size(), refs});
    refs_.resize(refs_.size() + refs);
    return objects_.size() - 1;
  }

  uint64_t flatten(const Value& v, int depth) {
    if (depth > kMaxDepth)
      invalid("nesting too deep");
    size_t begin = bytes_.size();
    switch (v.kind()) {
      case Kind::Boolean: bytes_.push_back(*v.boolean() ? 0x09 : 0x08); return leaf(begin);
      case Kind::Integer: {
        if (const uint64_t* u = v.unsignedInteger()) {
          bytes_.push_back(0x14);
          putBigEndian(bytes_, 0, 8);
          putBigEndian(bytes_, *u, 8);
          return leaf(begin);
        }
        int64_t i = *v.integer();
        size_t w = i < 0 ? 8 : widthFor(static_cast<uint64_t>(i));
        bytes_.push_back(static_cast<uint8_t>(0x10 | widthCode(w)));
        putBigEndian(bytes_, static_cast<uint64_t>(i), w);
        return leaf(begin);
      }
      case Kind::Real: putDouble(bytes_, 0x23, *v.real()); return leaf(begin);
      case Kind::Date: putDouble(bytes_, 0x33, v.date()->secondsSince2001); return leaf(begin);
      case Kind::Data:
        putMarker(bytes_, 0x4, v.data()->size());
        putBytes(bytes_, v.data()->data(), v.data()->size());
        return leaf(begin);
      case Kind::String: return string(*v.string(), "a string");
      case Kind::Array: {
        const Array& a = *v.array();
        uint64_t index = container(0xA, a.size(), a.size());
        size_t refs = objects_[index].refsBegin;
        for (size_t i = 0; i < a.size(); ++i) {
          uint64_t item = flatten(a[i], depth + 1);  // may grow refs_: index it afterwards
          refs_[refs + i] = item;
        }
        return index;
      }
      case Kind::Dictionary: {
        const Dictionary& d = *v.dictionary();
        uint64_t index = container(0xD, d.size(), 2 * d.size());
        size_t refs = objects_[index].refsBegin;
        for (size_t i = 0; i < d.size(); ++i)
          refs_[refs + i] = string(d.keyAt(i), "a dictionary key");
        for (size_t i = 0; i < d.size(); ++i) {
          uint64_t value = flatten(d.valueAt(i), depth + 1);  // may grow refs_
          refs_[refs + d.size() + i] = value;
        }
        return index;
      }
    }
    invalid("unknown kind");
  }

  // The index of stored leaves: open addressing over a power-of-two table, each slot holding a
  // leaf's hash and its object number plus one (0: empty).
  struct Slot {
    size_t hash = 0;
    uint64_t object = 0;
  };

  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> refs_;
  std::vector<Object> objects_;
  std::vector<Slot> slots_;
  size_t used_ = 0;  // slots in use
};

}  // namespace

std::vector<uint8_t> writeBinary(const Value& root, size_t sizeHint) {
  return Writer(sizeHint).run(root);
}

}  // namespace tavlen::plist::internal
