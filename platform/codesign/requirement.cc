/*
 * Compiles the text of a code requirement into a tree and evaluates that tree against the facts
 * known about a piece of code. tokenize cuts the text into tokens, Parser turns them into nodes by
 * recursive descent, and evaluate walks the nodes. Any error in the text gives no requirement at
 * all, never a partial one. A compiled tree is shared through pointers to const and is not changed
 * again, so it can be evaluated any number of times.
 */
#include "platform/codesign/requirement.h"

#include <cctype>
#include <variant>

namespace tavlen::codesign {

// One node of the tree. Which fields count depends on kind: operands for Not, And and Or, value
// for Identifier, Cdhash and a certificate comparison, and the rest for Certificate alone.
struct Requirement::Node {
  enum class Kind { True, False, Not, And, Or, Identifier, Cdhash, Anchor, Certificate } kind;
  // The operand of "!", the terms of a chain of "and" or of "or". A chain is one node however
  // long it is, so that the tree is only as deep as its parentheses and "!"s, which are bounded.
  std::vector<std::shared_ptr<const Node>> operands;
  std::string value;   // identifier, cdhash or certificate value
  long certIndex = 0;  // certificates: 0 leaf, -1 root, N
  enum class Field { OU, CN, Extension } field = Field::OU;
  std::string oid;
  bool exists = true;  // certificates: "exists" rather than "= value"
};

namespace {

using Node = Requirement::Node;
using NodePtr = std::shared_ptr<const Node>;

// The number of nested parentheses and "!"s allowed, counted together: 64 pass and the 65th is
// refused. It bounds the recursion of the parser and, since the tree is no deeper, of evaluate.
constexpr int kMaxDepth = 64;

// Strings and hashes are held without their quotes and with escapes resolved. Numbers and dotted
// names such as subject.OU are Words.
struct Token {
  enum class Type { Word, String, Hash, Punct, End } type;
  std::string text;
};

// Splits the text into tokens; false on a character outside the language or an open comment.
bool tokenize(std::string_view s, std::vector<Token>& out) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (s.substr(i, 2) == "/*") {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos)
        return false;
      i = end + 2;
    } else if (c == '"' || (c == 'H' && i + 1 < s.size() && s[i + 1] == '"')) {
      // This branch comes before the one for words, since H is also a letter; only an H directly
      // followed by a quote opens a hash.
      bool hash = c == 'H';
      i += hash ? 2 : 1;
      std::string text;
      for (;;) {
        if (i >= s.size())
          return false;
        char d = s[i++];
        if (d == '"')
          break;
        // A backslash makes the next character literal, whatever it is: \" is a quote and \n is
        // the letter n. This undoes what quotedString does.
        if (d == '\\') {
          if (i >= s.size())
            return false;
          d = s[i++];
        }
        text += d;
      }
      out.push_back({hash ? Token::Type::Hash : Token::Type::String, text});
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      // Dots and underscores may continue a word but not begin one. A leading "-" is allowed, so
      // "-1" is a Word here, and certificate() refuses it as an index.
      size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                              s[i] == '_' || s[i] == '-'))
        ++i;
      out.push_back({Token::Type::Word, std::string(s.substr(start, i - start))});
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=' || c == '!') {
      out.push_back({Token::Type::Punct, std::string(1, c)});
      ++i;
    } else {
      return false;
    }
  }
  // The parser relies on this last token: it can look at the current token without checking for
  // the end.
  out.push_back({Token::Type::End, ""});
  return true;
}

// Recursive descent with one token of lookahead. A null result means a syntax error and is passed
// straight up, so tokens already consumed are not given back. A Parser is used for one parse.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  NodePtr parse() {
    NodePtr n = orExpr(0);
    // Tokens left over are an error, so "true true" does not compile as its first half.
    return n && peek().type == Token::Type::End ? n : nullptr;
  }

 private:
  // at_ stays in range because it moves past a token only after that token was found to be
  // something other than End.
  const Token& peek() const { return t_[at_]; }
  bool isWord(const char* w) const { return peek().type == Token::Type::Word && peek().text == w; }
  bool isPunct(const char* p) const {
    return peek().type == Token::Type::Punct && peek().text == p;
  }
  bool acceptWord(const char* w) {
    if (!isWord(w))
      return false;
    ++at_;
    return true;
  }
  bool acceptPunct(const char* p) {
    if (!isPunct(p))
      return false;
    ++at_;
    return true;
  }

  // term (word term)*, as one node of kind k when there is more than one term.
  template <typename Term>
  NodePtr chain(Node::Kind k, const char* word, Term term) {
    // A single term is returned as it is. "a and b and c" becomes one And with three operands, and
    // a word with no term after it is an error.
    NodePtr first = term();
    if (!first || !acceptWord(word))
      return first;
    auto n = std::make_shared<Node>();
    n->kind = k;
    n->operands.push_back(std::move(first));
    do {
      NodePtr next = term();
      if (!next)
        return nullptr;
      n->operands.push_back(std::move(next));
    } while (acceptWord(word));
    return n;
  }

  // The terms of "or" are chains of "and", so "and" binds tighter: "a or b and c" means a or (b
  // and c).
  NodePtr orExpr(int depth) {
    return chain(Node::Kind::Or, "or", [&] { return andExpr(depth); });
  }

  NodePtr andExpr(int depth) {
    return chain(Node::Kind::And, "and", [&] { return unary(depth); });
  }

  NodePtr unary(int depth) {
    if (depth > kMaxDepth)
      return nullptr;
    if (acceptPunct("!")) {
      // "!" takes just the next unary expression, so "!a and b" means (!a) and b.
      NodePtr inner = unary(depth + 1);
      if (!inner)
        return nullptr;
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::Not;
      n->operands.push_back(std::move(inner));
      return n;
    }
    return primary(depth);
  }

  std::optional<std::string> string() {
    if (peek().type != Token::Type::String)
      return std::nullopt;
    return t_[at_++].text;
  }

  NodePtr primary(int depth) {
    auto n = std::make_shared<Node>();
    if (acceptPunct("(")) {
      NodePtr inner = orExpr(depth + 1);
      return inner && acceptPunct(")") ? inner : nullptr;
    }
    if (acceptWord("true")) {
      n->kind = Node::Kind::True;
      return n;
    }
    if (acceptWord("false")) {
      n->kind = Node::Kind::False;
      return n;
    }
    if (acceptWord("identifier")) {
      // The "=" is optional, here and after cdhash.
      acceptPunct("=");
      auto v = string();
      if (!v)
        return nullptr;
      n->kind = Node::Kind::Identifier;
      n->value = *v;
      return n;
    }
    if (acceptWord("cdhash")) {
      acceptPunct("=");
      if (peek().type != Token::Type::Hash)
        return nullptr;
      std::string h = t_[at_++].text;
      // 40 hex digits are 20 bytes. They are put in lower case because evaluate compares them as
      // text.
      if (h.size() != 40)
        return nullptr;
      for (char& c : h) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
          return nullptr;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      n->kind = Node::Kind::Cdhash;
      n->value = h;
      return n;
    }
    if (acceptWord("anchor")) {
      if (!acceptWord("apple") || !acceptWord("generic"))
        return nullptr;
      n->kind = Node::Kind::Anchor;
      return n;
    }
    if (acceptWord("certificate") || acceptWord("cert"))
      return certificate(n);
    return nullptr;
  }

  NodePtr certificate(std::shared_ptr<Node> n) {
    n->kind = Node::Kind::Certificate;
    if (acceptWord("leaf")) {
      n->certIndex = 0;
    } else if (acceptWord("root")) {
      n->certIndex = -1;
    } else if (peek().type == Token::Type::Word && !peek().text.empty() &&
               peek().text.size() <= 3 &&
               peek().text.find_first_not_of("0123456789") == std::string::npos) {
      n->certIndex = std::stol(t_[at_++].text);
    } else {
      return nullptr;
    }
    if (!acceptPunct("[") || peek().type != Token::Type::Word)
      return nullptr;
    std::string field = t_[at_++].text;
    if (field == "subject.OU") {
      n->field = Node::Field::OU;
    } else if (field == "subject.CN") {
      n->field = Node::Field::CN;
    } else if (field.starts_with("field.") && field.size() > 6 &&
               field.find_first_not_of("0123456789.", 6) == std::string::npos) {
      n->field = Node::Field::Extension;
      n->oid = field.substr(6);
    } else {
      return nullptr;
    }
    if (!acceptPunct("]"))
      return nullptr;
    // With neither "exists" nor "=" after the bracket the test is also for existence, the node's
    // default. An extension can be tested for existence alone, so comparing one with a value is an
    // error.
    if (acceptWord("exists"))
      return n;
    if (acceptPunct("=")) {
      auto v = string();
      if (!v || n->field == Node::Field::Extension)
        return nullptr;
      n->exists = false;
      n->value = *v;
    }
    return n;
  }

  std::vector<Token> t_;
  size_t at_ = 0;
};

// "And" and "or" stop at the first term that decides them. A certificate test that cannot be made
// is false and not an error, so "!" before it gives true.
bool evaluate(const Node& n, const CodeIdentity& code) {
  switch (n.kind) {
    case Node::Kind::True: return true;
    case Node::Kind::False: return false;
    case Node::Kind::Not: return !evaluate(*n.operands.front(), code);
    case Node::Kind::And:
      for (const NodePtr& term : n.operands)
        if (!evaluate(*term, code))
          return false;
      return true;
    case Node::Kind::Or:
      for (const NodePtr& term : n.operands)
        if (evaluate(*term, code))
          return true;
      return false;
    case Node::Kind::Identifier: return code.identifier == n.value;
    case Node::Kind::Cdhash: return code.cdhash == n.value;
    case Node::Kind::Anchor: return code.platformAnchored;
    case Node::Kind::Certificate: {
      // Only a chain that verified to a platform anchor has certificates to speak of.
      if (!code.platformAnchored || code.chain.empty())
        return false;
      // The chain runs from the leaf to the root. With three certificates "root" is index 2, and
      // index 3 is past the end and matches nothing.
      long size = static_cast<long>(code.chain.size());
      long i = n.certIndex < 0 ? size - 1 : n.certIndex;
      if (i >= size)
        return false;
      const CertificateFacts& c = code.chain[static_cast<size_t>(i)];
      if (n.field == Node::Field::Extension)
        return c.extensionOids.count(n.oid) > 0;
      const auto& values = n.field == Node::Field::OU ? c.organizationalUnits : c.commonNames;
      if (n.exists)
        return !values.empty();
      // A subject may have several values of one kind; one exact match is enough.
      for (const std::string& v : values)
        if (v == n.value)
          return true;
      return false;
    }
  }
  // Reached only if kind held a value outside the enum.
  return false;
}

}  // namespace

// Writes text as a string of the requirement language, with quotes and backslashes escaped, so
// that a value cannot end its string early: a"b becomes "a\"b".
std::string quotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + '"';
}

std::optional<Requirement> Requirement::compile(std::string_view text) {
  std::vector<Token> tokens;
  if (!tokenize(text, tokens))
    return std::nullopt;
  // A null tree is turned away here, which is why satisfiedBy can use root_ without a check.
  NodePtr root = Parser(std::move(tokens)).parse();
  if (!root)
    return std::nullopt;
  Requirement r;
  r.root_ = root;
  return r;
}

bool Requirement::satisfiedBy(const CodeIdentity& code) const {
  return evaluate(*root_, code);
}

}  // namespace tavlen::codesign
