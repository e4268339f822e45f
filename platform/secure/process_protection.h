// Keeping secrets out of core files: the process as a whole, and the memory that holds them.
//
// Rules kept here:
//  1. keepOutOfCoreDumps makes the process non-dumpable (prctl PR_SET_DUMPABLE 0: no core file,
//     and no ptrace or /proc/<pid>/mem by other processes of the user) and sets its core size
//     limit to 0; programs call it before they read a secret.
//  2. allowPeerInspection makes the process dumpable again, its core size limit staying 0: a
//     process that a peer of the same user must identify from the peer's side (its /proc/<pid>
//     executable and code addresses, which a non-dumpable process hides) calls it; the memory
//     that holds secrets stays out of core files all the same (rule 3).
//  3. protectPages leaves whole pages out of any core file (madvise MADV_DONTDUMP) and locks them
//     in memory (mlock) where RLIMIT_MEMLOCK allows; a refused lock is not a failure, since
//     keeping the pages out of core files does not depend on it.
//
// macOS counterparts: setrlimit(RLIMIT_CORE) to 0 stands for the core size limit, as on Linux;
// macOS has no per-process "not dumpable" flag. Its kernel writes a core file only when
// RLIMIT_CORE allows and kern.coredump is on and /cores is writable, and a program signed with
// the hardened runtime and without the get-task-allow entitlement cannot have its task port
// taken by other processes of the user (what non-dumpable denies to ptrace here); that is the
// signature's doing, not a call a program makes. PT_DENY_ATTACH only refuses a debugger and does
// not keep a core file from being written. mlock and madvise exist there too; MADV_DONTDUMP does
// not, and a core file holds what RLIMIT_CORE lets through.
#pragma once

#include <cstddef>

namespace tavlen::secure {

// False when the kernel refused either step.
bool keepOutOfCoreDumps();
bool allowPeerInspection();
// Whether the process is dumpable now (prctl PR_GET_DUMPABLE).
bool dumpable();

// For memory that holds secrets: page-aligned, whole pages. unprotectPages undoes both before
// the pages are given back.
void protectPages(void* p, size_t n);
void unprotectPages(void* p, size_t n);

}  // namespace tavlen::secure
