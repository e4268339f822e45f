// Who the credential agent is: the argument that starts the tool as the agent, its label (the
// launchd label and the service name) and the code requirement that both ends of a connection
// to it must meet.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavlen::credentials {

// The one argument with which launchd starts the tool as its agent.
inline constexpr const char* kAgentArgument = "account-credential-agent";

inline constexpr const char* kToolFileName = "tavlen-account-credentials";
inline constexpr const char* kFixedAgentLabel = "com.quorvel.account-credentials";
inline constexpr const char* kPerCopyLabelPrefix = "com.quorvel.account-credentials.component.";

// The label for a program path whose symbolic links are resolved already: a copy under the
// usual file name gets a label of its own, derived from where it lies.
std::string labelForResolvedPath(const std::string& resolvedPath);

// The label of this process, from the path it was started under; computed once.
const std::string& agentLabel();

// The path this process was started under, made absolute with its links resolved, when it
// names the running executable itself (same device and inode); otherwise the running
// executable's own path. A bare name started through PATH counts from the current folder,
// where anyone who can write that folder could have put a file of their own. Found once.
const std::string& programPath();

// The choice programPath makes, given the resolved first argument and the running
// executable's path and identity (st_dev, st_ino of the file the kernel runs).
std::string programPathFor(const std::string& startedAs, const std::string& executablePath,
                           dev_t executableDevice, ino_t executableInode);

// This program's own designated requirement. Throws desktopSessionError when it cannot be read.
std::string currentCodeRequirement();

}  // namespace tavlen::credentials
