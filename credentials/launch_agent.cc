// Rules kept here, since the file written decides what launchd runs as the user:
//  1. The folders from the home down to the LaunchAgents folder (Library, then LaunchAgents) are
//     opened one by one without following links and judged by their descriptors: each must be a
//     folder of this user that neither group nor others may write, so that no one else can put
//     or swap anything there. Any other is refused (code 6). Missing ones are made 0755 at most.
//  2. The entry at the property-list path is judged by a descriptor that opens neither a link's
//     target nor the file itself (O_PATH): it must be a regular file of this user, and only then
//     is it opened for reading, as the very file judged, and compared with what we would write.
//     A link is refused unless it leads nowhere (then the path counts as free); anything else
//     at the path (a socket, a folder, a file of another user) is refused and left as it is.
//  3. Nothing is rewritten, repaired, removed or unloaded; a missing file is written once,
//     atomically, and appears with mode 0600. It is only ever created, never put over a file
//     that appeared meanwhile (racing requests then judge the one file that won).
//  4. launchctl's four command lines are asked of the user's own service manager with exactly
//     the arguments given (platform/launchd/launchctl.h keeps their meanings).

#include "credentials/launch_agent.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "credentials/account_credential_store.h"
#include "credentials/agent_identity.h"
#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"
#include "platform/foundation/unique_fd.h"
#include "platform/fs/files.h"
#include "platform/launchd/launchctl.h"
#include "platform/launchd/runtime.h"
#include "platform/plist/codec.h"

namespace tavlen::credentials {
namespace {

[[noreturn]] void posixFailure(const std::string& what, int err) {
  throw platform::Error(platform::kPosixErrorDomain, err, what + ": " + std::strerror(err));
}

using platform::UniqueFd;

// The folder `name` in the folder parent, made when missing; refused unless it is the user's
// and writable by no one else. Made one by one rather than with platform::makeDirectories: each
// is made in, and opened from, the very parent judged just before.
UniqueFd openOwnFolder(int parent, const std::string& name, const std::string& path, uid_t euid) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd dir{openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir) {
      if (errno == ELOOP || errno == ENOTDIR)
        throw foreignLaunchAgentError();  // a link, or not a folder
      if (errno != ENOENT)
        posixFailure("cannot open " + path, errno);
      if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        posixFailure("cannot create " + path, errno);
      continue;  // open what is there now, made by us or by someone just before us
    }
    struct stat st;
    if (fstat(dir.get(), &st) != 0)
      posixFailure("cannot inspect " + path, errno);
    if (st.st_uid != euid || (st.st_mode & (S_IWGRP | S_IWOTH)))
      throw foreignLaunchAgentError();
    return dir;
  }
  posixFailure("cannot open " + path, ENOENT);
}

// The LaunchAgents folder under home, every folder on the way judged.
UniqueFd openLaunchAgentsFolder(const LaunchAgentContext& c) {
  UniqueFd home{open(c.home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!home)
    posixFailure("cannot open " + c.home, errno);
  UniqueFd library = openOwnFolder(home.get(), "Library", c.home + "/Library", c.euid);
  return openOwnFolder(library.get(), "LaunchAgents", c.home + "/Library/LaunchAgents", c.euid);
}

// What is at name in folder: nothing, only a link that leads nowhere, or a regular file of the
// user (judged fills in). Refuses (code 6) anything else.
enum class Entry { kNothing, kDanglingLink, kFile };

Entry judgeEntry(int folder, const std::string& name, const std::string& path, uid_t euid,
                 struct stat& judged) {
  UniqueFd entry{openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (!entry) {
    if (errno == ENOENT)
      return Entry::kNothing;
    posixFailure("cannot open " + path, errno);
  }
  if (fstat(entry.get(), &judged) != 0)
    posixFailure("cannot inspect " + path, errno);
  if (S_ISLNK(judged.st_mode)) {
    struct stat target;
    if (fstatat(folder, name.c_str(), &target, 0) != 0 && errno == ENOENT)
      return Entry::kDanglingLink;
    throw foreignLaunchAgentError();  // a link to something, or a loop of links
  }
  if (!S_ISREG(judged.st_mode) || judged.st_uid != euid)
    throw foreignLaunchAgentError();
  return Entry::kFile;
}

// The existing file, judged already, is exactly ours; otherwise code 6, or the platform's error.
void acceptExisting(int folder, const std::string& name, const std::string& path,
                    const struct stat& judged, const LaunchAgentContext& c,
                    const plist::Dictionary& expected) {
  UniqueFd f{openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!f)
    posixFailure("cannot open " + path, errno);
  struct stat st;
  if (fstat(f.get(), &st) != 0)
    posixFailure("cannot inspect " + path, errno);
  if (st.st_dev != judged.st_dev || st.st_ino != judged.st_ino)
    throw foreignLaunchAgentError();  // replaced since it was judged
  plist::Document doc = plist::parse(fs::readOpenFile(f.get(), path));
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

}  // namespace

// A user without a runtime folder of their own has no manager to ask: every print then fails,
// and the request with it (code 7), as on a Mac without a desktop session.
SystemLaunchctl::SystemLaunchctl()
    : runtime_(launchd::runtimeFolder(geteuid()).value_or("")),
      manager_(launchd::connectUserManager(runtime_)) {}

SystemLaunchctl::~SystemLaunchctl() = default;

int SystemLaunchctl::run(const std::vector<std::string>& args) {
  return launchd::launchctl(*manager_, runtime_, geteuid(), args);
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
  std::string name = c.label + ".plist";
  plist::Dictionary expected = expectedLaunchAgent(c);
  UniqueFd folder = openLaunchAgentsFolder(c);
  // Requests racing here agree on one file: only the first write creates it, and the others
  // judge that file as they would any found there. A link that leads nowhere counts as free;
  // the write replaces the link itself.
  std::vector<uint8_t> bytes = plist::serialize(expected, plist::Format::Xml);
  for (int attempt = 0;; ++attempt) {
    struct stat judged;
    Entry entry = judgeEntry(folder.get(), name, path, c.euid, judged);
    if (entry == Entry::kFile) {
      acceptExisting(folder.get(), name, path, judged, c, expected);
      break;
    }
    if (entry == Entry::kDanglingLink) {
      fs::writeFileAtomically(path, bytes, 0600);
      break;
    }
    if (fs::createFileAtomically(path, bytes, 0600))
      break;
    if (attempt > 0)
      throw foreignLaunchAgentError();  // something keeps appearing and going at the path
  }

  std::string target = domain + "/" + c.label;
  if (launchctl.run({"print", target}) == 0)
    return;
  if (launchctl.run({"bootstrap", domain, path}) == 0)
    return;
  if (launchctl.run({"print", target}) != 0)
    throw desktopSessionError();
}

}  // namespace tavlen::credentials
