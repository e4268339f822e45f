// Rules kept here, since the file written decides what launchd runs as the user:
//  1. An existing property list is read through a descriptor opened without following a final
//     symbolic link and without blocking, and judged by that descriptor: a regular file of this
//     user, equal to what we would write. Anything else is refused and left as it is.
//  2. Nothing is rewritten, repaired, removed or unloaded; a missing file is written once,
//     atomically, and made 0600.
//  3. launchctl runs with exactly the arguments given and its input and output on /dev/null.

#include "credentials/launch_agent.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "credentials/account_credential_store.h"
#include "credentials/agent_identity.h"
#include "credentials/command_line.h"
#include "platform/foundation/error.h"
#include "platform/fs/files.h"
#include "platform/plist/codec.h"

#ifndef TAVLEN_LAUNCHCTL
#error "the build must fix TAVLEN_LAUNCHCTL"
#endif

extern char** environ;

namespace credentials {
namespace {


[[noreturn]] void posixFailure(const std::string& what, int err) {
  throw platform::Error("NSPOSIXErrorDomain", err, what + ": " + std::strerror(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0)
      close(fd);
  }
};

// The existing file at path is exactly ours; otherwise code 6, or the platform's error.
void acceptExisting(const std::string& path, const LaunchAgentContext& c,
                    const plist::Dictionary& expected) {
  Fd f{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ELOOP)
      throw foreignLaunchAgentError();  // a symbolic link
    posixFailure("cannot open " + path, errno);
  }
  struct stat st;
  if (fstat(f.fd, &st) != 0)
    posixFailure("cannot inspect " + path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != c.euid)
    throw foreignLaunchAgentError();
  plist::Document doc = plist::parse(fs::readOpenFile(f.fd, path));
  const plist::Dictionary* found = doc.root.dictionary();
  if (!found)
    throw foreignLaunchAgentError();
  const plist::Value* label = found->find("Label");
  if (!label || !label->string() || *label->string() != c.label)
    throw foreignLaunchAgentError();
  const plist::Value* args = found->find("ProgramArguments");
  if (!args || !(*args == *expected.find("ProgramArguments")))
    throw foreignLaunchAgentError();
  if (!(*found == expected))
    throw foreignLaunchAgentError();
}

void makeDirectories(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/')
      continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
      posixFailure("cannot create " + part, errno);
  }
}

}  // namespace

int SystemLaunchctl::run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<std::string> all{TAVLEN_LAUNCHCTL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, TAVLEN_LAUNCHCTL, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    posixFailure(std::string("cannot start ") + TAVLEN_LAUNCHCTL, rc);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      posixFailure("cannot wait for launchctl", errno);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The home folder as the platform reports it to a command-line tool: HOME when it is set to an
// absolute path, else the user's entry in the password database.
LaunchAgentContext currentLaunchAgentContext() {
  uid_t euid = geteuid();
  std::string home;
  if (const char* h = getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (struct passwd* pw = getpwuid(euid); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return {euid, home, agentLabel(), programPath()};
}

plist::Dictionary expectedLaunchAgent(const LaunchAgentContext& c) {
  plist::Array args;
  args.append(c.programPath);
  args.append(kAgentArgument);
  plist::Dictionary services;
  services.set(c.label, true);
  plist::Dictionary d;
  d.set("Label", c.label);
  d.set("ProgramArguments", args);
  d.set("LimitLoadToSessionType", "Aqua");
  d.set("MachServices", services);
  d.set("StandardOutPath", "/dev/null");
  d.set("StandardErrorPath", "/dev/null");
  return d;
}

std::string launchAgentPath(const LaunchAgentContext& c) {
  return c.home + "/Library/LaunchAgents/" + c.label + ".plist";
}

void ensureLaunchAgent(Launchctl& launchctl, const LaunchAgentContext& c) {
  std::string domain = "gui/" + std::to_string(c.euid);
  if (launchctl.run({"print", domain}) != 0)
    throw desktopSessionError();

  std::string path = launchAgentPath(c);
  plist::Dictionary expected = expectedLaunchAgent(c);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    acceptExisting(path, c, expected);
  } else {
    makeDirectories(c.home + "/Library/LaunchAgents");
    fs::writeFileAtomically(path, plist::serialize(expected, plist::Format::Xml));
    if (chmod(path.c_str(), 0600) != 0)
      posixFailure("cannot set the mode of " + path, errno);
  }

  std::string target = domain + "/" + c.label;
  if (launchctl.run({"print", target}) == 0)
    return;
  if (launchctl.run({"bootstrap", domain, path}) == 0)
    return;
  if (launchctl.run({"print", target}) != 0)
    throw desktopSessionError();
}

}  // namespace credentials
