/*
 * The app-tools peer authorizer: only a genuine Tavlen component of the same user may pass.
 *
 * Rules this file keeps:
 *  1. Checks run in a fixed order and the first failure decides; nothing but the verdict line
 *     is ever written, and the exit status is always 0.
 *  2. The peer is known by what the kernel says (its user, its audit token) and the code found
 *     from that token, never by anything the peer sends.
 *  3. The expected team is our own signature's, and the peer must meet the Developer ID
 *     requirement for it: a team identifier alone, or an ad-hoc signature, is not enough.
 *  4. Paths are compared only after realpath; every path lives in a fixed buffer and a path
 *     that would not fit is refused, never cut.
 *  5. A location counts only when, at the moment it is tested, it holds the very file (device
 *     and inode) whose signature was checked: renaming or swapping folders on the way cannot
 *     lend a copy elsewhere a trusted path. A bundle's path stands for its main executable only.
 *  6. The peer is checked again after the location tests (the last check validates the running
 *     code once more), so an exec in between is refused.
 *  7. The verdict is valid JSON whatever bytes the peer's path holds.
 */

#include "peer_auth/peer_auth.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/foundation/fixed_format.h"

using namespace tavlen;

using platform::formatInto;

// Identifies the authorizer in a built copy; nothing reads it, so it is kept from the unused
// sections that linking drops.
__attribute__((used, retain)) const char kMarker[] = "TAVLEN_CODEX_APP_TOOLS_PEER_AUTH_V1";

static const char kSelfIdentifier[] = "app-tools-peer-auth";
static const char kDeveloperIdRequirement[] =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
    "leaf[subject.OU] = \"%s\"";

/* The platform's signing information, as the checks use it. */
static bool signing_info(PeerAuthPlatform& platform, PeerAuthPlatform::Code* code,
                         PeerAuthPlatform::SigningInfo* info) {
  return code != nullptr && platform.copy_signing_information(*code, info);
}

bool cf_eq(const std::optional<std::string>& a, const char* b) {
  return a.has_value() && b != nullptr && *a == b;
}

bool identifier_trusted(const std::optional<std::string>& identifier) {
  return cf_eq(identifier, "tavlen") || cf_eq(identifier, "com.tavlen.app") ||
         cf_eq(identifier, "TavlenApp");
}

bool installed_binary_matches(PeerAuthPlatform& platform, PeerAuthPlatform::Code& peer,
                              const char* peer_path, const char* candidate) {
  struct stat st;
  if (candidate[0] != '/' || lstat(candidate, &st) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return false;
  char resolved[PATH_MAX];
  return realpath(candidate, resolved) != nullptr && strcmp(resolved, peer_path) == 0 &&
         platform.is_code_file(peer, candidate);
}

bool path_is_allowed_app(PeerAuthPlatform& platform, PeerAuthPlatform::Code& peer,
                         const char* peer_path, const char* app_path) {
  struct stat st;
  char app[PATH_MAX];
  if (app_path[0] != '/' || lstat(app_path, &st) != 0 || realpath(app_path, app) == nullptr)
    return false;
  if (strlen(app) >= PEER_AUTH_PATH_MAX)
    return false;
  if (strcmp(peer_path, app) == 0) {
    /* The bundle itself: it stands for its main executable, which must be the peer's file. */
    char main_executable[PEER_AUTH_PATH_MAX];
    return platform.bundle_executable(app, main_executable, sizeof main_executable) &&
           platform.is_code_file(peer, main_executable);
  }
  static const char* const kExecutables[] = {
      "%s/Contents/MacOS/Tavlen", "%s/Contents/MacOS/TavlenApp", "%s/Contents/Resources/tavlen"};
  for (const char* pattern : kExecutables) {
    char candidate[PEER_AUTH_PATH_MAX];
    if (!formatInto(candidate, pattern, app))
      return false;
    char resolved[PATH_MAX];
    if (realpath(candidate, resolved) == nullptr)
      continue;
    if (strcmp(peer_path, resolved) == 0)
      return platform.is_code_file(peer, candidate);
  }
  return false;
}

bool path_allowed(PeerAuthPlatform& platform, PeerAuthPlatform::Code& peer, const char* peer_path,
                  const char* home) {
  if (peer_path[0] != '/')
    return false;
  if (installed_binary_matches(platform, peer, peer_path, "/Library/Tavlen/bin/tavlen"))
    return true;
  if (path_is_allowed_app(platform, peer, peer_path, "/Applications/Tavlen.app"))
    return true;
  if (home == nullptr || home[0] != '/' || strlen(home) <= 1)
    return false;
  char candidate[PEER_AUTH_PATH_MAX];
  if (!formatInto(candidate, "%s/Library/Tavlen/bin/tavlen", home))
    return false;
  if (installed_binary_matches(platform, peer, peer_path, candidate))
    return true;
  if (!formatInto(candidate, "%s/Applications/Tavlen.app", home))
    return false;
  return path_is_allowed_app(platform, peer, peer_path, candidate);
}

/* Length of the UTF-8 sequence at p (at most n bytes), or 0 when it is not valid UTF-8. */
static size_t utf8_length(const unsigned char* p, size_t n) {
  unsigned c = p[0];
  size_t len = c < 0x80                   ? 1
               : (c >= 0xC2 && c <= 0xDF) ? 2
               : (c >= 0xE0 && c <= 0xEF) ? 3
               : (c >= 0xF0 && c <= 0xF4) ? 4
                                          : 0;
  if (len == 0 || len > n)
    return 0;
  for (size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80)
      return 0;
  if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) || (c == 0xF0 && p[1] < 0x90) ||
      (c == 0xF4 && p[1] >= 0x90))
    return 0;
  return len;
}

void untrusted_path_reason(const char* canonical_path, char* out, size_t size) {
  static const char kPrefix[] = "peer-path-untrusted:";
  const char* slash = strrchr(canonical_path, '/');
  const char* last = (slash == nullptr || slash[1] == '\0') ? canonical_path : slash + 1;
  size_t limit = size - 1 < PEER_AUTH_REASON_MAX ? size - 1 : PEER_AUTH_REASON_MAX;
  size_t used = strlen(kPrefix) < limit ? strlen(kPrefix) : limit;
  memcpy(out, kPrefix, used);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(last);
  size_t left = strlen(last);
  while (left > 0) {
    size_t n = utf8_length(p, left);
    const unsigned char* piece = n ? p : reinterpret_cast<const unsigned char*>("\xEF\xBF\xBD");
    size_t pieceLen = n ? n : 3;
    if (used + pieceLen > limit)
      break;  // a whole character or nothing
    memcpy(out + used, piece, pieceLen);
    used += pieceLen;
    p += n ? n : 1;
    left -= n ? n : 1;
  }
  out[used] = '\0';
}

std::string verdict_line(const char* reason) {
  if (reason == nullptr)
    return "{\"authorized\":true}\n";
  std::string line = "{\"authorized\":false,\"reason\":\"";
  for (const char* p = reason; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      line += esc;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line + "\"}\n";
}

const char* authorize(PeerAuthPlatform& platform, int fd, char* reason_buf, size_t reason_size) {
  uid_t peer_uid;
  uint8_t token[PEER_AUTH_TOKEN_SIZE];
  char own_team[PEER_AUTH_TEAM_MAX];
  char peer_team[PEER_AUTH_TEAM_MAX];
  char peer_path[PEER_AUTH_PATH_MAX];
  char canonical[PATH_MAX];
  char requirement_text[256];

  if (!platform.is_socket(fd))
    return "missing-inherited-socket";
  if (!platform.peer_euid(fd, &peer_uid))
    return "peer-uid-unreadable";
  if (peer_uid != platform.real_uid() || peer_uid != platform.effective_uid() || peer_uid == 0)
    return "peer-uid-mismatch";
  if (platform.peer_token(fd, token, sizeof token) != PEER_AUTH_TOKEN_SIZE)
    return "audit-token-unreadable";
  if (platform.token_euid(token) != peer_uid)
    return "audit-token-uid-mismatch";

  std::unique_ptr<PeerAuthPlatform::Code> self = platform.copy_self();
  if (!self)
    return "helper-identity-unreadable";
  if (!platform.check_validity(*self, nullptr))
    return "helper-identity-invalid";
  PeerAuthPlatform::SigningInfo own;
  if (!signing_info(platform, self.get(), &own) || !own.identifier || !own.team)
    return "helper-team-unreadable";
  if (!cf_eq(own.identifier, kSelfIdentifier))
    return "helper-identifier-unexpected";
  if (!formatInto(own_team, "%s", own.team->c_str()) || strlen(own_team) != 10)
    return "helper-team-invalid";

  std::optional<std::string> home = platform.home_directory(platform.effective_uid());

  /* The token travels as data in a one-entry attribute dictionary; here it is the bytes. */
  std::unique_ptr<PeerAuthPlatform::Code> guest = platform.copy_guest(token, sizeof token);
  if (!guest)
    return "peer-code-unreadable";
  if (!platform.check_validity(*guest, nullptr))
    return "peer-code-invalid";
  PeerAuthPlatform::SigningInfo peer;
  if (!signing_info(platform, guest.get(), &peer) || !peer.identifier || !peer.path)
    return "peer-signing-info-unreadable";
  if (peer.team &&
      (!formatInto(peer_team, "%s", peer.team->c_str()) || strcmp(peer_team, own_team) != 0))
    return "peer-team-mismatch";
  if (!identifier_trusted(peer.identifier))
    return "peer-identifier-untrusted";
  if (!formatInto(peer_path, "%s", peer.path->c_str()) ||
      realpath(peer_path, canonical) == nullptr || strlen(canonical) >= PEER_AUTH_PATH_MAX)
    return "peer-path-unreadable";
  if (!path_allowed(platform, *guest, canonical, home ? home->c_str() : nullptr)) {
    untrusted_path_reason(canonical, reason_buf, reason_size);
    return reason_buf;
  }

  if (!formatInto(requirement_text, kDeveloperIdRequirement, own_team))
    return "peer-code-invalid";
  std::unique_ptr<PeerAuthPlatform::Requirement> requirement =
      platform.create_requirement(requirement_text);
  if (!requirement || !platform.check_validity(*guest, requirement.get()))
    return "peer-code-invalid";
  return nullptr;
}
