// The differential target's mutator, in the libFuzzer build only: most changes are made to the
// signature as a DER tree (an element's tag or bytes changed, an element removed, repeated,
// moved or put in from a list of the elements the profile is about, also inside the DER that
// extensions and keys wrap), then encoded again with lengths that fit, so that each change is
// one the verifiers must judge rather than a broken length either refuses at once. The rest are
// libFuzzer's own byte-level changes, which reach the lengths and the flags byte.
#include <cstring>
#include <random>

#include "platform/codesign/der.h"
#include "platform/codesign/oids.h"
#include "platform/codesign/testing/der_tree.h"

using tavlen::codesign::testing::Node;
namespace der = tavlen::codesign::der;
namespace oid = tavlen::codesign::oid;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using Random = std::minstd_rand;

size_t below(Random& r, size_t n) {
  return n ? r() % n : 0;
}

// Elements worth putting in: the extensions, attributes, algorithms and odd encodings the
// profile refuses or accepts.
std::vector<Node> interesting() {
  std::vector<Node> out;
  for (const char* o : {oid::kBasicConstraints,
                        oid::kKeyUsage,
                        oid::kExtendedKeyUsage,
                        oid::kSubjectKeyId,
                        oid::kAuthorityKeyId,
                        "2.5.29.30",
                        "2.5.29.36",
                        "2.5.29.17",
                        "2.5.29.32",
                        oid::kCodeSigningUsage,
                        oid::kSha256,
                        "1.3.14.3.2.26",
                        oid::kData,
                        oid::kSignedData,
                        oid::kContentTypeAttribute,
                        oid::kMessageDigestAttribute,
                        oid::kSigningTimeAttribute,
                        "1.2.840.113549.1.9.6",
                        oid::kP256,
                        "1.3.132.0.34",
                        oid::kEcPublicKey,
                        oid::kEcdsaSha256,
                        "1.2.840.113635.100.6.2.6",
                        "1.2.840.113635.100.6.1.13",
                        oid::kOrganizationalUnit,
                        oid::kCommonName})
    out.push_back(Node::oid(o));
  out.push_back(Node::primitive(der::kBoolean, {0xFF}));
  out.push_back(Node::primitive(der::kBoolean, {0x01}));
  out.push_back(Node::primitive(der::kInteger, {0x00, 0x01}));
  out.push_back(Node::integer(0));
  out.push_back(Node::integer(3));
  out.push_back(Node::primitive(der::kNull, {}));
  out.push_back(Node::primitive(der::kBitString, {0x03, 0x86}));
  out.push_back(Node::primitive(der::kBitString, {0x01, 0x06}));
  out.push_back(Node::utf8("TEAM000001"));
  out.push_back(Node::primitive(der::kPrintableString, {'T', 'E', 'A', 'M'}));
  out.push_back(Node::primitive(der::kUtcTime,
                                {'2', '7', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}));
  out.push_back(Node::of(der::kSequence, {}));
  out.push_back(Node::of(der::kSet, {}));
  out.push_back(Node::of(der::contextTag(1, true), {}));
  return out;
}

const uint8_t kTags[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0C, 0x13, 0x14, 0x16, 0x17, 0x18,
                         0x1E, 0x30, 0x31, 0x80, 0x81, 0x82, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4};

struct Place {
  Node* node;
  Node* parent;
};

void collect(Node& n, Node* parent, std::vector<Place>& out) {
  out.push_back({&n, parent});
  for (Node& c : n.children)
    collect(c, &n, out);
}

void mutate(Node& root, Random& r, int depth);

// The DER an OCTET STRING or BIT STRING wraps (extension values, keys), changed in place.
bool mutateWrapped(Node& n, Random& r, int depth) {
  size_t skip = n.tag == der::kBitString ? 1 : 0;
  if (depth > 2 || (n.tag != der::kOctetString && n.tag != der::kBitString) ||
      n.bytes.size() <= skip)
    return false;
  std::optional<Node> inner = Node::parse(std::span(n.bytes).subspan(skip));
  if (!inner)
    return false;
  mutate(*inner, r, depth + 1);
  std::vector<uint8_t> bytes(n.bytes.begin(), n.bytes.begin() + static_cast<long>(skip));
  std::vector<uint8_t> encoded = inner->encode();
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  n.bytes = bytes;
  return true;
}

void mutate(Node& root, Random& r, int depth) {
  static const std::vector<Node> pool = interesting();
  std::vector<Place> places;
  collect(root, nullptr, places);
  Place p = places[below(r, places.size())];
  Node& n = *p.node;
  if (r() % 3 == 0 && mutateWrapped(n, r, depth))
    return;
  std::vector<Node>* siblings = p.parent ? &p.parent->children : nullptr;
  size_t index = siblings ? static_cast<size_t>(&n - siblings->data()) : 0;
  switch (r() % 9) {
    case 0:  // one byte of a value
      if (!n.constructed() && !n.bytes.empty())
        n.bytes[below(r, n.bytes.size())] ^= static_cast<uint8_t>(1u << below(r, 8));
      break;
    case 1:  // a value longer or shorter by a byte at its front
      if (!n.constructed()) {
        if (n.bytes.empty() || r() % 2)
          n.bytes.insert(n.bytes.begin(), static_cast<uint8_t>(r() % 2 ? 0x00 : 0xFF));
        else
          n.bytes.erase(n.bytes.begin());
      }
      break;
    case 2: {  // another tag, the content kept as far as it can be
      uint8_t tag = kTags[below(r, sizeof kTags)];
      if ((tag & 0x20) == (n.tag & 0x20)) {
        n.tag = tag;
      } else if (n.constructed()) {
        std::vector<uint8_t> content;
        for (const Node& c : n.children) {
          std::vector<uint8_t> e = c.encode();
          content.insert(content.end(), e.begin(), e.end());
        }
        n = Node::primitive(tag, content);
      } else {
        n = Node::of(tag, {});
      }
      break;
    }
    case 3:  // removed
      if (siblings)
        siblings->erase(siblings->begin() + static_cast<long>(index));
      break;
    case 4:  // repeated
      if (siblings)
        siblings->insert(siblings->begin() + static_cast<long>(index), n);
      break;
    case 5:  // swapped with the next
      if (siblings && index + 1 < siblings->size())
        std::swap((*siblings)[index], (*siblings)[index + 1]);
      break;
    case 6:  // one of the interesting elements put in or put instead
      if (n.constructed())
        n.children.insert(n.children.begin() + static_cast<long>(below(r, n.children.size() + 1)),
                          pool[below(r, pool.size())]);
      else
        n = pool[below(r, pool.size())];
      break;
    case 7: {  // another element of the signature put in its place
      Node copy = *places[below(r, places.size())].node;
      *p.node = copy;
      break;
    }
    case 8:  // a constructed element emptied
      if (n.constructed())
        n.children.clear();
      break;
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  Random r(seed);
  std::optional<Node> tree = size > 1 && r() % 4 ? Node::parse({data + 1, size - 1}) : std::nullopt;
  if (!tree)
    return LLVMFuzzerMutate(data, size, maxSize);
  for (size_t n = 1 + below(r, 3); n > 0; --n)
    mutate(*tree, r, 0);
  std::vector<uint8_t> out = tree->encode();
  if (out.size() + 1 > maxSize)
    return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data + 1, out.data(), out.size());
  return out.size() + 1;
}
