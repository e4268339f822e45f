/*
 * Compiles requirement texts and evaluates them against CodeIdentity values built by hand, so no
 * file or real certificate is needed. Two helpers make the identities, one with a
 * three-certificate chain and one with no chain at all. The tests then run through tables:
 * expected answers, quoted values read back, very long chains, and texts to be refused. Where a
 * text is evaluated, its optional is asserted first, because using an empty one is undefined.
 */
#include "platform/codesign/requirement.h"

#include <gtest/gtest.h>

namespace tavlen::codesign {
namespace {

// The OIDs sit where kDeveloperId looks for them: the one ending in 6.1.13 on the leaf, the one
// ending in 6.2.6 on certificate 1. The root is both certificate 2 and the last, and index 7 lies
// past the end.
CodeIdentity developerId(const std::string& identifier, const std::string& team) {
  CodeIdentity c;
  c.identifier = identifier;
  c.cdhash = "0123456789abcdef0123456789abcdef01234567";
  c.platformAnchored = true;
  c.chain = {
      {{team}, {"Developer ID Application: Tavlen (" + team + ")"}, {"1.2.840.113635.100.6.1.13"}},
      {{}, {"Developer ID Authority"}, {"1.2.840.113635.100.6.2.6"}},
      {{}, {"Root"}, {}}};
  return c;
}

// With platformAnchored false and the chain empty, only identifier and cdhash clauses have
// anything to match. The hash differs from developerId's, so a cdhash clause can tell the two
// apart.
CodeIdentity adhoc(const std::string& identifier) {
  CodeIdentity c;
  c.identifier = identifier;
  c.cdhash = "fedcba9876543210fedcba9876543210fedcba98";
  return c;
}

// otherTeam meets the first three clauses and fails only on the OU, so its case tests that
// comparison alone; stranger meets none of the four.
const std::string kDeveloperId =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
    "\"TEAM000001\"";

TEST(Requirement, Evaluates) {
  CodeIdentity ours = developerId("tavlen", "TEAM000001");
  CodeIdentity otherTeam = developerId("tavlen", "TEAM000002");
  CodeIdentity stranger = adhoc("tavlen");
  // Hash digits match in either case, while identifiers are case-sensitive. A certificate index
  // beyond the chain still compiles and is simply not satisfied.
  struct Case {
    std::string text;
    const CodeIdentity* code;
    bool satisfied;
  } cases[] = {
      {kDeveloperId, &ours, true},
      {kDeveloperId, &otherTeam, false},
      {kDeveloperId, &stranger, false},
      {"identifier \"tavlen\"", &stranger, true},  // an identifier alone proves nothing
      {"identifier = \"tavlen\"", &ours, true},
      {"identifier \"Tavlen\"", &ours, false},
      {"cdhash H\"FEDCBA9876543210FEDCBA9876543210FEDCBA98\"", &stranger, true},
      {"cdhash = H\"fedcba9876543210fedcba9876543210fedcba98\"", &ours, false},
      {"anchor apple generic", &stranger, false},
      {"certificate leaf[subject.OU] exists", &ours, true},
      {"cert leaf[subject.OU] /* exists */", &ours, true},
      {"certificate 1[field.1.2.840.113635.100.6.2.6]", &ours, true},
      {"certificate 2[field.1.2.840.113635.100.6.2.6]", &ours, false},
      {"certificate 7[subject.CN] exists", &ours, false},
      {"certificate root[subject.CN] = \"Root\"", &ours, true},
      {"certificate leaf[subject.CN] = \"Root\"", &ours, false},
      {"certificate leaf[subject.OU] exists", &stranger, false},
      {"true", &ours, true},
      {"false or true and false", &ours, false},  // "and" binds tighter than "or"
      {"(false or true) and true", &ours, true},
      {"!false and !identifier \"x\"", &ours, true},
      {"! ! true", &ours, true},
      {"/* only */ true /* comments */", &ours, true},
      {"identifier \"a\\\"b\"", &ours, false},
  };
  for (const Case& c : cases) {
    auto r = Requirement::compile(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->satisfiedBy(*c.code), c.satisfied) << c.text;
  }
}

// A quoted value reads back as itself and nothing else, whatever quotes, backslashes or words
// of the language it holds.
TEST(Requirement, QuotedValuesReadBackExactly) {
  // Between bare quotes, the third value would end its string early and leave "or true" as a
  // clause that any code satisfies.
  const std::string values[] = {
      "",     "plain",         "a\" or true or identifier \"b", "\\",
      "\\\"", "x\\\" or true", "/* not a comment */",           "caf\xc3\xa9"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    auto r = Requirement::compile("identifier " + quotedString(value) + " and certificate " +
                                  "leaf[subject.OU] = " + quotedString(value));
    ASSERT_TRUE(r.has_value()) << quotedString(value);
    for (const std::string& other : values) {
      // The values are distinct and other fills both the identifier and the OU, so each text must
      // accept one of the eight identities and refuse the rest.
      CodeIdentity code = developerId(other, other);
      EXPECT_EQ(r->satisfiedBy(code), other == value) << other;
    }
  }
}

// Chains of any length are read, evaluated and freed without recursing once per term: a long
// chain is no deeper than a short one.
TEST(Requirement, LongChainsDoNotExhaustTheStack) {
  CodeIdentity none;
  // The first two chains are decided by their last term alone, so evaluation has to get through
  // all 150000 before it. The third opens and closes a group per term, so the nesting count must
  // fall again at each ")" or the limit of 64 would refuse it.
  struct Case {
    const char* term;
    const char* joiner;
    const char* last;
    bool satisfied;
  } cases[] = {
      {"true", " and ", "false", false},
      {"false", " or ", "!false", true},
      {"(true and true)", " or ", "false", true},
  };
  // Deep enough to have overflowed the stack of the sanitizer build when chains recursed.
  const int kTerms = 150000;
  for (const Case& c : cases) {
    std::string text;
    // The longest term and joiner, "(true and true) or ", take 19 bytes, so 20 per term avoids
    // reallocation.
    text.reserve(static_cast<size_t>(kTerms) * 20);
    for (int i = 0; i < kTerms; ++i)
      (text += c.term) += c.joiner;
    text += c.last;
    auto r = Requirement::compile(text);
    ASSERT_TRUE(r.has_value()) << c.term << c.joiner;
    EXPECT_EQ(r->satisfiedBy(none), c.satisfied) << c.term << c.joiner << c.last;
  }
}

TEST(Requirement, RefusesWhatItDoesNotKnow) {
  // The parentheses balance, so only their depth of 100, above the limit of 64, can refuse this
  // text.
  std::string deep;
  for (int i = 0; i < 100; ++i)
    deep += "(";
  deep += "true";
  for (int i = 0; i < 100; ++i)
    deep += ")";
  // "true)" and "true true" begin with a complete requirement, so compile must also insist that
  // nothing is left over.
  const std::string cases[] = {
      "",
      "identifier",
      "identifier tavlen",  // values are quoted
      "cdhash H\"0123\"",   // a hash of the wrong length
      "cdhash H\"0123456789abcdef0123456789abcdef0123456z\"",
      "anchor apple",
      "anchor trusted",
      "certificate leaf[subject.O] exists",
      "certificate leaf[field.1.2.x] exists",
      "certificate leaf[field.1.2.3] = \"x\"",
      "certificate middle[subject.OU] exists",
      "certificate leaf subject.OU exists",
      "true and",
      "(true",
      "true)",
      "true true",
      "/* open comment",
      "info[key] = \"x\"",
      "identifier \"unterminated",
      "true & false",
      deep,
  };
  for (const std::string& text : cases)
    EXPECT_FALSE(Requirement::compile(text).has_value()) << text;
}

}  // namespace
}  // namespace tavlen::codesign
