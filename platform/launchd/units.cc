#include "platform/launchd/units.h"

#include <cstdio>
#include <set>

namespace tavlen::launchd {
namespace {

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

std::string hexByte(char c) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
  return hex;
}

// A value the manager reads whole: specifiers escaped.
std::string unitValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%')
      out += '%';
    out += c;
  }
  return out;
}

// One argument of a command line, in double quotes, read back unchanged: backslash and quote
// escaped, specifiers and variables doubled.
std::string quotedArgument(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"')
      out += '\\';
    else if (c == '%' || c == '$')
      out += c;
    out += c;
  }
  return out + "\"";
}

// An absolute path that a line of unit text carries unchanged.
bool writablePath(std::string_view s) {
  return s.starts_with("/") && !hasControl(s) && !s.ends_with(" ") && !s.ends_with("\\");
}

// Where a standard stream goes: null for the null device, else appended to the file.
std::string streamTarget(const std::string& path) {
  return path == "/dev/null" ? "null" : "append:" + unitValue(path);
}

// A label the socket path, the unit names and the descriptor name can all carry: printable
// ASCII without space, "/" or ":", and not a folder's own names.
bool writableLabel(std::string_view label) {
  if (label.empty() || label.size() > 200 || label == "." || label == "..")
    return false;
  for (char c : label)
    if (c <= ' ' || c > '~' || c == '/' || c == ':')
      return false;
  return true;
}

const std::string* stringAt(const plist::Dictionary& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v ? v->string() : nullptr;
}

}  // namespace

std::optional<Job> jobFromPropertyList(const plist::Value& root) {
  static const std::set<std::string, std::less<>> kKnown = {
      "Label",        "ProgramArguments", "LimitLoadToSessionType",
      "MachServices", "StandardOutPath",  "StandardErrorPath"};
  const plist::Dictionary* d = root.dictionary();
  if (!d)
    return std::nullopt;
  for (size_t i = 0; i < d->size(); ++i)
    if (!kKnown.contains(d->keyAt(i)))
      return std::nullopt;
  Job job;
  const std::string* label = stringAt(*d, "Label");
  if (!label || !writableLabel(*label))
    return std::nullopt;
  job.label = *label;

  const plist::Value* args = d->find("ProgramArguments");
  if (!args || !args->array() || args->array()->size() == 0)
    return std::nullopt;
  for (const plist::Value& a : *args->array()) {
    if (!a.string() || hasControl(*a.string()))
      return std::nullopt;
    job.arguments.push_back(*a.string());
  }
  if (!job.arguments[0].starts_with("/"))
    return std::nullopt;

  // The one service the socket stands for: the label's own.
  const plist::Value* services = d->find("MachServices");
  const plist::Dictionary* s = services ? services->dictionary() : nullptr;
  const plist::Value* own = s ? s->find(job.label) : nullptr;
  if (!s || s->size() != 1 || !own || !own->boolean() || !*own->boolean())
    return std::nullopt;

  if (const plist::Value* type = d->find("LimitLoadToSessionType"))
    if (!type->string() || *type->string() != "Aqua")
      return std::nullopt;
  for (auto [key, target] : {std::pair{"StandardOutPath", &job.stdoutPath},
                             std::pair{"StandardErrorPath", &job.stderrPath}}) {
    if (!d->find(key))
      continue;
    const std::string* path = stringAt(*d, key);
    if (!path || !writablePath(*path))
      return std::nullopt;
    *target = *path;
  }
  return job;
}

std::string escapeUnitName(std::string_view text, std::string_view suffix) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '/')
      out += '-';
    else if ((i == 0 && c == '.') ||
             !(isLetter(c) || isDigit(c) || c == ':' || c == '_' || c == '.'))
      out += "\\x" + hexByte(c);
    else
      out += c;
  }
  return out + std::string(suffix);
}

std::string unitObjectPath(std::string_view unitName) {
  std::string out = "/org/freedesktop/systemd1/unit/";
  if (unitName.empty())
    return out + "_";
  for (size_t i = 0; i < unitName.size(); ++i) {
    char c = unitName[i];
    if (isLetter(c) || (i > 0 && isDigit(c)))
      out += c;
    else
      out += "_" + hexByte(c);
  }
  return out;
}

std::optional<UnitFiles> unitFilesFor(const Job& job, const std::string& socketPath) {
  if (!writableLabel(job.label) || !writablePath(socketPath) || job.arguments.empty() ||
      !job.arguments[0].starts_with("/") || !writablePath(job.stdoutPath) ||
      !writablePath(job.stderrPath))
    return std::nullopt;
  UnitFiles u;
  u.socketName = socketUnitName(job.label);
  u.serviceName = serviceUnitName(job.label);
  if (u.socketName.size() > 255 || u.serviceName.size() > 255)
    return std::nullopt;
  // The manager refuses a program path with quotes or backslashes, and expands variables in the
  // arguments but not in the path, which is also the first argument: one with "$" cannot reach
  // the program unchanged both ways.
  if (job.arguments[0].find_first_of("\\\"'$") != std::string::npos)
    return std::nullopt;
  std::string command;
  for (const std::string& a : job.arguments) {
    if (hasControl(a))
      return std::nullopt;
    command += (command.empty() ? "" : " ") + quotedArgument(a);
  }
  u.socketText =
      "[Socket]\n"
      "ListenStream=" +
      unitValue(socketPath) +
      "\n"
      "SocketMode=0600\n"
      "DirectoryMode=0700\n"
      "Accept=no\n"
      "FileDescriptorName=" +
      unitValue(job.label) +
      "\n"
      "Service=" +
      u.serviceName + "\n";
  // A service that keeps failing to start is given up after five tries in ten seconds, and its
  // socket closed with the connections waiting on it, whatever the manager's defaults: their
  // clients then fail instead of waiting.
  u.serviceText =
      "[Unit]\n"
      "StartLimitIntervalSec=10\n"
      "StartLimitBurst=5\n"
      "[Service]\n"
      "ExecStart=" +
      command +
      "\n"
      "StandardInput=null\n"
      "StandardOutput=" +
      streamTarget(job.stdoutPath) +
      "\n"
      "StandardError=" +
      streamTarget(job.stderrPath) +
      "\n"
      "Restart=no\n";
  return u;
}

}  // namespace tavlen::launchd
