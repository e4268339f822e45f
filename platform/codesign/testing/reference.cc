/*
 * Judges one scenario with two verifiers, each returning an empty string for acceptance or the
 * reason for refusal. opensslVerdict parses the message, builds a store from the anchors, lets
 * CMS_verify check the signature and chain, and only then applies policy, which relies on the
 * signer certificate that CMS_verify has attached. ourVerdict hands the same bytes to
 * verifySignedDirectory, which takes its anchors by file path, so they are written out as PEM
 * first.
 */
#include "platform/codesign/testing/reference.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "platform/codesign/cms_verify.h"

namespace tavlen::codesign::testing {
namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

// Frees the whole chain, so the filter and the memory BIO pushed behind it go together.
void freeBio(BIO* b) {
  BIO_free_all(b);
}

// Empties the thread's error queue, oldest entry first, so the earliest error leads the text.
std::string opensslError(const char* what) {
  std::string why = what;
  char text[256];
  const char* data = nullptr;
  int flags = 0;
  // With the data an error carries: CMS_verify says there why the chain was refused.
  for (unsigned long e; (e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
    ERR_error_string_n(e, text, sizeof text);
    why += std::string(": ") + text;
    if (data && (flags & ERR_TXT_STRING) && *data)
      why += std::string(" (") + data + ")";
  }
  return why;
}

// The policy we declare on top of what CMS_verify checks.
std::string policy(CMS_ContentInfo* cms, const std::string& team) {
  if (OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_pkcs7_data || !CMS_is_detached(cms))
    return "policy: not detached id-data";
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (sk_CMS_SignerInfo_num(infos) != 1)
    return "policy: not exactly one signer";
  EVP_PKEY* key = nullptr;
  X509* signer = nullptr;
  X509_ALGOR *digest = nullptr, *signature = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), &key, &signer, &digest, &signature);
  if (!signer || OBJ_obj2nid(digest->algorithm) != NID_sha256 ||
      OBJ_obj2nid(signature->algorithm) != NID_ecdsa_with_SHA256)
    return "policy: not SHA-256 with ECDSA";
  char group[32] = {};
  EVP_PKEY* leafKey = X509_get0_pubkey(signer);
  if (!leafKey || !EVP_PKEY_get_group_name(leafKey, group, sizeof group, nullptr) ||
      std::string_view(group) != "prime256v1")
    return "policy: the signer's key is not on P-256";
  uint32_t flags = X509_get_extension_flags(signer);
  // Without the extension OpenSSL returns a mask with all bits set, so its presence is tested
  // first. Key usage below is optional: a certificate without it passes.
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
    return "policy: no code-signing usage";
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE))
    return "policy: the key usage does not allow signatures";
  X509_NAME* subject = X509_get_subject_name(signer);
  std::vector<std::string> ous;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, i)) >= 0;) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    // A value that cannot be converted still counts as an OU, so it cannot hide a second one.
    ous.push_back(n >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) : "");
    OPENSSL_free(utf8);
  }
  if (ous.size() != 1 || ous[0] != team)
    return "policy: the team is not the single OU";
  return "";
}

}  // namespace

std::string opensslVerdict(const Scenario& s) {
  // Errors left by earlier calls would otherwise show up in this verdict's reason.
  ERR_clear_error();
  const unsigned char* p = s.cms.data();
  Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(s.cms.size())));
  // d2i moves p past what it read, so bytes after the structure are refused too.
  if (!cms || p != s.cms.data() + s.cms.size())
    return opensslError("not one CMS structure");
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  for (const std::vector<uint8_t>& der : s.anchors) {
    const unsigned char* q = der.data();
    Owned<X509, X509_free> anchor(d2i_X509(nullptr, &q, static_cast<long>(der.size())));
    // An anchor that does not parse completely is skipped; the store takes its own reference to
    // the others.
    if (anchor && q == der.data() + der.size())
      X509_STORE_add_cert(store.get(), anchor.get());
  }
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(s.now));
  // Any purpose: the code-signing usage is the policy's to check, which CMS_verify's default
  // (S/MIME signing) would refuse.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  // The content behind a filter: CMS_verify copies content it is given in a memory BIO into
  // another, which OpenSSL 3.0 leaks when the signature is refused early.
  Owned<BIO, freeBio> content(
      BIO_push(BIO_new(BIO_f_null()),
               BIO_new_mem_buf(s.directory.data(), static_cast<int>(s.directory.size()))));
  // CMS_BINARY keeps line endings as they are, so the digest covers the directory's exact bytes.
  // No certificates are passed in, so the signer's must be among those the message carries.
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1)
    return opensslError("CMS_verify");
  return policy(cms.get(), s.team);
}

std::string ourVerdict(const Scenario& s) {
  static std::atomic<unsigned> made{0};
  // The process id separates parallel processes, and the atomic counter separates calls within
  // one.
  std::string path = "/tmp/tavlen-reference-anchors-" + std::to_string(getpid()) + "-" +
                     std::to_string(made++) + ".pem";
  {
    // The inner scope closes the stream, so the file is complete before it is read.
    std::ofstream out(path, std::ios::trunc);
    for (const std::vector<uint8_t>& der : s.anchors)
      out << pemOf(der);
  }
  CodeIdentity id;
  std::string verdict = verifySignedDirectory(s.cms, s.directory, s.team, path, s.now, id);
  unlink(path.c_str());
  return verdict;
}

}  // namespace tavlen::codesign::testing
