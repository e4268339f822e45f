// Writes the seeds of the differential fuzz target into a folder: signatures made with the fuzz
// PKI (cms_differential_pki.h), genuine and changed in the ways the profile is about, each after
// its flags byte.
//   cms-differential-seeds DIR
#include <cstdio>
#include <fstream>

#include "fuzz/cms_differential_pki.h"
#include "platform/codesign/der.h"
#include "platform/codesign/oids.h"

using namespace tavlen::codesign;
using namespace tavlen::codesign::testing;
using tavlen::fuzz::differentialKeys;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cms-differential-seeds DIR\n");
    return 2;
  }
  const Keys& keys = differentialKeys();
  const uint8_t both = tavlen::fuzz::kResignCertificates | tavlen::fuzz::kResignAttributes;
  World genuine = makeWorld(keys);
  World twin = genuine;
  twin.carried.insert(
      twin.carried.begin(),
      issue(expiredTwin(intermediateSpec()), keys.intermediate, &genuine.root).certificate);
  World notAuthorityFirst = genuine;
  CertSpec twinSpec = intermediateSpec();
  twinSpec.serial = 2;
  notAuthorityFirst.carried.insert(notAuthorityFirst.carried.begin(),
                                   issue(twinSpec, keys.intermediate, &genuine.root, [](Node& tbs) {
                                     setExtension(tbs, oid::kBasicConstraints, true,
                                                  Node::of(der::kSequence, {}));
                                   }).certificate);
  World constrained = makeWorld(keys, {}, [](Node& tbs) {
    setExtension(tbs, "2.5.29.30", false,
                 Node::of(der::kSequence, {Node::of(der::contextTag(1, true), {})}));
  });
  World unusedBits = makeWorld(keys, {}, [](Node& tbs) {
    setExtension(tbs, oid::kKeyUsage, true, Node::primitive(der::kBitString, {0x03, 0x86}));
  });
  struct Seed {
    const char* name;
    uint8_t flags;
    Scenario scenario;
  } seeds[] = {
      {"genuine-resigned", both, signedBy(genuine)},
      {"genuine-as-is", 0, signedBy(genuine)},
      {"genuine-expired-root-first", both | tavlen::fuzz::kExpiredRootFirst, signedBy(genuine)},
      {"genuine-first-second", both | tavlen::fuzz::kAtValidFrom, signedBy(genuine)},
      {"genuine-last-second", both | tavlen::fuzz::kAtValidUntil, signedBy(genuine)},
      {"expired-intermediate-first", both, signedBy(twin)},
      {"intermediate-twin-not-authority-first", both, signedBy(notAuthorityFirst)},
      {"name-constraints", both, signedBy(constrained)},
      {"key-usage-unused-bits", both, signedBy(unusedBits)},
      {"attributes-unsorted", both,
       signedBy(
           genuine,
           [](Node& cms) {
             std::vector<Node>& a = signedAttributesOf(cms).children;
             std::swap(a.front(), a.back());
           },
           {}, false)},
  };
  for (const Seed& s : seeds) {
    std::ofstream out(std::string(argv[1]) + "/" + s.name, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(s.flags));
    out.write(reinterpret_cast<const char*>(s.scenario.cms.data()),
              static_cast<std::streamsize>(s.scenario.cms.size()));
    if (!out)
      return 1;
  }
  return 0;
}
