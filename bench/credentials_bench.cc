// A warm "get" through the credential tool against secret-tool lookup for the same item, inside
// a private keyring session (run it under tests/with-keyring).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/e2e_support.h"

namespace {

struct Times {
  double wallMs, cpuMs;  // means per run; CPU is user and system time of the run's process
};

double childCpuMs() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Wall time tells what a caller waits; CPU time tells the same story less blurred when other
// work shares the machine.
Times mean(const e2e::Run& run, int rounds, const std::string& expected) {
  double cpuStart = childCpuMs();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    e2e::Result r = e2e::run(run);
    if (r.status != 0 || r.out != expected) {
      std::fprintf(stderr, "%s failed (%d): %s\n", run.program.c_str(), r.status, r.err.c_str());
      std::exit(1);
    }
  }
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
  return {d.count() / rounds, (childCpuMs() - cpuStart) / rounds};
}

}  // namespace

int main() {
  const std::string value = "bench-secret-value";
  e2e::Run set{e2e::binDir() + "/tavlen-account-credentials", {"tavlen-account-credentials", "set", "bench"}, {}, value};
  if (e2e::run(set).status != 0) {
    std::fprintf(stderr, "cannot store the item: is a keyring session running?\n");
    return 1;
  }
  e2e::Run ours{e2e::binDir() + "/tavlen-account-credentials",
                {"tavlen-account-credentials", "get", "bench"}, {}, ""};
  e2e::Run theirs{"/usr/bin/secret-tool",
                  {"secret-tool", "lookup", "service", "com.tavlen.messaging.wordpress-account",
                   "account", "bench"},
                  {},
                  ""};
  const int rounds = 100;
  mean(ours, 10, value);
  mean(theirs, 10, value);
  Times a = mean(ours, rounds, value);
  Times b = mean(theirs, rounds, value);
  std::printf("get through tavlen-account-credentials: %7.2f ms (CPU %6.2f ms)\n", a.wallMs, a.cpuMs);
  std::printf("secret-tool lookup:                     %7.2f ms (CPU %6.2f ms)\n", b.wallMs, b.cpuMs);
  std::printf("ratio ours/secret-tool:                 %7.2f      (CPU %6.2f)\n", a.wallMs / b.wallMs,
              a.cpuMs / b.cpuMs);
  return 0;
}
