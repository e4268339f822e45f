// Who the credential agent is: its label (the launchd label and the service name) and the code
// requirement that both ends of a connection to it must meet.
#pragma once

#include <string>

namespace credentials {

inline constexpr const char* kToolFileName = "tavlen-account-credentials";
inline constexpr const char* kFixedAgentLabel = "com.quorvel.account-credentials";
inline constexpr const char* kPerCopyLabelPrefix = "com.quorvel.account-credentials.component.";

// The label for a program path whose symbolic links are resolved already: a copy under the
// usual file name gets a label of its own, derived from where it lies.
std::string labelForResolvedPath(const std::string& resolvedPath);

// The label of this process, from the path it was started under; computed once.
const std::string& agentLabel();

// The path this process was started under, made absolute with its links resolved.
std::string programPath();

// This program's own designated requirement. Throws desktopSessionError when it cannot be read.
std::string currentCodeRequirement();

}  // namespace credentials
