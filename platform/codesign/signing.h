// Signing a file's code, standing in for the platform's codesign tool: ad hoc, or with a
// signing identity's key and certificates, in the signature format of signature_format.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavlen::codesign {

// The key, leaf certificate and intermediates (PEM files) of a signing identity.
struct SigningFiles {
  std::string key;
  std::string certificate;
  std::optional<std::string> chain;
};

// The file's code with a new signature; an existing one is replaced. Ad hoc without identity.
// Throws platform::Error.
std::vector<uint8_t> sign(std::span<const uint8_t> file, const std::string& identifier,
                          const std::optional<SigningFiles>& identity);

}  // namespace tavlen::codesign
