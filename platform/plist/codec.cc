/*
 * Chooses a property list reader by the input's first bytes and a writer by the requested format.
 * parse checks the size, then tries binary, then XML, and leaves the rest to the old-style text
 * reader. Errors leave as platform::Error: corrupt throws the read error, invalid the write error.
 * DictionaryBuilder collects entries one at a time and resolves repeated keys.
 */
#include "platform/plist/codec.h"

#include <algorithm>
#include <cstring>

#include "platform/foundation/error.h"
#include "platform/fs/files.h"
#include "platform/plist/internal.h"

namespace tavlen::plist {

namespace internal {

void corrupt(const std::string& why) {
  throw platform::Error(
      platform::kCocoaErrorDomain, platform::kPropertyListReadCorruptError,
      "The data couldn't be read because it isn't in the correct format. (" + why + ")");
}

void invalid(const std::string& why) {
  throw platform::Error(
      platform::kCocoaErrorDomain, platform::kPropertyListWriteInvalidError,
      "The data couldn't be written because it isn't in the correct format. (" + why + ")");
}

DictionaryBuilder::DictionaryBuilder(uint64_t announced) {
  d_.reserve(static_cast<size_t>(std::min<uint64_t>(announced, kMaxReservedItems)));
}

// A repeated key keeps its first position but takes the latest value: a=1, b=2, a=3 gives a=3,
// b=2. Small dictionaries are searched directly; from kSearchInPlace entries on, seen_ answers
// whether a key is new.
void DictionaryBuilder::add(std::string key, Value v) {
  if (d_.size() < kSearchInPlace) {
    if (Value* existing = d_.find(key))
      *existing = std::move(v);
    else
      d_.appendUnchecked(std::move(key), std::move(v));
    return;
  }
  // An empty seen_ here means the switch has just happened, so the keys stored so far must go in
  // first, or their duplicates would be appended.
  if (seen_.empty())
    for (size_t i = 0; i < d_.size(); ++i)
      seen_.insert(d_.keyAt(i));
  if (seen_.insert(key).second)
    d_.appendUnchecked(std::move(key), std::move(v));
  else
    *d_.find(key) = std::move(v);
}

}  // namespace internal

const char* formatName(Format format) {
  switch (format) {
    case Format::Xml: return "xml";
    case Format::Binary: return "binary";
    case Format::OpenStep: return "openstep";
  }
  return "unknown";
}

namespace {

bool startsWith(std::span<const uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

bool isSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// XML is recognised by its markup, or by a UTF-16 byte-order mark; anything else that is not
// binary goes to the text reader, which also owns top-level "<hex data>".
bool looksLikeXml(std::span<const uint8_t> b) {
  if (startsWith(b, "\xFE\xFF") || startsWith(b, "\xFF\xFE"))
    return true;
  // This skips the mark in the local span only; readXml still receives it.
  if (startsWith(b, "\xEF\xBB\xBF"))
    b = b.subspan(3);
  size_t i = 0;
  while (i < b.size() && isSpace(b[i]))
    ++i;
  auto rest = b.subspan(i);
  // A bare "<" is not enough, since old-style data such as "<0a1b>" starts with it too.
  return startsWith(rest, "<?xml") || startsWith(rest, "<!DOCTYPE") || startsWith(rest, "<!--") ||
         startsWith(rest, "<plist");
}

}  // namespace

Document parse(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxInputBytes)
    internal::corrupt("the data is too large");
  if (bytes.empty())
    internal::corrupt("the data is empty");
  // Only "bplist" is compared, so "bplist01" goes to readBinary and fails on its version instead
  // of being tried as text.
  if (startsWith(bytes, "bplist"))
    return {internal::readBinary(bytes), Format::Binary};
  if (looksLikeXml(bytes))
    return {internal::readXml(bytes), Format::Xml};
  // The text reader takes UTF-8; the platform skips a byte-order mark before it too.
  if (startsWith(bytes, "\xEF\xBB\xBF"))
    bytes = bytes.subspan(3);
  return {internal::readOpenStep(bytes), Format::OpenStep};
}

Document readFile(const std::string& path) {
  return parse(fs::readFile(path));
}

std::vector<uint8_t> serialize(const Value& root, Format format, size_t sizeHint) {
  if (format == Format::OpenStep)
    throw platform::Error(platform::kCocoaErrorDomain, platform::kPropertyListWriteInvalidError,
                          "The data couldn't be written because the old-style text property "
                          "list format cannot be written.");
  return format == Format::Binary ? internal::writeBinary(root, sizeHint)
                                  : internal::writeXml(root);
}

}  // namespace tavlen::plist
