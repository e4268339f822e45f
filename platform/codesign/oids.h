// Object identifiers the code-signature check reads, each named once, in dotted form.
#pragma once

namespace tavlen::codesign::oid {

// Keys and signatures.
inline constexpr char kEcPublicKey[] = "1.2.840.10045.2.1";
// Names the curve. It goes with kEcPublicKey as the parameter of a key's algorithm, since the key
// type alone does not say which curve is used.
inline constexpr char kP256[] = "1.2.840.10045.3.1.7";
inline constexpr char kEcdsaSha256[] = "1.2.840.10045.4.3.2";
inline constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";

// Certificate extensions and names.
inline constexpr char kBasicConstraints[] = "2.5.29.19";
// der::oidText gives this text for the content bytes 55 1D 0F: 0x55 is 85, at least 80, so it
// splits into 2 and 85 - 80 = 5; then 29 and 15 follow.
inline constexpr char kKeyUsage[] = "2.5.29.15";
inline constexpr char kExtendedKeyUsage[] = "2.5.29.37";
inline constexpr char kSubjectKeyId[] = "2.5.29.14";
inline constexpr char kAuthorityKeyId[] = "2.5.29.35";
inline constexpr char kCodeSigningUsage[] = "1.3.6.1.5.5.7.3.3";
inline constexpr char kOrganizationalUnit[] = "2.5.4.11";
inline constexpr char kCommonName[] = "2.5.4.3";

// CMS.
inline constexpr char kSignedData[] = "1.2.840.113549.1.7.2";
inline constexpr char kData[] = "1.2.840.113549.1.7.1";
inline constexpr char kContentTypeAttribute[] = "1.2.840.113549.1.9.3";
inline constexpr char kMessageDigestAttribute[] = "1.2.840.113549.1.9.4";
inline constexpr char kSigningTimeAttribute[] = "1.2.840.113549.1.9.5";

}  // namespace tavlen::codesign::oid
