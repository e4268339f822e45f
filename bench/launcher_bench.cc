// Starting a trivial provider (a copy of /bin/true) through the managed profile launcher, against
// starting /bin/true itself. Two execs cost about twice one: the launcher's floor.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/pairing.h"
#include "tests/e2e_support.h"

using namespace tavlen;

namespace {

void runOk(const e2e::Run& run) {
  e2e::Result r = e2e::run(run);
  if (r.status != 0) {
    std::fprintf(stderr, "run failed (%d): %s", r.status, r.err.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  e2e::TempDir dir;
  std::string macos = dir / "Copy.app/Contents/MacOS";
  e2e::makeDirs(macos);
  e2e::writeFile(dir / "Copy.app/Contents/Info.plist",
                 "{ CFBundleIdentifier = com.tavlen.bench; TavlenWrappedExecutable = Provider; }");
  e2e::copyFile("/bin/true", macos + "/Provider", 0755);
  e2e::copyFile(e2e::binDir() + "/tavlen-managed-profile-launcher", macos + "/launcher", 0755);

  e2e::Run truth{"/bin/true", {"true"}, {}, ""};
  e2e::Run viaLauncher{macos + "/launcher", {"launcher"}, {{"HOME", dir / "home"}}, ""};
  bench::run({"launcher + provider vs /bin/true", [&] { runOk(viaLauncher); },
              [&] { runOk(truth); }, 2.1, 300});
  return 0;
}
