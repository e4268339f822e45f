// A LaunchAgent's property list as systemd user units: the socket unit that holds its service's
// listening socket and the service unit the socket starts on the first connection, as launchd
// holds a job's Mach service and starts the job on the first message to it.
//
// Rules kept here, since the text written decides what the user manager runs:
//  1. Only the keys a credential agent's property list may hold are read (Label,
//     ProgramArguments, MachServices with the label's one service, LimitLoadToSessionType
//     "Aqua", StandardOutPath, StandardErrorPath); any other key, a mistyped value, or a value
//     that the unit syntax cannot carry unchanged (control characters, relative paths, quotes,
//     backslashes or "$" in the program's path) refuses the whole list.
//  2. Every value written is quoted or escaped so that the manager reads back exactly it:
//     specifiers ("%") and variables ("$") never expand, spaces never split an argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.h"

namespace tavlen::launchd {

// What a property list asks for.
struct Job {
  std::string label;
  std::vector<std::string> arguments;
  std::string stdoutPath = "/dev/null", stderrPath = "/dev/null";
};

// nullopt when the list is refused (rule 1).
std::optional<Job> jobFromPropertyList(const plist::Value& root);

// The unit name systemd-escape makes of text ("/" becomes "-", a leading "." and anything but
// letters, digits, ":", "_" and "." become \xNN), then the suffix.
std::string escapeUnitName(std::string_view text, std::string_view suffix);

// The object path of a unit on the manager's bus (each byte but letters, and digits after the
// first, as _NN).
std::string unitObjectPath(std::string_view unitName);

// The unit names for a label.
inline std::string socketUnitName(std::string_view label) {
  return escapeUnitName(label, ".socket");
}
inline std::string serviceUnitName(std::string_view label) {
  return escapeUnitName(label, ".service");
}

struct UnitFiles {
  std::string socketName, socketText, serviceName, serviceText;
};

// The two units for a job whose service listens at socketPath; nullopt when one of its values
// cannot be written (rule 1).
std::optional<UnitFiles> unitFilesFor(const Job& job, const std::string& socketPath);

}  // namespace tavlen::launchd
