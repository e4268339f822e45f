// The signature we append to an executable (the loader ignores trailing bytes):
//
//   code [0, codeLimit) | code directory | CMS signature (empty when ad hoc) | info | marker
//
// The code directory names the code (identifier, team) and holds the SHA-256 of the code bytes;
// the CMS signature is detached over the code directory; the fixed-size info block gives the
// lengths, and the marker line ends the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavlen::codesign {

inline constexpr uint32_t kFlagAdhoc = 0x1;

struct CodeDirectory {
  uint32_t version = 1;
  uint32_t flags = 0;
  std::string identifier;
  std::string team;  // empty when there is none
  uint64_t codeLimit = 0;
  std::vector<uint8_t> codeHash;  // SHA-256 of [0, codeLimit)

  std::vector<uint8_t> encode() const;
  static std::optional<CodeDirectory> decode(std::span<const uint8_t> bytes);
};

// Where the parts of a signed file lie. Every length is checked against the file's size.
struct SignatureLayout {
  uint64_t codeLimit = 0;
  std::span<const uint8_t> directory;
  std::span<const uint8_t> cms;
};

// nullopt when the file carries no signature of ours, or one whose lengths do not add up to the
// file exactly.
std::optional<SignatureLayout> findSignature(std::span<const uint8_t> file);

// The same from the file's last bytes: tail holds the file from offset tailOffset to its end.
// nullopt also when the signature does not lie wholly within the tail.
std::optional<SignatureLayout> findSignatureInTail(std::span<const uint8_t> tail,
                                                   uint64_t tailOffset);

// Reads n bytes at offset into out; false when they cannot be read.
using ReadAt = std::function<bool(uint64_t offset, size_t n, uint8_t* out)>;

// The code followed by its signature.
std::vector<uint8_t> appendSignature(std::span<const uint8_t> code,
                                     std::span<const uint8_t> directory,
                                     std::span<const uint8_t> cms);

// An ELF file's loadable segments all lie within [0, codeLimit); other files pass. False for an
// ELF header or program header table that does not fit.
bool loadableSegmentsCovered(std::span<const uint8_t> code);
bool loadableSegmentsCovered(const ReadAt& read, uint64_t codeLimit);

std::vector<uint8_t> sha256(std::span<const uint8_t> bytes);
std::string hex(std::span<const uint8_t> bytes);

}  // namespace tavlen::codesign
