// Pieces of the codec that its files share; not for callers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/plist/value.h"

namespace tavlen::plist::internal {

[[noreturn]] void corrupt(const std::string& why);
[[noreturn]] void invalid(const std::string& why);

Value readBinary(std::span<const uint8_t> bytes);
Value readXml(std::span<const uint8_t> bytes);
Value readOpenStep(std::span<const uint8_t> bytes);
std::vector<uint8_t> writeBinary(const Value& root, size_t sizeHint = 0);
std::vector<uint8_t> writeXml(const Value& root);

// The most items a reader makes room for at once when a file announces a container's count:
// the count has been checked against the file's size, yet a small file can announce much.
inline constexpr uint64_t kMaxReservedItems = 4096;

// The most bytes of strings and data a reader makes from a file of `size` bytes. Only the binary
// form can use one object many times; a file that asks for more is corrupt. The floor keeps small
// files that share a long string (writers store each distinct string once) readable.
inline uint64_t materializedByteBudget(uint64_t size) {
  return 16 * size + (uint64_t{1} << 20);
}

// A dictionary as the platform's readers make it: a repeated key keeps its first place and
// takes the last value. Small dictionaries are searched in place; large ones through a set, so
// that reading stays linear.
class DictionaryBuilder {
 public:
  DictionaryBuilder() = default;
  // Room for the entries a file announces, up to a bound: the count is the file's word.
  explicit DictionaryBuilder(uint64_t announced);
  void add(std::string key, Value v);
  Dictionary take() { return std::move(d_); }

 private:
  static constexpr size_t kSearchInPlace = 16;
  Dictionary d_;
  std::unordered_set<std::string> seen_;
};

// The XML text forms of the leaf values (xml_text.cc). The readers return nullopt for text that
// is not exactly such a form.
std::optional<Value> integerFromText(std::string_view text);
std::optional<double> realFromText(std::string_view text);
std::optional<double> dateFromText(std::string_view text);
std::optional<Bytes> bytesFromBase64(std::string_view text);

void appendInteger(std::string& out, const Value& integer);
void appendReal(std::string& out, double d);
// False when the date lies outside the years the text form can carry.
bool appendDate(std::string& out, double secondsSince2001);
// Lines of at most 76 characters less eight per indent level (at most eight levels), each
// behind the indent's tabs and ending with a line feed.
void appendBase64Lines(std::string& out, const Bytes& bytes, int indent);

}  // namespace tavlen::plist::internal
