/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files, enough for a
 * development chain from root to team identity. issueCertificate does the work: it builds one
 * certificate, signs it with its own key or an issuer's, and writes both files. makeDevelopmentPki
 * calls it for the root and the intermediate, then hands over to makeTeamIdentity. The steps share
 * nothing in memory: each issuer is read back from disk, so its files must be written first.
 */
#include "platform/codesign/pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "platform/foundation/c_ptr.h"
#include "platform/foundation/error.h"

namespace tavlen::codesign {
namespace {

using platform::CPtr;
using Cert = CPtr<X509, X509_free>;
using Key = CPtr<EVP_PKEY, EVP_PKEY_free>;
using Extension = CPtr<X509_EXTENSION, X509_EXTENSION_free>;

void closeFile(FILE* f) {
  fclose(f);
}  // only read from: nothing to learn from the close
using ReadFile = CPtr<FILE, closeFile>;

[[noreturn]] void fail(const std::string& why) {
  throw platform::Error("tavlen.codesign", 2, why);
}

struct Pem {
  Cert cert;
  Key key;
};

// Null means that the file can't be opened or holds no readable certificate; callers turn it into
// an error.
Cert readCert(const std::string& path) {
  ReadFile in(fopen(path.c_str(), "r"));
  return Cert(in ? PEM_read_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

void readPem(const std::string& certPath, const std::string& keyPath, Pem& out) {
  out.cert = readCert(certPath);
  ReadFile k(fopen(keyPath.c_str(), "r"));
  if (k)
    out.key.reset(PEM_read_PrivateKey(k.get(), nullptr, nullptr, nullptr));
  // A certificate without its key fails too, so an issuer is either complete or absent and
  // issueCertificate can test the two members separately.
  if (!out.cert || !out.key)
    fail("cannot read the issuer " + certPath);
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // "hash" is computed from the subject's public key and "keyid" is taken from the issuer's
  // subject key identifier, so both must be set before the extension that needs them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1))
    fail("cannot add a certificate extension");
}

void writeFile(const std::string& path, bool secret, const std::function<int(FILE*)>& write) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f)
    fail("cannot write " + path);
  if (secret)
    fchmod(fileno(f), 0600);
  bool ok = write(f) == 1;
  // fclose flushes buffered bytes, so a full disk may show only here. It stands left of && to
  // close the file even after a failed write.
  ok = fclose(f) == 0 && ok;
  if (!ok)
    fail("cannot write " + path);
}

}  // namespace

void issueCertificate(const CertificateRequest& request, const std::string& certPath,
                      const std::string& keyPath, const std::optional<std::string>& issuerCert,
                      const std::optional<std::string>& issuerKey) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert)
    fail("cannot make a key");
  Pem issuer;
  if (issuerCert)
    readPem(*issuerCert, issuerKey.value_or(""), issuer);

  // Versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes as a positive INTEGER: 0x9C becomes 0x1C,
  // where 0x9C would need a 0x00 before it.
  serial[0] &= 0x7F;
  CPtr<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  };
  add("CN", request.commonName);
  for (const std::string& ou : request.organizationalUnits)
    add("OU", ou);
  add("O", "Tavlen Development");
  // Without an issuer the certificate is its own signer, so its subject must be complete before it
  // is copied as the issuer name.
  X509* signer = issuer.cert ? issuer.cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  addExtension(cert.get(), signer, NID_basic_constraints,
               request.authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert.get(), signer, NID_key_usage,
               request.authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer.cert)
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (request.codeSigning)
    addExtension(cert.get(), signer, NID_ext_key_usage, "codeSigning");
  for (const std::string& oid : request.markerOids) {
    CPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(oid.c_str(), 1));
    // The value is just a DER NULL: the extension marks by its presence.
    static const unsigned char kNull[] = {0x05, 0x00};
    CPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(value.get(), kNull, sizeof kNull);
    Extension ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, value.get()));
    if (!obj || !ext || !X509_add_ext(cert.get(), ext.get(), -1))
      fail("cannot add extension " + oid);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert.get(), issuer.key ? issuer.key.get() : key.get(), EVP_sha256()))
    fail("cannot sign the certificate");

  // No cipher is given, so the key is stored unencrypted and the file mode alone keeps other users
  // out.
  writeFile(keyPath, true, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  writeFile(certPath, false, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
}

void makeTeamIdentity(const std::string& dir, const std::string& team,
                      const std::string& intermediateCert, const std::string& intermediateKey) {
  // The mode applies only if this call creates the directory; makeDevelopmentPki has already made
  // it with 0755.
  mkdir(dir.c_str(), 0700);
  issueCertificate({"Developer ID Application: Tavlen (" + team + ")",
                    {team},
                    false,
                    true,
                    {kDeveloperIdLeafOid}},
                   dir + "/team.crt", dir + "/team.key", intermediateCert, intermediateKey);
  Cert cert = readCert(intermediateCert);
  if (!cert)
    fail("cannot read " + intermediateCert);
  writeFile(dir + "/chain.crt", false, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
}

void makeDevelopmentPki(const std::string& dir, const std::string& team) {
  // The root is the installation's trust anchor, which every user reads; keys stay private.
  mkdir(dir.c_str(), 0755);
  // Each run makes new keys and overwrites the files, so identities issued under an earlier root
  // don't chain to this one.
  issueCertificate({"Tavlen Development Root", {}, true, false, {}}, dir + "/root.crt",
                   dir + "/root.key", std::nullopt, std::nullopt);
  issueCertificate(
      {"Tavlen Development Developer ID Authority", {}, true, false, {kDeveloperIdIntermediateOid}},
      dir + "/intermediate.crt", dir + "/intermediate.key", dir + "/root.crt", dir + "/root.key");
  makeTeamIdentity(dir, team, dir + "/intermediate.crt", dir + "/intermediate.key");
}

}  // namespace tavlen::codesign
