// One whole authorized verdict of app-tools-peer-auth (a process judging a signed peer in the
// user's Tavlen locations) against starting /bin/true. Run it as an ordinary user under
// tests/run-unprivileged, as scripts/bench does.

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/codesign/codesign.h"
#include "platform/plist/codec.h"
#include "tests/e2e_support.h"

namespace {

void signInto(const std::string& from, const std::string& to, const std::string& id,
              const codesign::SigningFiles& identity) {
  e2e::makeDirs(to.substr(0, to.rfind('/')));
  auto bytes = codesign::sign(plist::readFileBytes(from), id, identity);
  e2e::writeFile(to, std::string(bytes.begin(), bytes.end()), 0755);
}

double meanMs(const e2e::Run& run, int rounds, const std::string& expected) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    e2e::Result r = e2e::run(run);
    if (r.out != expected) {
      std::fprintf(stderr, "%s said: %s", run.program.c_str(), r.out.c_str());
      std::exit(1);
    }
  }
  std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
  return d.count() / rounds;
}

}  // namespace

int main() {
  struct passwd* pw = getpwuid(geteuid());
  const char* files = std::getenv("TAVLEN_TEST_FILES");
  if (!pw || geteuid() == 0 || !files) {
    std::fprintf(stderr, "run as an ordinary user under tests/run-unprivileged\n");
    return 1;
  }
  std::string home = pw->pw_dir, pki = std::string(files) + "/codesign";
  codesign::SigningFiles team{pki + "/team.key", pki + "/team.crt", pki + "/chain.crt"};
  e2e::TempDir dir;
  std::string peerPath = home + "/Library/Tavlen/bin/tavlen";
  bool placed = !e2e::exists(peerPath);
  if (!placed) {
    std::fprintf(stderr, "%s exists already; not touching it\n", peerPath.c_str());
    return 1;
  }
  signInto(e2e::binDir() + "/peer-client", peerPath, "tavlen", team);
  std::string authorizer = dir / "app-tools-peer-auth";
  signInto(e2e::binDir() + "/app-tools-peer-auth", authorizer, "app-tools-peer-auth", team);

  std::string socketPath = dir / "s";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socketPath.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0)
    return 1;
  pid_t peer;
  char* argv[] = {peerPath.data(), socketPath.data(), nullptr};
  posix_spawn(&peer, peerPath.c_str(), nullptr, nullptr, argv, environ);
  int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

  e2e::Run judge{authorizer, {"app-tools-peer-auth"}, {}, ""};
  judge.fd3 = conn;
  e2e::Run truth{"/bin/true", {"true"}, {}, ""};
  const int rounds = 200;
  meanMs(judge, 10, "{\"authorized\":true}\n");
  double a = meanMs(judge, rounds, "{\"authorized\":true}\n");
  double t = meanMs(truth, rounds, "");
  std::printf("authorized verdict, whole process: %7.2f ms\n", a);
  std::printf("/bin/true:                         %7.2f ms\n", t);
  std::printf("ratio:                             %7.2f\n", a / t);

  close(conn);
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  std::system(("rm -rf '" + home + "/Library/Tavlen'").c_str());
  return 0;
}
