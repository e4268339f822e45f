// Signing code: the code directory of a file, and for a signing identity the CMS signature over
// it, made with OpenSSL. Only the signing tool and the tests sign; the programs only check
// signatures (codesign.cc), and none of them loads OpenSSL for it.

#include "platform/codesign/signing.h"

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "platform/codesign/signature_format.h"
#include "platform/foundation/c_ptr.h"
#include "platform/foundation/error.h"

namespace tavlen::codesign {
namespace {

using platform::CPtr;
using Bio = CPtr<BIO, BIO_free_all>;
using Cms = CPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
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

// The system's OpenSSL configuration is not read: signing needs only the built-in SHA-256 and
// EC, and a configuration named by the environment could load other code.
void initCrypto() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

}  // namespace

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
