#include "platform/secure/process_protection.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/secure/secret_bytes.h"

using namespace tavlen;

namespace {

// The VmFlags line of the mapping that holds p, from /proc/self/smaps.
std::string flagsOf(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  auto at = reinterpret_cast<uintptr_t>(p);
  while (std::getline(smaps, line)) {
    unsigned long start, end;
    if (sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > 8)
      inside = at >= start && at < end;
    else if (inside && line.rfind("VmFlags:", 0) == 0)
      return line;
  }
  return "";
}

// Whether mlock locks pages in this process at all: a sanitizer's runtime makes it do nothing.
bool mlockLocks() {
  long page = sysconf(_SC_PAGESIZE);
  void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return false;
  bool locked =
      mlock(p, static_cast<size_t>(page)) == 0 && flagsOf(p).find(" lo") != std::string::npos;
  munmap(p, static_cast<size_t>(page));
  return locked;
}

TEST(ProcessProtection, SecretBytesLiveInPagesLeftOutOfCoreFiles) {
  const bool locks = geteuid() == 0 && mlockLocks();
  for (size_t size : {1, 4096, 32768}) {
    secure::SecretBytes s(std::string(size, 'v'));
    std::string flags = flagsOf(s.data());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << size << ": " << flags;
    // Locked in memory where the limit allows: always for root (CAP_IPC_LOCK), where mlock works.
    if (locks) {
      EXPECT_NE(flags.find(" lo"), std::string::npos) << size << ": " << flags;
    }
    secure::SecretBytes copy = s;  // copies are protected the same
    EXPECT_NE(flagsOf(copy.data()).find(" dd"), std::string::npos) << size;
  }
}

// In a child, so that the test process keeps its own settings: what each call leaves.
TEST(ProcessProtection, DumpableFlagAndCoreLimit) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit core;
    int bad = 0;
    bad |= !secure::keepOutOfCoreDumps() << 0;
    bad |= secure::dumpable() << 1;
    bad |= (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0) << 2;
    bad |= !secure::allowPeerInspection() << 3;
    bad |= !secure::dumpable() << 4;
    bad |= (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0) << 5;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
