// Checks a binary property list before libplist parses it.
//
// Rules kept here, since libplist 2.2 trusts what it reads:
//  1. Every offset, count and length is checked against the data's size, with overflow checks.
//  2. Only the object kinds of the value tree are admitted (no null, fill, UID or set).
//  3. The tree that the references describe is walked without recursion; its depth is bounded
//     by kMaxDepth (which also stops reference loops) and the number of nodes it expands to is
//     bounded by the references the file holds, so shared containers cannot multiply it.

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/plist/codec.h"
#include "platform/plist/internal.h"

namespace plist::internal {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

uint64_t readBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i)
    v = (v << 8) | p[i];
  return v;
}

// Writers pick the smallest width that fits, which need not be a power of two (libplist uses 3).
bool validIntSize(uint8_t n) { return n >= 1 && n <= 8; }

struct Object {
  uint8_t type = 0;          // high nibble of the marker
  uint64_t count = 0;        // references or units it holds
  size_t payload = 0;        // offset of what follows the marker and count
};

class Checker {
 public:
  explicit Checker(std::span<const uint8_t> b) : b_(b) {}

  void run() {
    if (b_.size() < kHeaderSize + kTrailerSize + 1)
      corrupt("binary property list is truncated");
    if (b_[6] != '0' || b_[7] != '0')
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

    // Every reference in the file, counted once per container, bounds the expanded tree.
    uint64_t totalRefs = 0;
    for (uint64_t i = 0; i < numObjects_; ++i) {
      Object o = object(i);
      if (o.type == 0xA)
        totalRefs += o.count;
      else if (o.type == 0xD)
        totalRefs += 2 * o.count;
    }
    walk(top, totalRefs + 1);
  }

 private:
  uint64_t offsetOf(uint64_t index) const {
    uint64_t off = readBigEndian(b_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
    if (off < kHeaderSize || off >= tableOffset_)
      corrupt("object offset out of bounds");
    return off;
  }

  uint64_t refAt(size_t at) const { return readBigEndian(b_.data() + at, refSize_); }

  // Decodes the marker and count of an object and checks that its whole extent fits.
  Object object(uint64_t index) const {
    uint64_t off = offsetOf(index);
    uint8_t marker = b_[off];
    Object o;
    o.type = marker >> 4;
    uint8_t info = marker & 0x0F;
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
    uint64_t units = 0;  // bytes the payload needs, before the overflow check
    uint64_t unitSize = 1;
    switch (o.type) {
      case 0x0:
        if (marker != 0x08 && marker != 0x09)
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
        if (marker != 0x33)
          corrupt("bad date");
        units = 8;
        break;
      case 0x4:
      case 0x5:
        units = count();
        break;
      case 0x6:
        units = count();
        unitSize = 2;
        break;
      case 0xA:
        o.count = count();
        units = o.count;
        unitSize = refSize_;
        break;
      case 0xD:
        o.count = count();
        if (o.count > UINT64_MAX / 2)
          corrupt("bad dictionary size");
        units = 2 * o.count;
        unitSize = refSize_;
        break;
      default:
        corrupt("unsupported object kind");
    }
    if (units > (tableOffset_ - pos) / unitSize)
      corrupt("object extends past its data");
    o.payload = pos;
    // libplist keeps strings NUL-terminated and aborts on one that holds a NUL.
    if (o.type == 0x5 || o.type == 0x6) {
      for (uint64_t i = 0; i < units; ++i) {
        const uint8_t* u = b_.data() + pos + i * unitSize;
        if (u[0] == 0 && (unitSize == 1 || u[1] == 0))
          corrupt("string holds a NUL character");
      }
    }
    return o;
  }

  void walk(uint64_t top, uint64_t budget) {
    std::vector<std::pair<uint64_t, int>> stack{{top, 1}};
    uint64_t expanded = 0;
    while (!stack.empty()) {
      auto [index, depth] = stack.back();
      stack.pop_back();
      if (++expanded > budget)
        corrupt("shared containers expand beyond the data");
      if (depth > kMaxDepth)
        corrupt("nesting too deep");
      Object o = object(index);
      if (o.type != 0xA && o.type != 0xD)
        continue;
      uint64_t refs = o.type == 0xA ? o.count : 2 * o.count;
      for (uint64_t i = 0; i < refs; ++i) {
        uint64_t ref = refAt(o.payload + i * refSize_);
        if (ref >= numObjects_)
          corrupt("object reference out of range");
        if (o.type == 0xD && i < o.count) {
          uint8_t keyType = b_[offsetOf(ref)] >> 4;
          if (keyType != 0x5 && keyType != 0x6)
            corrupt("dictionary key is not a string");
          continue;  // keys are leaves and were checked just now
        }
        stack.emplace_back(ref, depth + 1);
      }
    }
  }

  std::span<const uint8_t> b_;
  uint8_t offsetSize_ = 0;
  uint8_t refSize_ = 0;
  uint64_t numObjects_ = 0;
  uint64_t tableOffset_ = 0;
};

}  // namespace

void checkBinary(std::span<const uint8_t> bytes) { Checker(bytes).run(); }

}  // namespace plist::internal
