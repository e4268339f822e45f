/*
 * Starts peer programs that connect back over a UNIX socket, and asks the authorizer about them.
 * The constructor listens before it spawns, so the peer can connect at once, and the accepted
 * descriptor is what verdictOf hands on. A PeerConnection owns both descriptor and process, so it
 * must outlive every use of fd().
 */
#include "tests/peer_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/fs/files.h"
#include "tests/e2e_support.h"

extern char** environ;

namespace tavlen::e2e {

void placeSigned(const std::string& from, const std::string& to, const std::string& identifier,
                 const std::optional<codesign::SigningFiles>& identity) {
  makeDirs(to.substr(0, to.rfind('/')));
  std::vector<uint8_t> bytes = codesign::sign(fs::readFile(from), identifier, identity);
  writeFile(to, std::string(bytes.begin(), bytes.end()), 0755);
}

PeerConnection::PeerConnection(const std::vector<std::string>& command, const std::string& folder,
                               std::vector<std::string> extraArgs) {
  const std::string& launchPath = command.front();
  std::string socketPath = folder + "/peer.sock";
  // bind fails on a path that exists, such as the socket of an earlier connection in this folder.
  unlink(socketPath.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, so a path of at most 107 leaves room for the null that
  // strcpy adds.
  if (listener < 0 || socketPath.size() >= sizeof addr.sun_path)
    throw std::runtime_error("cannot make a socket");
  std::strcpy(addr.sun_path, socketPath.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0) {
    close(listener);
    throw std::runtime_error("cannot listen on " + socketPath);
  }
  chmod(socketPath.c_str(), 0777);  // peers of other users connect too
  std::vector<std::string> args = command;
  args.push_back(socketPath);
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  if (int rc = posix_spawn(&pid_, launchPath.c_str(), nullptr, nullptr, argv.data(), environ)) {
    close(listener);
    throw std::runtime_error("cannot start " + launchPath + ": " + std::strerror(rc));
  }
  fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  // A peer told to run another program has done so before anyone judges it.
  if (extraArgs.size() >= 2 && extraArgs[0] == "--exec") {
    // The peer connects before it calls execv, so an accepted connection does not prove the
    // switch. The link is read up to 500 times, 10 ms apart, about five seconds; after that the
    // constructor returns without an error.
    std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    char program[4096];
    std::string wanted = realpath(extraArgs[1].c_str(), program) ? program : extraArgs[1];
    for (int i = 0; i < 500; ++i) {
      char target[4096];
      ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted)
        break;
      usleep(10000);
    }
  }
}

PeerConnection::~PeerConnection() {
  if (fd_ >= 0)
    close(fd_);
  if (pid_ > 0) {
    // A peer that became another program may ignore the closed socket, so it is killed, then
    // reaped.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string verdictOf(const std::string& authorizer, int fd) {
  Run r{authorizer, {"app-tools-peer-auth"}, {}, ""};
  r.fd3 = fd;
  Result result = run(r);
  // The failure text takes the verdict's place, so a test comparing verdicts shows it.
  if (result.status != 0 || !result.err.empty())
    return "unexpected status " + std::to_string(result.status) + ": " + result.err;
  return result.out;
}

codesign::SigningFiles developmentIdentity() {
  const char* files = std::getenv("TAVLEN_TEST_FILES");
  std::string pki = std::string(files ? files : ".") + "/codesign";
  return {pki + "/team.key", pki + "/team.crt", pki + "/chain.crt"};
}

}  // namespace tavlen::e2e
