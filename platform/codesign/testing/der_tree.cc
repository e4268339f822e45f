/*
 * Turns DER bytes into a tree of nodes and back. Parsing descends recursively through constructed
 * elements, and encoding rebuilds each length from the content below it. In both directions bit
 * 0x20 of the tag decides whether children or bytes hold the content; encoding ignores the other
 * member.
 */
#include "platform/codesign/testing/der_tree.h"

#include <cstdlib>

namespace tavlen::codesign::testing {

// From 0x80 up, a first byte of 0x80 plus the digit count precedes the big-endian digits: 300 is
// 0x012C and gives 82 01 2C.
std::vector<uint8_t> encodeLength(size_t n) {
  if (n < 0x80)
    return {static_cast<uint8_t>(n)};
  std::vector<uint8_t> digits;
  for (; n; n >>= 8)
    digits.insert(digits.begin(), static_cast<uint8_t>(n));
  digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
  return digits;
}

std::vector<uint8_t> Node::encode() const {
  std::vector<uint8_t> content;
  if (constructed()) {
    for (const Node& c : children) {
      std::vector<uint8_t> e = c.encode();
      content.insert(content.end(), e.begin(), e.end());
    }
  } else {
    content = bytes;
  }
  std::vector<uint8_t> out{tag};
  std::vector<uint8_t> length = encodeLength(content.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

namespace {

// One element at the front of in; its size in consumed.
std::optional<Node> parseOne(std::span<const uint8_t> in, size_t& consumed, int depth) {
  // Low tag bits all set announce a multi-byte tag, which Node cannot hold. The depth limit bounds
  // the recursion.
  if (in.size() < 2 || (in[0] & 0x1F) == 0x1F || depth > 64)
    return std::nullopt;
  size_t at = 1, length = in[at++];
  if (length & 0x80) {
    size_t n = length & 0x7F;
    // A count of 0 is the indefinite form, which DER forbids.
    if (n == 0 || n > 4 || in.size() - at < n)
      return std::nullopt;
    length = 0;
    for (size_t i = 0; i < n; ++i)
      length = length << 8 | in[at++];
  }
  if (in.size() - at < length)
    return std::nullopt;
  Node node;
  node.tag = in[0];
  std::span<const uint8_t> content = in.subspan(at, length);
  if (node.constructed()) {
    while (!content.empty()) {
      size_t used = 0;
      // The child sees only its parent's content, so it cannot reach past it. A parsed child uses
      // at least two bytes, so the loop ends.
      std::optional<Node> child = parseOne(content, used, depth + 1);
      if (!child)
        return std::nullopt;
      node.children.push_back(std::move(*child));
      content = content.subspan(used);
    }
  } else {
    node.bytes.assign(content.begin(), content.end());
  }
  consumed = at + length;
  return node;
}

}  // namespace

std::optional<Node> Node::parse(std::span<const uint8_t> bytes) {
  size_t used = 0;
  std::optional<Node> n = parseOne(bytes, used, 0);
  if (!n || used != bytes.size())
    return std::nullopt;
  return n;
}

Node Node::primitive(uint8_t tag, std::vector<uint8_t> bytes) {
  Node n;
  n.tag = tag;
  n.bytes = std::move(bytes);
  return n;
}

// The tag needs bit 0x20, or encode writes the empty bytes and drops the children.
Node Node::of(uint8_t tag, std::vector<Node> children) {
  Node n;
  n.tag = tag;
  n.children = std::move(children);
  return n;
}

Node Node::oid(const std::string& dotted) {
  std::vector<uint64_t> arcs;
  // The last arc sets at to size + 1, which ends the loop.
  for (size_t at = 0; at <= dotted.size();) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string::npos)
      dot = dotted.size();
    arcs.push_back(std::strtoull(dotted.substr(at, dot - at).c_str(), nullptr, 10));
    at = dot + 1;
  }
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v) {
    std::vector<uint8_t> groups{static_cast<uint8_t>(v & 0x7F)};
    for (v >>= 7; v; v >>= 7)
      groups.insert(groups.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
    out.insert(out.end(), groups.begin(), groups.end());
  };
  // The first two arcs share one number: 1.2 gives 42, or 2A. Later arcs go in base 128, with the
  // high bit on all but the last byte: 840 = 6 * 128 + 72 gives 86 48. Fewer than two arcs make
  // at() throw.
  put(arcs.at(0) * 40 + arcs.at(1));
  for (size_t i = 2; i < arcs.size(); ++i)
    put(arcs[i]);
  return primitive(0x06, out);
}

Node Node::integer(uint64_t n) {
  std::vector<uint8_t> out;
  do {
    out.insert(out.begin(), static_cast<uint8_t>(n));
    n >>= 8;
  } while (n);
  // INTEGER is signed, so 128 becomes 00 80 to stay positive. The do loop gives zero its one byte.
  if (out[0] & 0x80)
    out.insert(out.begin(), 0);
  return primitive(0x02, out);
}

Node Node::utf8(const std::string& text) {
  return primitive(0x0C, {text.begin(), text.end()});
}

}  // namespace tavlen::codesign::testing
