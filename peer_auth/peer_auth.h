/* The app-tools peer authorizer: judges the process at the other end of the socket on
 * descriptor 3 and says so in one line of JSON. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#define PEER_AUTH_PATH_MAX 1024
#define PEER_AUTH_TEAM_MAX 16
#define PEER_AUTH_REASON_MAX 79
#define PEER_AUTH_TOKEN_SIZE 32

extern const char kMarker[];

/* The operations the checks make, as the platform offers them. */
class PeerAuthPlatform {
 public:
  struct Code {
    virtual ~Code() = default;
  };
  struct Requirement {
    virtual ~Requirement() = default;
  };
  struct SigningInfo {
    std::optional<std::string> identifier;
    std::optional<std::string> team;
    std::optional<std::string> path; /* the code's path, else its main executable */
  };

  virtual ~PeerAuthPlatform() = default;
  virtual bool is_socket(int fd) = 0;              /* fstat */
  virtual bool peer_euid(int fd, uid_t* euid) = 0; /* getpeereid */
  virtual uid_t real_uid() = 0;                    /* getuid */
  virtual uid_t effective_uid() = 0;               /* geteuid */
  /* getsockopt(LOCAL_PEERTOKEN): the token's length, or -1. */
  virtual int peer_token(int fd, uint8_t* token, size_t size) = 0;
  virtual uid_t token_euid(const uint8_t* token) = 0;               /* audit_token_to_euid */
  virtual std::optional<std::string> home_directory(uid_t uid) = 0; /* getpwuid */
  virtual std::unique_ptr<Code> copy_self() = 0;                    /* SecCodeCopySelf */
  /* SecCodeCheckValidity, with a requirement or none. */
  virtual bool check_validity(Code& code, const Requirement* requirement) = 0;
  virtual bool copy_signing_information(Code& code, SigningInfo* info) = 0;
  /* SecCodeCopyGuestWithAttributes with the audit token. */
  virtual std::unique_ptr<Code> copy_guest(const uint8_t* token, size_t size) = 0;
  virtual std::unique_ptr<Requirement> create_requirement(const char* text) = 0;

  /* Whether path names, at this moment, the very file the code was read and validated from
   * (device and inode). A location is trusted only through this: the text of a path can be
   * renamed or swapped at any moment. */
  virtual bool is_code_file(Code& code, const char* path) = 0;
  /* The main executable of an application bundle: "<bundle>/Contents/MacOS/" and the name its
   * Contents/Info.plist gives as CFBundleExecutable. False when it names none or it does not
   * fit size bytes. */
  virtual bool bundle_executable(const char* bundle, char* path, size_t size) = 0;
};

/* Runs the checks on the socket fd; nullptr when the peer is authorized, else the reason
 * (static text, or reason_buf for the path reason). */
const char* authorize(PeerAuthPlatform& platform, int fd, char* reason_buf, size_t reason_size);

/* The verdict line for a reason (nullptr: authorized), as JSON. */
std::string verdict_line(const char* reason);

/* The reason for an untrusted path: its last component, as UTF-8 (bytes that are not become
 * U+FFFD), cut at a character boundary so that the whole reason is at most 79 bytes. */
void untrusted_path_reason(const char* canonical_path, char* out, size_t size);

bool cf_eq(const std::optional<std::string>& a, const char* b);
bool identifier_trusted(const std::optional<std::string>& identifier);
/* The location tests: the canonical peer path must be an allowed location, and that location
 * must, when it is tested, hold the very file the peer's code was validated from. */
bool installed_binary_matches(PeerAuthPlatform& platform, PeerAuthPlatform::Code& peer,
                              const char* peer_path, const char* candidate);
bool path_is_allowed_app(PeerAuthPlatform& platform, PeerAuthPlatform::Code& peer,
                         const char* peer_path, const char* app_path);
bool path_allowed(PeerAuthPlatform& platform, PeerAuthPlatform::Code& peer, const char* peer_path,
                  const char* home);
