// SHA-256 and AES are used through their direct functions, which OpenSSL 3 marks deprecated in
// favour of its algorithm providers: starting those costs a short-lived tool several times what
// the few blocks it encrypts do. (Defined before any OpenSSL header, ours included.)
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/keychain/secret_session.h"

#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <sys/random.h>

#include <cstring>
#include <memory>

#include "platform/foundation/io.h"

namespace tavlen::keychain {

namespace {

using Bignum = platform::CPtr<BIGNUM, BN_clear_free>;

using BnCtx = platform::CPtr<BN_CTX, BN_CTX_free>;

// The group's prime; g is 2. The exponentiations are done here on plain numbers rather than
// through OpenSSL's key objects: those start its random generator and algorithm tables, which
// cost a short-lived tool more than the arithmetic itself.
const BIGNUM* prime() {
  static const BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
  return p;
}

bool randomBytes(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = platform::retryOnInterrupt([&] { return getrandom(p, n, 0); });
    if (got < 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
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

// HMAC-SHA256 (RFC 2104) with a key of at most one block; every buffer that held the key or
// what came of it is wiped.
void hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data,
                uint8_t out[SHA256_DIGEST_LENGTH]) {
  uint8_t block[SHA256_CBLOCK] = {}, pad[SHA256_CBLOCK], inner[SHA256_DIGEST_LENGTH];
  std::memcpy(block, key.data(), key.size());
  SHA256_CTX ctx;
  for (size_t i = 0; i < sizeof pad; ++i)
    pad[i] = block[i] ^ 0x36;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, sizeof pad);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(inner, &ctx);
  for (size_t i = 0; i < sizeof pad; ++i)
    pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, sizeof pad);
  SHA256_Update(&ctx, inner, sizeof inner);
  SHA256_Final(out, &ctx);
  secure::wipe(block, sizeof block);
  secure::wipe(pad, sizeof pad);
  secure::wipe(inner, sizeof inner);
  secure::wipe(&ctx, sizeof ctx);
}

// HKDF-SHA256 (RFC 5869) with no salt (a block of zeros) and no info, one output block.
void deriveKey(std::span<const uint8_t> shared, uint8_t* key, size_t keySize) {
  uint8_t zeros[SHA256_DIGEST_LENGTH] = {}, prk[SHA256_DIGEST_LENGTH], okm[SHA256_DIGEST_LENGTH];
  hmacSha256(zeros, shared, prk);
  const uint8_t counter = 1;
  hmacSha256(prk, std::span(&counter, 1), okm);
  std::memcpy(key, okm, keySize);
  secure::wipe(prk, sizeof prk);
  secure::wipe(okm, sizeof okm);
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
  private_ = std::move(x);
  public_.reset(y.release());  // public: no need to clear it when freed
}

SecretSession::~SecretSession() {
  secure::wipe(aesKey_, sizeof aesKey_);
}

std::vector<uint8_t> SecretSession::publicKey() const {
  std::vector<uint8_t> out(kPrimeSize);
  if (!public_ || BN_bn2binpad(public_.get(), out.data(), static_cast<int>(out.size())) < 0)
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
  Bignum shared = power(y.get(), private_.get());
  uint8_t bytes[kPrimeSize];
  // Padded to the prime's length, as the service pads it before HKDF.
  bool ok = shared && BN_bn2binpad(shared.get(), bytes, sizeof bytes) == sizeof bytes;
  if (ok)
    deriveKey(std::span(bytes, sizeof bytes), aesKey_, sizeof aesKey_);
  secure::wipe(bytes, sizeof bytes);
  agreed_ = ok;
  return ok;
}

bool SecretSession::seal(std::span<const uint8_t> plaintext, Sealed* out) const {
  if (!agreed_)
    return false;
  out->iv.resize(kBlockSize);
  if (!randomBytes(out->iv.data(), kBlockSize))
    return false;
  // PKCS#7: one to sixteen bytes, each holding their count. The padded copy is secret too.
  size_t padding = kBlockSize - plaintext.size() % kBlockSize;
  secure::SecretBytes padded = secure::SecretBytes::withCapacity(plaintext.size() + padding);
  std::memcpy(padded.data(), plaintext.data(), plaintext.size());
  std::memset(padded.data() + plaintext.size(), static_cast<int>(padding), padding);
  padded.grow(plaintext.size() + padding);
  AES_KEY schedule;
  uint8_t iv[kBlockSize];
  std::memcpy(iv, out->iv.data(), kBlockSize);
  out->ciphertext.resize(padded.size());
  AES_set_encrypt_key(aesKey_, 8 * kKeySize, &schedule);
  AES_cbc_encrypt(padded.data(), out->ciphertext.data(), padded.size(), &schedule, iv, AES_ENCRYPT);
  secure::wipe(&schedule, sizeof schedule);
  return true;
}

bool SecretSession::open(std::span<const uint8_t> iv, std::span<const uint8_t> ciphertext,
                         secure::SecretBytes* out) const {
  if (!agreed_ || iv.size() != kBlockSize || ciphertext.empty() || ciphertext.size() % kBlockSize ||
      ciphertext.size() > (1u << 30))
    return false;
  // Plaintext goes only into wiped memory: this buffer, and the key schedule wiped below.
  secure::SecretBytes plain = secure::SecretBytes::withCapacity(ciphertext.size());
  AES_KEY schedule;
  uint8_t chain[kBlockSize];
  std::memcpy(chain, iv.data(), kBlockSize);
  AES_set_decrypt_key(aesKey_, 8 * kKeySize, &schedule);
  AES_cbc_encrypt(ciphertext.data(), plain.data(), ciphertext.size(), &schedule, chain,
                  AES_DECRYPT);
  secure::wipe(&schedule, sizeof schedule);
  size_t padding = plain.data()[ciphertext.size() - 1];
  bool ok = padding >= 1 && padding <= kBlockSize;
  for (size_t i = 0; ok && i < padding; ++i)
    ok = plain.data()[ciphertext.size() - 1 - i] == padding;
  if (!ok)
    return false;  // plain wipes whatever was written into it
  plain.grow(ciphertext.size() - padding);
  *out = std::move(plain);
  return true;
}

}  // namespace tavlen::keychain
