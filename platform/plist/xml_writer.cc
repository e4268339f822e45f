// Writes XML property lists laid out as the platform lays them out: its prolog and DOCTYPE, one
// element per line indented with tabs, <dict/> and <array/> when empty, base64 data in lines,
// and the leaf forms of xml_text.cc. Dictionaries keep their keys in the tree's order.
//
// Rules kept here, so that what is written reads back as the same tree:
//  1. Text is valid UTF-8 holding only characters XML can carry: no NUL or other control
//     character but tab, line feed and carriage return, no U+FFFE or U+FFFF. Anything else is
//     refused, never dropped or replaced.
//  2. "&", "<" and ">" are escaped, and so is a carriage return ("&#13;"), which XML readers
//     would otherwise turn into a line feed.
//  3. Dates are written only within the years the reader accepts; nesting is bounded by
//     kMaxDepth, as on reading.

#include <algorithm>

#include "platform/plist/codec.h"
#include "platform/plist/internal.h"
#include "platform/text/utf8.h"

namespace tavlen::plist::internal {
namespace {

constexpr std::string_view kProlog =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Whether the character that starts at s[i] is one XML cannot carry.
bool forbiddenInXml(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20)
    return c != '\t' && c != '\n' && c != '\r';
  // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
  return c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE;
}

class Writer {
 public:
  std::vector<uint8_t> run(const Value& root) {
    out_.reserve(kProlog.size() + sizeEstimate(root, 0) + 16);
    out_ += kProlog;
    value(root, 0);
    out_ += "</plist>\n";
    const auto* begin = reinterpret_cast<const uint8_t*>(out_.data());
    return std::vector<uint8_t>(begin, begin + out_.size());
  }

 private:
  // About the size of a value's text, so that the output grows in one allocation, not by
  // doubling through copies of a large file.
  static size_t sizeEstimate(const Value& v, int level) {
    size_t tabs = static_cast<size_t>(level);
    size_t n = 2 * tabs + 24;
    if (const Dictionary* d = v.dictionary())
      for (size_t i = 0; i < d->size(); ++i)
        n += d->keyAt(i).size() + tabs + 13 + sizeEstimate(d->valueAt(i), level + 1);
    else if (const Array* a = v.array())
      for (const Value& item : *a)
        n += sizeEstimate(item, level + 1);
    else if (const std::string* s = v.string())
      n += s->size();
    else if (const Bytes* b = v.data())
      n += b->size() / 3 * 4 + 4 + (b->size() / 36 + 1) * (std::min<size_t>(tabs, 8) + 1);
    return n;
  }

  void indent(int level) { out_.append(static_cast<size_t>(level), '\t'); }

  void escaped(const std::string& s, const char* what) {
    if (!text::validUtf8(s))
      invalid(std::string(what) + " is not valid UTF-8");
    size_t plain = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const char* entity = nullptr;
      switch (s[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '\r': entity = "&#13;"; break;
        default:
          if (forbiddenInXml(s, i))
            invalid(std::string(what) + " holds a character XML cannot carry");
          continue;
      }
      out_.append(s, plain, i - plain);
      out_ += entity;
      plain = i + 1;
    }
    out_.append(s, plain, s.size() - plain);
  }

  void leaf(const char* tag, const std::string& text) {
    out_ += '<';
    out_ += tag;
    out_ += '>';
    out_ += text;
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
  }

  void value(const Value& v, int level) {
    if (level >= kMaxDepth)
      invalid("nesting too deep");
    indent(level);
    std::string text;
    switch (v.kind()) {
      case Kind::Dictionary: {
        const Dictionary& d = *v.dictionary();
        if (d.empty()) {
          out_ += "<dict/>\n";
          return;
        }
        out_ += "<dict>\n";
        for (size_t i = 0; i < d.size(); ++i) {
          indent(level + 1);
          out_ += "<key>";
          escaped(d.keyAt(i), "a dictionary key");
          out_ += "</key>\n";
          value(d.valueAt(i), level + 1);
        }
        indent(level);
        out_ += "</dict>\n";
        return;
      }
      case Kind::Array: {
        const Array& a = *v.array();
        if (a.empty()) {
          out_ += "<array/>\n";
          return;
        }
        out_ += "<array>\n";
        for (const Value& item : a)
          value(item, level + 1);
        indent(level);
        out_ += "</array>\n";
        return;
      }
      case Kind::String:
        out_ += "<string>";
        escaped(*v.string(), "a string");
        out_ += "</string>\n";
        return;
      case Kind::Data:
        out_ += "<data>\n";
        appendBase64Lines(out_, *v.data(), level);
        indent(level);
        out_ += "</data>\n";
        return;
      case Kind::Integer: appendInteger(text, v); return leaf("integer", text);
      case Kind::Real: appendReal(text, *v.real()); return leaf("real", text);
      case Kind::Boolean: out_ += *v.boolean() ? "<true/>\n" : "<false/>\n"; return;
      case Kind::Date:
        if (!appendDate(text, v.date()->secondsSince2001))
          invalid("a date is outside the years an XML property list can hold");
        return leaf("date", text);
    }
    invalid("unknown kind");
  }

  std::string out_;
};

}  // namespace

std::vector<uint8_t> writeXml(const Value& root) {
  return Writer().run(root);
}

}  // namespace tavlen::plist::internal
