/*
 * Turns the bytes of one message into a Message, or into the first error met. The fixed header is
 * checked first, which gives the total size; then a single Reader walks the header fields as an
 * ordinary a(yv) value, readHeaderFields copies the known ones into the Message, and the same
 * Reader goes on through the body, guided by the signature found there. Signatures are validated
 * before any value is read by them, and the value-reading code relies on that.
 */
#include "platform/dbus/message_parser.h"

#include <cstring>

namespace tavlen::dbus {

namespace {

constexpr size_t kMaxArrayLength = 64u << 20;  // the protocol's limit on one array
// The same as the largest length that the one-byte prefix of a signature can express.
constexpr size_t kMaxSignatureLength = 255;
constexpr int kMaxDepth = 64;
constexpr int kMaxNesting = 32;  // arrays, and structs, each
constexpr size_t npos = std::string_view::npos;

bool basicType(char c) {
  // strchr also finds the terminating NUL, so a zero c has to be ruled out first.
  return c && std::strchr("ybnqiuxtdsogh", c);
}

size_t alignmentOf(char c) {
  switch (c) {
    case 'n':
    case 'q': return 2;
    case 'b':
    case 'i':
    case 'u':
    case 's':
    case 'o':
    case 'a':
    case 'h': return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{': return 8;
    default: return 1;  // y g v
  }
}

// The end of the single complete type that starts at i, or npos.
size_t completeTypeEnd(std::string_view sig, size_t i, int arrays, int structs) {
  // The two counters are passed by value, so they measure nesting and not how many containers
  // stand side by side. A dict entry counts as a struct and is accepted only right after an 'a'.
  // For "a{sv}s" from 0, the key is at 2, the value type ends at 4 where the '}' stands, and the
  // result is 5, the start of the next type.
  if (i >= sig.size())
    return npos;
  char c = sig[i];
  if (basicType(c) || c == 'v')
    return i + 1;
  if (c == 'a') {
    if (++arrays > kMaxNesting)
      return npos;
    if (i + 1 < sig.size() && sig[i + 1] == '{') {
      if (++structs > kMaxNesting || i + 2 >= sig.size() || !basicType(sig[i + 2]))
        return npos;
      size_t end = completeTypeEnd(sig, i + 3, arrays, structs);
      if (end == npos || end >= sig.size() || sig[end] != '}')
        return npos;
      return end + 1;
    }
    return completeTypeEnd(sig, i + 1, arrays, structs);
  }
  if (c == '(') {
    if (++structs > kMaxNesting)
      return npos;
    size_t j = i + 1;
    if (j < sig.size() && sig[j] == ')')
      return npos;  // no empty structs
    while (j < sig.size() && sig[j] != ')') {
      j = completeTypeEnd(sig, j, arrays, structs);
      if (j == npos)
        return npos;
    }
    // Running out of characters before the ')' means an unclosed struct.
    return j < sig.size() ? j + 1 : npos;
  }
  return npos;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    // n is the number of continuation bytes that the lead byte calls for; 9 marks a byte that
    // cannot lead.
    size_t n = b < 0x80             ? 0
               : (b & 0xE0) == 0xC0 ? 1
               : (b & 0xF0) == 0xE0 ? 2
               : (b & 0xF8) == 0xF0 ? 3
                                    : 9;
    if (n == 9 || s.size() - i - 1 < n)
      return false;
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for n of 1, 2 or 3.
    uint32_t cp = n == 0 ? b : b & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // The smallest code point that needs each length, so that overlong forms are refused: C0 AF
    // decodes to 0x2F, which is below 0x80.
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A cursor over the whole message. Positions count from the message start, so alignment can be
// computed from pos_ directly, and pos_ never passes end_. After a failure the Reader is not meant
// to be used further: end_ may still be narrowed to an inner array.
class Reader {
 public:
  Reader(std::span<const uint8_t> data, size_t pos, bool bigEndian)
      : data_(data), pos_(pos), end_(data.size()), big_(bigEndian) {}

  ParseError error = ParseError::kNone;
  size_t pos() const { return pos_; }
  size_t end() const { return end_; }

  // Keeps the first error, so a caller that fails again on the way out does not hide the cause. It
  // returns false so that it can end a return statement.
  bool fail(ParseError e) {
    if (error == ParseError::kNone)
      error = e;
    return false;
  }

  bool align(size_t n) {
    // Rounds up to a multiple of n: position 13 with n = 8 gives 16, and 16 stays 16.
    size_t to = (pos_ + n - 1) / n * n;
    if (to > end_)
      return fail(ParseError::kTruncated);
    for (; pos_ < to; ++pos_)
      if (data_[pos_])
        return fail(ParseError::kPadding);
    return true;
  }

  bool take(size_t n, const uint8_t** p) {
    // Compares with what is left instead of adding n to pos_, which could wrap for a huge n.
    if (end_ - pos_ < n)
      return fail(ParseError::kTruncated);
    *p = data_.data() + pos_;
    pos_ += n;
    return true;
  }

  // Each fixed-size number is aligned to its own size, so n serves for both.
  bool number(size_t n, uint64_t* v) {
    const uint8_t* p;
    if (!align(n) || !take(n, &p))
      return false;
    *v = 0;
    // Folds the bytes in from the most significant down, which is the first byte in big-endian
    // order and the last in little-endian.
    for (size_t i = 0; i < n; ++i)
      *v = *v << 8 | p[big_ ? i : n - 1 - i];
    return true;
  }

  // A string of the given length followed by its NUL, with no NUL inside.
  bool text(size_t length, std::string* out) {
    const uint8_t* p;
    // The first test keeps length + 1 from wrapping. A length equal to what is left passes it, and
    // take then fails for want of the NUL.
    if (length > end_ - pos_ || !take(length + 1, &p))
      return fail(ParseError::kTruncated);
    if (p[length] != 0 || std::memchr(p, 0, length))
      return fail(ParseError::kValue);
    out->assign(reinterpret_cast<const char*>(p), length);
    return true;
  }

  bool signatureText(std::string* out) {
    uint64_t length;
    if (!number(1, &length) || !text(length, out))
      return false;
    return validSignature(*out) || fail(ParseError::kSignature);
  }

  // One value of the single complete type sig.
  bool value(std::string_view sig, int depth, Value* out) {
    // Counts containers as well as basic values, over header and body together, since one Reader
    // reads both. This bounds the memory that a small message can make the tree of Values take.
    if (++values_ > kMaxValues)
      return fail(ParseError::kTooLarge);
    // Only containers are held to the depth limit, so a basic value may still sit at depth 64
    // inside the 64th container.
    if (std::strchr("va({", sig[0]) && depth >= kMaxDepth)
      return fail(ParseError::kTooDeep);
    out->signature = sig;
    switch (char c = sig[0]) {
      case 'y': return number(1, &out->number);
      case 'n':
      case 'q': return number(2, &out->number);
      case 'i':
      case 'u': return number(4, &out->number);
      case 'x':
      case 't':
      case 'd': return number(8, &out->number);
      case 'b': return number(4, &out->number) && (out->number <= 1 || fail(ParseError::kValue));
      case 's':
      case 'o': {
        uint64_t length;
        if (!number(4, &length) || !text(length, &out->text))
          return false;
        if (!validUtf8(out->text) || (c == 'o' && !validObjectPath(out->text)))
          return fail(ParseError::kValue);
        return true;
      }
      case 'g': return signatureText(&out->text);
      case 'v': {
        std::string inner;
        if (!signatureText(&inner))
          return false;
        // signatureText accepts any number of types, including none; a variant needs exactly one,
        // and the recursive call below reads the first character without checking for it.
        if (!validSignature(inner, true))
          return fail(ParseError::kSignature);
        out->children.resize(1);
        // The inner signature comes from the data, so the outer signature's nesting limits do not
        // cover it; depth is what stops a chain of variants.
        return value(inner, depth + 1, &out->children[0]);
      }
      case 'a': return array(sig, depth, out);
      case '(':
      case '{': return members(sig, depth, out);
      default: return fail(ParseError::kSignature);  // 'h': no descriptors were negotiated
    }
  }

 private:
  bool array(std::string_view sig, int depth, Value* out) {
    uint64_t length;
    if (!number(4, &length))
      return false;
    if (length > kMaxArrayLength)
      return fail(ParseError::kTooLarge);
    std::string_view element = sig.substr(1);
    // The padding is present even when the array is empty and is not part of its length, so the
    // length is compared with what is left only afterwards.
    if (!align(alignmentOf(element[0])))
      return false;
    if (length > end_ - pos_)
      return fail(ParseError::kTruncated);
    size_t arrayEnd = pos_ + length;
    // Bytes are copied in one go and count as a single value, so a large blob does not use up
    // kMaxValues.
    if (element == "y") {
      out->bytes.assign(data_.begin() + pos_, data_.begin() + arrayEnd);
      pos_ = arrayEnd;
      return true;
    }
    size_t outerEnd = end_;
    end_ = arrayEnd;  // an element running past the array is truncated
    // Every element takes at least one byte, since empty structs are not valid, so the loop
    // advances. It stops exactly at arrayEnd because no read can pass end_.
    while (pos_ < arrayEnd) {
      out->children.emplace_back();
      if (!value(element, depth + 1, &out->children.back()))
        return false;
    }
    end_ = outerEnd;
    return true;
  }

  bool members(std::string_view sig, int depth, Value* out) {
    if (!align(8))
      return false;
    // Serves structs and dict entries alike. The signature was validated before, so the closing
    // bracket is there and completeTypeEnd cannot return npos.
    for (size_t j = 1; sig[j] != ')' && sig[j] != '}';) {
      size_t next = completeTypeEnd(sig, j, 0, 0);
      out->children.emplace_back();
      if (!value(sig.substr(j, next - j), depth + 1, &out->children.back()))
        return false;
      j = next;
    }
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_;
  size_t end_;
  bool big_;
  size_t values_ = 0;
};

uint32_t u32At(std::span<const uint8_t> b, size_t at, bool big) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v = v << 8 | b[at + (big ? i : 3 - i)];
  return v;
}

// Sets *size only on success. It looks at no more than the first 16 bytes, so it can run before
// the rest has arrived.
ParseError checkFixedHeader(std::span<const uint8_t> b, size_t* size) {
  if (b.size() < kFixedHeaderSize)
    return ParseError::kTruncated;
  if ((b[0] != 'l' && b[0] != 'B') || b[3] != 1)
    return ParseError::kHeader;
  bool big = b[0] == 'B';
  // Held in 64 bits because the sum of two 32-bit lengths may not fit in 32.
  uint64_t fields = u32At(b, 12, big), body = u32At(b, 4, big);
  if (fields > kMaxArrayLength)
    return ParseError::kTooLarge;
  // The fields are padded to 8 before the body, even when the body is empty: 109 bytes of fields
  // and no body give 16 + 112 + 0 = 128.
  uint64_t total = kFixedHeaderSize + (fields + 7) / 8 * 8 + body;
  if (total > kMaxMessageSize)
    return ParseError::kTooLarge;
  *size = static_cast<size_t>(total);
  return ParseError::kNone;
}

// Takes the header fields this client reads; unknown codes are skipped, as the protocol asks.
ParseError readHeaderFields(const Value& fields, Message* m) {
  // One bit per field code, used to refuse duplicates and then to check for required fields.
  uint32_t seen = 0;
  for (const Value& f : fields.children) {
    // The array was read as a(yv), so each entry has a code and a variant, and the variant has
    // exactly one child.
    uint64_t code = f.children[0].number;
    const Value& v = f.children[1].children[0];
    static constexpr const char* kTypes[] = {"", "o", "s", "s", "s", "u", "s", "s", "g", "u"};
    if (code == 0)
      return ParseError::kHeader;
    // Beyond skipping unknown codes, this keeps the table index and the shift below in range.
    if (code >= std::size(kTypes))
      continue;
    if (v.signature != kTypes[code] || (seen & (1u << code)))
      return ParseError::kHeader;
    seen |= 1u << code;
    switch (code) {
      case 1: m->path = v.text; break;
      case 2: m->interface = v.text; break;
      case 3: m->member = v.text; break;
      case 4: m->errorName = v.text; break;
      case 5:
        if (v.number == 0)
          return ParseError::kHeader;
        m->replySerial = static_cast<uint32_t>(v.number);
        break;
      case 6: m->destination = v.text; break;
      case 7: m->sender = v.text; break;
      case 8: m->signature = v.text; break;
      case 9:
        if (v.number)
          return ParseError::kHeader;  // descriptors we never asked for
        break;
    }
  }
  auto has = [&](int code) { return (seen & (1u << code)) != 0; };
  bool complete = false;
  switch (m->type) {
    case MessageType::kMethodCall: complete = has(1) && has(3); break;
    case MessageType::kMethodReturn: complete = has(5); break;
    case MessageType::kError: complete = has(4) && has(5); break;
    case MessageType::kSignal: complete = has(1) && has(2) && has(3); break;
    default: complete = true; break;  // a type of a later protocol: nothing is required
  }
  return complete ? ParseError::kNone : ParseError::kHeader;
}

}  // namespace

bool validSignature(std::string_view signature, bool single) {
  if (signature.size() > kMaxSignatureLength)
    return false;
  size_t types = 0;
  // The body moves i to the next type while the loop header counts the types, so an empty
  // signature passes unless single is set.
  for (size_t i = 0; i < signature.size(); ++types) {
    i = completeTypeEnd(signature, i, 0, 0);
    if (i == npos)
      return false;
  }
  return !single || types == 1;
}

bool validObjectPath(std::string_view path) {
  if (path.empty() || path[0] != '/')
    return false;
  if (path.size() == 1)
    return true;
  // True right after a '/', which refuses both "/a//b" at its second slash and "/a/" at the end.
  // The root path "/" was accepted above.
  bool elementEmpty = true;
  for (size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      if (elementEmpty)
        return false;
      elementEmpty = true;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_') {
      elementEmpty = false;
    } else {
      return false;
    }
  }
  return !elementEmpty;
}

bool validString(std::string_view s) {
  // NUL is valid UTF-8, so it needs a search of its own.
  return s.find('\0') == std::string_view::npos && validUtf8(s);
}

std::optional<size_t> messageSize(std::span<const uint8_t> fixedHeader) {
  size_t size = 0;
  if (checkFixedHeader(fixedHeader, &size) != ParseError::kNone)
    return std::nullopt;
  return size;
}

ParseResult parseMessage(std::span<const uint8_t> bytes) {
  ParseResult result;
  size_t size = 0;
  if ((result.error = checkFixedHeader(bytes, &size)) != ParseError::kNone)
    return result;
  // The size is compared before anything past the fixed header is read, so a cut-off message is
  // reported as truncated wherever the cut falls.
  if (bytes.size() < size) {
    result.error = ParseError::kTruncated;
    return result;
  }
  if (bytes.size() > size) {
    result.error = ParseError::kTrailing;
    return result;
  }
  bool big = bytes[0] == 'B';
  Message& m = result.message;
  if (bytes[1] == 0) {
    result.error = ParseError::kHeader;
    return result;
  }
  // The enum's underlying type is uint8_t, so it can hold a type above 4, which readHeaderFields
  // then accepts.
  m.type = static_cast<MessageType>(bytes[1]);
  m.flags = bytes[2];
  m.serial = u32At(bytes, 8, big);
  if (m.serial == 0) {
    result.error = ParseError::kHeader;
    return result;
  }

  // Offset 12 holds the length of the field array, so the fixed header's last four bytes are read
  // again as the start of that array.
  Reader r(bytes, 12, big);
  Value fields;
  if (!r.value("a(yv)", 0, &fields) || !r.align(8)) {
    result.error = r.error;
    return result;
  }
  if ((result.error = readHeaderFields(fields, &m)) != ParseError::kNone)
    return result;
  // With no signature the loop below would read nothing, so a body found here is reported as a
  // mismatch and not as trailing bytes.
  if (m.signature.empty() && r.pos() != bytes.size()) {
    result.error = ParseError::kSignature;
    return result;
  }
  // A view into m.signature, which must stay unchanged while the body is read.
  std::string_view sig = m.signature;
  for (size_t i = 0; i < sig.size();) {
    size_t next = completeTypeEnd(sig, i, 0, 0);
    m.body.emplace_back();
    if (!r.value(sig.substr(i, next - i), 0, &m.body.back())) {
      // A body shorter than its signature says is a mismatch, not a cut-off transfer.
      result.error = r.error == ParseError::kTruncated ? ParseError::kSignature : r.error;
      return result;
    }
    i = next;
  }
  if (r.pos() != bytes.size())
    result.error = ParseError::kTrailing;
  return result;
}

}  // namespace tavlen::dbus
