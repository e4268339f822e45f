#include "platform/keychain/secret_session.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <errno.h>
#include <sys/random.h>

#include <memory>

namespace keychain {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;

// The group's prime; g is 2. The exponentiations are done here on plain numbers rather than
// through OpenSSL's key objects: those start its random generator and algorithm tables, which
// cost a short-lived tool more than the arithmetic itself.
const BIGNUM* prime() {
  static const BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
  return p;
}

bool randomBytes(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno != EINTR)
      return false;
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
    }
  }
  return true;
}

// base^exponent mod p, in constant time as far as the exponent goes.
Bignum power(const BIGNUM* base, const BIGNUM* exponent) {
  BnCtx ctx(BN_CTX_new());
  Bignum out(BN_new());
  if (!ctx || !out || !prime() ||
      !BN_mod_exp_mont_consttime(out.get(), base, exponent, prime(), ctx.get(), nullptr))
    return nullptr;
  return out;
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
  // A private exponent of 1023 random bits, as long as the group allows.
  uint8_t random[kPrimeSize];
  bool ok = randomBytes(random, sizeof random);
  random[0] &= 0x7f;
  Bignum x(ok ? BN_bin2bn(random, sizeof random, nullptr) : nullptr), g(BN_new());
  secure::wipe(random, sizeof random);
  if (!x || !g || !BN_set_word(g.get(), 2) || BN_cmp(x.get(), BN_value_one()) <= 0)
    return;
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  Bignum y = power(g.get(), x.get());
  if (!y)
    return;
  private_ = x.release();
  public_ = y.release();
}

SecretSession::~SecretSession() {
  secure::wipe(aesKey_, sizeof aesKey_);
  BN_clear_free(private_);
  BN_free(public_);
}

std::vector<uint8_t> SecretSession::publicKey() const {
  std::vector<uint8_t> out(kPrimeSize);
  if (!public_ || BN_bn2binpad(public_, out.data(), static_cast<int>(out.size())) < 0)
    return {};
  return out;
}

bool SecretSession::agree(std::span<const uint8_t> servicePublicKey) {
  agreed_ = false;
  if (!public_ || servicePublicKey.empty() || servicePublicKey.size() > kPrimeSize)
    return false;
  // The service's key must lie strictly between 1 and p - 1: the others give away the key.
  Bignum y(BN_bin2bn(servicePublicKey.data(), static_cast<int>(servicePublicKey.size()), nullptr));
  Bignum pMinus1(BN_dup(prime()));
  if (!y || !pMinus1 || !BN_sub_word(pMinus1.get(), 1) || BN_cmp(y.get(), BN_value_one()) <= 0 ||
      BN_cmp(y.get(), pMinus1.get()) >= 0)
    return false;
  // The shared value and the key made from it are secrets: the value is wiped as soon as the key
  // is made, the key when the session goes; the numbers are cleared when they are freed.
  Bignum shared = power(y.get(), private_);
  uint8_t bytes[kPrimeSize];
  // Padded to the prime's length, as the service pads it before HKDF.
  bool ok = shared && BN_bn2binpad(shared.get(), bytes, sizeof bytes) == sizeof bytes &&
            deriveKey(std::span(bytes, sizeof bytes), aesKey_, sizeof aesKey_);
  secure::wipe(bytes, sizeof bytes);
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
  bool ok = ctx && randomBytes(out->iv.data(), kBlockSize) &&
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
