// For the demo: signs a peer program as told, places it, starts it, and prints the verdict of
// the authorizer (signed with the development Developer ID identity) on its connection.
//
//   peer-auth-demo home|elsewhere developer-id|ad-hoc
//
// "home" places the peer at ~/Library/Tavlen/bin/tavlen (removed afterwards), "elsewhere" in a
// temporary folder. Run it as an ordinary user under tests/run-unprivileged.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/e2e_support.h"
#include "tests/peer_support.h"

using namespace tavlen;

int main(int argc, char** argv) {
  struct passwd* pw = getpwuid(geteuid());
  if (argc != 3 || !pw || geteuid() == 0 || !std::getenv("TAVLEN_TEST_FILES")) {
    std::fprintf(
        stderr, "usage: peer-auth-demo home|elsewhere developer-id|ad-hoc (as an ordinary user)\n");
    return 2;
  }
  e2e::TempDir dir;
  bool home = std::strcmp(argv[1], "home") == 0;
  std::string peerPath =
      home ? std::string(pw->pw_dir) + "/Library/Tavlen/bin/tavlen" : dir / "Downloads/tavlen";
  if (e2e::exists(peerPath)) {
    std::fprintf(stderr, "%s exists already; not touching it\n", peerPath.c_str());
    return 1;
  }
  std::optional<codesign::SigningFiles> identity;
  if (std::strcmp(argv[2], "developer-id") == 0)
    identity = e2e::developmentIdentity();
  e2e::placeSigned(e2e::binDir() + "/peer-client", peerPath, "tavlen", identity);
  std::string authorizer = dir / "app-tools-peer-auth";
  e2e::placeSigned(e2e::binDir() + "/app-tools-peer-auth", authorizer, "app-tools-peer-auth",
                   e2e::developmentIdentity());
  {
    e2e::PeerConnection peer(peerPath, dir.path());
    std::printf("  peer %s, signed %s:\n  %s",
                home ? "~/Library/Tavlen/bin/tavlen" : "in a download folder",
                identity ? "with the team's Developer ID" : "ad hoc",
                e2e::verdictOf(authorizer, peer.fd()).c_str());
  }
  if (home)
    std::system(("rm -rf '" + std::string(pw->pw_dir) + "/Library/Tavlen'").c_str());
  return 0;
}
