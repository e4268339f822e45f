// platform-launchctl: asks the user's platform-launchd, as launchctl asks launchd.
//   print gui/UID | print gui/UID/LABEL | bootstrap gui/UID PLIST
// Exit status: the daemon's answer; 3 when no daemon answers.

#include <unistd.h>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "platform/launchd/control.h"

using namespace tavlen;

int main(int argc, char** argv) {
  if (argc < 2)
    return 64;
  // A daemon gone mid-request is "no daemon", not a death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A relative property-list path means the same to the daemon as to us.
    if (i == 3 && std::strcmp(argv[1], "bootstrap") == 0 && !arg.starts_with("/")) {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd))
        arg = std::string(cwd) + "/" + arg;
    }
    args.push_back(std::move(arg));
  }
  return launchd::ask(args);
}
