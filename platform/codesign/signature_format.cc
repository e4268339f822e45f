// Rules kept by the parser, since it reads files that anyone may have made:
//  1. The file is parsed from its end; every length is checked against what precedes it, with
//     arithmetic that cannot overflow, and the parts must add up to the whole file, so nothing
//     can hide after the marker or between the parts.
//  2. The code directory is decoded field by field with bounds checks; trailing bytes refuse it.

#include "platform/codesign/signature_format.h"

#include <nettle/sha2.h>

#include <cstring>

#include "platform/foundation/bytes.h"

namespace tavlen::codesign {
namespace {

using bytes::getLittle;
using bytes::putLittle;

constexpr char kMarker[] = "\n#tavlen-code-signature-v1\n";
// Leaves out the terminating NUL, which is not part of the file.
constexpr size_t kMarkerSize = sizeof kMarker - 1;
constexpr char kInfoMagic[4] = {'T', 'V', 'S', 'I'};
constexpr char kDirectoryMagic[4] = {'T', 'V', 'C', 'D'};
// 4 + 4 + 8 + 4 + 4 + 16 = 40. appendSignature writes the fields at the offsets
// findSignatureInTail reads, so the two must change together.
constexpr size_t kInfoSize = 40;  // magic, version, codeLimit, two lengths, reserved

// Reads forward over borrowed bytes, which must outlive the pointers that take hands out. at_
// never passes the end, so the subtraction in take cannot wrap. A failed text may already have
// consumed its length, so callers stop at the first failure.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  // Compares n with what remains, since at_ + n could wrap for a huge n. With 10 bytes and at_ at
  // 8, n = 2 passes and n = 3 fails, leaving p and at_ untouched.
  bool take(size_t n, const uint8_t*& p) {
    if (b_.size() - at_ < n)
      return false;
    p = b_.data() + at_;
    at_ += n;
    return true;
  }
  bool number(size_t n, uint64_t& v) {
    const uint8_t* p;
    if (!take(n, p))
      return false;
    v = getLittle(p, n);
    return true;
  }
  // A two-byte length, then that many bytes. The length is explicit, so s can hold NUL bytes;
  // decode refuses those through printable.
  bool text(std::string& s) {
    uint64_t n;
    const uint8_t* p;
    if (!number(2, n) || !take(n, p))
      return false;
    s.assign(reinterpret_cast<const char*>(p), n);
    return true;
  }
  bool done() const { return at_ == b_.size(); }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

// Bytes from 0x80 up pass, so UTF-8 names are accepted. The unsigned type matters: as a negative
// char such a byte would compare below 0x20. An empty string passes, which lets the team be empty.
bool printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F)
      return false;
  return true;
}

}  // namespace

// The fixed fields take 56 bytes, hash included. The hash has no length of its own, and decode
// expects exactly 32 bytes. Names must fit a two-byte length; sign() puts the result through
// decode before using it.
std::vector<uint8_t> CodeDirectory::encode() const {
  std::vector<uint8_t> out(kDirectoryMagic, kDirectoryMagic + 4);
  putLittle(out, version, 4);
  putLittle(out, flags, 4);
  putLittle(out, codeLimit, 8);
  putLittle(out, identifier.size(), 2);
  out.insert(out.end(), identifier.begin(), identifier.end());
  putLittle(out, team.size(), 2);
  out.insert(out.end(), team.begin(), team.end());
  out.insert(out.end(), codeHash.begin(), codeHash.end());
  return out;
}

std::optional<CodeDirectory> CodeDirectory::decode(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  CodeDirectory d;
  const uint8_t* magic;
  const uint8_t* hash;
  uint64_t version, flags;
  // The fields are read in the order encode writes them, and || stops at the first failure, so
  // magic and hash are used only once they are set.
  if (!c.take(4, magic) || std::memcmp(magic, kDirectoryMagic, 4) != 0 || !c.number(4, version) ||
      !c.number(4, flags) || !c.number(8, d.codeLimit) || !c.text(d.identifier) ||
      !c.text(d.team) || !c.take(32, hash) || !c.done())
    return std::nullopt;
  if (version != 1 || d.identifier.empty() || !printable(d.identifier) || !printable(d.team))
    return std::nullopt;
  d.version = static_cast<uint32_t>(version);
  d.flags = static_cast<uint32_t>(flags);
  d.codeHash.assign(hash, hash + 32);
  return d;
}

// Works back from the marker to the info block and then to the lengths. Take 1000 bytes of code, a
// directory of 80 and a CMS of 200: with the 40-byte info and 27-byte marker the file has 1347
// bytes. For a tail of the last 500, tailOffset is 847, before is 433 and start is 153, and 847 +
// 153 gives the codeLimit of 1000.
std::optional<SignatureLayout> findSignatureInTail(std::span<const uint8_t> tail,
                                                   uint64_t tailOffset) {
  if (tail.size() < kMarkerSize + kInfoSize)
    return std::nullopt;
  size_t markerAt = tail.size() - kMarkerSize;
  if (std::memcmp(tail.data() + markerAt, kMarker, kMarkerSize) != 0)
    return std::nullopt;
  const uint8_t* info = tail.data() + markerAt - kInfoSize;
  if (std::memcmp(info, kInfoMagic, 4) != 0 || getLittle(info + 4, 4) != 1)
    return std::nullopt;
  uint64_t codeLimit = getLittle(info + 8, 8);
  uint64_t directoryLength = getLittle(info + 16, 4);
  uint64_t cmsLength = getLittle(info + 20, 4);
  for (size_t i = 24; i < kInfoSize; ++i)
    if (info[i] != 0)
      return std::nullopt;
  uint64_t before = markerAt - kInfoSize;  // directory and CMS, and any code, within the tail
  // The first test keeps before - directoryLength from wrapping in the second. A signature that
  // begins ahead of the tail also ends here.
  if (directoryLength > before || cmsLength > before - directoryLength)
    return std::nullopt;
  uint64_t start = before - directoryLength - cmsLength;  // where the directory begins in the tail
  // A smaller codeLimit would leave bytes between code and directory that the code hash does not
  // cover.
  if (codeLimit != tailOffset + start)
    return std::nullopt;
  SignatureLayout l;
  l.codeLimit = codeLimit;
  // Both spans point into tail, so the layout is valid only as long as those bytes are.
  l.directory = tail.subspan(start, directoryLength);
  l.cms = tail.subspan(start + directoryLength, cmsLength);
  return l;
}

std::optional<SignatureLayout> findSignature(std::span<const uint8_t> file) {
  return findSignatureInTail(file, 0);
}

// Adds to code as given; sign() cuts off an earlier signature first. The directory and CMS sizes
// must each fit four bytes.
std::vector<uint8_t> appendSignature(std::span<const uint8_t> code,
                                     std::span<const uint8_t> directory,
                                     std::span<const uint8_t> cms) {
  std::vector<uint8_t> out(code.begin(), code.end());
  out.insert(out.end(), directory.begin(), directory.end());
  out.insert(out.end(), cms.begin(), cms.end());
  out.insert(out.end(), kInfoMagic, kInfoMagic + 4);
  putLittle(out, 1, 4);
  putLittle(out, code.size(), 8);
  putLittle(out, directory.size(), 4);
  putLittle(out, cms.size(), 4);
  out.resize(out.size() + 16, 0);
  out.insert(out.end(), kMarker, kMarker + kMarkerSize);
  return out;
}

// The loader maps PT_LOAD segments from the file, so one reaching past codeLimit would bring in
// bytes that codeHash does not cover.
bool loadableSegmentsCovered(const ReadAt& read, uint64_t codeLimit) {
  uint8_t header[64];
  if (codeLimit < 4 || !read(0, 4, header) ||
      std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0)
    return true;
  // 64-bit little-endian only: the programs are built for one machine.
  if (codeLimit < 64 || !read(0, 64, header) || header[4] != 2 || header[5] != 1)
    return false;
  uint64_t phoff = getLittle(header + 32, 8);
  uint64_t phentsize = getLittle(header + 54, 2);
  uint64_t phnum = getLittle(header + 56, 2);
  // The size test comes first, so the division is never by zero, and dividing avoids a product
  // that could overflow. With codeLimit 1000, phoff 64 and entries of 56, 936 / 56 allows 16
  // entries and refuses 17.
  if (phentsize < 56 || phoff > codeLimit || phnum > (codeLimit - phoff) / phentsize)
    return false;
  std::vector<uint8_t> table(phnum * phentsize);
  if (!table.empty() && !read(phoff, table.size(), table.data()))
    return false;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = table.data() + i * phentsize;
    if (getLittle(ph, 4) != 1)  // PT_LOAD
      continue;
    uint64_t offset = getLittle(ph + 8, 8);
    uint64_t filesz = getLittle(ph + 32, 8);
    // A segment ending exactly at codeLimit passes. Only the size in the file counts, as memory
    // beyond it is zero-filled.
    if (offset > codeLimit || filesz > codeLimit - offset)
      return false;
  }
  return true;
}

bool loadableSegmentsCovered(std::span<const uint8_t> code) {
  return loadableSegmentsCovered(
      [&](uint64_t offset, size_t n, uint8_t* out) {
        if (offset > code.size() || n > code.size() - offset)
          return false;
        std::memcpy(out, code.data() + offset, n);
        return true;
      },
      code.size());
}

std::vector<uint8_t> sha256(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out(SHA256_DIGEST_SIZE);
  sha256_ctx hash;
  sha256_init(&hash);
  sha256_update(&hash, bytes.size(), bytes.data());
  sha256_digest(&hash, SHA256_DIGEST_SIZE, out.data());
  return out;
}

// High digit first, two per byte: 0x0F gives "0f". The digits are lower case, the form
// CodeIdentity::cdhash uses.
std::string hex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

}  // namespace tavlen::codesign
