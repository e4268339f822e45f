// platform-launchctl: asks the user's platform-launchd, as launchctl asks launchd.
//   print gui/UID | print gui/UID/LABEL | bootstrap gui/UID PLIST
// Exit status: the daemon's answer; 3 when no daemon answers.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/launchd/domain.h"

int main(int argc, char** argv) {
  constexpr int kNoDaemon = 3;
  if (argc < 2)
    return 64;
  std::optional<std::string> folder = launchd::domainFolder(getuid(), false);
  if (!folder)
    return kNoDaemon;
  std::string request;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A relative property-list path means the same to the daemon as to us.
    if (i == 3 && std::strcmp(argv[1], "bootstrap") == 0 && !arg.starts_with("/")) {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd))
        arg = std::string(cwd) + "/" + arg;
    }
    request += arg;
    request += '\0';
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = launchd::controlSocket(*folder);
  if (fd < 0 || path.size() >= sizeof addr.sun_path || request.size() > 4000)
    return kNoDaemon;
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return kNoDaemon;
  char reply[32];
  ssize_t n = read(fd, reply, sizeof reply - 1);
  if (n <= 0)
    return kNoDaemon;
  reply[n] = '\0';
  return std::atoi(reply);
}
