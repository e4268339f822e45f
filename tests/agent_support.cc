/*
 * Drives the credential agent through a user's systemd manager and observes it from outside, by
 * asking systemctl and by reading /proc. An AgentRoad places its own copy of the tool in a folder,
 * and the path of that copy is what later tells its agents from those of other copies. Tool
 * requests run as child processes, while launchctl command lines run inside the calling process
 * over a connection opened for that call.
 */
#include "tests/agent_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/launchd/launchctl.h"
#include "platform/launchd/runtime.h"
#include "platform/launchd/units.h"
#include "platform/plist/codec.h"
#include "platform/testing/job_list.h"

namespace tavlen::e2e {
namespace {

// The whole of a small file under /proc; nullopt when the process is gone or unreadable.
std::optional<std::string> readProcFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string all;
  char buf[4096];
  ssize_t n;
  // Reads until 0 to find the end; n keeps the last result, so a failure after some bytes gives
  // nullopt and not half a command line.
  while ((n = read(fd, buf, sizeof buf)) > 0)
    all.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0)
    return std::nullopt;  // ESRCH: it ended while we read
  return all;
}

}  // namespace

void writeJob(const std::string& path, const std::string& label,
              const std::vector<std::string>& arguments) {
  std::vector<uint8_t> bytes =
      plist::serialize(fakes::jobList(label, arguments), plist::Format::Xml);
  writeFile(path, std::string(bytes.begin(), bytes.end()), 0600);
}

int launchctl(const std::vector<std::string>& args) {
  std::string runtime = launchd::runtimeFolder(geteuid()).value_or("");
  std::unique_ptr<launchd::UserManager> manager = launchd::connectUserManager(runtime);
  return launchd::launchctl(*manager, runtime, geteuid(), args);
}

std::string unitProperty(const std::string& label, const std::string& suffix,
                         const std::string& property, const std::vector<std::string>& runAs) {
  std::vector<std::string> argv = runAs;
  // argv[0] also names the program to start: systemctl itself when runAs is empty, otherwise the
  // wrapper in runAs, which gets systemctl as its arguments.
  argv.insert(argv.end(), {"/usr/bin/systemctl", "--user", "show", "--value", "-p", property,
                           launchd::escapeUnitName(label, suffix)});
  Run r{argv[0], argv, {}, ""};
  r.timeoutSeconds = 30;
  Result result = run(r);
  if (result.status != 0)
    return "";
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

bool inUserManagerSession() {
  if (std::getenv("TAVLEN_TEST_USER_MANAGER") && launchctl({"print", "gui/" + uidText()}) == 0)
    return true;
  std::fprintf(stderr, "run under tests/with-user-manager, as its user\n");
  return false;
}

AgentRoad::AgentRoad(const std::string& folder)
    : tool_(folder + "/bin/tavlen-account-credentials") {
  makeDirs(folder + "/bin");
  copyFile(binDir() + "/tavlen-account-credentials", tool_, 0755);
}

AgentRoad::~AgentRoad() {
  for (pid_t pid : agents())
    ::kill(pid, SIGKILL);
}

std::vector<pid_t> AgentRoad::agents() const {
  return processesWith(tool_ + std::string(1, '\0'), "account-credential-agent");
}

std::vector<pid_t> processesWith(const std::string& prefix, const std::string& word) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc)
    return found;
  // Each argument in cmdline ends in a NUL, so a word framed by NULs matches a whole argument and
  // not part of a longer one. A prefix that ends in NUL pins argv[0] likewise: "/d/tool" plus NUL
  // does not match "/d/tool2".
  std::string wanted = std::string(1, '\0') + word + std::string(1, '\0');
  while (dirent* e = readdir(proc)) {
    // Names that do not start with a number, such as "self", become 0 and are skipped.
    pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0)
      continue;
    std::optional<std::string> cmd = readProcFile("/proc/" + std::string(e->d_name) + "/cmdline");
    if (cmd && cmd->starts_with(prefix) && cmd->find(wanted) != std::string::npos)
      found.push_back(pid);
  }
  closedir(proc);
  return found;
}

std::string uidText() {
  return std::to_string(geteuid());
}

Result toolRequest(const std::string& tool, const std::vector<std::string>& args, bool inside,
                   const std::string& outsideRuntime, const std::string& input, double limit) {
  Run r{tool, {tool}, {}, input};
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  if (!inside) {
    // Both variables are dropped first, so an empty outsideRuntime leaves XDG_RUNTIME_DIR unset;
    // inside the session outsideRuntime is ignored.
    r.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    r.env["XDG_RUNTIME_DIR"] = std::nullopt;
    if (!outsideRuntime.empty())
      r.env["XDG_RUNTIME_DIR"] = outsideRuntime;
  }
  r.timeoutSeconds = limit;
  return run(r);
}

}  // namespace tavlen::e2e
