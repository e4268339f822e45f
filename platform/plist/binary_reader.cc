// Reads binary property lists ("bplist00").
//
// Rules kept here, since a property list may come from anywhere:
//  1. Every offset, count and length is checked against the data's size, with overflow checks.
//  2. Only the object kinds of the value tree are admitted (no null, fill, UID or set).
//  3. The tree that the references describe is walked without recursion; its depth is bounded
//     by kMaxDepth (which also stops reference loops) and the number of nodes it expands to is
//     bounded by the references the file holds, so shared containers cannot multiply it.
//  4. The bytes of the strings and data it makes, counted each time an object is used, are
//     bounded by materializedByteBudget() of the file's size, so that many references to one
//     long string cannot multiply the file in memory (BinaryReader.FanOutIsRefused).

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/plist/codec.h"
#include "platform/plist/internal.h"
#include "platform/text/utf8.h"

namespace tavlen::plist::internal {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

uint64_t readBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i)
    v = (v << 8) | p[i];
  return v;
}

// Writers pick the smallest width that fits, which need not be a power of two (some use 3).
bool validIntSize(uint8_t n) {
  return n >= 1 && n <= 8;
}

struct Object {
  uint8_t marker = 0;
  uint8_t type = 0;    // high nibble of the marker
  uint64_t count = 0;  // bytes, UTF-16 units, references or entries
  size_t payload = 0;  // offset of what follows the marker and count
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  Value run() {
    if (b_.size() < kHeaderSize + kTrailerSize + 1)
      corrupt("binary property list is truncated");
    if (std::memcmp(b_.data(), "bplist00", 8) != 0)
      corrupt("unsupported binary property list version");
    const uint8_t* t = b_.data() + b_.size() - kTrailerSize;
    offsetSize_ = t[6];
    refSize_ = t[7];
    uint64_t numObjects = readBigEndian(t + 8, 8);
    uint64_t top = readBigEndian(t + 16, 8);
    tableOffset_ = readBigEndian(t + 24, 8);
    uint64_t limit = b_.size() - kTrailerSize;
    if (!validIntSize(offsetSize_) || !validIntSize(refSize_))
      corrupt("bad integer sizes in the trailer");
    if (numObjects == 0 || top >= numObjects)
      corrupt("bad object count in the trailer");
    if (tableOffset_ < kHeaderSize + 1 || tableOffset_ > limit ||
        numObjects > (limit - tableOffset_) / offsetSize_)
      corrupt("offset table out of bounds");
    if (refSize_ < 8 && numObjects > (uint64_t{1} << (8 * refSize_)))
      corrupt("object references too small for the object count");
    numObjects_ = numObjects;

    // Each reference in the file may make one value; shared containers may not make more.
    uint64_t totalRefs = 0;
    for (uint64_t i = 0; i < numObjects_; ++i) {
      Object o = object(i);
      if (o.type == 0xA)
        totalRefs += o.count;
      else if (o.type == 0xD)
        totalRefs += 2 * o.count;
    }
    budget_ = totalRefs + 1;
    bytesLeft_ = materializedByteBudget(b_.size());
    return value(top, 1);
  }

 private:
  uint64_t offsetOf(uint64_t index) const {
    uint64_t off = readBigEndian(b_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
    if (off < kHeaderSize || off >= tableOffset_)
      corrupt("object offset out of bounds");
    return off;
  }

  uint64_t refAt(size_t at) const {
    uint64_t ref = readBigEndian(b_.data() + at, refSize_);
    if (ref >= numObjects_)
      corrupt("object reference out of range");
    return ref;
  }

  // Decodes the marker and count of an object and checks that its whole extent fits.
  Object object(uint64_t index) const {
    uint64_t off = offsetOf(index);
    Object o;
    o.marker = b_[off];
    o.type = o.marker >> 4;
    uint8_t info = o.marker & 0x0F;
    size_t pos = off + 1;
    auto count = [&]() -> uint64_t {
      if (info != 0x0F)
        return info;
      if (pos >= tableOffset_)
        corrupt("object count out of bounds");
      uint8_t m = b_[pos];
      if ((m >> 4) != 0x1 || (m & 0x0F) > 3)
        corrupt("bad object count");
      size_t n = size_t{1} << (m & 0x0F);
      if (tableOffset_ - (pos + 1) < n)
        corrupt("object count out of bounds");
      uint64_t c = readBigEndian(b_.data() + pos + 1, n);
      pos += 1 + n;
      return c;
    };
    uint64_t units = 0;  // payload units, before the overflow-safe check below
    uint64_t unitSize = 1;
    switch (o.type) {
      case 0x0:
        if (o.marker != 0x08 && o.marker != 0x09)
          corrupt("unsupported object kind");
        break;
      case 0x1:
        if (info > 4)
          corrupt("bad integer size");
        units = uint64_t{1} << info;
        break;
      case 0x2:
        if (info != 2 && info != 3)
          corrupt("bad real size");
        units = uint64_t{1} << info;
        break;
      case 0x3:
        if (o.marker != 0x33)
          corrupt("bad date");
        units = 8;
        break;
      case 0x4:
      case 0x5: o.count = units = count(); break;
      case 0x6:
        o.count = units = count();
        unitSize = 2;
        break;
      case 0xA:
        o.count = units = count();
        unitSize = refSize_;
        break;
      case 0xD:
        o.count = count();
        if (o.count > UINT64_MAX / 2)
          corrupt("bad dictionary size");
        units = 2 * o.count;
        unitSize = refSize_;
        break;
      default: corrupt("unsupported object kind");
    }
    if (units > (tableOffset_ - pos) / unitSize)
      corrupt("object extends past its data");
    o.payload = pos;
    return o;
  }

  // Counts bytes about to be made against the budget, before they are made.
  void charge(uint64_t bytes) {
    if (bytes > bytesLeft_)
      corrupt("shared strings and data expand beyond the data");
    bytesLeft_ -= bytes;
  }

  std::string string(const Object& o) {
    // UTF-16 units become at most three UTF-8 bytes each (a surrogate pair, four for two).
    charge(o.type == 0x5 ? o.count : 3 * o.count);
    const uint8_t* p = b_.data() + o.payload;
    std::string s;
    if (o.type == 0x5) {
      s.assign(reinterpret_cast<const char*>(p), o.count);
    } else {
      s.reserve(o.count);
      for (uint64_t i = 0; i < o.count; ++i) {
        uint32_t u = static_cast<uint32_t>(readBigEndian(p + 2 * i, 2));
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < o.count) {
          uint32_t low = static_cast<uint32_t>(readBigEndian(p + 2 * (i + 1), 2));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            text::appendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
            continue;
          }
        }
        if (u >= 0xD800 && u <= 0xDFFF)
          corrupt("unpaired surrogate in a string");
        text::appendUtf8(s, u);
      }
    }
    if (!text::validUtf8(s))
      corrupt("string is not valid UTF-8");
    return s;
  }

  Value value(uint64_t index, int depth) {
    if (depth > kMaxDepth)
      corrupt("nesting too deep");
    if (budget_-- == 0)
      corrupt("shared containers expand beyond the data");
    Object o = object(index);
    const uint8_t* p = b_.data() + o.payload;
    switch (o.type) {
      case 0x0: return o.marker == 0x09;
      case 0x1: {
        size_t n = size_t{1} << (o.marker & 0x0F);
        if (n == 16) {
          // The platform writes 16 bytes for the unsigned values from 2^63 up; a 128-bit value
          // must fit 64 bits, unsigned or signed.
          uint64_t high = readBigEndian(p, 8);
          uint64_t low = readBigEndian(p + 8, 8);
          if (high == 0)
            return low;
          if (high == UINT64_MAX && (low >> 63))
            return static_cast<int64_t>(low);
          corrupt("integer out of range");
        }
        uint64_t v = readBigEndian(p, n);
        return static_cast<int64_t>(v);  // 8 bytes are signed; shorter ones are unsigned
      }
      case 0x2: {
        if ((o.marker & 0x0F) == 2) {
          uint32_t bits = static_cast<uint32_t>(readBigEndian(p, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          return static_cast<double>(f);
        }
        uint64_t bits = readBigEndian(p, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
      }
      case 0x3: {
        uint64_t bits = readBigEndian(p, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return Date{d};
      }
      case 0x4: charge(o.count); return Bytes(p, p + o.count);
      case 0x5:
      case 0x6: return string(o);
      case 0xA: {
        Array a;
        // The count is checked against the file's size already, and the room taken is capped.
        a.reserve(static_cast<size_t>(std::min<uint64_t>(o.count, kMaxReservedItems)));
        for (uint64_t i = 0; i < o.count; ++i)
          a.append(value(refAt(o.payload + i * refSize_), depth + 1));
        return a;
      }
      case 0xD: {
        DictionaryBuilder d(o.count);
        for (uint64_t i = 0; i < o.count; ++i) {
          Object key = object(refAt(o.payload + i * refSize_));
          if (key.type != 0x5 && key.type != 0x6)
            corrupt("dictionary key is not a string");
          std::string k = string(key);
          d.add(std::move(k), value(refAt(o.payload + (o.count + i) * refSize_), depth + 1));
        }
        return d.take();
      }
    }
    corrupt("unsupported object kind");
  }

  std::span<const uint8_t> b_;
  uint8_t offsetSize_ = 0;
  uint8_t refSize_ = 0;
  uint64_t numObjects_ = 0;
  uint64_t tableOffset_ = 0;
  uint64_t budget_ = 0;
  uint64_t bytesLeft_ = 0;
};

}  // namespace

Value readBinary(std::span<const uint8_t> bytes) {
  return Reader(bytes).run();
}

}  // namespace tavlen::plist::internal
