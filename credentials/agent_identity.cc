#include "credentials/agent_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "credentials/account_credential_store.h"
#include "platform/codesign/codesign.h"
#include "platform/foundation/unique_fd.h"
#include "platform/process/executable_path.h"
#include "platform/process/process_arguments.h"

namespace tavlen::credentials {

std::string labelForResolvedPath(const std::string& resolvedPath) {
  size_t slash = resolvedPath.rfind('/');
  std::string name = slash == std::string::npos ? resolvedPath : resolvedPath.substr(slash + 1);
  if (name != kToolFileName)
    return kFixedAgentLabel;
  std::vector<uint8_t> digest = codesign::sha256(
      std::span(reinterpret_cast<const uint8_t*>(resolvedPath.data()), resolvedPath.size()));
  std::string label = kPerCopyLabelPrefix;
  for (size_t i = 0; i < 8; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    label += hex;
  }
  return label;
}

std::string programPathFor(const std::string& startedAs, const std::string& executablePath,
                           dev_t executableDevice, ino_t executableInode) {
  struct stat st;
  if (!startedAs.empty() && stat(startedAs.c_str(), &st) == 0 && st.st_dev == executableDevice &&
      st.st_ino == executableInode)
    return startedAs;
  return executablePath;
}

namespace {

std::string findProgramPath() {
  std::string startedAs = process::resolveSymlinks(process::firstArgument());
  char path[4096];
  platform::UniqueFd fd(platform_open_executable(path, sizeof path));
  if (!fd)
    return startedAs;  // the system cannot name the running executable: nothing to prefer
  struct stat running;
  if (fstat(fd.get(), &running) != 0)
    return path;
  return programPathFor(startedAs, path, running.st_dev, running.st_ino);
}

}  // namespace

// Found once, so that the label and the LaunchAgent's program always name the same file.
const std::string& programPath() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] { path = findProgramPath(); });
  return path;
}

const std::string& agentLabel() {
  static std::once_flag once;
  static std::string label;
  std::call_once(once, [] { label = labelForResolvedPath(programPath()); });
  return label;
}

std::string currentCodeRequirement() {
  char path[4096];
  platform::UniqueFd fd(platform_open_executable(path, sizeof path));
  if (!fd)
    throw desktopSessionError();
  // The designated requirement is read from the signature on disk, valid or not, as the
  // platform reads it from the static code; no signature at all has none.
  std::optional<std::string> requirement = codesign::designatedRequirementOf(fd.get());
  if (!requirement)
    throw desktopSessionError();
  return *requirement;
}

}  // namespace tavlen::credentials
