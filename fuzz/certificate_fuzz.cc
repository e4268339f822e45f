// Fuzzes the certificate parser: whatever it accepts lies within the input, parses again to the
// same parts from its own bytes, and reads its names; PEM text is searched without a fault.
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/codesign/certificate.h"

using namespace tavlen;

namespace {

bool within(std::span<const uint8_t> part, const uint8_t* data, size_t size) {
  return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<codesign::Certificate> c = codesign::parseCertificate({data, size});
  if (c) {
    FUZZ_CHECK(c->der.size() == size);
    for (std::span<const uint8_t> part :
         {c->tbs, c->serial, c->issuer, c->subject, c->publicKey, c->signature})
      FUZZ_CHECK(within(part, data, size));
    FUZZ_CHECK(c->publicKey.size() == 65);
    std::optional<codesign::Certificate> again = codesign::parseCertificate(c->der);
    FUZZ_CHECK(again && again->tbs.size() == c->tbs.size() && again->notAfter == c->notAfter &&
               again->extensions.size() == c->extensions.size());
    for (const codesign::Extension& e : c->extensions)
      FUZZ_CHECK(c->extension(e.oid) == &e);  // each extension appears once
    c->subjectEntries("2.5.4.11");
    c->subjectEntries("2.5.4.3");
    codesign::signedBy(*c, *c);
  }
  codesign::certificatesInPem({reinterpret_cast<const char*>(data), size});
  return 0;
}
