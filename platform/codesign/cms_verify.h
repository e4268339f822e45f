// Checking the CMS signature of a code directory and its signer's chain to the installation's
// trust anchors, without a general-purpose certificate library: only the one form of signature
// the signing tool makes is understood (detached SignedData, one signer, SHA-256, signed
// attributes, ECDSA on P-256; cms_verify.cc and certificate.cc state the profile), and
// everything else is refused. What is accepted here OpenSSL's CMS_verify with the same anchors
// and our policy accepts too (profile_test, fuzz/cms_differential_fuzz.cc).
//
// Narrower than OpenSSL on purpose, as nothing of ours needs more: BER (indefinite or
// non-minimal lengths), version 1 roots, keys other than ECDSA P-256, compressed points, chains
// of more than 8 certificates, signers named by key identifier, issuers named otherwise in case
// or spaces than their certificates name them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/codesign/requirement.h"

namespace tavlen::codesign {

// "" when cmsDer is a valid signature of directory by a certificate that chains to the anchors
// in anchorsPath at time now (seconds since 1970), allows code signing and names team as its
// single subject OU; then id.chain holds the facts of the chain, leaf first, anchor last, and
// id.platformAnchored is set. Otherwise why not, and id is left alone.
std::string verifySignedDirectory(std::span<const uint8_t> cmsDer,
                                  std::span<const uint8_t> directory, const std::string& team,
                                  const std::string& anchorsPath, int64_t now, CodeIdentity& id);

}  // namespace tavlen::codesign
