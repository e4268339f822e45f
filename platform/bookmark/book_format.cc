// Rules kept by the reader, since bookmark data comes from files anyone can edit:
//  1. Every offset and length is checked against the data's size before it is read, with
//     arithmetic that cannot overflow.
//  2. Tables of contents are followed forward only, and at most kMaxTocs of them.
//  3. Arrays are capped at kMaxArray elements; components must be non-empty UTF-8 names with
//     no "/" or NUL and never "." or "..", so the path they make is the path they say.

#include "platform/bookmark/book_format.h"

#include <cstring>

#include "platform/foundation/bytes.h"
#include "platform/text/utf8.h"

namespace tavlen::bookmark {
namespace {

using bytes::getLittle;
using bytes::putLittle;
using bytes::setLittle;

constexpr uint32_t kTocMagic = 0xFFFFFFFE;
constexpr uint32_t kMainTocId = 1;
constexpr int kMaxTocs = 8;
constexpr uint32_t kMaxArray = 4096;
// The size the writer uses. The reader takes the size from the data and accepts others from 16 up.
constexpr uint32_t kHeaderSize = 48;
constexpr uint32_t kVersion = 0x10040000;

constexpr uint32_t kTypeString = 0x0101;
constexpr uint32_t kTypeBytes = 0x0201;
constexpr uint32_t kTypeInt32 = 0x0303;
constexpr uint32_t kTypeInt64 = 0x0304;
constexpr uint32_t kTypeArray = 0x0601;

constexpr uint32_t kKeyPath = 0x1004;
constexpr uint32_t kKeyFileIds = 0x1005;
constexpr uint32_t kKeyResourceFlags = 0x1010;
constexpr uint32_t kKeyCreationOptions = 0xD010;
constexpr int32_t kMinimalBookmarkOptions = 0x20000000;

// Holds a view of the caller's bytes, which must outlive it. Offsets inside the data count from
// the end of the header, so base_ has to be set before at_ or record is used.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}

  std::optional<BookContents> read() {
    uint32_t total, header;
    // Reading the word at 12 proves that there are at least 16 bytes, so the memcmp that follows
    // stays inside the data.
    if (!u32(4, total) || !u32(12, header) || std::memcmp(d_.data(), "book", 4) != 0)
      return std::nullopt;
    if (total > d_.size() || header < 16 || header > total)
      return std::nullopt;
    // Narrows the view to the stated total. Bytes after it are ignored, and later bounds checks
    // refuse offsets that lead there.
    d_ = d_.first(total);
    base_ = header;
    uint32_t toc;
    if (!u32(base_, toc))
      return std::nullopt;
    for (int n = 0; n < kMaxTocs; ++n) {
      uint32_t magic, id, next, count;
      size_t at;
      if (!at_(toc, 20, at) || !u32(at + 4, magic) || !u32(at + 8, id) || !u32(at + 12, next) ||
          !u32(at + 16, count) || magic != kTocMagic)
        return std::nullopt;
      // Dividing the space left avoids a product that could overflow. With 40 bytes after the
      // table's head, 40 / 12 allows 3 entries and a count of 4 is refused.
      if (count > (d_.size() - at - 20) / 12)
        return std::nullopt;
      // The first table with this id decides the result; tables before it are passed over.
      if (id == kMainTocId)
        return contents(at + 20, count);
      if (next <= toc)  // forward only: no loops
        return std::nullopt;
      // Reached only with a larger offset. A next of 0, which the writer puts in its table, ends
      // the search with nullopt above.
      toc = next;
    }
    return std::nullopt;
  }

 private:
  bool u32(size_t at, uint32_t& v) const {
    // The order matters: the subtraction would wrap round if at were beyond the end.
    if (at > d_.size() || d_.size() - at < 4)
      return false;
    v = static_cast<uint32_t>(getLittle(d_.data() + at, 4));
    return true;
  }

  // Absolute position of an offset counted from the end of the header, with n bytes after it.
  bool at_(uint32_t offset, size_t n, size_t& at) const {
    // Widened before the addition, so that with a 64-bit size_t a huge offset gives a position
    // past the end and not a wrapped one near the start.
    at = static_cast<size_t>(base_) + offset;
    return at <= d_.size() && d_.size() - at >= n;
  }

  // The data is a view into d_ and is not copied.
  struct Record {
    uint32_t type = 0;
    std::span<const uint8_t> data;
  };

  std::optional<Record> record(uint32_t offset) const {
    size_t at;
    uint32_t length, type;
    if (!at_(offset, 8, at) || !u32(at, length) || !u32(at + 4, type))
      return std::nullopt;
    // The length leaves out the 8 bytes of length and type. at_ has shown that those are present,
    // so the subtraction cannot go below zero.
    if (d_.size() - at - 8 < length)
      return std::nullopt;
    return Record{type, d_.subspan(at + 8, length)};
  }

  // The array's data is a list of 4-byte offsets to other records. Their types are left to the
  // caller to check, and a nested array is not followed, so there is no recursion.
  std::optional<std::vector<Record>> array(uint32_t offset) const {
    auto r = record(offset);
    if (!r || r->type != kTypeArray || r->data.size() % 4 != 0 || r->data.size() / 4 > kMaxArray)
      return std::nullopt;
    std::vector<Record> items;
    for (size_t i = 0; i < r->data.size(); i += 4) {
      auto item = record(static_cast<uint32_t>(getLittle(r->data.data() + i, 4)));
      if (!item)
        return std::nullopt;
      items.push_back(*item);
    }
    return items;
  }

  // An entry takes 12 bytes: key, offset and a third word that is not read. Unknown keys are
  // skipped, and a repeated path or identifier key adds to what was read before.
  std::optional<BookContents> contents(size_t entries, uint32_t count) const {
    BookContents c;
    bool havePath = false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t key = 0, offset = 0;
      // The product stays within 32 bits, because read() limited count by the space left in a
      // total that is itself a 32-bit value.
      if (!u32(entries + 12 * i, key) || !u32(entries + 12 * i + 4, offset))
        return std::nullopt;
      if (key == kKeyPath) {
        auto items = array(offset);
        if (!items)
          return std::nullopt;
        for (const Record& r : *items) {
          std::string name(r.data.begin(), r.data.end());
          // The explicit length of 2 keeps the NUL in the set of forbidden characters; built from
          // the literal alone, the string would end before it.
          if (r.type != kTypeString || name.empty() || name == "." || name == ".." ||
              name.find_first_of(std::string("/\0", 2)) != std::string::npos ||
              !text::validUtf8(name))
            return std::nullopt;
          c.components.push_back(std::move(name));
        }
        havePath = true;
      } else if (key == kKeyFileIds) {
        auto items = array(offset);
        if (!items)
          return std::nullopt;
        for (const Record& r : *items) {
          // A malformed identifier rejects the whole bookmark, unlike malformed flags, which are
          // ignored below.
          if (r.type != kTypeInt64 || r.data.size() != 8)
            return std::nullopt;
          c.fileIds.push_back(static_cast<int64_t>(getLittle(r.data.data(), 8)));
        }
      } else if (key == kKeyResourceFlags) {
        auto r = record(offset);
        if (r && r->type == kTypeBytes && r->data.size() >= 8)
          c.resourceFlags = getLittle(r->data.data(), 8);
      }
    }
    // The path key is required, but its array may be empty: that is the bookmark of "/".
    if (!havePath)
      return std::nullopt;
    return c;
  }

  std::span<const uint8_t> d_;
  uint32_t base_ = 0;
};

class Writer {
 public:
  // Reserves the header and the word after it for the table's offset. finish fills both in, and
  // the first record therefore gets offset 4.
  Writer() : out_(kHeaderSize + 4, 0) {}

  // The stored length is the unpadded one; zeros then bring the next record to a multiple of 4. A
  // first record holding "tavlen" takes 8 + 6 bytes, is padded to 16, and puts the next at offset
  // 20.
  uint32_t add(uint32_t type, std::span<const uint8_t> data) {
    uint32_t offset = static_cast<uint32_t>(out_.size() - kHeaderSize);
    put32(static_cast<uint32_t>(data.size()));
    put32(type);
    out_.insert(out_.end(), data.begin(), data.end());
    while (out_.size() % 4)
      out_.push_back(0);
    return offset;
  }

  // The elements must have been added already, as the array stores their offsets.
  uint32_t addArray(const std::vector<uint32_t>& offsets) {
    std::vector<uint8_t> b;
    for (uint32_t o : offsets)
      putLittle(b, o, 4);
    return add(kTypeArray, b);
  }

  std::vector<uint8_t> finish(std::vector<std::pair<uint32_t, uint32_t>> entries) {
    uint32_t toc = static_cast<uint32_t>(out_.size() - kHeaderSize);
    // The length leaves out its own word and the magic, as records do with their first 8 bytes:
    // for 2 entries it is 20 + 24 - 8 = 36.
    put32(static_cast<uint32_t>(20 + 12 * entries.size() - 8));
    put32(kTocMagic);
    put32(kMainTocId);
    put32(0);
    put32(static_cast<uint32_t>(entries.size()));
    for (auto [key, offset] : entries) {  // entries come sorted by key
      put32(key);
      put32(offset);
      put32(0);
    }
    // The header comes last because the total size is known only now.
    std::memcpy(out_.data(), "book", 4);
    setLittle(out_.data() + 4, out_.size(), 4);
    setLittle(out_.data() + 8, kVersion, 4);
    setLittle(out_.data() + 12, kHeaderSize, 4);
    setLittle(out_.data() + kHeaderSize, toc, 4);
    // The buffer is moved out, so the writer must not be used afterwards.
    return std::move(out_);
  }

 private:
  void put32(uint32_t v) { putLittle(out_, v, 4); }
  std::vector<uint8_t> out_;
};

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b;
  putLittle(b, v, 8);
  return b;
}

}  // namespace

std::optional<BookContents> readBook(std::span<const uint8_t> data) {
  return Reader(data).read();
}

// Values are added before the table that points to them. The options record is written first but
// its entry goes last, which keeps the keys in ascending order.
std::vector<uint8_t> writeBook(const BookContents& c) {
  Writer w;
  std::vector<uint8_t> options;
  putLittle(options, static_cast<uint32_t>(kMinimalBookmarkOptions), 4);
  uint32_t optionsAt = w.add(kTypeInt32, options);
  std::vector<uint32_t> names, ids;
  for (const std::string& name : c.components)
    names.push_back(
        w.add(kTypeString, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size())));
  uint32_t pathAt = w.addArray(names);
  for (int64_t id : c.fileIds)
    ids.push_back(w.add(kTypeInt64, le64(static_cast<uint64_t>(id))));
  std::vector<std::pair<uint32_t, uint32_t>> entries{{kKeyPath, pathAt}};
  // Without identifiers the key is left out altogether, and a reader ends up with an empty list.
  if (!c.fileIds.empty())
    entries.emplace_back(kKeyFileIds, w.addArray(ids));
  // Tests whether flags are present and not whether they are nonzero, so a recorded 0 is written
  // as well.
  if (c.resourceFlags) {
    // flags, the mask of flags that are known (the four kinds), and a reserved word
    std::vector<uint8_t> flags = le64(*c.resourceFlags), mask = le64(0x0F), zero = le64(0);
    flags.insert(flags.end(), mask.begin(), mask.end());
    flags.insert(flags.end(), zero.begin(), zero.end());
    entries.emplace_back(kKeyResourceFlags, w.add(kTypeBytes, flags));
  }
  entries.emplace_back(kKeyCreationOptions, optionsAt);
  return w.finish(entries);
}

// Joins the names without checking them; readBook has already refused those that would change the
// path's meaning.
std::string pathOf(const BookContents& c) {
  std::string p;
  for (const std::string& name : c.components)
    p += "/" + name;
  return p.empty() ? "/" : p;
}

}  // namespace tavlen::bookmark
