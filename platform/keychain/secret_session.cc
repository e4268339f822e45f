// The arithmetic is GMP's constant-time modular exponentiation on limbs in our own buffers, and
// the hash and cipher are nettle's: nothing here allocates memory that could keep a secret past
// its wipe, and a short-lived tool loads no large library for a few blocks of work.
#include "platform/keychain/secret_session.h"

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>

#include "platform/foundation/io.h"

namespace tavlen::keychain {

namespace {

static_assert(GMP_NUMB_BITS == 8 * sizeof(mp_limb_t), "limbs without nail bits");
constexpr size_t kLimbs = SecretSession::kPrimeSize / sizeof(mp_limb_t);
constexpr mp_bitcnt_t kExponentBits = 8 * SecretSession::kPrimeSize;

// The group's prime (RFC 2409, section 6.2); g is 2.
constexpr uint8_t kPrime[SecretSession::kPrimeSize] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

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

// Big-endian bytes of the prime's length to limbs, least significant first, and back.
void toLimbs(const uint8_t* bytes, mp_limb_t* limbs) {
  for (size_t i = 0; i < kLimbs; ++i) {
    mp_limb_t limb = 0;
    const uint8_t* p = bytes + SecretSession::kPrimeSize - (i + 1) * sizeof(mp_limb_t);
    for (size_t b = 0; b < sizeof(mp_limb_t); ++b)
      limb = limb << 8 | p[b];
    limbs[i] = limb;
  }
}

void fromLimbs(const mp_limb_t* limbs, uint8_t* bytes) {
  for (size_t i = 0; i < kLimbs; ++i) {
    mp_limb_t limb = limbs[i];
    uint8_t* p = bytes + SecretSession::kPrimeSize - (i + 1) * sizeof(mp_limb_t);
    for (size_t b = sizeof(mp_limb_t); b-- > 0; limb >>= 8)
      p[b] = static_cast<uint8_t>(limb);
  }
}

// base^exponent mod p (both big-endian, the prime's length), in constant time as far as the
// exponent goes. Every buffer that held the exponent or the result is wiped.
void power(const uint8_t* base, const uint8_t* exponent, uint8_t* out) {
  mp_limb_t b[kLimbs], e[kLimbs], m[kLimbs], r[kLimbs];
  toLimbs(base, b);
  toLimbs(exponent, e);
  toLimbs(kPrime, m);
  constexpr mp_size_t kN = static_cast<mp_size_t>(kLimbs);
  static const mp_size_t itch = mpn_sec_powm_itch(kN, kExponentBits, kN);
  std::vector<mp_limb_t> scratch(static_cast<size_t>(itch));
  mpn_sec_powm(r, b, kN, e, kExponentBits, m, kN, scratch.data());
  fromLimbs(r, out);
  secure::wipe(scratch.data(), scratch.size() * sizeof(mp_limb_t));
  secure::wipe(e, sizeof e);
  secure::wipe(b, sizeof b);
  secure::wipe(r, sizeof r);
}

// HMAC-SHA256 (RFC 2104) with a key of at most one block; every buffer that held the key or
// what came of it is wiped.
void hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data,
                uint8_t out[SHA256_DIGEST_SIZE]) {
  uint8_t block[SHA256_BLOCK_SIZE] = {}, pad[SHA256_BLOCK_SIZE], inner[SHA256_DIGEST_SIZE];
  if (key.size() > sizeof block)
    std::abort();  // the keys here are digests; a longer one would need hashing first
  std::memcpy(block, key.data(), key.size());
  sha256_ctx ctx;
  for (size_t i = 0; i < sizeof pad; ++i)
    pad[i] = block[i] ^ 0x36;
  sha256_init(&ctx);
  sha256_update(&ctx, sizeof pad, pad);
  sha256_update(&ctx, data.size(), data.data());
  sha256_digest(&ctx, sizeof inner, inner);
  for (size_t i = 0; i < sizeof pad; ++i)
    pad[i] = block[i] ^ 0x5c;
  sha256_init(&ctx);
  sha256_update(&ctx, sizeof pad, pad);
  sha256_update(&ctx, sizeof inner, inner);
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
  secure::wipe(block, sizeof block);
  secure::wipe(pad, sizeof pad);
  secure::wipe(inner, sizeof inner);
  secure::wipe(&ctx, sizeof ctx);
}

// HKDF-SHA256 (RFC 5869) with no salt (a block of zeros) and no info, one output block.
void deriveKey(std::span<const uint8_t> shared, uint8_t* key, size_t keySize) {
  uint8_t zeros[SHA256_DIGEST_SIZE] = {}, prk[SHA256_DIGEST_SIZE], okm[SHA256_DIGEST_SIZE];
  hmacSha256(zeros, shared, prk);
  const uint8_t counter = 1;
  hmacSha256(prk, std::span(&counter, 1), okm);
  std::memcpy(key, okm, keySize);
  secure::wipe(prk, sizeof prk);
  secure::wipe(okm, sizeof okm);
}

// a > b for big-endian numbers of the prime's length.
bool greater(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, SecretSession::kPrimeSize) > 0;
}

}  // namespace

SecretSession::SecretSession() {
  // A private exponent of 1023 random bits, as long as the group allows, and more than 1.
  uint8_t one[kPrimeSize] = {};
  one[kPrimeSize - 1] = 1;
  if (!randomBytes(private_, sizeof private_))
    return;
  private_[0] &= 0x7f;
  if (!greater(private_, one))
    return;
  uint8_t two[kPrimeSize] = {};
  two[kPrimeSize - 1] = 2;
  public_.resize(kPrimeSize);
  power(two, private_, public_.data());
}

SecretSession::~SecretSession() {
  secure::wipe(private_, sizeof private_);
  secure::wipe(aesKey_, sizeof aesKey_);
}

std::vector<uint8_t> SecretSession::publicKey() const {
  return public_;
}

bool SecretSession::agree(std::span<const uint8_t> servicePublicKey) {
  agreed_ = false;
  // A number, not a byte string: some services send it as a signed big-endian integer, with a
  // zero byte in front when its top bit is set.
  while (!servicePublicKey.empty() && servicePublicKey[0] == 0)
    servicePublicKey = servicePublicKey.subspan(1);
  if (public_.empty() || servicePublicKey.empty() || servicePublicKey.size() > kPrimeSize)
    return false;
  // The service's key must lie strictly between 1 and p - 1: the others give away the key.
  uint8_t y[kPrimeSize] = {}, one[kPrimeSize] = {}, pMinus1[kPrimeSize];
  std::memcpy(y + kPrimeSize - servicePublicKey.size(), servicePublicKey.data(),
              servicePublicKey.size());
  one[kPrimeSize - 1] = 1;
  std::memcpy(pMinus1, kPrime, kPrimeSize);
  pMinus1[kPrimeSize - 1] -= 1;  // the prime ends in 0xFF: no borrow
  if (!greater(y, one) || !greater(pMinus1, y))
    return false;
  // And in the subgroup of prime order q = (p - 1) / 2 (p is a safe prime), where 2 lies: y^q
  // must be 1. Anything else would leak bits of our private exponent.
  uint8_t q[kPrimeSize], check[kPrimeSize];
  for (size_t i = 0; i < kPrimeSize; ++i)
    q[i] = static_cast<uint8_t>(kPrime[i] >> 1 | (i ? kPrime[i - 1] << 7 : 0));
  power(y, q, check);
  if (std::memcmp(check, one, kPrimeSize) != 0)
    return false;
  // The shared value, padded to the prime's length as the service pads it before HKDF, is
  // wiped as soon as the key is made; the key when the session goes.
  uint8_t shared[kPrimeSize];
  power(y, private_, shared);
  sharedValueShort_ = shared[0] == 0;
  deriveKey(std::span(shared, sizeof shared), aesKey_, sizeof aesKey_);
  secure::wipe(shared, sizeof shared);
  agreed_ = true;
  return true;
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
  aes128_ctx schedule;
  uint8_t iv[kBlockSize];
  std::memcpy(iv, out->iv.data(), kBlockSize);
  out->ciphertext.resize(padded.size());
  aes128_set_encrypt_key(&schedule, aesKey_);
  cbc_encrypt(&schedule, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), kBlockSize, iv,
              padded.size(), out->ciphertext.data(), padded.data());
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
  aes128_ctx schedule;
  uint8_t chain[kBlockSize];
  std::memcpy(chain, iv.data(), kBlockSize);
  aes128_set_decrypt_key(&schedule, aesKey_);
  cbc_decrypt(&schedule, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), kBlockSize, chain,
              ciphertext.size(), plain.data(), ciphertext.data());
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
