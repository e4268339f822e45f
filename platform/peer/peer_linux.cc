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
//     one whose path names another file at the moment of the lookup, is refused. The path is
//     only a hint for callers: whoever later trusts a location must tie it to the opened file
//     again (device and inode), since the path can be renamed at any moment.
//  4. Only UNIX stream and seqpacket sockets have a peer, as on the platform.
//  5. An image half-way through exec (the kernel has switched the memory map, but not yet
//     filled in the code addresses) is waited for, briefly and boundedly, and otherwise
//     refused: a token taken then would never match the finished image.
// What these rules cannot promise on Linux without a security module:
//  - code injected into a trusted process by its own user (LD_PRELOAD, ptrace,
//    /proc/<pid>/mem) runs as that process; confining the trusted components with an LSM
//    profile and kernel.yama.ptrace_scope closes it on a deployment;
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
#include <ctime>
#include <string>

#include "platform/foundation/unique_fd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tavlen::peer {
namespace {

using platform::UniqueFd;

std::string readSmall(int dirfd, const char* name) {
  UniqueFd f(openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (!f)
    return "";
  char buf[4096];
  ssize_t n = read(f.get(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The pid a pidfd names now; -1 once the process has exited.
long pidOfPidfd(int pidfd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  UniqueFd f(open(path, O_RDONLY | O_CLOEXEC));
  if (!f)
    return -1;
  char buf[1024];
  ssize_t n = read(f.get(), buf, sizeof buf - 1);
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

// Fields 26, 27 and 28 of stat: the start and end of the mapped code, the start of the stack.
bool codeAddresses(int procDir, uint64_t (&out)[3]) {
  std::string stat = readSmall(procDir, "stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size())
    return false;
  // Fields after the command name start at field 3, the one-letter state.
  const char* p = stat.c_str() + close + 2;
  if (*p == '\0' || p[1] != ' ')
    return false;
  p += 2;
  for (int field = 4; field <= 28; ++field) {
    char* end;
    long long v = strtoll(p, &end, 10);
    if (end == p)
      return false;
    if (field >= 26)
      out[field - 26] = static_cast<uint64_t>(v);
    p = end;
  }
  return true;
}

// How long an image may take to finish its exec before it is refused: loading an executable
// takes well under a millisecond; a loaded machine may stretch that a hundredfold.
constexpr int kExecSettleTries = 200;
constexpr long kExecSettleStepNs = 1000000;

// What changes when the process runs another program: mapped code and stack addresses, which a
// new exec re-randomizes, and the executable's device and inode. The kernel switches the
// executable and the memory map first and fills in the code addresses only after loading, so
// an image with no code yet is not ready to be known.
bool execSnapshot(int procDir, uint64_t& out) {
  uint64_t addr[3];
  for (int tries = 0;; ++tries) {
    if (!codeAddresses(procDir, addr))
      return false;
    if (addr[0] != 0 || addr[1] != 0)
      break;
    if (tries == kExecSettleTries)
      return false;
    timespec step{0, kExecSettleStepNs};
    nanosleep(&step, nullptr);
  }
  struct stat st;
  if (fstatat(procDir, "exe", &st, 0) != 0)
    return false;
  // The addresses must still be those of the same image once its executable is seen.
  uint64_t again[3];
  if (!codeAddresses(procDir, again) || memcmp(addr, again, sizeof addr) != 0)
    return false;
  uint64_t h = 0;
  for (uint64_t v : addr)
    h = mix(h, v);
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
UniqueFd openProcDir(int pidfd, pid_t pid) {
  if (pidOfPidfd(pidfd) != pid)
    return UniqueFd();
  char path[64];
  snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir && pidOfPidfd(pidfd) != pid)
    return UniqueFd();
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

// Only a connected UNIX stream or seqpacket socket has a peer, as on the platform. Linux also
// reports credentials for a listening socket (its own), and none (uid -1) for other families
// and for datagram sockets.
bool connected(int fd) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
    return false;
  len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      (type != SOCK_STREAM && type != SOCK_SEQPACKET))
    return false;
  sockaddr_storage addr;
  len = sizeof addr;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

}  // namespace

bool peerEuid(int fd, uid_t* euid, gid_t* egid) {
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
  int received = -1;
  len = sizeof received;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &received, &len) != 0 || received < 0)
    return std::nullopt;
  UniqueFd pidfd(received);
  UniqueFd dir = openProcDir(pidfd.get(), cred.pid);
  uint32_t version;
  if (!dir || !pidVersion(pidfd.get(), dir.get(), version))
    return std::nullopt;
  return tokenOf(dir.get(), cred.uid, cred.gid, cred.pid, version);
}

std::optional<AuditToken> tokenForPidfd(int pidfd) {
  long pid = pidOfPidfd(pidfd);
  if (pid <= 0)
    return std::nullopt;
  UniqueFd dir = openProcDir(pidfd, static_cast<pid_t>(pid));
  uint32_t version;
  if (!dir || !pidVersion(pidfd, dir.get(), version))
    return std::nullopt;
  std::string status = readSmall(dir.get(), "status");
  // The effective ids: the second of the four on each line.
  return tokenOf(dir.get(), statusField(status, "Uid:", 1), statusField(status, "Gid:", 1),
                 static_cast<pid_t>(pid), version);
}

std::optional<Guest> guestForToken(const AuditToken& token) {
  pid_t pid = tokenPid(token);
  if (pid <= 0)
    return std::nullopt;
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd)
    return std::nullopt;
  UniqueFd dir = openProcDir(pidfd.get(), pid);
  uint32_t version;
  if (!dir || !pidVersion(pidfd.get(), dir.get(), version) || version != token[7])
    return std::nullopt;

  UniqueFd exe(openat(dir.get(), "exe", O_RDONLY | O_CLOEXEC));
  if (!exe)
    return std::nullopt;
  char path[4096];
  ssize_t n = readlinkat(dir.get(), "exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path)
    return std::nullopt;
  std::string p(path, static_cast<size_t>(n));
  if (p.ends_with(" (deleted)"))
    return std::nullopt;
  struct stat opened, named;
  if (fstat(exe.get(), &opened) != 0 || stat(p.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return std::nullopt;
  // Unchanged from the token to this moment.
  if (!pidVersion(pidfd.get(), dir.get(), version) || version != token[7] ||
      pidOfPidfd(pidfd.get()) != pid)
    return std::nullopt;
  return Guest(std::move(exe), p);
}

}  // namespace tavlen::peer
