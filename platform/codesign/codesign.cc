// Rules kept here, since other programs decide whom to trust by what this file says:
//  1. Code is hashed as read through the descriptor given; nothing is re-opened by path.
//  2. A certificate signature counts only when its CMS signature verifies over the code
//     directory and the signer's chain verifies to the installation's anchors alone: a store
//     with no default paths, never a partial chain. The leaf must allow code signing, and the
//     team named in the code directory must be the leaf's single subject OU.
//  3. Requirements see only the verified chain, never certificates that a signature carries.
//  4. The anchors' path is fixed by the build; no environment or argument can move it.

#include "platform/codesign/codesign.h"

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/foundation/c_ptr.h"
#include "platform/foundation/error.h"
#include "platform/foundation/io.h"

#ifndef TAVLEN_CODESIGN_ANCHORS
#error "the build must fix TAVLEN_CODESIGN_ANCHORS"
#endif

namespace tavlen::codesign {
namespace {

constexpr uint64_t kMaxFile = uint64_t{512} << 20;

using platform::CPtr;
using Bio = CPtr<BIO, BIO_free_all>;
using Cms = CPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using StoreCtx = CPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using Cert = CPtr<X509, X509_free>;
using Key = CPtr<EVP_PKEY, EVP_PKEY_free>;

void freeCerts(STACK_OF(X509) * s) {
  sk_X509_pop_free(s, X509_free);
}
using Certs = CPtr<STACK_OF(X509), freeCerts>;
void freeBytes(unsigned char* p) {
  OPENSSL_free(p);
}  // a macro, which no holder can take
using OpenSslBytes = CPtr<unsigned char, freeBytes>;

Certs readCerts(const std::string& path) {
  Certs certs(sk_X509_new_null());
  Bio in(BIO_new_file(path.c_str(), "r"));
  if (!in)
    return certs;
  while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))
    sk_X509_push(certs.get(), c);
  ERR_clear_error();
  return certs;
}

std::vector<std::string> nameEntries(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* made = nullptr;
    int n = ASN1_STRING_to_UTF8(&made, s);
    OpenSslBytes utf8(made);
    if (n >= 0)
      out.emplace_back(reinterpret_cast<char*>(utf8.get()), static_cast<size_t>(n));
  }
  return out;
}

CertificateFacts factsOf(X509* cert) {
  CertificateFacts f;
  X509_NAME* subject = X509_get_subject_name(cert);
  f.organizationalUnits = nameEntries(subject, NID_organizationalUnitName);
  f.commonNames = nameEntries(subject, NID_commonName);
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    char oid[128];
    int n = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(X509_get_ext(cert, i)), 1);
    if (n > 0 && static_cast<size_t>(n) < sizeof oid)
      f.extensionOids.insert(oid);
  }
  return f;
}

// A store holding only the anchors in path (no default paths), read once for as long as the
// file stays the same: a process that checks two programs, or an agent that checks every
// client, parses the anchors once. nullptr when the file holds no certificate.
std::shared_ptr<X509_STORE> anchorStore(const std::string& path) {
  struct Cached {
    std::string path;
    struct stat st {};
    std::shared_ptr<X509_STORE> store;
  };
  static std::mutex lock;
  static Cached cached;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return nullptr;
  std::lock_guard<std::mutex> hold(lock);
  if (cached.store && cached.path == path && cached.st.st_dev == st.st_dev &&
      cached.st.st_ino == st.st_ino && cached.st.st_size == st.st_size &&
      cached.st.st_mtim.tv_sec == st.st_mtim.tv_sec &&
      cached.st.st_mtim.tv_nsec == st.st_mtim.tv_nsec)
    return cached.store;
  Certs anchors = readCerts(path);
  if (sk_X509_num(anchors.get()) == 0)
    return nullptr;
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store)
    return nullptr;
  for (int i = 0; i < sk_X509_num(anchors.get()); ++i)
    X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), i));
  cached = {path, st, store};
  return store;
}

// The system's OpenSSL configuration is not read: these checks need only the built-in SHA-256,
// RSA and EC, and a configuration named by the environment could load other code.
void initCrypto() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

// Whether every signer's digest is SHA-256, the only one signatures are made with. (The signed
// data's own list of digests has no accessor; an unknown one there fails inside CMS_verify,
// which the caller keeps from leaking.)
bool digestsAreSha256(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (!signers || sk_CMS_SignerInfo_num(signers) == 0)
    return false;
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, nullptr, &digest,
                             nullptr);
    const ASN1_OBJECT* oid = nullptr;
    if (digest)
      X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
    if (!oid || OBJ_obj2nid(oid) != NID_sha256)
      return false;
  }
  return true;
}

// Verifies the CMS signature over the directory and the signer's chain; fills the chain facts.
std::string verifyCms(std::span<const uint8_t> cmsDer, std::span<const uint8_t> directory,
                      const std::string& team, const std::string& anchorsPath, CodeIdentity& id) {
  const unsigned char* p = cmsDer.data();
  Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cmsDer.size())));
  if (!cms || p != cmsDer.data() + cmsDer.size() || CMS_get0_type(cms.get()) == nullptr ||
      OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    return "the signature is not a CMS structure";
  // The signed attributes bind the digest, not the content type: check it ourselves.
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data)
    return "the signature is over content of another type";
  if (!digestsAreSha256(cms.get()))
    return "the signature uses a digest other than SHA-256";
  // CMS_verify copies a bare memory BIO and leaks the copy when it cannot set up a digest
  // (OpenSSL 3.0, an unknown algorithm in the signed data's list): a buffering filter on top
  // keeps it from making the copy at all.
  Bio memory(BIO_new_mem_buf(directory.data(), static_cast<int>(directory.size())));
  Bio buffer(BIO_new(BIO_f_buffer()));
  if (!memory || !buffer)
    return "cannot read the code directory";
  Bio content(BIO_push(buffer.release(), memory.release()));
  // The chain is verified below against our anchors; here only the signature itself.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return "the CMS signature does not verify over the code directory";
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  int signerCount = signers ? sk_X509_num(signers) : 0;
  X509* leaf = signerCount == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  if (!leaf)
    return "the signature needs exactly one signer";

  std::shared_ptr<X509_STORE> store = anchorStore(anchorsPath);
  if (!store)
    return "no trust anchors are installed";
  Certs carried(CMS_get1_certs(cms.get()));
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, carried.get()) != 1)
    return "cannot verify the certificate chain";
  if (X509_verify_cert(ctx.get()) != 1)
    return std::string("the certificate chain does not verify: ") +
           X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) ||
      !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
    return "the signing certificate does not allow code signing";
  std::vector<std::string> ous =
      nameEntries(X509_get_subject_name(leaf), NID_organizationalUnitName);
  if (ous.size() != 1 || team.empty() || ous[0] != team)
    return "the team identifier is not the signing certificate's organizational unit";
  Certs chain(X509_STORE_CTX_get1_chain(ctx.get()));
  for (int i = 0; i < sk_X509_num(chain.get()); ++i)
    id.chain.push_back(factsOf(sk_X509_value(chain.get(), i)));
  id.platformAnchored = true;
  return "";
}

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
  v.identity.cdhash = hex(sha256(f.layout->directory)).substr(0, 40);
  bool adhoc = cd->flags & kFlagAdhoc;
  if (adhoc != f.layout->cms.empty())
    return fail("the signature kind does not match the code directory");
  if (adhoc) {
    if (!cd->team.empty())
      return fail("an ad-hoc signature names a team");
  } else if (std::string why =
                 verifyCms(f.layout->cms, f.layout->directory, cd->team, anchorsPath, v.identity);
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
  initCrypto();
  SignedFile f;
  f.layout = findSignature(file);
  if (f.layout) {
    std::span<const uint8_t> code = file.first(f.layout->codeLimit);
    f.segmentsCovered = loadableSegmentsCovered(code);
    f.codeHash = sha256(code);
  }
  return judge(f, anchorsPath);
}

// Only what the signature format needs is read: the signature from the end of the file (a few
// KiB with its certificates, so a small read finds it; a larger one is read again whole), then
// the code streamed through the hash in one reused buffer. Nothing is held whole in memory and
// no buffer is zero-filled first: every byte is read over.
Validation validate(int fd, const std::string& anchorsPath) {
  initCrypto();
  constexpr uint64_t kTailFirst = 8 * 1024;
  constexpr uint64_t kTailMax = 1 << 20;
  constexpr size_t kChunk = 64 * 1024;
  Validation unreadable;
  unreadable.problem = "the code could not be read";
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFile) {
    unreadable.problem = "the code is not a readable regular file";
    return unreadable;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);

  SignedFile f;
  std::unique_ptr<uint8_t[]> tail;  // the signature's bytes stay here until the judgement
  for (uint64_t want : {kTailFirst, kTailMax}) {
    uint64_t n = std::min(size, want);
    tail = std::make_unique_for_overwrite<uint8_t[]>(n ? n : 1);
    if (!preadAll(fd, size - n, n, tail.get()))
      return unreadable;
    f.layout = findSignatureInTail({tail.get(), static_cast<size_t>(n)}, size - n);
    if (f.layout || n == size)
      break;
  }
  if (f.layout) {
    uint64_t limit = f.layout->codeLimit;
    f.segmentsCovered = loadableSegmentsCovered(
        [&](uint64_t offset, size_t n, uint8_t* out) {
          return offset <= limit && n <= limit - offset && preadAll(fd, offset, n, out);
        },
        limit);
    CPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      return unreadable;
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
    for (uint64_t at = 0; at < limit;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - at));
      if (!preadAll(fd, at, n, buffer.get()) || EVP_DigestUpdate(ctx.get(), buffer.get(), n) != 1)
        return unreadable;
      at += n;
    }
    f.codeHash.resize(32);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), f.codeHash.data(), &len) != 1 || len != 32)
      return unreadable;
  }
  return judge(f, anchorsPath);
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
  return "identifier \"" + v.directory.identifier +
         "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists "
         "*/ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
         "leaf[subject.OU] = \"" +
         v.directory.team + "\"";
}

std::vector<uint8_t> sign(std::span<const uint8_t> file, const std::string& identifier,
                          const std::optional<SigningFiles>& identity) {
  initCrypto();
  auto error = [](const std::string& why) { return platform::Error("tavlen.codesign", 1, why); };
  std::span<const uint8_t> code = file;
  if (std::optional<SignatureLayout> old = findSignature(file))
    code = file.first(old->codeLimit);
  if (!loadableSegmentsCovered(code))
    throw error("the file's loadable segments lie outside it");

  CodeDirectory cd;
  cd.identifier = identifier;
  cd.codeLimit = code.size();
  cd.codeHash = sha256(code);
  std::vector<uint8_t> cmsDer;
  if (!identity) {
    cd.flags = kFlagAdhoc;
    std::vector<uint8_t> directory = cd.encode();
    if (!CodeDirectory::decode(directory))
      throw error("the identifier cannot be signed");
    return appendSignature(code, directory, {});
  }

  Bio keyIn(BIO_new_file(identity->key.c_str(), "r"));
  Key key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
  Certs leafCerts = readCerts(identity->certificate);
  if (!key || sk_X509_num(leafCerts.get()) != 1)
    throw error("cannot read the signing key and certificate");
  X509* leaf = sk_X509_value(leafCerts.get(), 0);
  std::vector<std::string> ous =
      nameEntries(X509_get_subject_name(leaf), NID_organizationalUnitName);
  cd.team = ous.size() == 1 ? ous[0] : "";
  std::vector<uint8_t> directory = cd.encode();
  if (!CodeDirectory::decode(directory))
    throw error("the identifier or team cannot be signed");
  Certs chain = identity->chain ? readCerts(*identity->chain) : Certs(sk_X509_new_null());
  Bio content(BIO_new_mem_buf(directory.data(), static_cast<int>(directory.size())));
  Cms cms(CMS_sign(leaf, key.get(), chain.get(), content.get(),
                   CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP));
  if (!cms)
    throw error("the CMS signature could not be made");
  unsigned char* made = nullptr;
  int n = i2d_CMS_ContentInfo(cms.get(), &made);
  OpenSslBytes der(made);
  if (n <= 0)
    throw error("the CMS signature could not be encoded");
  cmsDer.assign(der.get(), der.get() + n);
  return appendSignature(code, directory, cmsDer);
}

}  // namespace tavlen::codesign
