// Reads XML property lists; expat does the XML, this file the property list.
//
// Rules kept here, since a property list may come from anywhere:
//  1. Nothing outside the input is ever read: no DTD, no external or parameter entity. A DOCTYPE
//     is allowed and ignored, but any entity declaration ends the parse, so no entity can expand
//     (billion laughs); references are the five predefined entities and character references.
//  2. Strict, as the platform's own parser is: the root element is <plist> holding exactly one
//     value; only the property-list tags; no text outside <key>, <string> and the other leaves;
//     dictionaries alternate <key> and value; a leaf's text must be exactly its form
//     (xml_text.cc). Anything else is the corrupt-file error, never a guess.
//  3. Values nest at most kMaxDepth deep. expat does not recurse, and no entity expands, so
//     the number of values and the memory they take grow with the input's size, no faster.
//  4. UTF-8 with or without a byte-order mark, and UTF-16 with one; expat checks every
//     character, so the text handed on is valid UTF-8 without NUL or unpaired surrogates.

#include <expat.h>

#include <cstring>
#include <optional>

#include "platform/plist/codec.h"
#include "platform/plist/internal.h"

namespace tavlen::plist::internal {
namespace {

enum class Tag { Plist, Dict, Array, Key, String, Data, Date, Integer, Real, True, False };

std::optional<Tag> tagNamed(const char* name) {
  static const struct {
    const char* name;
    Tag tag;
  } kTags[] = {{"plist", Tag::Plist}, {"dict", Tag::Dict},       {"array", Tag::Array},
               {"key", Tag::Key},     {"string", Tag::String},   {"data", Tag::Data},
               {"date", Tag::Date},   {"integer", Tag::Integer}, {"real", Tag::Real},
               {"true", Tag::True},   {"false", Tag::False}};
  for (const auto& t : kTags)
    if (std::strcmp(name, t.name) == 0)
      return t.tag;
  return std::nullopt;
}

bool holdsText(Tag t) {
  return t == Tag::Key || t == Tag::String || t == Tag::Data || t == Tag::Date ||
         t == Tag::Integer || t == Tag::Real;
}

bool isContainer(Tag t) {
  return t == Tag::Dict || t == Tag::Array;
}

bool allSpace(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
      return false;
  return true;
}

// An open <plist>, <dict> or <array>; a leaf is never a frame, since nothing nests in it.
struct Frame {
  Tag tag;
  Array array;                     // an <array>'s values
  DictionaryBuilder dict;          // a <dict>'s entries
  std::optional<std::string> key;  // a <dict>'s key waiting for its value
  std::optional<Value> root;       // the <plist>'s value
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {
    // Line ends inside text come back from expat as "\n" (XML's rule); the platform keeps them
    // as written. The raw input says which they were, in units of its encoding.
    if (bytes.size() >= 2 &&
        ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE))) {
      unit_ = 2;
      bigEndian_ = bytes[0] == 0xFE;
    }
  }

  Value run() {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p)
      throw std::bad_alloc();
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(p, &Reader::onStart, &Reader::onEnd);
    XML_SetCharacterDataHandler(p, &Reader::onText);
    XML_SetEntityDeclHandler(p, &Reader::onEntityDecl);
    XML_SetSkippedEntityHandler(p, &Reader::onSkippedEntity);
    XML_Status status = XML_Parse(p, reinterpret_cast<const char*>(bytes_.data()),
                                  static_cast<int>(bytes_.size()), XML_TRUE);
    std::string why = error_;
    if (status != XML_STATUS_OK && why.empty())
      why = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(p));
    XML_ParserFree(p);
    if (!why.empty())
      corrupt(why);
    if (!root_)
      corrupt("no <plist> element");
    return std::move(*root_);
  }

 private:
  void fail(const std::string& why) {
    if (error_.empty())
      error_ = why + " at line " + std::to_string(XML_GetCurrentLineNumber(parser_));
    XML_StopParser(parser_, XML_FALSE);
  }

  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<Reader*>(self)->start(name);
  }
  static void onEnd(void* self, const XML_Char*) { static_cast<Reader*>(self)->end(); }
  static void onText(void* self, const XML_Char* s, int n) {
    static_cast<Reader*>(self)->text(s, n);
  }
  static void onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->fail("an entity declaration");
  }
  static void onSkippedEntity(void* self, const XML_Char* name, int) {
    static_cast<Reader*>(self)->fail(std::string("an unknown entity &") + name + ";");
  }

  // After a failure expat may still report an element it had begun; nothing more is built.
  void start(const char* name) {
    if (!error_.empty())
      return;
    std::optional<Tag> tag = tagNamed(name);
    if (!tag)
      return fail(std::string("an unknown tag <") + name + ">");
    if (leaf_)
      return fail(std::string("<") + name + "> inside a value that is not a container");
    if (stack_.empty()) {
      if (*tag != Tag::Plist)
        return fail("the root element is not <plist>");
    } else {
      Frame& parent = stack_.back();
      if (*tag == Tag::Plist)
        return fail("<plist> inside another element");
      if (parent.tag == Tag::Plist && parent.root)
        return fail("more than one value in <plist>");
      if (parent.tag == Tag::Dict && (*tag == Tag::Key) == parent.key.has_value())
        return fail(parent.key ? "a key without a value" : "a value without a key");
      if (parent.tag != Tag::Dict && *tag == Tag::Key)
        return fail("<key> outside a dictionary");
      // Values count from 1 at the root, as in the binary reader.
      if (*tag != Tag::Key && stack_.size() > static_cast<size_t>(kMaxDepth))
        return fail("nesting too deep");
    }
    if (*tag == Tag::Plist || isContainer(*tag)) {
      stack_.emplace_back();
      stack_.back().tag = *tag;
    } else {
      leaf_ = *tag;
      text_.clear();
    }
  }

  void end() {
    if (!error_.empty())
      return;
    if (leaf_) {
      Tag tag = *leaf_;
      leaf_.reset();
      if (tag == Tag::Key) {
        stack_.back().key = std::move(text_);
        text_ = std::string();
      } else if (std::optional<Value> v = leaf(tag)) {
        deliver(std::move(*v));
      }
      return;
    }
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.tag == Tag::Plist) {
      if (!f.root)
        return fail("an empty <plist>");
      root_ = std::move(f.root);
    } else if (f.tag == Tag::Array) {
      deliver(Value(std::move(f.array)));
    } else if (f.key) {
      fail("a key without a value");
    } else {
      deliver(Value(f.dict.take()));
    }
  }

  void deliver(Value v) {
    Frame& parent = stack_.back();
    if (parent.tag == Tag::Plist) {
      parent.root = std::move(v);
    } else if (parent.tag == Tag::Array) {
      parent.array.append(std::move(v));
    } else {
      parent.dict.add(std::move(*parent.key), std::move(v));
      parent.key.reset();
    }
  }

  std::optional<Value> leaf(Tag tag) {
    switch (tag) {
      case Tag::String: {
        Value v(std::move(text_));
        text_ = std::string();
        return v;
      }
      case Tag::True: return Value(true);
      case Tag::False: return Value(false);
      case Tag::Integer:
        if (std::optional<Value> i = integerFromText(text_))
          return i;
        fail("a malformed <integer>");
        return std::nullopt;
      case Tag::Real:
        if (std::optional<double> r = realFromText(text_))
          return Value(*r);
        fail("a malformed <real>");
        return std::nullopt;
      case Tag::Date:
        if (std::optional<double> d = dateFromText(text_))
          return Value(Date{*d});
        fail("a malformed <date>");
        return std::nullopt;
      case Tag::Data:
        if (std::optional<Bytes> b = bytesFromBase64(text_))
          return Value(std::move(*b));
        fail("malformed base64 in <data>");
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  void text(const char* s, int n) {
    if (!error_.empty() || stack_.empty())
      return;  // expat allows only white space outside the root element
    if (!leaf_ || !holdsText(*leaf_)) {
      if (leaf_ || !allSpace(s, n))
        fail("text outside a value");
      return;
    }
    if (n == 1 && *s == '\n')
      return newline(text_);
    text_.append(s, static_cast<size_t>(n));
  }

  // A line end as the input wrote it: "\n", "\r\n" or "\r" (a reference such as "&#10;" is
  // itself, not a line end).
  void newline(std::string& out) {
    size_t at = static_cast<size_t>(XML_GetCurrentByteIndex(parser_));
    size_t count = static_cast<size_t>(XML_GetCurrentByteCount(parser_));
    if (at + unit_ > bytes_.size() || count == 0) {
      out += '\n';
      return;
    }
    uint8_t first = bytes_[at + (unit_ == 2 && bigEndian_ ? 1 : 0)];
    if (first != '\r')
      out += '\n';
    else
      out += count == 2 * unit_ ? "\r\n" : "\r";
  }

  std::span<const uint8_t> bytes_;
  size_t unit_ = 1;
  bool bigEndian_ = false;
  XML_Parser parser_ = nullptr;
  std::vector<Frame> stack_;
  std::optional<Tag> leaf_;  // the leaf element open now
  std::string text_;         // its text
  std::optional<Value> root_;
  std::string error_;
};

}  // namespace

Value readXml(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX))
    corrupt("the data is too large");
  return Reader(bytes).run();
}

}  // namespace tavlen::plist::internal
