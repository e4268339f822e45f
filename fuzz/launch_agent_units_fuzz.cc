// Fuzzes the translation of a LaunchAgent property list into user-manager units: whatever list
// is accepted, every value lands on its own line of unit text (no line break or extra setting
// slips in), and the program's arguments come back from the quoted command line unchanged. The
// manager's object path of any name (the units', and the input's first bytes as one) is a
// D-Bus object path.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/dbus/message_parser.h"
#include "platform/foundation/error.h"
#include "platform/launchd/units.h"
#include "platform/plist/codec.h"

using namespace tavlen;

namespace {

size_t lines(const std::string& text) {
  size_t n = 0;
  for (char c : text)
    n += c == '\n';
  return n;
}

// The arguments of an ExecStart= value as the manager reads them: double-quoted words with
// backslash escapes, "%%" and "$$" as one character.
std::vector<std::string> unquote(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    FUZZ_CHECK(line[i] == '"');
    std::string a;
    for (++i; line[i] != '"'; ++i) {
      if (line[i] == '\\' || ((line[i] == '%' || line[i] == '$') && line[i + 1] == line[i]))
        ++i;
      a += line[i];
    }
    args.push_back(a);
    i += 1;
    if (i < line.size()) {
      FUZZ_CHECK(line[i] == ' ');
      ++i;
    }
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  FUZZ_CHECK(dbus::validObjectPath(launchd::unitObjectPath(name)));
  plist::Document doc;
  try {
    doc = plist::parse(std::span<const uint8_t>(data, size));
  } catch (const platform::Error&) {
    return 0;
  }
  std::optional<launchd::Job> job = launchd::jobFromPropertyList(doc.root);
  if (!job)
    return 0;
  std::optional<launchd::UnitFiles> units =
      launchd::unitFilesFor(*job, "/run/user/1000/" + job->label + ".xpc");
  if (!units)
    return 0;
  FUZZ_CHECK(dbus::validObjectPath(launchd::unitObjectPath(units->socketName)));
  FUZZ_CHECK(dbus::validObjectPath(launchd::unitObjectPath(units->serviceName)));
  FUZZ_CHECK(lines(units->socketText) == 7);
  FUZZ_CHECK(lines(units->serviceText) == 9);
  const std::string key = "\nExecStart=";
  size_t at = units->serviceText.find(key) + key.size();
  std::string command = units->serviceText.substr(at, units->serviceText.find('\n', at) - at);
  FUZZ_CHECK(unquote(command) == job->arguments);
  return 0;
}
