#include "platform/keychain/secret_session.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

namespace keychain {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// The group's parameters, with the service's public key when one is given.
Pkey groupKey(const BIGNUM* publicKey) {
  Bignum p(BN_get_rfc2409_prime_1024(nullptr)), g(BN_new());
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!p || !g || !builder || !BN_set_word(g.get(), 2) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      (publicKey && !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey)))
    return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key,
                        publicKey ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                        params.get()) <= 0)
    return nullptr;
  return Pkey(key);
}

// HKDF-SHA256 with no salt and no info.
bool deriveKey(std::span<const uint8_t> shared, uint8_t* key, size_t keySize) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf)
    return false;
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(shared.data()),
                                        shared.size()),
      OSSL_PARAM_construct_end()};
  return ctx && EVP_KDF_derive(ctx.get(), key, keySize, params) > 0;
}

}  // namespace

SecretSession::SecretSession() {
  // Nothing here needs the system's OpenSSL configuration, and reading it costs a short-lived
  // tool more than the whole session (when it was read already, this changes nothing).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  Pkey parameters = groupKey(nullptr);
  if (!parameters)
    return;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, parameters.get(), nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key_) <= 0)
    key_ = nullptr;
}

SecretSession::~SecretSession() {
  secure::wipe(aesKey_, sizeof aesKey_);
  EVP_PKEY_free(key_);
}

std::vector<uint8_t> SecretSession::publicKey() const {
  BIGNUM* raw = nullptr;
  if (!key_ || !EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_PUB_KEY, &raw))
    return {};
  Bignum pub(raw);
  std::vector<uint8_t> out(kPrimeSize);
  if (BN_bn2binpad(pub.get(), out.data(), static_cast<int>(out.size())) < 0)
    return {};
  return out;
}

bool SecretSession::agree(std::span<const uint8_t> servicePublicKey) {
  agreed_ = false;
  if (!key_ || servicePublicKey.empty() || servicePublicKey.size() > kPrimeSize)
    return false;
  Bignum y(BN_bin2bn(servicePublicKey.data(), static_cast<int>(servicePublicKey.size()), nullptr));
  Pkey peer = y ? groupKey(y.get()) : nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  // The shared value and the key made from it are secrets: the value is wiped as soon as the key
  // is made, the key when the session goes; OpenSSL clears the private key when it is freed.
  uint8_t shared[kPrimeSize];
  size_t length = sizeof shared;
  // Padded to the prime's length, as the service pads it before HKDF; the peer key is checked.
  bool ok = peer && ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
            EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) > 0 &&
            EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) > 0 &&
            EVP_PKEY_derive(ctx.get(), shared, &length) > 0 && length == kPrimeSize &&
            deriveKey(std::span(shared, length), aesKey_, sizeof aesKey_);
  secure::wipe(shared, sizeof shared);
  agreed_ = ok;
  return ok;
}

bool SecretSession::seal(std::span<const uint8_t> plaintext, Sealed* out) const {
  if (!agreed_)
    return false;
  out->iv.resize(kBlockSize);
  out->ciphertext.resize(plaintext.size() + kBlockSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, last = 0;
  bool ok = ctx && RAND_bytes(out->iv.data(), static_cast<int>(kBlockSize)) == 1 &&
            EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), aesKey_, out->iv.data(), nullptr) &&
            EVP_EncryptUpdate(ctx.get(), out->ciphertext.data(), &n, plaintext.data(),
                              static_cast<int>(plaintext.size())) &&
            EVP_EncryptFinal_ex(ctx.get(), out->ciphertext.data() + n, &last);
  out->ciphertext.resize(ok ? static_cast<size_t>(n + last) : 0);
  return ok;
}

bool SecretSession::open(std::span<const uint8_t> iv, std::span<const uint8_t> ciphertext,
                         secure::SecretBytes* out) const {
  if (!agreed_ || iv.size() != kBlockSize || ciphertext.empty() ||
      ciphertext.size() % kBlockSize || ciphertext.size() > (1u << 30))
    return false;
  // Plaintext goes only into wiped memory: this buffer, and OpenSSL's cipher state, which it
  // cleanses when the context is freed.
  secure::SecretBytes plain = secure::SecretBytes::withCapacity(ciphertext.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, last = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), aesKey_, iv.data(), nullptr) &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext.data(),
                              static_cast<int>(ciphertext.size())) &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last);
  if (!ok)
    return false;  // plain wipes whatever was written into it
  plain.grow(static_cast<size_t>(n + last));
  *out = std::move(plain);
  return true;
}

}  // namespace keychain
