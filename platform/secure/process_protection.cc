/*
 * Sets the core size limit and dumpable flag for the whole process, and the core-file and locking
 * state of single page ranges.
 */
#include "platform/secure/process_protection.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace tavlen::secure {

namespace {

bool noCoreFile() {
  // Soft and hard limit both: without privilege, a lowered hard limit cannot be raised again.
  rlimit none{0, 0};
  return setrlimit(RLIMIT_CORE, &none) == 0;
}

}  // namespace

bool keepOutOfCoreDumps() {
  // Called ahead of the && so that a refused limit does not keep prctl from running.
  bool limited = noCoreFile();
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}

bool allowPeerInspection() {
  bool limited = noCoreFile();
  return prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 && limited;
}

bool dumpable() {
  return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
}

void protectPages(void* p, size_t n) {
  (void)madvise(p, n, MADV_DONTDUMP);
  (void)mlock(p, n);  // beyond RLIMIT_MEMLOCK the pages stay unlocked, and out of core files
}

void unprotectPages(void* p, size_t n) {
  (void)munlock(p, n);
}

}  // namespace tavlen::secure
