// Test-only: DER as an editable tree, for making certificates and signatures to order and
// changing any part of them (the profile table and the differential fuzz target). Lengths are
// worked out again when the tree is encoded, so an edit never has to fix them by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavlen::codesign::testing {

struct Node {
  uint8_t tag = 0;
  std::vector<uint8_t> bytes;  // the content of a primitive element
  std::vector<Node> children;  // the elements of a constructed one

  bool constructed() const { return tag & 0x20; }
  std::vector<uint8_t> encode() const;
  // The one element bytes hold, every constructed element read as a tree; nullopt for anything
  // but DER's definite lengths of one-byte tags.
  static std::optional<Node> parse(std::span<const uint8_t> bytes);

  // Makers of the elements the forge needs.
  static Node primitive(uint8_t tag, std::vector<uint8_t> bytes);
  static Node of(uint8_t tag, std::vector<Node> children);
  static Node oid(const std::string& dotted);
  static Node integer(uint64_t n);
  static Node utf8(const std::string& text);
};

// The DER of a length, in its shortest form.
std::vector<uint8_t> encodeLength(size_t n);

}  // namespace tavlen::codesign::testing
