// Finding the code behind a socket's peer.
//
// Threat model. The peer is any process of the same user; it may lie in everything it sends.
// Rules kept here:
//  1. Identity comes from the kernel only: SO_PEERCRED for the user, SO_PEERPIDFD for the very
//     process that connected. Without SO_PEERPIDFD (kernels before 6.5) nothing is answered:
//     a bare pid could be reused by another process.
//  2. The token's pid version ties it to one process image: the pidfs inode of the pinned
//     process (changes when the pid is reused) mixed with a snapshot taken at exec (the mapped
//     code and stack addresses, which a new exec re-randomizes, and the executable's identity).
//     A lookup recomputes it and refuses any difference, and recomputes it once more after the
//     executable is open, so that what is answered is what ran at both moments.
//  3. The executable is opened through /proc/<pid> after the pidfd is seen to name that pid,
//     from the directory descriptor, never by a path from the peer; a deleted executable, or
//     one whose path now names another file, is refused.
// Residual risks, outside what any check of an executable can see:
//  - code injected into a trusted process by its own user (LD_PRELOAD, ptrace, /proc/pid/mem);
//  - a process that connects and then execs a trusted program before the token is taken is
//    judged as that program: the kernel keeps no exec count that could tell connect time from
//    now;
//  - the address snapshot cannot tell apart two execs that land on the same addresses (ASLR
//    off), nor an exec of the same file.

#include "platform/peer/peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace peer {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0)
      close(fd);
  }
};

std::string readSmall(int dirfd, const char* name) {
  Fd f{openat(dirfd, name, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0)
    return "";
  char buf[4096];
  ssize_t n = read(f.fd, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The pid a pidfd names now; -1 once the process has exited.
long pidOfPidfd(int pidfd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  Fd f{open(path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0)
    return -1;
  char buf[1024];
  ssize_t n = read(f.fd, buf, sizeof buf - 1);
  if (n <= 0)
    return -1;
  buf[n] = '\0';
  const char* p = strstr(buf, "\nPid:");
  return p ? strtol(p + 5, nullptr, 10) : -1;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// What changes when the process runs another program: mapped code and stack addresses (fields
// 26, 27 and 28 of stat) and the executable's device and inode.
bool execSnapshot(int procDir, uint64_t& out) {
  std::string stat = readSmall(procDir, "stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return false;
  // Fields after the command name start at field 3.
  std::string rest = stat.substr(close + 2);
  uint64_t h = 0;
  size_t field = 3;
  for (size_t at = 0; at < rest.size() && field <= 28; ++field) {
    size_t end = rest.find(' ', at);
    if (field >= 26)
      h = mix(h, strtoull(rest.c_str() + at, nullptr, 10));
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  if (field <= 28)
    return false;
  struct stat st;
  if (fstatat(procDir, "exe", &st, 0) != 0)
    return false;
  out = mix(mix(h, st.st_dev), st.st_ino);
  return true;
}

// The pid version of the process a pidfd pins, seen through its /proc directory.
bool pidVersion(int pidfd, int procDir, uint32_t& out) {
  struct stat st;
  uint64_t snapshot;
  if (fstat(pidfd, &st) != 0 || !execSnapshot(procDir, snapshot))
    return false;
  uint64_t h = mix(snapshot, st.st_ino);
  out = static_cast<uint32_t>(h ^ (h >> 32));
  return true;
}

// /proc/<pid>, opened only while pidfd is seen to name pid.
int openProcDir(int pidfd, pid_t pid) {
  if (pidOfPidfd(pidfd) != pid)
    return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0 && pidOfPidfd(pidfd) != pid) {
    close(dir);
    return -1;
  }
  return dir;
}

uint32_t statusField(const std::string& status, const char* name, int index) {
  size_t at = status.find(std::string("\n") + name);
  if (at == std::string::npos)
    return static_cast<uint32_t>(-1);
  const char* p = status.c_str() + at + 1 + strlen(name);
  for (int i = 0; i <= index; ++i) {
    char* end;
    unsigned long v = strtoul(p, &end, 10);
    if (i == index)
      return static_cast<uint32_t>(v);
    p = end;
  }
  return static_cast<uint32_t>(-1);
}

// Linux reports credentials for a listening socket too (its own); only a connected socket has
// a peer, as on the platform.
bool connected(int fd) {
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

}  // namespace

bool peerEid(int fd, uid_t* euid, gid_t* egid) {
  if (!connected(fd))
    return false;
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return false;
  *euid = cred.uid;
  *egid = cred.gid;
  return true;
}

namespace {

AuditToken tokenOf(int procDir, uint32_t uid, uint32_t gid, pid_t pid, uint32_t version) {
  std::string status = readSmall(procDir, "status");
  AuditToken t;
  t[0] = static_cast<uint32_t>(strtoul(readSmall(procDir, "loginuid").c_str(), nullptr, 10));
  t[1] = uid;
  t[2] = gid;
  t[3] = statusField(status, "Uid:", 0);
  t[4] = statusField(status, "Gid:", 0);
  t[5] = static_cast<uint32_t>(pid);
  t[6] = static_cast<uint32_t>(strtoul(readSmall(procDir, "sessionid").c_str(), nullptr, 10));
  t[7] = version;
  return t;
}

}  // namespace

std::optional<AuditToken> peerToken(int fd) {
  if (!connected(fd))
    return std::nullopt;
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.pid <= 0)
    return std::nullopt;
  Fd pidfd;
  len = sizeof pidfd.fd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd.fd, &len) != 0 || pidfd.fd < 0)
    return std::nullopt;
  Fd dir{openProcDir(pidfd.fd, cred.pid)};
  uint32_t version;
  if (dir.fd < 0 || !pidVersion(pidfd.fd, dir.fd, version))
    return std::nullopt;
  return tokenOf(dir.fd, cred.uid, cred.gid, cred.pid, version);
}

std::optional<AuditToken> tokenForPidfd(int pidfd) {
  long pid = pidOfPidfd(pidfd);
  if (pid <= 0)
    return std::nullopt;
  Fd dir{openProcDir(pidfd, static_cast<pid_t>(pid))};
  uint32_t version;
  if (dir.fd < 0 || !pidVersion(pidfd, dir.fd, version))
    return std::nullopt;
  std::string status = readSmall(dir.fd, "status");
  // The effective ids: the second of the four on each line.
  return tokenOf(dir.fd, statusField(status, "Uid:", 1), statusField(status, "Gid:", 1),
                 static_cast<pid_t>(pid), version);
}

Guest::~Guest() {
  if (fd_ >= 0)
    close(fd_);
}

std::optional<Guest> guestForToken(const AuditToken& token) {
  pid_t pid = tokenPid(token);
  if (pid <= 0)
    return std::nullopt;
  Fd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
  if (pidfd.fd < 0)
    return std::nullopt;
  Fd dir{openProcDir(pidfd.fd, pid)};
  uint32_t version;
  if (dir.fd < 0 || !pidVersion(pidfd.fd, dir.fd, version) || version != token[7])
    return std::nullopt;

  Fd exe{openat(dir.fd, "exe", O_RDONLY | O_CLOEXEC)};
  if (exe.fd < 0)
    return std::nullopt;
  char path[4096];
  ssize_t n = readlinkat(dir.fd, "exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path)
    return std::nullopt;
  std::string p(path, static_cast<size_t>(n));
  if (p.ends_with(" (deleted)"))
    return std::nullopt;
  struct stat opened, named;
  if (fstat(exe.fd, &opened) != 0 || stat(p.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino)
    return std::nullopt;
  // Unchanged from the token to this moment.
  if (!pidVersion(pidfd.fd, dir.fd, version) || version != token[7] || pidOfPidfd(pidfd.fd) != pid)
    return std::nullopt;
  int fd = exe.fd;
  exe.fd = -1;
  return Guest(fd, p);
}

}  // namespace peer
