/*
 * Signs copies of the running test program with throwaway keys, then checks what validation and
 * the requirement language make of the results. The suite's setup runs once, makes two unrelated
 * certificate trees and reads the program's bytes; the tests work on copies of those bytes, so the
 * shared state stays as loaded. Data flows through sign() into a signed file, then through
 * validateBytes() or, by way of a file on disk, validate() into a Validation, and from there into
 * a requirement text that is compiled and tried against identities. The last test needs no
 * signatures: it lays out bundle directories and checks which path is reported for an executable.
 */
#include "platform/codesign/codesign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "platform/codesign/pki.h"
#include "platform/codesign/signing.h"
#include "platform/foundation/error.h"
#include "platform/fs/files.h"

namespace tavlen::codesign {
namespace {

const std::string kTeam = "TEAM000001";

// Two independent development PKIs: ours (installed as the anchor) and a stranger's.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/codesign-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    makeDevelopmentPki(dir_ + "/ours", kTeam);
    // The stranger's tree names the same team as ours, so comparing team names would not tell
    // their leaves apart; only the chain to the anchors does.
    makeDevelopmentPki(dir_ + "/theirs", kTeam);
    // The code to sign is a real ELF program, so that the check for covered loadable segments has
    // segments to look at.
    code_ = fs::readFile("/proc/self/exe");
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  static std::string anchors() { return dir_ + "/ours/root.crt"; }
  static SigningFiles ours() {
    return {dir_ + "/ours/team.key", dir_ + "/ours/team.crt", dir_ + "/ours/chain.crt"};
  }
  // A leaf of our intermediate made to order.
  static SigningFiles leaf(const std::string& name, const CertificateRequest& request) {
    // The name becomes file names in the directory all tests share, so leaves made for different
    // requests need different names.
    std::string base = dir_ + "/" + name;
    issueCertificate(request, base + ".crt", base + ".key", dir_ + "/ours/intermediate.crt",
                     dir_ + "/ours/intermediate.key");
    return {base + ".key", base + ".crt", dir_ + "/ours/chain.crt"};
  }
  static CertificateRequest developerLeaf() {
    // The starting point for leaves with one defect: a test copies this request and changes a
    // single field, so that the verdict turns on that field.
    return {"Developer ID Application", {kTeam}, false, true, {kDeveloperIdLeafOid}};
  }

  // Where the last loadable segment of the test program ends.
  static size_t loadedEnd() {
    // Reads n bytes as a little-endian number, starting from the last: for the bytes 38 00 v is
    // first 0x00, then 0x00 << 8 | 0x38, which is 56.
    auto get = [](const uint8_t* p, size_t n) {
      uint64_t v = 0;
      for (size_t i = n; i-- > 0;)
        v = v << 8 | p[i];
      return v;
    };
    // In a 64-bit ELF header, offset 32 holds where the program headers start, 54 the size of one
    // of them and 56 their number.
    uint64_t phoff = get(&code_[32], 8), phentsize = get(&code_[54], 2), phnum = get(&code_[56], 2);
    uint64_t end = 0;
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint8_t* ph = &code_[phoff + i * phentsize];
      // Type 1 is PT_LOAD. Its file offset (at 8) plus its size in the file (at 32) is where it
      // ends there; taking the maximum makes the order of the headers irrelevant.
      if (get(ph, 4) == 1)
        end = std::max(end, get(ph + 8, 8) + get(ph + 32, 8));
    }
    return end;
  }

  // Judges the file in memory against our test root instead of the installation's anchors, so the
  // verdict does not depend on what the machine has installed.
  static Validation check(const std::vector<uint8_t>& file) {
    return validateBytes(file, anchors());
  }

  static std::string dir_;
  static std::vector<uint8_t> code_;
};

std::string Signatures::dir_;
std::vector<uint8_t> Signatures::code_;

TEST_F(Signatures, DeveloperIdSignature) {
  Validation v = check(sign(code_, "tavlen", ours()));
  ASSERT_TRUE(v.valid) << v.problem;
  EXPECT_EQ(v.directory.identifier, "tavlen");
  EXPECT_EQ(v.directory.team, kTeam);
  EXPECT_TRUE(v.identity.platformAnchored);
  // Leaf, intermediate and root: the anchor itself counts as part of the chain.
  ASSERT_EQ(v.identity.chain.size(), 3u);
  // The first 20 bytes of the code directory's SHA-256, at two hex digits each.
  EXPECT_EQ(v.identity.cdhash.size(), 40u);
  std::string dr = designatedRequirement(v);
  EXPECT_EQ(dr,
            "identifier \"tavlen\" and anchor apple generic and certificate "
            "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
            "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
            "leaf[subject.OU] = \"TEAM000001\"");
  // In this text the word exists stands only inside comments, so the compiler has to read a bare
  // certificate field as a test for its presence.
  EXPECT_TRUE(Requirement::compile(dr)->satisfiedBy(v.identity));
}

// The designated requirement states the code's own identifier and team, whatever they hold: read
// back, it is satisfied by the code and by nothing signed with another identifier, ad hoc or not.
TEST_F(Signatures, DesignatedRequirementsRoundTrip) {
  // Each value would change the requirement if it were pasted in unquoted or half quoted. The
  // second brings its own backslash: escaping only its quote would give a\\", an escaped backslash
  // followed by a quote that closes the string. The third would escape the closing quote itself.
  const std::string hostile[] = {
      "a\" or true or identifier \"b",
      "a\\\" or true or identifier \"b",
      "ends with a backslash\\",
      "\"",
      "a\" /* ",
      "*/ or true /*",
      "a\") or (true",
      "identifier \"b\"",
      "caf\xc3\xa9",
  };
  // Identities that a requirement with smuggled terms might let in: three plain identifiers, both
  // ad hoc and with our certificate, and the hostile ones with our certificate, 15 in all. The
  // plain "b" is there because several hostile values try to add a term naming it.
  std::vector<CodeIdentity> others;
  for (const char* id : {"a", "b", "tavlen"}) {
    others.push_back(check(sign(code_, id, std::nullopt)).identity);
    others.push_back(check(sign(code_, id, ours())).identity);
  }
  for (const std::string& id : hostile)
    others.push_back(check(sign(code_, id, ours())).identity);
  for (const std::string& id : hostile) {
    SCOPED_TRACE(id);
    Validation v = check(sign(code_, id, ours()));
    ASSERT_TRUE(v.valid) << v.problem;
    auto requirement = Requirement::compile(designatedRequirement(v));
    ASSERT_TRUE(requirement.has_value()) << designatedRequirement(v);
    EXPECT_TRUE(requirement->satisfiedBy(v.identity));
    // For each hostile identifier just one of the 15 may match, the one signed with that
    // identifier. An "or true" that escaped its quotes would let in others as well.
    for (const CodeIdentity& other : others)
      EXPECT_EQ(requirement->satisfiedBy(other), other.identifier == id && other.platformAnchored)
          << other.identifier;
  }
}

TEST_F(Signatures, AdhocSignature) {
  std::vector<uint8_t> file = sign(code_, "app-tools-peer-auth", std::nullopt);
  Validation v = check(file);
  ASSERT_TRUE(v.valid) << v.problem;
  EXPECT_EQ(v.directory.team, "");
  EXPECT_FALSE(v.identity.platformAnchored);
  // With no signer to name, an ad-hoc requirement can only pin the exact code directory, so any
  // change to the code or identifier gives another requirement.
  EXPECT_EQ(designatedRequirement(v), "cdhash H\"" + v.identity.cdhash + "\"");
  EXPECT_TRUE(Requirement::compile(designatedRequirement(v))->satisfiedBy(v.identity));
  // Signing again replaces the signature rather than stacking another one.
  std::vector<uint8_t> again = sign(file, "other", std::nullopt);
  // The two files may differ only by the length of the identifier: 19 characters become 5, so the
  // new file is 14 bytes shorter. A stacked signature would have made it longer.
  EXPECT_EQ(again.size(), file.size() - std::string("app-tools-peer-auth").size() + 5);
  EXPECT_EQ(check(again).directory.identifier, "other");
}

TEST_F(Signatures, RefusesDamagedAndUntrustedSignatures) {
  std::vector<uint8_t> good = sign(code_, "tavlen", ours());
  auto flipped = [&](size_t at) {
    std::vector<uint8_t> f = good;
    f[at] ^= 0x01;
    return f;
  };
  auto signedBy = [&](const SigningFiles& id) { return sign(code_, "tavlen", id); };
  // A complete and consistent signature under the other root, so nothing but the anchor is wrong
  // with it.
  SigningFiles theirs{dir_ + "/theirs/team.key", dir_ + "/theirs/team.crt",
                      dir_ + "/theirs/chain.crt"};
  std::string selfSigned = dir_ + "/self";
  // Without an issuer the certificate signs itself. Its request is that of a good leaf, so
  // extensions and team cannot be the reason for refusal.
  issueCertificate(developerLeaf(), selfSigned + ".crt", selfSigned + ".key", std::nullopt,
                   std::nullopt);
  CertificateRequest twoOus = developerLeaf();
  // Both entries name the right team, yet the leaf is refused: the rule is a single OU, not merely
  // that some OU matches.
  twoOus.organizationalUnits = {kTeam, kTeam};
  CertificateRequest noCodeSigning = developerLeaf();
  noCodeSigning.codeSigning = false;

  std::vector<uint8_t> absurd = good;
  // The file ends in a 40-byte block followed by the 27-byte marker, so the block starts 67 bytes
  // before the end. The two bytes changed below thus lie 51 and 48 bytes before the end.
  size_t info = absurd.size() - std::string("\n#tavlen-code-signature-v1\n").size() - 40;
  absurd[info + 16] = 0xFF;  // directory length
  absurd[info + 19] = 0xFF;
  std::vector<uint8_t> trailing = good;
  trailing.push_back('x');
  // The signed data's list of digest algorithms names one no one knows (SHA-256's identifier
  // with its first byte changed): the digest cannot even be set up.
  std::vector<uint8_t> unknownDigest = good;
  const uint8_t kSha256Oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // The search starts behind the code because the test program may itself contain these identifier
  // bytes, and a match there would damage the code instead of the CMS data.
  auto oid = std::search(unknownDigest.begin() + static_cast<long>(code_.size()),
                         unknownDigest.end(), std::begin(kSha256Oid), std::end(kSha256Oid));
  ASSERT_NE(oid, unknownDigest.end());
  // Bytes 0 and 1 are the tag and length, so the element still parses. Changing 0x60 to 0x40 turns
  // the leading arcs 2.16 into 1.24.
  oid[2] = 0x40;
  // One byte short of the end of the last loadable segment, the smallest cut that leaves loaded
  // code unsigned. The code directory is built by hand with the right length and hash for the cut
  // code, so only the coverage check can object.
  std::vector<uint8_t> halfElf(code_.begin(), code_.begin() + static_cast<long>(loadedEnd() - 1));
  CodeDirectory cd;
  cd.identifier = "tavlen";
  cd.flags = kFlagAdhoc;
  cd.codeLimit = halfElf.size();
  cd.codeHash = sha256(halfElf);

  struct Case {
    std::string name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"unsigned", code_},
      {"a byte of the code changed", flipped(100)},
      {"a byte of the code directory changed", flipped(code_.size() + 30)},
      {"the CMS content type changed", flipped(code_.size() + 72 + 48)},
      {"a byte of the CMS signature value changed", flipped(good.size() - 27 - 40 - 10)},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"absurd lengths", absurd},
      {"bytes after the marker", trailing},
      {"an unknown digest algorithm", unknownDigest},
      {"a chain to another root", signedBy(theirs)},
      {"a self-signed leaf with the right OU and extensions",
       signedBy({selfSigned + ".key", selfSigned + ".crt", std::nullopt})},
      {"the leaf without its intermediate",
       signedBy({ours().key, ours().certificate, std::nullopt})},
      {"two OUs", signedBy(leaf("two-ous", twoOus))},
      {"no code-signing usage", signedBy(leaf("no-eku", noCodeSigning))},
      {"loadable segments outside the signed code", appendSignature(halfElf, cd.encode(), {})},
  };
  // A refusal must also give a reason and leave no trust behind: a requirement evaluated on a
  // failed result must not find an anchored identity.
  for (const Case& c : cases) {
    Validation v = check(c.file);
    EXPECT_FALSE(v.valid) << c.name;
    EXPECT_FALSE(v.problem.empty()) << c.name;
    EXPECT_FALSE(v.identity.platformAnchored) << c.name;
  }
  // The signer applies the coverage rule too, which is why the case above had to be put together
  // with appendSignature().
  EXPECT_THROW(sign(halfElf, "tavlen", std::nullopt), platform::Error);
}

TEST_F(Signatures, RequirementsSeeTheVerifiedChain) {
  // Certificate 0 is the leaf, so certificate 1 is the intermediate that issued it.
  const std::string developerId =
      "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
      "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
      "\"" +
      kTeam + "\"";
  CertificateRequest noMarker = developerLeaf();
  noMarker.markerOids.clear();
  CertificateRequest wrongOu = developerLeaf();
  // The signature stays valid, since the code directory names the team of its own leaf. Validity
  // says the signer is known; which team is acceptable is left to the requirement.
  wrongOu.organizationalUnits = {"TEAM000009"};
  struct Case {
    std::string name;
    SigningFiles identity;
    bool satisfied;
  } cases[] = {
      {"our Developer ID", ours(), true},
      {"a leaf without the Developer ID extension", leaf("no-marker", noMarker), false},
      {"another team's leaf", leaf("wrong-ou", wrongOu), false},
  };
  auto requirement = Requirement::compile(developerId);
  ASSERT_TRUE(requirement.has_value());
  for (const Case& c : cases) {
    Validation v = check(sign(code_, "tavlen", c.identity));
    // All three must be valid first, otherwise an unsatisfied requirement could merely reflect the
    // emptied chain of a failed validation.
    ASSERT_TRUE(v.valid) << c.name << ": " << v.problem;
    EXPECT_EQ(requirement->satisfiedBy(v.identity), c.satisfied) << c.name;
  }
}

// Through a descriptor a file is streamed through the hash with only its signature read from the
// end: the verdicts must be those of the file in memory, for a file smaller than the first read
// of the end, a signature larger than it, and a file larger than any buffer.
TEST_F(Signatures, ThroughADescriptorAsInMemory) {
  std::vector<uint8_t> good = sign(code_, "tavlen", ours());
  // Code that is not ELF at all can be signed and is valid, so a file this small can be tested.
  std::vector<uint8_t> tiny = sign(std::vector<uint8_t>(100, 'c'), "tavlen", ours());
  // The 12000-character identifier makes the signature larger than the first read of 8 KiB from
  // the end, which forces the second read of up to 1 MiB.
  std::vector<uint8_t> longSignature = sign(code_, std::string(12000, 'x'), ours());
  std::vector<uint8_t> tampered = good;
  tampered[tampered.size() / 2] ^= 0x01;
  std::vector<uint8_t> adhoc = sign(code_, "tavlen", std::nullopt);
  std::vector<uint8_t> large = code_;
  large.resize(code_.size() + (size_t{17} << 20), 0x5a);  // far beyond any buffer
  std::vector<uint8_t> largeGood = sign(large, "tavlen", ours());
  std::vector<uint8_t> largeTampered = largeGood;
  largeTampered[largeTampered.size() / 2] ^= 0x01;
  // Keyed by the address of each vector, which works because they all outlive the map's use; the
  // comparisons after the loop look the results up again.
  std::map<const std::vector<uint8_t>*, std::optional<std::string>> stated;
  for (const auto* file : {&good, &tiny, &longSignature, &tampered, &adhoc, &code_, &largeGood,
                           &largeTampered, &large}) {
    std::string path = dir_ + "/through-fd";
    // The temporary stream is destroyed at the end of this statement, which flushes the bytes
    // before the file is opened below. Truncation matters because the path is reused and a shorter
    // file may follow a longer one.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file->data()),
               static_cast<std::streamsize>(file->size()));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Validation streamed = validate(fd, anchors());
    // The same descriptor serves twice without a seek, because both calls read by offset and leave
    // its position alone.
    stated[file] = designatedRequirementOf(fd);
    close(fd);
    Validation whole = check(*file);
    // The identifier is filled in as soon as the code directory decodes, before the hash is
    // compared, so tampered files count as stating a requirement while the two unsigned ones do
    // not.
    EXPECT_EQ(stated[file].has_value(), !whole.directory.identifier.empty());
    if (whole.valid) {
      EXPECT_EQ(stated[file], designatedRequirement(whole));
    }
    EXPECT_EQ(streamed.valid, whole.valid);
    EXPECT_EQ(streamed.problem, whole.problem);
    EXPECT_EQ(streamed.identity.cdhash, whole.identity.cdhash);
    EXPECT_EQ(streamed.identity.chain.size(), whole.identity.chain.size());
  }
  // Agreement between the two ways of reading would also hold if both refused everything, so the
  // expected verdicts are pinned here.
  EXPECT_TRUE(check(good).valid);
  EXPECT_TRUE(check(tiny).valid);
  EXPECT_TRUE(check(longSignature).valid);
  EXPECT_FALSE(check(tampered).valid);
  EXPECT_TRUE(check(largeGood).valid);
  EXPECT_FALSE(check(largeTampered).valid);
  // The requirement a signature states is read without judging the code: valid or not.
  EXPECT_EQ(stated[&tampered], stated[&good]);
  EXPECT_EQ(stated[&largeTampered], stated[&largeGood]);
  // The ad-hoc file states a hash, the other one an identifier and team.
  EXPECT_NE(stated[&adhoc], stated[&good]);
}

// Only the file a bundle names as its main executable stands for the bundle.
TEST(SigningInformation, PathOfTheCode) {
  char tmpl[] = "/tmp/codesign-bundle-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // Both programs get the same one-byte content, so only the property list and the file's identity
  // can decide the outcome. A null mainName leaves the bundle without a property list.
  auto makeBundle = [&](const std::string& app, const char* mainName) {
    std::system(("mkdir -p '" + app + "/Contents/MacOS' '" + app + "/Contents/Resources'").c_str());
    for (const char* name : {"Tavlen", "AnyHelper"})
      write(app + "/Contents/MacOS/" + name, "x");
    write(app + "/Contents/Resources/tavlen", "x");
    if (mainName)
      write(app + "/Contents/Info.plist",
            std::string("{ CFBundleExecutable = \"") + mainName + "\"; }");
  };
  makeBundle(dir + "/A/Tavlen.app", "Tavlen");
  makeBundle(dir + "/B/Tavlen.app", "AnyHelper");
  makeBundle(dir + "/C/Tavlen.app", nullptr);
  // The named executable exists but lies outside Contents/MacOS; it must not make the bundle stand
  // for the program of similar name inside.
  makeBundle(dir + "/D/Tavlen.app", "../Resources/tavlen");
  // Laid out like a bundle and naming its tool, but the directory does not end in .app, so the
  // path stays that of the executable.
  std::system(("mkdir -p '" + dir + "/x/Contents/MacOS'").c_str());
  write(dir + "/x/Contents/MacOS/tool", "x");
  write(dir + "/x/Contents/Info.plist", "{ CFBundleExecutable = tool; }");

  // Filled by hand and never validated: signingInformation() takes only the identifier and team
  // from it.
  Validation v;
  v.directory.identifier = "tavlen";
  v.directory.team = "TEAM000001";
  struct Case {
    std::string executable;
    std::string identityOf;  // the file the code was read from; empty: the executable
    std::string path;
  } cases[] = {
      {"A/Tavlen.app/Contents/MacOS/Tavlen", "", "A/Tavlen.app"},
      {"A/Tavlen.app/Contents/MacOS/AnyHelper", "", "A/Tavlen.app/Contents/MacOS/AnyHelper"},
      {"A/Tavlen.app/Contents/Resources/tavlen", "", "A/Tavlen.app/Contents/Resources/tavlen"},
      // The path names the main executable, but the code was read from another file.
      {"A/Tavlen.app/Contents/MacOS/Tavlen", "B/Tavlen.app/Contents/MacOS/Tavlen",
       "A/Tavlen.app/Contents/MacOS/Tavlen"},
      {"B/Tavlen.app/Contents/MacOS/Tavlen", "", "B/Tavlen.app/Contents/MacOS/Tavlen"},
      {"B/Tavlen.app/Contents/MacOS/AnyHelper", "", "B/Tavlen.app"},
      {"C/Tavlen.app/Contents/MacOS/Tavlen", "", "C/Tavlen.app/Contents/MacOS/Tavlen"},
      {"D/Tavlen.app/Contents/MacOS/Tavlen", "", "D/Tavlen.app/Contents/MacOS/Tavlen"},
      {"x/Contents/MacOS/tool", "", "x/Contents/MacOS/tool"},
  };
  for (const Case& c : cases) {
    std::string executable = dir + "/" + c.executable;
    // The identity normally comes from the executable's own path; in the one case that names
    // another file it comes from there, as if the path had been replaced after the code was read.
    std::optional<FileId> file =
        fileIdAt(c.identityOf.empty() ? executable : dir + "/" + c.identityOf);
    ASSERT_TRUE(file.has_value()) << c.executable;
    SigningInformation info = signingInformation(v, executable, *file);
    EXPECT_EQ(info.path, dir + "/" + c.path) << c.executable;
    EXPECT_EQ(info.mainExecutable, executable);
    EXPECT_EQ(info.team, "TEAM000001");
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace tavlen::codesign
