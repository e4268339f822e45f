// Code requirements, standing in for SecRequirementCreateWithString and the requirement check
// of SecCodeCheckValidity: the part of the requirement language that these programs meet.
//
//   identifier ["="] "ID"        cdhash ["="] H"<40 hex digits>"     anchor apple generic
//   certificate|cert leaf|root|N [ subject.OU | subject.CN | field.OID ] [ exists | = "TEXT" ]
//   ! R     R and R     R or R     ( R )     true     false     /* comments */
//
// "!" binds tightest, then "and", then "or". A certificate clause without "exists" or "= ..."
// means "exists"; field.OID takes only "exists".
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavlen::codesign {

// One certificate of a verified chain, as requirements see it.
struct CertificateFacts {
  std::vector<std::string> organizationalUnits;
  std::vector<std::string> commonNames;
  std::set<std::string> extensionOids;  // dotted form
};

// What validation established about a piece of code.
struct CodeIdentity {
  std::string identifier;
  std::string cdhash;                   // 40 lower-case hex digits
  bool platformAnchored = false;        // signed with a chain that ends in a platform trust anchor
  std::vector<CertificateFacts> chain;  // the verified chain, leaf first, anchor last
};

// text as a string of the language: in double quotes, each " and \ inside preceded by a \, so
// that compiling it gives back text exactly, whatever it holds. Every value written into a
// requirement's text goes through here.
std::string quotedString(std::string_view text);

class Requirement {
 public:
  // nullopt for text outside the language, nesting deeper than 64, or a bad hash.
  static std::optional<Requirement> compile(std::string_view text);
  bool satisfiedBy(const CodeIdentity& code) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace tavlen::codesign
