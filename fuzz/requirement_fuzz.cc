// Fuzzes the requirement language: a requirement that compiles is met exactly when its
// negation is not.
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/codesign/requirement.h"

using namespace tavlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<codesign::Requirement> r = codesign::Requirement::compile(text);
  if (!r)
    return 0;
  codesign::CodeIdentity code;
  code.identifier = "tavlen";
  code.cdhash = "0123456789abcdef0123456789abcdef01234567";
  code.platformAnchored = true;
  code.chain = {{{"TEAM000001"}, {"Developer ID Application"}, {"1.2.840.113635.100.6.1.13"}},
                {{}, {"Developer ID Certification Authority"}, {"1.2.840.113635.100.6.2.6"}},
                {{}, {"Root"}, {}}};
  // The negation nests one level deeper, which may pass the bound that the text itself met.
  if (std::optional<codesign::Requirement> negated =
          codesign::Requirement::compile("!(" + text + "\n)"))
    FUZZ_CHECK(negated->satisfiedBy(code) != r->satisfiedBy(code));
  return 0;
}
