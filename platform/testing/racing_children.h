// Several child processes let go at one moment, for tests of what racing processes do.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace tavlen::testing {

// Forks n children that each wait for one shared signal, then run body(i) and exit with what it
// returns; all are let go together. The exit status of each, in order; -1 for a child that did
// not exit normally (or could not be made).
inline std::vector<int> raceInChildren(int n, const std::function<int(int)>& body) {
  int go[2];
  if (pipe(go) != 0)
    return std::vector<int>(static_cast<size_t>(n), -1);
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t child = fork();
    if (child == 0) {
      char c;
      close(go[1]);
      if (read(go[0], &c, 1) != 0)  // the end of the pipe is the signal
        _exit(125);
      _exit(body(i));
    }
    children.push_back(child);
  }
  close(go[0]);
  close(go[1]);
  std::vector<int> statuses;
  for (pid_t child : children) {
    int status = 0;
    bool exited = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
    statuses.push_back(exited ? WEXITSTATUS(status) : -1);
  }
  return statuses;
}

}  // namespace tavlen::testing
