// The signed seeds of the cms and signature targets (made by fuzz/pki/make_seeds.py) reach the
// rules they were made for: those meant to verify do, and each of the others is refused with its
// own rule's message. A seed that verifies for the wrong reason, or is refused by an earlier
// check, would leave its rule unfuzzed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/cms_seed_directory.h"
#include "platform/codesign/cms_verify.h"
#include "platform/codesign/codesign.h"

using namespace tavlen;

namespace {

// The folder is fixed at build time. The tests below look for its subfolders cms and signature.
const std::string kCorpus = TAVLEN_FUZZ_CORPUS_DIR;

// Reads the file whole as raw bytes. A file that cannot be opened records a failure with its path
// but does not end the test: the caller goes on with an empty vector. The fatal ASSERT form is not
// possible here, since it needs a function returning void.
std::vector<uint8_t> readSeed(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A prefix that the table completes with the reason, so the trailing space matters: with "the
// chain is too long" it gives "the certificate chain does not verify: the chain is too long".
const std::string kChain = "the certificate chain does not verify: ";
// Verdicts are compared as whole strings, so these texts must change together with the messages
// the verifier returns.
const std::string kNotOverTheDirectory =
    "the CMS signature does not verify over the code directory";
const std::string kUnreadableCertificate =
    "the signature carries a certificate that cannot be read";
const std::string kNoCodeSigning = "the signing certificate does not allow code signing";
const std::string kNotTheTeam =
    "the team identifier is not the signing certificate's organizational unit";

TEST(SignedSeeds, EachCmsSeedMeetsItsRule) {
  // An empty verdict means the seed verifies. The verdict is a std::string because kChain + "..."
  // makes a temporary, which a plain pointer would outlive.
  const struct {
    const char* seed;
    std::string verdict;
  } kCases[] = {
      {"team-signature.der", ""},
      {"valid-chain.der", ""},
      {"valid-16-carried.der", ""},
      {"valid-ca-without-key-usage.der", ""},
      {"refused-two-content-types.der", kNotOverTheDirectory},
      {"refused-two-message-digests.der", kNotOverTheDirectory},
      {"refused-signer-by-key-id.der", "the signature is not a CMS structure"},
      {"refused-name-forms.der", kUnreadableCertificate},
      {"refused-17-carried.der", kUnreadableCertificate},
      {"refused-leaf-expired.der", kChain + "a certificate is not valid now"},
      {"refused-leaf-not-yet-valid.der", kChain + "a certificate is not valid now"},
      {"refused-unknown-critical-extension.der", kUnreadableCertificate},
      {"refused-ca-without-cert-sign.der", kChain + "an issuer is not a certificate authority"},
      {"refused-issuer-not-ca.der", kChain + "an issuer is not a certificate authority"},
      {"refused-path-length-exceeded.der", kChain + "path length constraint exceeded"},
      {"refused-chain-too-long.der", kChain + "the chain is too long"},
      {"refused-unknown-issuer.der", kChain + "unable to get local issuer certificate"},
      {"refused-no-extended-key-usage.der", kNoCodeSigning},
      {"refused-server-auth-only.der", kNoCodeSigning},
      {"refused-no-digital-signature.der", kNoCodeSigning},
      {"refused-signer-is-the-root.der", kNoCodeSigning},
      {"refused-wrong-team.der", kNotTheTeam},
      {"refused-two-teams.der", kNotTheTeam},
  };
  size_t seeds = 0;
  // Looks at the top level only, and each regular file adds 1. With the 23 rows above, a 24th file
  // fails the count until it gets a row. A listed file that is missing also fails in readSeed,
  // even if an unlisted one keeps the count equal.
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus + "/cms"))
    seeds += entry.is_regular_file();
  EXPECT_EQ(seeds, std::size(kCases)) << "every cms seed has its expected verdict here";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seed);
    std::vector<uint8_t> cms = readSeed(kCorpus + "/cms/" + c.seed);
    // A fresh identity for each seed, so that a result left by one cannot pass for the next one's.
    codesign::CodeIdentity id;
    // The time is an argument here, so the expired and not-yet-valid seeds are judged at kSeedNow.
    EXPECT_EQ(codesign::verifySignedDirectory(cms, fuzz::kSeedDirectory, fuzz::kSeedTeam,
                                              fuzz::kSeedAnchors, fuzz::kSeedNow, id),
              c.verdict);
    // The identity must agree with the verdict: anchored after an empty one, and not anchored
    // after any refusal.
    EXPECT_EQ(id.platformAnchored, c.verdict.empty());
  }
}

// These are checked at the present time: the fuzz PKI's good certificates run to 2049.
TEST(SignedSeeds, EachSignedFileSeedMeetsItsRule) {
  // An empty problem means the file is valid. The files of this folder are not counted, so a new
  // seed is checked only once it has a row here.
  const struct {
    const char* seed;
    std::string problem;
  } kCases[] = {
      {"elf-adhoc.elf", ""},
      {"elf-team.elf", ""},
      {"elf-team-signature-over-8k.elf", ""},
      {"elf-adhoc-names-team.elf", "an ad-hoc signature names a team"},
      {"elf-segment-outside.elf", "the signature does not cover every loadable segment"},
      {"elf-32-bit.elf", "the signature does not cover every loadable segment"},
      {"elf-header-cut-short.elf", "the signature does not cover every loadable segment"},
      {"elf-no-program-headers.elf", ""},
      {"tiny-code", ""},
      {"directory-cut-in-magic", "the code directory is malformed"},
      {"directory-cut-in-version", "the code directory is malformed"},
      {"directory-cut-in-flags", "the code directory is malformed"},
      {"directory-cut-in-code-limit", "the code directory is malformed"},
      {"directory-cut-in-team", "the code directory is malformed"},
      {"directory-version-2", "the code directory is malformed"},
      {"directory-no-identifier", "the code directory is malformed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seed);
    std::vector<uint8_t> file = readSeed(kCorpus + "/signature/" + c.seed);
    codesign::Validation v = codesign::validateBytes(file, fuzz::kSeedAnchors);
    // Both fields are checked, as they must agree: "tiny-code" expects no problem and valid true,
    // "elf-32-bit.elf" its message and valid false.
    EXPECT_EQ(v.problem, c.problem);
    EXPECT_EQ(v.valid, c.problem.empty());
  }
}

}  // namespace
