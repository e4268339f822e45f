// Rules kept here, since other programs decide whom to trust by what this file says:
//  1. Code is hashed as read through the descriptor given; nothing is re-opened by path
//     (codesign_test: Signatures.ThroughADescriptorAsInMemory).
//  2. A certificate signature counts only when its CMS signature verifies over the code
//     directory and the signer's chain verifies to the installation's anchors alone, at the
//     present time (cms_verify.cc keeps the rules of that check). The leaf must allow code
//     signing, and the team named in the code directory must be the leaf's single subject OU
//     (codesign_test: Signatures.RefusesDamagedAndUntrustedSignatures).
//  3. Requirements see only the verified chain, never certificates that a signature carries
//     (codesign_test: Signatures.RequirementsSeeTheVerifiedChain).
//  4. The anchors' path is fixed by the build (TAVLEN_CODESIGN_ANCHORS, compiled in); no
//     environment or argument can move it.
//  5. The designated requirement's text quotes every value written into it (requirement.h
//     quotedString()), so that it states the requirement of this code and no other
//     (codesign_test: Signatures.DesignatedRequirementsRoundTrip).

#include "platform/codesign/codesign.h"

#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/codesign/cms_verify.h"
#include "platform/foundation/io.h"

#ifndef TAVLEN_CODESIGN_ANCHORS
#error "the build must fix TAVLEN_CODESIGN_ANCHORS"
#endif

namespace tavlen::codesign {
namespace {

constexpr uint64_t kMaxFile = uint64_t{512} << 20;

}  // namespace

std::string platformAnchorsPath() {
  return TAVLEN_CODESIGN_ANCHORS;
}

namespace {

// What validation needs of a file, however it is read.
struct SignedFile {
  std::optional<SignatureLayout> layout;
  bool segmentsCovered = false;
  std::vector<uint8_t> codeHash;  // SHA-256 of [0, layout->codeLimit)
};

// A code directory's hash as requirements name it: the first 20 bytes of its SHA-256, in hex.
std::string cdhashOf(std::span<const uint8_t> directory) {
  return hex(sha256(directory)).substr(0, 40);
}

Validation judge(const SignedFile& f, const std::string& anchorsPath) {
  Validation v;
  auto fail = [&](std::string why) {
    v.valid = false;
    v.problem = std::move(why);
    v.identity.chain.clear();
    v.identity.platformAnchored = false;
    return v;
  };
  if (!f.layout)
    return fail("code object is not signed at all");
  std::optional<CodeDirectory> cd = CodeDirectory::decode(f.layout->directory);
  if (!cd)
    return fail("the code directory is malformed");
  v.directory = *cd;
  if (cd->codeLimit != f.layout->codeLimit)
    return fail("the code directory covers another length");
  if (!f.segmentsCovered)
    return fail("the signature does not cover every loadable segment");
  if (f.codeHash != cd->codeHash)
    return fail("the code has been modified since it was signed");
  v.identity.identifier = cd->identifier;
  v.identity.cdhash = cdhashOf(f.layout->directory);
  bool adhoc = cd->flags & kFlagAdhoc;
  if (adhoc != f.layout->cms.empty())
    return fail("the signature kind does not match the code directory");
  if (adhoc) {
    if (!cd->team.empty())
      return fail("an ad-hoc signature names a team");
  } else if (std::string why = verifySignedDirectory(f.layout->cms, f.layout->directory, cd->team,
                                                     anchorsPath, time(nullptr), v.identity);
             !why.empty()) {
    return fail(why);
  }
  v.valid = true;
  return v;
}

// Exactly n bytes at offset: pread, which leaves the descriptor's position alone, hence not
// platform::readExactly.
bool preadAll(int fd, uint64_t offset, size_t n, uint8_t* out) {
  while (n > 0) {
    ssize_t got =
        platform::retryOnInterrupt([&] { return pread(fd, out, n, static_cast<off_t>(offset)); });
    if (got <= 0)
      return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

Validation validateBytes(std::span<const uint8_t> file, const std::string& anchorsPath) {
  SignedFile f;
  f.layout = findSignature(file);
  if (f.layout) {
    std::span<const uint8_t> code = file.first(f.layout->codeLimit);
    f.segmentsCovered = loadableSegmentsCovered(code);
    f.codeHash = sha256(code);
  }
  return judge(f, anchorsPath);
}

namespace {

constexpr uint64_t kTailFirst = 8 * 1024;
constexpr uint64_t kTailMax = 1 << 20;

// The size of the file behind fd when it is a regular file of a size we take.
std::optional<uint64_t> codeFileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFile)
    return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// The signature, found in the end of the file of that size behind fd (a few KiB with its
// certificates, so a small read finds it; a larger one is read again whole). Its bytes stay in
// tail, where layout points. False when the file cannot be read.
bool readSignature(int fd, uint64_t size, std::unique_ptr<uint8_t[]>& tail,
                   std::optional<SignatureLayout>& layout) {
  for (uint64_t want : {kTailFirst, kTailMax}) {
    uint64_t n = std::min(size, want);
    tail = std::make_unique_for_overwrite<uint8_t[]>(n ? n : 1);
    if (!preadAll(fd, size - n, n, tail.get()))
      return false;
    layout = findSignatureInTail({tail.get(), static_cast<size_t>(n)}, size - n);
    if (layout || n == size)
      break;
  }
  return true;
}

}  // namespace

// Only what the signature format needs is read: the signature from the end of the file, then
// the code streamed through the hash in one reused buffer. Nothing is held whole in memory and
// no buffer is zero-filled first: every byte is read over.
Validation validate(int fd, const std::string& anchorsPath) {
  constexpr size_t kChunk = 64 * 1024;
  Validation unreadable;
  unreadable.problem = "the code could not be read";
  std::optional<uint64_t> size = codeFileSize(fd);
  if (!size) {
    unreadable.problem = "the code is not a readable regular file";
    return unreadable;
  }
  SignedFile f;
  std::unique_ptr<uint8_t[]> tail;  // the signature's bytes stay here until the judgement
  if (!readSignature(fd, *size, tail, f.layout))
    return unreadable;
  if (f.layout) {
    uint64_t limit = f.layout->codeLimit;
    f.segmentsCovered = loadableSegmentsCovered(
        [&](uint64_t offset, size_t n, uint8_t* out) {
          return offset <= limit && n <= limit - offset && preadAll(fd, offset, n, out);
        },
        limit);
    sha256_ctx hash;
    sha256_init(&hash);
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
    for (uint64_t at = 0; at < limit;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - at));
      if (!preadAll(fd, at, n, buffer.get()))
        return unreadable;
      sha256_update(&hash, n, buffer.get());
      at += n;
    }
    f.codeHash.resize(SHA256_DIGEST_SIZE);
    sha256_digest(&hash, SHA256_DIGEST_SIZE, f.codeHash.data());
  }
  return judge(f, anchorsPath);
}

std::optional<std::string> designatedRequirementOf(int fd) {
  std::optional<uint64_t> size = codeFileSize(fd);
  std::unique_ptr<uint8_t[]> tail;
  std::optional<SignatureLayout> layout;
  if (!size || !readSignature(fd, *size, tail, layout) || !layout)
    return std::nullopt;
  std::optional<CodeDirectory> cd = CodeDirectory::decode(layout->directory);
  if (!cd || cd->identifier.empty())
    return std::nullopt;
  Validation v;
  v.directory = *cd;
  v.identity.cdhash = cdhashOf(layout->directory);
  return designatedRequirement(v);
}

SigningInformation signingInformation(const Validation& v, const std::string& executablePath,
                                      const FileId& file) {
  SigningInformation info;
  info.identifier = v.directory.identifier;
  if (!v.directory.team.empty())
    info.team = v.directory.team;
  info.mainExecutable = executablePath;
  info.path = bundleOfExecutable(executablePath, file).value_or(executablePath);
  return info;
}

std::string designatedRequirement(const Validation& v) {
  if (v.directory.flags & kFlagAdhoc)
    return "cdhash H\"" + v.identity.cdhash + "\"";
  // The identifier and team are the signer's to choose: quoted, so that no value can close its
  // string and add terms of its own.
  return "identifier " + quotedString(v.directory.identifier) +
         " and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists "
         "*/ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
         "leaf[subject.OU] = " +
         quotedString(v.directory.team);
}

}  // namespace tavlen::codesign
