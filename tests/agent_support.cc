#include "tests/agent_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/plist/codec.h"

extern char** environ;

namespace tavlen::e2e {
namespace {

// The environment with PLATFORM_LAUNCHD_DIR set to folder.
std::vector<std::string> environmentFor(const std::string& folder) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "PLATFORM_LAUNCHD_DIR=", 21) != 0)
      env.push_back(*e);
  env.push_back("PLATFORM_LAUNCHD_DIR=" + folder);
  return env;
}

// The whole of a small file under /proc; nullopt when the process is gone or unreadable.
std::optional<std::string> readProcFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    all.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0)
    return std::nullopt;  // ESRCH: it ended while we read
  return all;
}

}  // namespace

LaunchdDaemon::LaunchdDaemon(const std::string& folder, const std::string& log,
                             const std::vector<std::string>& runAs)
    : folder_(folder), runAs_(runAs) {
  mkdir(folder.c_str(), 0700);
  std::vector<std::string> env = environmentFor(folder);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = runAs;
  args.push_back(binDir() + "/platform-launchd");
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    throw std::runtime_error("cannot start platform-launchd");
}

LaunchdDaemon::~LaunchdDaemon() {
  kill(SIGTERM);
}

bool LaunchdDaemon::answering() const {
  // Any answer but launchctl's own "no daemon" (3) will do: the daemon may serve another user.
  return awaitCondition(5, [&] { return launchctl(folder_, {"print", "gui/"}, runAs_) != 3; });
}

void LaunchdDaemon::kill(int signal) {
  if (pid_ <= 0)
    return;
  ::kill(pid_, signal);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void writeJob(const std::string& path, const std::string& label,
              const std::vector<std::string>& arguments) {
  plist::Array args;
  for (const std::string& a : arguments)
    args.append(a);
  plist::Dictionary services;
  services.set(label, true);
  plist::Dictionary job;
  job.set("Label", label);
  job.set("ProgramArguments", args);
  job.set("MachServices", services);
  std::vector<uint8_t> bytes = plist::serialize(job, plist::Format::Xml);
  writeFile(path, std::string(bytes.begin(), bytes.end()), 0600);
}

int launchctl(const std::string& folder, const std::vector<std::string>& args,
              const std::vector<std::string>& runAs) {
  Run r{binDir() + "/platform-launchctl",
        {"platform-launchctl"},
        {{"PLATFORM_LAUNCHD_DIR", folder}},
        ""};
  if (!runAs.empty()) {
    r.program = runAs[0];
    r.argv = runAs;
    r.argv.push_back(binDir() + "/platform-launchctl");
  }
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  r.timeoutSeconds = 10;
  return run(r).status;
}

bool inKeyringSession() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    return true;
  std::fprintf(stderr, "run under tests/with-keyring\n");
  return false;
}

AgentRoad::AgentRoad(const std::string& folder)
    : folder_(folder + "/launchd"),
      log_(folder + "/launchd.log"),
      tool_(folder + "/bin/tavlen-account-credentials"),
      daemon_(folder_, log_) {
  setenv("PLATFORM_LAUNCHD_DIR", folder_.c_str(), 1);
  makeDirs(folder + "/bin");
  copyFile(binDir() + "/tavlen-account-credentials", tool_, 0755);
}

AgentRoad::~AgentRoad() {
  for (pid_t pid : agents())
    ::kill(pid, SIGKILL);
}

bool AgentRoad::ready() const {
  if (daemon_.answering())
    return true;
  std::fprintf(stderr, "platform-launchd does not answer\n");
  return false;
}

std::vector<pid_t> AgentRoad::agents() const {
  return processesWith(tool_ + std::string(1, '\0'), "account-credential-agent");
}

std::vector<pid_t> processesWith(const std::string& prefix, const std::string& word) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc)
    return found;
  std::string wanted = std::string(1, '\0') + word + std::string(1, '\0');
  while (dirent* e = readdir(proc)) {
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
    r.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    r.env["XDG_RUNTIME_DIR"] = outsideRuntime;
  }
  r.timeoutSeconds = limit;
  return run(r);
}

}  // namespace tavlen::e2e
