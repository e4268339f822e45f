// The Secret Service's encrypted transfer of secrets, "dh-ietf1024-sha256-aes128-cbc-pkcs7":
// a Diffie-Hellman agreement in the 1024-bit MODP group of RFC 2409 (generator 2), the shared
// value padded to the prime's 128 bytes and put through HKDF-SHA256 with no salt and no info to
// a 16-byte key, and every secret AES-128-CBC with PKCS#7 padding under an IV of its own.
//
// Rules kept here:
//  1. The service's public key is read as a number (leading zero bytes dropped); it must fit the
//     prime's 128 bytes, lie strictly between 1 and p - 1 and in the subgroup of prime order
//     (p - 1) / 2; a ciphertext must be whole blocks with a 16-byte IV and correct padding, and
//     nothing is written to the caller's buffer unless all of that holds.
//  2. Every secret sealed gets a fresh random IV.
//  3. Nothing is sealed or opened before a key was agreed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/secure/secret_bytes.h"

namespace tavlen::keychain {

class SecretSession {
 public:
  static constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
  static constexpr size_t kPrimeSize = 128;
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kBlockSize = 16;

  // Makes our key pair; ok() tells whether that worked.
  SecretSession();
  ~SecretSession();
  SecretSession(const SecretSession&) = delete;
  SecretSession& operator=(const SecretSession&) = delete;

  bool ok() const { return !public_.empty(); }
  // Our public key, big-endian, as long as the prime; what OpenSession takes as its input.
  std::vector<uint8_t> publicKey() const;
  // Derives the AES key from the service's public key; false when that key is unusable.
  bool agree(std::span<const uint8_t> servicePublicKey);
  // Whether the agreed shared value starts with a zero byte. Services differ on what goes into
  // HKDF then (gnome-keyring pads it to the prime's length, as we do; kwalletd drops the zeros),
  // so a client makes a new session instead of guessing.
  bool sharedValueShort() const { return sharedValueShort_; }

  struct Sealed {
    std::vector<uint8_t> iv, ciphertext;
  };
  bool seal(std::span<const uint8_t> plaintext, Sealed* out) const;
  bool open(std::span<const uint8_t> iv, std::span<const uint8_t> ciphertext,
            secure::SecretBytes* out) const;

 private:
  uint8_t private_[kPrimeSize] = {};  // big-endian; wiped when the session goes
  std::vector<uint8_t> public_;       // big-endian, kPrimeSize bytes; empty when not made
  uint8_t aesKey_[kKeySize] = {};
  bool agreed_ = false;
  bool sharedValueShort_ = false;
};

}  // namespace tavlen::keychain
