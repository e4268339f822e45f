// The session against the service's side computed here with OpenSSL's plain primitives: modular
// exponentiation, HMAC-SHA256 for HKDF, AES-128-CBC.
#include "platform/keychain/secret_session.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>

namespace tavlen::keychain {
namespace {

// Lets a test leave early, as a failed ASSERT does, without leaking its numbers.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Fills up with zeros in front, so size chooses the form: 128 gives the prime's length, 129 the
// same number behind one zero byte. size must be enough to hold n.
std::vector<uint8_t> bytesOf(const BIGNUM* n, int size) {
  std::vector<uint8_t> out(static_cast<size_t>(size));
  BN_bn2binpad(n, out.data(), size);
  return out;
}

// The service's half: its key pair and the AES key it derives from our public key.
struct Service {
  // Given nullptr, the call allocates a new BIGNUM, which this member then owns. The members are
  // initialized before the constructor's body, which needs all four.
  Bn prime{BN_get_rfc2409_prime_1024(nullptr)};
  Bn secret{BN_new()};
  Bn publicKey{BN_new()};
  std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};

  // A key pair whose shared value with ours starts with a zero byte when leadingZero is set.
  Service(const std::vector<uint8_t>& ours, bool leadingZero) {
    Bn two(BN_new());
    BN_set_word(two.get(), 2);
    // With leadingZero about one secret in 256 will do, so a few hundred tries are usual and the
    // limit only keeps the loop finite.
    for (int tries = 0; tries < 100000; ++tries) {
      // At most 1023 bits, the same bound the session puts on its own exponent by clearing the top
      // bit.
      BN_rand(secret.get(), 1023, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
      if (!leadingZero || shared(ours)[0] == 0)
        break;
    }
    // Made after the loop, since each try replaces the secret and the search needs only our public
    // key.
    BN_mod_exp(publicKey.get(), two.get(), secret.get(), prime.get(), ctx.get());
  }

  std::vector<uint8_t> shared(const std::vector<uint8_t>& ours) {
    // Our key is 2^a, so raising it to the secret b gives 2^(ab), the number the session gets by
    // raising the service's key to a. The result keeps the prime's 128 bytes, so a zero first byte
    // stays visible to callers.
    Bn y(BN_bin2bn(ours.data(), static_cast<int>(ours.size()), nullptr)), k(BN_new());
    BN_mod_exp(k.get(), y.get(), secret.get(), prime.get(), ctx.get());
    return bytesOf(k.get(), 128);
  }

  // RFC 5869 with an empty salt (HashLen zero bytes) and no info, one block.
  std::vector<uint8_t> aesKey(const std::vector<uint8_t>& ours) {
    // All 128 bytes go in, leading zeros included, as the session does it; dropping them would
    // give another key whenever the first byte is zero.
    std::vector<uint8_t> ikm = shared(ours);
    uint8_t zeros[32] = {}, prk[32], okm[32];
    unsigned n = 0;
    HMAC(EVP_sha256(), zeros, sizeof zeros, ikm.data(), ikm.size(), prk, &n);
    // HKDF numbers its output blocks from 1. One block has 32 bytes, and the AES key is the first
    // 16 of them.
    const uint8_t one = 1;
    HMAC(EVP_sha256(), prk, sizeof prk, &one, 1, okm, &n);
    return std::vector<uint8_t>(okm, okm + 16);
  }
};

// Returns an empty vector when the final step fails, as it does for wrong padding on decryption.
// Without padding the input must be whole blocks, which lets a test encrypt a plaintext whose
// padding bytes it picks itself.
std::vector<uint8_t> aes(bool encrypt, const std::vector<uint8_t>& key,
                         const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in,
                         bool padding = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // PKCS#7 adds one to sixteen bytes, so 16 bytes in become 32 out.
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, last = 0;
  EVP_CipherInit_ex2(ctx, EVP_aes_128_cbc(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  bool ok = EVP_CipherFinal_ex(ctx, out.data() + n, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n + last) : 0);
  return out;
}

std::vector<uint8_t> text(const std::string& s) {
  return {s.begin(), s.end()};
}

// The length is given because the literal holds a zero byte; without it the string would end after
// "pa".
const std::vector<uint8_t> kValue = text(std::string("pa\0ss", 5));

TEST(SecretSession, RoundTripsWithTheService) {
  for (bool leadingZero : {false, true}) {
    SecretSession session;
    ASSERT_TRUE(session.ok());
    std::vector<uint8_t> ours = session.publicKey();
    ASSERT_EQ(ours.size(), 128u);
    Service service(ours, leadingZero);
    ASSERT_EQ(service.shared(ours)[0] == 0, leadingZero);
    // As a number: shortest form, or with zero bytes in front (a signed integer's form).
    for (int extra : {1, 2}) {
      // A session of its own, with another key pair, so this checks only that the padded form is
      // accepted. With extra at 2 the key comes as 130 bytes, and agree drops the zeros before it
      // checks the length.
      SecretSession padded;
      ASSERT_TRUE(padded.agree(bytesOf(service.publicKey.get(), 128 + extra))) << extra;
    }
    // This is the agreement the rest of the loop uses, with the key in its shortest form.
    ASSERT_TRUE(
        session.agree(bytesOf(service.publicKey.get(), BN_num_bytes(service.publicKey.get()))));
    EXPECT_EQ(session.sharedValueShort(), leadingZero);
    std::vector<uint8_t> key = service.aesKey(ours);

    // Service to us, for lengths around the block size.
    for (size_t length : {1, 15, 16, 17, 32768}) {
      // Padding takes 15 bytes to 16, but 16 to 32, as a full block gains another. The zero first
      // byte shows that the plaintext is not handled as a C string.
      std::vector<uint8_t> plain(length, 'x');
      plain[0] = 0;
      std::vector<uint8_t> iv(16, static_cast<uint8_t>(length));
      secure::SecretBytes opened;
      ASSERT_TRUE(session.open(iv, aes(true, key, iv, plain), &opened)) << length;
      EXPECT_EQ(opened, secure::SecretBytes(plain)) << length;
    }
    // Us to the service, each time under a new IV.
    SecretSession::Sealed a, b;
    ASSERT_TRUE(session.seal(kValue, &a));
    ASSERT_TRUE(session.seal(kValue, &b));
    EXPECT_NE(a.iv, b.iv);
    // Five bytes of value and eleven of padding make one block.
    EXPECT_EQ(a.ciphertext.size(), 16u);
    EXPECT_EQ(aes(false, key, a.iv, a.ciphertext), kValue);
  }
}

TEST(SecretSession, RefusesUnusableServiceKeys) {
  Bn p(BN_get_rfc2409_prime_1024(nullptr)), pMinus1(BN_dup(p.get())), pPlus1(BN_dup(p.get())),
      pMinus2(BN_dup(p.get()));
  BN_sub_word(pMinus1.get(), 1);
  BN_sub_word(pMinus2.get(), 2);
  BN_add_word(pPlus1.get(), 1);
  // The rows reach different checks in agree: the empty key and zero have nothing left once
  // leading zeros are dropped, 129 ones are too long, 1, p - 1, p and p + 1 are out of range, and
  // p - 2 passes the range and fails the power check.
  struct Case {
    const char* what;
    std::vector<uint8_t> key;
  } cases[] = {
      {"empty", {}},
      {"zero", {0}},
      {"one", {1}},
      {"one, padded", std::vector<uint8_t>(127, 0)},
      {"p - 1", bytesOf(pMinus1.get(), 128)},
      {"p", bytesOf(p.get(), 128)},
      {"p + 1", bytesOf(pPlus1.get(), 128)},
      {"longer than the prime", std::vector<uint8_t>(129, 1)},
      {"p + 1 behind a zero byte", bytesOf(pPlus1.get(), 129)},
      // -2: in range, but outside the subgroup of prime order (2 is a square mod p, -1 is not).
      {"outside the prime-order subgroup", bytesOf(pMinus2.get(), 128)},
  };
  // Completes "one, padded": 127 zero bytes and this 1 make 128. The index is the row's position,
  // so a row inserted before it means changing the index.
  cases[3].key.push_back(1);
  for (const Case& c : cases) {
    SecretSession session;
    EXPECT_FALSE(session.agree(c.key)) << c.what;
    SecretSession::Sealed sealed;
    EXPECT_FALSE(session.seal(text("x"), &sealed)) << c.what;  // no key, no sealing
    secure::SecretBytes out;
    // Both inputs have sizes that open accepts, so their lengths are not what gets them refused.
    EXPECT_FALSE(session.open(std::vector<uint8_t>(16), std::vector<uint8_t>(16), &out)) << c.what;
  }
}

TEST(SecretSession, RefusesBadCiphertexts) {
  SecretSession session;
  std::vector<uint8_t> ours = session.publicKey();
  Service service(ours, false);
  ASSERT_TRUE(session.agree(bytesOf(service.publicKey.get(), 128)));
  std::vector<uint8_t> key = service.aesKey(ours);
  std::vector<uint8_t> iv(16, 3);
  // Six bytes and ten of padding make one block, so the 15 bytes taken from it below are one
  // short.
  std::vector<uint8_t> good = aes(true, key, iv, text("secret"));
  // The block decrypts to sixteen bytes of 0x11, which is 17, one more than the longest padding
  // allowed.
  std::vector<uint8_t> badPadding = aes(true, key, iv, std::vector<uint8_t>(16, 0x11), false);
  struct Case {
    const char* what;
    std::vector<uint8_t> iv, ciphertext;
  } cases[] = {
      {"no IV", {}, good},
      {"short IV", std::vector<uint8_t>(15, 3), good},
      {"long IV", std::vector<uint8_t>(17, 3), good},
      {"no ciphertext", iv, {}},
      {"part of a block", iv, std::vector<uint8_t>(good.begin(), good.begin() + 15)},
      {"a block and a bit", iv, std::vector<uint8_t>(17, 0)},
      {"bad padding", iv, badPadding},
  };
  for (const Case& c : cases) {
    // The bad padding row matters most here: it is found only after decryption, and even then the
    // caller's buffer must keep its old content.
    secure::SecretBytes out("untouched");
    EXPECT_FALSE(session.open(c.iv, c.ciphertext, &out)) << c.what;
    EXPECT_EQ(out, secure::SecretBytes("untouched")) << c.what;
  }
  // The same session, key and IV open the good ciphertext, so the refusals above came from the
  // altered inputs.
  secure::SecretBytes out;
  ASSERT_TRUE(session.open(iv, good, &out));
  EXPECT_EQ(out, secure::SecretBytes("secret"));
}

}  // namespace
}  // namespace tavlen::keychain
