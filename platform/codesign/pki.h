// Development certificates for code signing: the root that the build installs as the trust
// anchor, an intermediate marked as a Developer ID authority, and team signing identities.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavlen::codesign {

inline constexpr const char* kDeveloperIdIntermediateOid = "1.2.840.113635.100.6.2.6";
inline constexpr const char* kDeveloperIdLeafOid = "1.2.840.113635.100.6.1.13";

struct CertificateRequest {
  std::string commonName;
  std::vector<std::string> organizationalUnits;
  bool authority = false;               // may issue certificates
  bool codeSigning = false;             // extended key usage: code signing
  std::vector<std::string> markerOids;  // extra, non-critical extensions
};

// Writes PEM files certPath and keyPath (a fresh P-256 key). Without an issuer the certificate
// signs itself. Throws platform::Error.
void issueCertificate(const CertificateRequest& request, const std::string& certPath,
                      const std::string& keyPath, const std::optional<std::string>& issuerCert,
                      const std::optional<std::string>& issuerKey);

// dir/root.{crt,key}, dir/intermediate.{crt,key}, and dir/team.{crt,key} for the team.
void makeDevelopmentPki(const std::string& dir, const std::string& team);

// dir/team.{crt,key} for another team, issued by the given intermediate; dir/chain.crt holds it.
void makeTeamIdentity(const std::string& dir, const std::string& team,
                      const std::string& intermediateCert, const std::string& intermediateKey);

}  // namespace tavlen::codesign
