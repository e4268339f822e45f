// One whole authorized verdict of app-tools-peer-auth (a process judging a signed peer in the
// user's Tavlen locations) against starting /bin/true. Run it as an ordinary user under
// tests/run-unprivileged, as scripts/bench does.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/pairing.h"
#include "tests/e2e_support.h"
#include "tests/peer_support.h"

using namespace tavlen;

int main() {
  struct passwd* pw = getpwuid(geteuid());
  if (!pw || geteuid() == 0 || !std::getenv("TAVLEN_TEST_FILES")) {
    std::fprintf(stderr, "run as an ordinary user under tests/run-unprivileged\n");
    return 1;
  }
  std::string peerPath = std::string(pw->pw_dir) + "/Library/Tavlen/bin/tavlen";
  if (e2e::exists(peerPath)) {
    std::fprintf(stderr, "%s exists already; not touching it\n", peerPath.c_str());
    return 1;
  }
  e2e::TempDir dir;
  e2e::placeSigned(e2e::binDir() + "/peer-client", peerPath, "tavlen", e2e::developmentIdentity());
  std::string authorizer = dir / "app-tools-peer-auth";
  e2e::placeSigned(e2e::binDir() + "/app-tools-peer-auth", authorizer, "app-tools-peer-auth",
                   e2e::developmentIdentity());
  int status = 0;
  {
    e2e::PeerConnection peer(peerPath, dir.path());
    auto judge = [&] {
      if (e2e::verdictOf(authorizer, peer.fd()) != "{\"authorized\":true}\n")
        status = 1;
    };
    e2e::Run truth{"/bin/true", {"true"}, {}, ""};
    bench::run({"peer verdict (authorized) vs /bin/true", judge, [&] { e2e::run(truth); }, 2.5});
  }
  std::system(("rm -rf '" + std::string(pw->pw_dir) + "/Library/Tavlen'").c_str());
  if (status)
    std::fprintf(stderr, "a verdict was not the authorized one\n");
  return status;
}
