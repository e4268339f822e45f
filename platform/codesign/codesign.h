// Code signing, standing in for SecCodeCopySelf/SecCodeCopyStaticCode, SecCodeCheckValidity,
// SecCodeCopySigningInformation, SecCodeCopyPath and SecCodeCopyDesignatedRequirement, on the
// signature format of signature_format.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codesign/bundle.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signature_format.h"

namespace tavlen::codesign {

// The trust anchors of this installation: a file whose path the build fixes.
std::string platformAnchorsPath();

// What checking a file's signature found.
struct Validation {
  bool valid = false;
  std::string problem;  // why not, when not valid
  CodeDirectory directory;
  CodeIdentity identity;
};

// Checks the code behind an open descriptor (read through it, never through a path) against
// the anchors in anchorsPath.
Validation validate(int fd, const std::string& anchorsPath = platformAnchorsPath());
Validation validateBytes(std::span<const uint8_t> file, const std::string& anchorsPath);

// The designated requirement that the signature on the file behind fd states, read as the
// platform reads it from static code: the code is not hashed and the signer not checked (whether
// to trust the code is validate's question). nullopt when the file carries no readable signature.
std::optional<std::string> designatedRequirementOf(int fd);

struct SigningInformation {
  std::string identifier;
  std::optional<std::string> team;  // absent for ad-hoc signatures
  std::string mainExecutable;
  std::string path;  // the bundle X.app for its main executable, else the executable itself
};

// file: the executable as it was read and validated.
SigningInformation signingInformation(const Validation& v, const std::string& executablePath,
                                      const FileId& file);

// ad hoc: cdhash H"..."; with a certificate: identifier, anchor, both extensions and the team.
std::string designatedRequirement(const Validation& v);

}  // namespace tavlen::codesign
