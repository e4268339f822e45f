// platform-launchd: plays launchd's part in one user's desktop session. It loads jobs from
// property lists (launchctl bootstrap), listens on a socket for each of their services, and
// starts a job on the first connection to one of them, handing the listening sockets over as
// systemd does (descriptors from 3, LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES). When the job
// exits, its sockets are watched again; a connection that came meanwhile waits in the backlog.
// A job that keeps exiting with connections still waiting cannot serve them: after a few such
// starts those connections are closed, so that their clients learn it instead of waiting.
// Every start and exit of a job is one line on standard error.
//
// Rules kept here:
//  1. The domain folder is the user's own (0700, checked), and the control socket answers only
//     peers of the daemon's own user.
//  2. One daemon per domain: it holds a lock in the domain folder for its whole life, and a
//     second one refuses to start while it does. A control socket left by a daemon that died
//     is taken over.
//  3. A job runs with exactly the arguments of its property list, in the daemon's environment,
//     its output to the paths the list names.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/io.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/control.h"
#include "platform/launchd/domain.h"
#include "platform/plist/codec.h"

using namespace tavlen;

namespace {

using platform::UniqueFd;

struct Job {
  std::string label;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, UniqueFd>> services;  // name, listening socket
  std::string stdoutPath = "/dev/null", stderrPath = "/dev/null";
  pid_t pid = 0;
  time_t lastStart = 0;
  int failedStarts = 0;  // starts in a row that ended with connections still waiting
};

// A job is not started again sooner than this after its last start, as launchd throttles one
// that keeps failing.
constexpr time_t kThrottleSeconds = 1;
// Starts in a row that may leave connections waiting before they are closed.
constexpr int kStartAttempts = 3;

std::map<std::string, Job> jobs;
int wakeup[2];

void onChild(int) {
  int saved = errno;
  (void)!write(wakeup[1], "c", 1);
  errno = saved;
}

UniqueFd listenOn(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fd || path.size() >= sizeof addr.sun_path)
    return UniqueFd();
  std::strcpy(addr.sun_path, path.c_str());
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), 64) != 0)
    return UniqueFd();
  return fd;
}

const std::string* stringIn(const plist::Dictionary& d, const char* key) {
  const plist::Value* v = d.find(key);
  return v ? v->string() : nullptr;
}

// launchctl's exit statuses.
constexpr int kOk = 0, kAlreadyLoaded = 5, kInvalid = 22, kNotFound = 113;

int bootstrap(const std::string& folder, const std::string& path) {
  plist::Document doc;
  try {
    doc = plist::readFile(path);
  } catch (...) {
    return kInvalid;
  }
  const plist::Dictionary* d = doc.root.dictionary();
  const std::string* label = d ? stringIn(*d, "Label") : nullptr;
  const plist::Value* args = d ? d->find("ProgramArguments") : nullptr;
  const plist::Value* services = d ? d->find("MachServices") : nullptr;
  if (!label || label->empty() || label->find('/') != std::string::npos || !args ||
      !args->array() || args->array()->empty() || !services || !services->dictionary())
    return kInvalid;
  if (jobs.count(*label))
    return kAlreadyLoaded;
  Job job;
  job.label = *label;
  for (const plist::Value& a : *args->array()) {
    if (!a.string())
      return kInvalid;
    job.arguments.push_back(*a.string());
  }
  if (const std::string* out = stringIn(*d, "StandardOutPath"))
    job.stdoutPath = *out;
  if (const std::string* err = stringIn(*d, "StandardErrorPath"))
    job.stderrPath = *err;
  const plist::Dictionary& names = *services->dictionary();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names.keyAt(i);
    if (name.empty() || name.find('/') != std::string::npos || !names.valueAt(i).boolean() ||
        !*names.valueAt(i).boolean())
      return kInvalid;
    UniqueFd fd = listenOn(launchd::serviceSocket(folder, name));
    if (!fd)
      return kInvalid;
    job.services.emplace_back(name, std::move(fd));
  }
  jobs[job.label] = std::move(job);
  return kOk;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool connectionsWaiting(const Job& job) {
  for (const auto& [name, fd] : job.services)
    if (readable(fd.get()))
      return true;
  return false;
}

// Closes every connection waiting on the job's services; how many there were.
int closeWaitingConnections(const Job& job) {
  int closed = 0;
  for (const auto& [name, fd] : job.services) {
    while (readable(fd.get())) {
      UniqueFd c(accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c)
        break;
      ++closed;
    }
  }
  return closed;
}

void exited(Job& job, int status) {
  if (WIFEXITED(status))
    std::fprintf(stderr, "platform-launchd: %s (pid %d) exited with status %d\n", job.label.c_str(),
                 job.pid, WEXITSTATUS(status));
  else
    std::fprintf(stderr, "platform-launchd: %s (pid %d) was ended by signal %d\n",
                 job.label.c_str(), job.pid, WTERMSIG(status));
  job.pid = 0;
  if (!connectionsWaiting(job)) {
    job.failedStarts = 0;
    return;
  }
  if (++job.failedStarts < kStartAttempts)
    return;
  int closed = closeWaitingConnections(job);
  std::fprintf(
      stderr,
      "platform-launchd: %s left connections waiting %d times in a row; closed %d of them\n",
      job.label.c_str(), job.failedStarts, closed);
  job.failedStarts = 0;
}

void start(Job& job) {
  pid_t pid = fork();
  if (pid < 0) {
    job.lastStart = time(nullptr);  // tried again after the throttle, not at once
    std::fprintf(stderr, "platform-launchd: %s cannot be started: %s\n", job.label.c_str(),
                 std::strerror(errno));
    return;
  }
  if (pid > 0) {
    job.pid = pid;
    job.lastStart = time(nullptr);
    std::fprintf(stderr, "platform-launchd: %s started as pid %d (%s)\n", job.label.c_str(), pid,
                 job.arguments[0].c_str());
    return;
  }
  // The child: services from descriptor 3 on, as systemd hands them over.
  std::vector<int> fds;
  for (auto& [name, fd] : job.services)
    fds.push_back(fcntl(fd.get(), F_DUPFD_CLOEXEC, 64));
  std::string names;
  for (size_t i = 0; i < fds.size(); ++i) {
    dup2(fds[i], 3 + static_cast<int>(i));
    names += (i ? ":" : "") + job.services[i].first;
  }
  int in = open("/dev/null", O_RDONLY);
  int out = open(job.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int err = open(job.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
  setenv("LISTEN_FDNAMES", names.c_str(), 1);
  std::vector<char*> argv;
  for (auto& a : job.arguments)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// One request from launchctl: NUL-separated arguments, answered with the status as text.
void serve(int client, const std::string& folder) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid())
    return;  // only our own user; others get no answer
  // One read: launchctl sends its request whole, and a client that does not cannot hold up the
  // daemon waiting for the rest.
  uint8_t buf[launchd::kMaxRequest];
  ssize_t n = platform::retryOnInterrupt([&] { return read(client, buf, sizeof buf); });
  if (n <= 0)
    return;
  std::vector<std::string> args =
      launchd::decodeRequest({buf, static_cast<size_t>(n)}).value_or(std::vector<std::string>{});
  std::string domain = "gui/" + std::to_string(getuid());
  int status = kInvalid;
  if (args.size() == 2 && args[0] == "print" && args[1] == domain)
    status = kOk;
  else if (args.size() == 2 && args[0] == "print" && args[1].starts_with(domain + "/"))
    status = jobs.count(args[1].substr(domain.size() + 1)) ? kOk : kNotFound;
  else if (args.size() == 2 && args[0] == "print")
    status = kNotFound;
  else if (args.size() == 3 && args[0] == "bootstrap" && args[1] == domain)
    status = bootstrap(folder, args[2]);
  std::string reply = launchd::encodeReply(status);
  (void)!send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace

int main() {
  std::optional<std::string> folder = launchd::domainFolder(getuid(), true);
  if (!folder) {
    std::fprintf(stderr, "platform-launchd: the domain folder is not this user's (0700)\n");
    return 1;
  }
  // Held until this process ends, however it ends; the jobs do not inherit it.
  std::string lockPath = *folder + "/launchd.lock";
  UniqueFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (lock && errno == EWOULDBLOCK)
      std::fprintf(stderr, "platform-launchd: another platform-launchd serves %s already\n",
                   folder->c_str());
    else
      std::fprintf(stderr, "platform-launchd: cannot lock %s: %s\n", lockPath.c_str(),
                   std::strerror(errno));
    return 1;
  }
  UniqueFd control = listenOn(launchd::controlSocket(*folder));
  if (!control || pipe2(wakeup, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "platform-launchd: cannot listen in %s\n", folder->c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onChild;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::printf("platform-launchd: serving %s\n", folder->c_str());
  std::fflush(stdout);

  for (;;) {
    std::vector<pollfd> fds{{control.get(), POLLIN, 0}, {wakeup[0], POLLIN, 0}};
    std::vector<Job*> owners{nullptr, nullptr};
    int timeout = -1;
    for (auto& [label, job] : jobs) {
      if (job.pid != 0)
        continue;  // running: its sockets are its own
      if (time(nullptr) - job.lastStart < kThrottleSeconds) {
        timeout = 1000;  // look again once the throttle has passed
        continue;
      }
      for (auto& [name, fd] : job.services) {
        fds.push_back({fd.get(), POLLIN, 0});
        owners.push_back(&job);
      }
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
      return 1;
    if (fds[1].revents) {
      char drain[64];  // non-blocking: empties what the signal handler wrote, then stops
      while (read(wakeup[0], drain, sizeof drain) > 0) {
      }
      pid_t pid;
      int status;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        for (auto& [label, job] : jobs)
          if (job.pid == pid)
            exited(job, status);
    }
    if (fds[0].revents) {
      UniqueFd client(accept4(control.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client)
        serve(client.get(), *folder);
    }
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents && owners[i]->pid == 0)
        start(*owners[i]);
  }
}
