/* A program's first steps before its C library starts, and the few system calls they may make.
 *
 * Starting the C library is most of what a program that only starts another one costs: a static
 * program that does nothing at all takes longer than the small program it would start. A program
 * that can usually decide without the library defines `platform_early_main`; linked with the
 * entry point `platform_early_start`, it runs that function first, on the process's initial
 * stack, and when it returns the C library and main start as usual, with nothing changed.
 *
 * On macOS dyld has started the C library before any code of ours runs: there a program calls
 * its early step from main, and these calls are the POSIX functions of the same names
 * (platform_early_executable_path standing for _NSGetExecutablePath + realpath).
 *
 * x86-64 Linux only: elsewhere the build leaves the early start out and programs start as usual.
 *
 * Code that runs early keeps these rules:
 *  1. It calls nothing but its own code and these inline system calls: no C library function,
 *     not even one a compiler inserts (its files are built freestanding, and a test checks that
 *     their objects refer to no symbol outside them).
 *  2. It keeps no pointer in initialised data, since a static PIE program is relocated later.
 *  3. It has no errno, thread-local storage or stack protector: a failed call returns -errno.
 */
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defined by the program: argc, the argument pointers, their null, the environment pointers,
 * their null, as the kernel left them. Returns when the ordinary start must decide. */
void platform_early_main(long* initial_stack);

static inline long platform_early_syscall(long n, long a, long b, long c, long d) {
  long r;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return r;
}

/* False when the kernel marks the start secure (set-user-ID or set-group-ID, file capabilities,
 * a security-module transition) or says nothing of it: the C library then cleans the environment
 * and the standard descriptors before main, which early code does not, so it must leave such a
 * start to the ordinary one. Reads the auxiliary vector after the environment's null. */
static inline int platform_early_plain_start(const long* initial_stack) {
  const long* p = initial_stack + 1 + initial_stack[0] + 1; /* past argc, argv and its null */
  while (*p != 0)
    ++p;
  for (++p; p[0] != AT_NULL; p += 2)
    if (p[0] == AT_SECURE)
      return p[1] == 0;
  return 0;
}

/* The canonical path of the running executable, NUL-terminated: its length, or -1 when it is
 * unavailable, does not fit, or names a file that is gone. */
static inline long platform_early_executable_path(char* buf, size_t size) {
  static const char kDeleted[] = " (deleted)";
  long n = platform_early_syscall(SYS_readlink, (long)"/proc/self/exe", (long)buf, (long)size, 0);
  if (n <= 0 || (size_t)n >= size || buf[0] != '/')
    return -1;
  buf[n] = '\0';
  size_t k = sizeof kDeleted - 1;
  if ((size_t)n >= k) {
    size_t i = 0;
    while (i < k && buf[(size_t)n - k + i] == kDeleted[i])
      ++i;
    if (i == k)
      return -1;
  }
  return n;
}

static inline int platform_early_open(const char* path, int flags) {
  return (int)platform_early_syscall(SYS_openat, AT_FDCWD, (long)path, flags, 0);
}

static inline long platform_early_read(int fd, void* buf, size_t size) {
  return platform_early_syscall(SYS_read, fd, (long)buf, (long)size, 0);
}

static inline void platform_early_close(int fd) {
  platform_early_syscall(SYS_close, fd, 0, 0, 0);
}

static inline int platform_early_fstat(int fd, struct stat* st) {
  return (int)platform_early_syscall(SYS_fstat, fd, (long)st, 0, 0);
}

static inline int platform_early_stat(const char* path, struct stat* st) {
  return (int)platform_early_syscall(SYS_newfstatat, AT_FDCWD, (long)path, (long)st, 0);
}

static inline int platform_early_lstat(const char* path, struct stat* st) {
  return (int)platform_early_syscall(SYS_newfstatat, AT_FDCWD, (long)path, (long)st,
                                     AT_SYMLINK_NOFOLLOW);
}

static inline int platform_early_access(const char* path, int mode) {
  return (int)platform_early_syscall(SYS_access, (long)path, mode, 0, 0);
}

static inline int platform_early_mkdir(const char* path, mode_t mode) {
  return (int)platform_early_syscall(SYS_mkdir, (long)path, (long)mode, 0, 0);
}

/* Returns only on failure. */
static inline int platform_early_execve(const char* path, char* const* argv, char* const* envp) {
  return (int)platform_early_syscall(SYS_execve, (long)path, (long)argv, (long)envp, 0);
}

#ifdef __cplusplus
}
#endif
