// Moves value trees across libplist 2.2, which reads and writes XML for us. libplist reports no
// errors (a NULL result) and trusts what it is given, so both directions check what crosses: XML
// nesting is bounded before it is handed over (xml_check.cc), and strings are checked on the
// way out.

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "platform/foundation/error.h"
#include "platform/plist/codec.h"
#include "platform/plist/internal.h"
#include "platform/text/utf8.h"

namespace plist {
namespace internal {
namespace {

// plist_t is a plain void pointer, so the smart pointer is over void. Freeing a node frees its
// children too, so only a root or a node not yet attached may be owned this way.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::string takeString(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// Copies the tree under node, which stays owned by the caller. readXml starts at depth 1, so
// kMaxDepth levels pass and the next one is refused.
Value fromNode(plist_t node, int depth) {
  if (depth > kMaxDepth)
    corrupt("nesting too deep");
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Dictionary d;
      std::unordered_set<std::string> seen;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // The iterator is a separate allocation. Owning it here releases it even when corrupt throws
      // from a nested call.
      std::unique_ptr<void, decltype(&std::free)> ownedIter(it, &std::free);
      for (;;) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, it, &key, &child);
        // A null child, not a null key, marks the end of the dictionary.
        if (!child) {
          std::free(key);
          break;
        }
        std::string k = takeString(key);
        if (!text::validUtf8(k))
          corrupt("dictionary key is not valid UTF-8");
        Value v = fromNode(child, depth + 1);
        // A key seen for the first time is appended without a search, which keeps large
        // dictionaries linear. A repeated one goes through set, so no key is appended twice.
        if (seen.insert(k).second)
          d.appendUnchecked(std::move(k), std::move(v));
        else
          d.set(k, std::move(v));
      }
      return d;
    }
    case PLIST_ARRAY: {
      Array a;
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i)
        a.append(fromNode(plist_array_get_item(node, i), depth + 1));
      return a;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string v = takeString(s);
      if (!text::validUtf8(v))
        corrupt("string is not valid UTF-8");
      return v;
    }
    case PLIST_DATA: {
      char* p = nullptr;
      uint64_t n = 0;
      plist_get_data_val(node, &p, &n);
      // With a null buffer the length is taken as 0, giving empty data whatever n says.
      Bytes b(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + (p ? n : 0));
      std::free(p);
      return b;
    }
    case PLIST_UINT: {
      // libplist keeps integers as 64-bit patterns; the platform's are signed.
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // The pattern of 2^64 - 1 becomes -1; toNode makes the opposite cast when writing.
      return static_cast<int64_t>(u);
    }
    case PLIST_REAL: {
      double r = 0;
      plist_get_real_val(node, &r);
      return r;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_DATE: {
      // A date of -10.25 arrives as sec -10 and usec 250000, so the fraction must be subtracted;
      // adding it would give -9.75.
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist hands out the fraction of a date before 2001 without its sign.
      return Date{sec < 0 ? sec - usec / 1e6 : sec + usec / 1e6};
    }
    default:
      corrupt("unsupported object kind");
  }
}

[[noreturn]] void invalid(const std::string& why) {
  throw platform::Error(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                        "The data couldn't be written because it isn't in the correct format. (" +
                            why + ")");
}

// libplist takes C strings, so text with a NUL inside would be silently cut there. The caller's
// what names the offending part in the message.
void checkWritableString(const std::string& s, const char* what) {
  if (s.find('\0') != std::string::npos)
    invalid(std::string(what) + " holds a NUL character");
  if (!text::validUtf8(s))
    invalid(std::string(what) + " is not valid UTF-8");
}

// Returns a node the caller owns until it is attached to a container, which then takes it over.
plist_t toNode(const Value& v, int depth) {
  if (depth > kMaxDepth)
    invalid("nesting too deep");
  switch (v.kind()) {
    case Kind::Dictionary: {
      // Held by a smart pointer while the children are built: if one of them throws, this node and
      // those already attached are freed. release() hands it over only once it is complete.
      PlistPtr d(plist_new_dict());
      const Dictionary& dict = *v.dictionary();
      for (size_t i = 0; i < dict.size(); ++i) {
        checkWritableString(dict.keyAt(i), "a dictionary key");
        plist_dict_set_item(d.get(), dict.keyAt(i).c_str(), toNode(dict.valueAt(i), depth + 1));
      }
      return d.release();
    }
    case Kind::Array: {
      PlistPtr a(plist_new_array());
      for (const Value& item : *v.array())
        plist_array_append_item(a.get(), toNode(item, depth + 1));
      return a.release();
    }
    case Kind::String:
      checkWritableString(*v.string(), "a string");
      return plist_new_string(v.string()->c_str());
    case Kind::Data: {
      const Bytes& b = *v.data();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Kind::Integer:
      return plist_new_uint(static_cast<uint64_t>(*v.integer()));
    case Kind::Real:
      return plist_new_real(*v.real());
    case Kind::Boolean:
      return plist_new_bool(*v.boolean() ? 1 : 0);
    case Kind::Date: {
      // libplist takes whole seconds as a 32-bit number; refuse what it would wrap.
      double t = v.date()->secondsSince2001;
      // Rounding down keeps the fraction positive: -1.25 becomes -2 seconds and 750000
      // microseconds.
      double sec = std::floor(t);
      // Written as a negated range test so that NaN, which fails every comparison, is refused
      // along with infinities and large values.
      if (!(sec >= INT32_MIN && sec <= INT32_MAX))
        invalid("a date is out of range");
      return plist_new_date(static_cast<int32_t>(sec),
                            static_cast<int32_t>(std::lround((t - sec) * 1e6)));
    }
  }
  invalid("unknown kind");
}

}  // namespace

Value readXml(std::span<const uint8_t> bytes) {
  // The length is passed on as 32 bits. Without this check, 4 GiB plus 10 bytes would be read as
  // 10 bytes.
  if (bytes.size() > UINT32_MAX)
    corrupt("the data is too large");
  plist_t root = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                 &root);
  if (!root)
    corrupt("not a valid XML property list");
  // Owned before the conversion, since fromNode throws on bad UTF-8 or deep nesting.
  PlistPtr owned(root);
  return fromNode(root, 1);
}

std::vector<uint8_t> writeXml(const Value& root) {
  PlistPtr node(toNode(root, 1));
  char* out = nullptr;
  uint32_t n = 0;
  plist_to_xml(node.get(), &out, &n);
  if (!out)
    invalid("the property list could not be written");
  // The buffer belongs to libplist, so it is copied out and then released with libplist's own
  // function.
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + n);
  plist_to_xml_free(out);
  return bytes;
}

}  // namespace internal
}  // namespace plist
