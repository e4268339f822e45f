// Runs a command with a connected socket as descriptor 3, the other end held by a peer program,
// as a process hands app-tools-peer-auth the connection to judge:
//
//   with-peer PEER [PEER-ARGS...] -- COMMAND [ARGS...]
//
// It listens on a fresh socket in a private folder, starts PEER with that socket's path as its
// last argument (peer-client connects to it and stays until the other end closes), accepts the
// connection and runs COMMAND with it as descriptor 3. Exit status: COMMAND's; 2 for a usage
// error, 1 when the peer does not connect within 30 seconds.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "with-peer: %s: %s\n", what, std::strerror(errno));
  return 1;
}

pid_t spawn(std::vector<std::string>& args, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  return posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> peer, command;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    peer.push_back(argv[i]);
  for (++i; i < argc; ++i)
    command.push_back(argv[i]);
  if (peer.empty() || command.empty()) {
    std::fprintf(stderr, "usage: with-peer PEER [PEER-ARGS...] -- COMMAND [ARGS...]\n");
    return 2;
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/with-peer.XXXXXX";
  if (!mkdtemp(folder.data()))
    return fail("cannot make a folder");
  std::string path = folder + "/peer.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listener < 0 || path.size() >= sizeof addr.sun_path)
    return fail("cannot make a socket");
  std::strcpy(addr.sun_path, path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0)
    return fail("cannot listen");

  peer.push_back(path);
  pid_t peerPid = spawn(peer, nullptr);
  if (peerPid < 0)
    return fail("cannot start the peer");
  pollfd waiting{listener, POLLIN, 0};
  int connection =
      poll(&waiting, 1, 30000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  unlink(path.c_str());
  rmdir(folder.c_str());
  if (connection < 0) {
    kill(peerPid, SIGTERM);
    waitFor(peerPid);
    std::fprintf(stderr, "with-peer: the peer did not connect\n");
    return 1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, connection, 3);
  pid_t commandPid = spawn(command, &actions);
  posix_spawn_file_actions_destroy(&actions);
  int status = commandPid < 0 ? fail("cannot start the command") : waitFor(commandPid);
  close(connection);  // the peer sees the end of its connection and leaves
  waitFor(peerPid);
  return status;
}
