/*
 * Answers the authorizer's questions from the system's sockets, user database and code signing
 * libraries. Code objects wrap an open descriptor of an executable, so signature, file identity
 * and signing information are all taken from the same file even if its path is later renamed or
 * replaced. copy_self and copy_guest create them; check_validity, copy_signing_information and
 * is_code_file then work on them and share one cached validation. The casts there rely on objects
 * made by this same platform.
 */
#include "peer_auth/system_platform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/codesign/codesign.h"
#include "platform/peer/peer.h"
#include "platform/process/executable_path.h"

using namespace tavlen;

namespace {

// Code known by an open descriptor of its executable; validated once, on first need. A guest
// also keeps the token it was found by, so that the running process can be checked again.
struct SystemCode : PeerAuthPlatform::Code {
  // Takes over the descriptor. A token is given for a guest and left out for the own code.
  SystemCode(platform::UniqueFd f, std::string p, std::optional<peer::AuditToken> t = std::nullopt)
      : file(std::move(f)), path(std::move(p)), token(t) {}
  // The result is kept whether good or bad, so later calls judge the same reading of the file. The
  // reference lasts as long as this object.
  const codesign::Validation& validation() {
    if (!checked) {
      result = codesign::validate(file.get());
      checked = true;
    }
    return result;
  }
  // The token still names the same unchanged process, running the file that was validated.
  bool stillRunning() const {
    // The own code has no token, and the process asking is running by definition.
    if (!token)
      return true;
    std::optional<peer::Guest> now = peer::guestForToken(*token);
    std::optional<codesign::FileId> validated = codesign::fileIdOf(file.get());
    // Testing validated first matters: if both identities were unreadable, two empty optionals
    // would compare equal and pass for the same file.
    return now && validated && codesign::fileIdOf(now->executable()) == validated;
  }
  // While this stays open the system does not give the file's inode number to a new file, so
  // comparing identities keeps its meaning.
  platform::UniqueFd file;
  std::string path;
  std::optional<peer::AuditToken> token;
  bool checked = false;
  codesign::Validation result;
};

struct SystemRequirement : PeerAuthPlatform::Requirement {
  explicit SystemRequirement(codesign::Requirement r) : requirement(std::move(r)) {}
  codesign::Requirement requirement;
};

}  // namespace

// A descriptor that is closed or cannot be examined counts as no socket.
bool SystemPeerAuthPlatform::is_socket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool SystemPeerAuthPlatform::peer_euid(int fd, uid_t* euid) {
  gid_t egid;
  return peer::peerEuid(fd, euid, &egid);
}

uid_t SystemPeerAuthPlatform::real_uid() {
  return getuid();
}
uid_t SystemPeerAuthPlatform::effective_uid() {
  return geteuid();
}

int SystemPeerAuthPlatform::peer_token(int fd, uint8_t* token, size_t size) {
  std::optional<peer::AuditToken> t = peer::peerToken(fd);
  // A missing token and a buffer that is too small both give -1, and the buffer is left untouched.
  if (!t || size < sizeof *t)
    return -1;
  std::memcpy(token, t->data(), sizeof *t);
  return static_cast<int>(sizeof *t);
}

// The pointer carries no length, so the caller must pass a full token.
uid_t SystemPeerAuthPlatform::token_euid(const uint8_t* token) {
  peer::AuditToken t;
  std::memcpy(t.data(), token, sizeof t);
  return peer::tokenEuid(t);
}

std::optional<std::string> SystemPeerAuthPlatform::home_directory(uid_t uid) {
  struct passwd* pw = getpwuid(uid);
  if (!pw || !pw->pw_dir)
    return std::nullopt;
  // Copied because getpwuid returns storage that a later call may overwrite.
  return std::string(pw->pw_dir);
}

std::unique_ptr<PeerAuthPlatform::Code> SystemPeerAuthPlatform::copy_self() {
  char path[4096];
  platform::UniqueFd fd(platform_open_executable(path, sizeof path));
  if (!fd)
    return nullptr;
  return std::make_unique<SystemCode>(std::move(fd), path);
}

bool SystemPeerAuthPlatform::check_validity(Code& code, const Requirement* requirement) {
  // As on the platform, validity of a running guest is also the process's validity now.
  SystemCode& c = static_cast<SystemCode&>(code);
  const codesign::Validation& v = c.validation();
  // The signature is read once, but the process is looked up again on every call, so a guest that
  // has exited or now runs another file fails even after an earlier success.
  if (!v.valid || !c.stillRunning())
    return false;
  return !requirement ||
         static_cast<const SystemRequirement*>(requirement)->requirement.satisfiedBy(v.identity);
}

// The valid flag is not consulted here: information can be had from code that fails validation,
// and check_validity answers that question separately.
bool SystemPeerAuthPlatform::copy_signing_information(Code& code, SigningInfo* info) {
  SystemCode& c = static_cast<SystemCode&>(code);
  const codesign::Validation& v = c.validation();
  if (v.directory.identifier.empty())
    return false;  // no signature to speak of
  std::optional<codesign::FileId> file = codesign::fileIdOf(c.file.get());
  if (!file)
    return false;
  codesign::SigningInformation s = codesign::signingInformation(v, c.path, *file);
  info->identifier = s.identifier;
  info->team = s.team;
  info->path = s.path.empty() ? s.mainExecutable : s.path;
  return true;
}

std::unique_ptr<PeerAuthPlatform::Code> SystemPeerAuthPlatform::copy_guest(const uint8_t* token,
                                                                           size_t size) {
  peer::AuditToken t;
  // The length must match exactly; a shorter token would be read past its end by the copy below.
  if (size != sizeof t)
    return nullptr;
  std::memcpy(t.data(), token, sizeof t);
  std::optional<peer::Guest> g = peer::guestForToken(t);
  if (!g)
    return nullptr;
  // The token goes along with the descriptor so that check_validity can find the process again.
  return std::make_unique<SystemCode>(g->takeExecutable(), g->path(), t);
}

std::unique_ptr<PeerAuthPlatform::Requirement> SystemPeerAuthPlatform::create_requirement(
    const char* text) {
  std::optional<codesign::Requirement> r = codesign::Requirement::compile(text);
  if (!r)
    return nullptr;
  return std::make_unique<SystemRequirement>(std::move(*r));
}

// The path is looked up at the moment of the call and nothing is remembered. An unreadable
// descriptor gives false, even if the path is unreadable too.
bool SystemPeerAuthPlatform::is_code_file(Code& code, const char* path) {
  std::optional<codesign::FileId> file =
      codesign::fileIdOf(static_cast<SystemCode&>(code).file.get());
  return file && codesign::fileIdAt(path) == file;
}

bool SystemPeerAuthPlatform::bundle_executable(const char* bundle, char* path, size_t size) {
  std::optional<std::string> main = codesign::bundleMainExecutable(bundle);
  // A name as long as the buffer is refused, since the NUL needs a byte: 1023 characters fit in
  // 1024, 1024 do not.
  if (!main || main->size() >= size)
    return false;
  std::memcpy(path, main->c_str(), main->size() + 1);
  return true;
}
