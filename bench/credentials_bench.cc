// A warm "get" through the credential tool against secret-tool lookup for the same item, inside
// a private keyring session (run it under tests/with-keyring).

#include <cstdio>
#include <cstdlib>

#include "bench/pairing.h"
#include "tests/e2e_support.h"

using namespace tavlen;

namespace {

// Both the status and the exact output are checked, so a lookup that fails quickly or answers
// something else ends the program instead of being timed as a good run. The comparison is byte for
// byte: one trailing newline in the captured output would count as a failure.
void expect(const e2e::Run& run, const std::string& value) {
  e2e::Result r = e2e::run(run);
  if (r.status != 0 || r.out != value) {
    std::fprintf(stderr, "%s failed (%d): %s\n", run.program.c_str(), r.status, r.err.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const std::string value = "bench-secret-value";
  e2e::Run set{e2e::binDir() + "/tavlen-account-credentials",
               {"tavlen-account-credentials", "set", "bench"},
               {},
               value};
  // Stored before any timing, because both lookups read this same item back and compare it with
  // the value.
  if (e2e::run(set).status != 0) {
    std::fprintf(stderr, "cannot store the item: is a keyring session running?\n");
    return 1;
  }
  e2e::Run ours{e2e::binDir() + "/tavlen-account-credentials",
                {"tavlen-account-credentials", "get", "bench"},
                {},
                ""};
  e2e::Run theirs{"/usr/bin/secret-tool",
                  {"secret-tool", "lookup", "service", "com.tavlen.messaging.wordpress-account",
                   "account", "bench"},
                  {},
                  ""};
  // The goal of 0.5 asks for half of the anchor's time or less over 100 timed rounds; a missed
  // goal shows in the printed row, not in the exit status.
  bench::run({"get (warm keyring) vs secret-tool lookup", [&] { expect(ours, value); },
              [&] { expect(theirs, value); }, 0.5, 100});
  return 0;
}
