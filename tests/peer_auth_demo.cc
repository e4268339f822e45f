// For the demo: signs a peer program as told, places it, starts it, and prints the verdict of
// the authorizer (signed with the development Developer ID identity) on its connection.
//
//   peer-auth-demo home|elsewhere developer-id|ad-hoc
//
// "home" places the peer at ~/Library/Tavlen/bin/tavlen (removed afterwards), "elsewhere" in a
// temporary folder. Run it as an ordinary user under tests/run-unprivileged.

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/codesign/codesign.h"
#include "platform/plist/codec.h"
#include "tests/e2e_support.h"

int main(int argc, char** argv) {
  struct passwd* pw = getpwuid(geteuid());
  const char* files = std::getenv("TAVLEN_TEST_FILES");
  if (argc != 3 || !pw || geteuid() == 0 || !files) {
    std::fprintf(stderr, "usage: peer-auth-demo home|elsewhere developer-id|ad-hoc (as an ordinary user)\n");
    return 2;
  }
  std::string pki = std::string(files) + "/codesign";
  codesign::SigningFiles team{pki + "/team.key", pki + "/team.crt", pki + "/chain.crt"};
  e2e::TempDir dir;
  bool home = std::strcmp(argv[1], "home") == 0;
  std::string peerPath = home ? std::string(pw->pw_dir) + "/Library/Tavlen/bin/tavlen"
                              : dir / "Downloads/tavlen";
  if (e2e::exists(peerPath)) {
    std::fprintf(stderr, "%s exists already; not touching it\n", peerPath.c_str());
    return 1;
  }
  std::optional<codesign::SigningFiles> identity;
  if (std::strcmp(argv[2], "developer-id") == 0)
    identity = team;
  auto place = [](const std::string& from, const std::string& to, const std::string& id,
                  const std::optional<codesign::SigningFiles>& who) {
    e2e::makeDirs(to.substr(0, to.rfind('/')));
    auto bytes = codesign::sign(plist::readFileBytes(from), id, who);
    e2e::writeFile(to, std::string(bytes.begin(), bytes.end()), 0755);
  };
  place(e2e::binDir() + "/peer-client", peerPath, "tavlen", identity);
  std::string authorizer = dir / "app-tools-peer-auth";
  place(e2e::binDir() + "/app-tools-peer-auth", authorizer, "app-tools-peer-auth", team);

  std::string socketPath = dir / "s";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socketPath.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0)
    return 1;
  pid_t peer;
  char* args[] = {peerPath.data(), socketPath.data(), nullptr};
  posix_spawn(&peer, peerPath.c_str(), nullptr, nullptr, args, environ);
  int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  e2e::Run judge{authorizer, {"app-tools-peer-auth"}, {}, ""};
  judge.fd3 = conn;
  std::printf("  peer %s, signed %s:\n  %s", home ? "~/Library/Tavlen/bin/tavlen" : "in a download folder",
              identity ? "with the team's Developer ID" : "ad hoc", e2e::run(judge).out.c_str());
  close(conn);
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  if (home)
    std::system(("rm -rf '" + std::string(pw->pw_dir) + "/Library/Tavlen'").c_str());
  return 0;
}
