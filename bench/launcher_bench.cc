// Starting a trivial provider through the managed profile launcher, against starting it
// directly. The launcher's own cost should come to about one more process image.

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/e2e_support.h"

namespace {

double meanMicroseconds(const e2e::Run& run, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    e2e::Result r = e2e::run(run);
    if (r.status != 0) {
      std::fprintf(stderr, "run failed (%d): %s", r.status, r.err.c_str());
      std::exit(1);
    }
  }
  std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / rounds;
}

}  // namespace

int main() {
  const int rounds = 300;
  e2e::TempDir dir;
  std::string macos = dir / "Copy.app/Contents/MacOS";
  e2e::makeDirs(macos);
  e2e::writeFile(dir / "Copy.app/Contents/Info.plist",
                 "{ CFBundleIdentifier = com.tavlen.bench; TavlenWrappedExecutable = Provider; }");
  e2e::copyFile("/bin/true", macos + "/Provider", 0755);
  e2e::copyFile(e2e::binDir() + "/tavlen-managed-profile-launcher", macos + "/launcher", 0755);

  e2e::Run direct{macos + "/Provider", {"Provider"}, {}, ""};
  e2e::Run viaLauncher{macos + "/launcher", {"launcher"}, {{"HOME", dir / "home"}}, ""};
  meanMicroseconds(direct, 20);  // warm the caches
  meanMicroseconds(viaLauncher, 20);
  double d = meanMicroseconds(direct, rounds);
  double l = meanMicroseconds(viaLauncher, rounds);
  std::printf("provider started directly:      %8.1f us\n", d);
  std::printf("provider started via launcher:  %8.1f us\n", l);
  std::printf("ratio launcher/direct:          %8.2f\n", l / d);
  std::printf("launcher's own cost:            %8.1f us (%.2f process starts)\n", l - d, (l - d) / d);
  return 0;
}
