// A warm "get" through the credential tool against secret-tool lookup for the same item, inside
// a private keyring session (run it under tests/with-keyring).

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/e2e_support.h"

namespace {

double meanMs(const e2e::Run& run, int rounds, const std::string& expected) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    e2e::Result r = e2e::run(run);
    if (r.status != 0 || r.out != expected) {
      std::fprintf(stderr, "%s failed (%d): %s\n", run.program.c_str(), r.status, r.err.c_str());
      std::exit(1);
    }
  }
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
  return d.count() / rounds;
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
  meanMs(ours, 10, value);
  meanMs(theirs, 10, value);
  double a = meanMs(ours, rounds, value);
  double b = meanMs(theirs, rounds, value);
  std::printf("get through tavlen-account-credentials: %7.2f ms\n", a);
  std::printf("secret-tool lookup:                     %7.2f ms\n", b);
  std::printf("ratio ours/secret-tool:                 %7.2f\n", a / b);
  return 0;
}
