// platform-codesign: signs, verifies and shows code signatures, and makes signing identities.
//
//   platform-codesign sign [-f] [--identifier ID] [--key KEY --cert LEAF [--chain PEM]] FILE
//   platform-codesign verify [-v] [-R REQUIREMENT] FILE
//   platform-codesign display FILE
//   platform-codesign pki DIR --team TEAMID      (issued by the development intermediate)
//   platform-codesign pki-root DIR --team TEAMID (a new development root, for the build)
//   platform-codesign -h | --help
//
// Exit status: 0 done; 1 a signature that is not valid, a file already signed (without -f), or
// a failure; 2 a usage error; 3 a valid signature that does not meet the requirement.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/codesign/pki.h"
#include "platform/codesign/signing.h"
#include "platform/foundation/error.h"
#include "platform/foundation/unique_fd.h"
#include "platform/fs/files.h"

using namespace tavlen;

namespace {

using Args = std::vector<std::string>;

constexpr int kFailed = 1, kUsage = 2, kRequirementUnmet = 3;

// Options of the form "--name value" (or "-R value"), flags without a value (each listed with
// the name it counts as: "-f" and "--force" are one flag), and what remains.
struct Parsed {
  std::map<std::string, std::string> options;
  std::vector<std::string> flags;
  Args rest;
  bool has(const std::string& flag) const {
    for (const std::string& f : flags)
      if (f == flag)
        return true;
    return false;
  }
};

using FlagNames = std::vector<std::pair<std::string, std::string>>;  // spelling, name

std::optional<Parsed> parse(const Args& args, const std::vector<std::string>& known,
                            const FlagNames& flags = {}) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    bool isOption = false;
    for (const std::string& k : known)
      isOption = isOption || args[i] == k;
    const std::string* flag = nullptr;
    for (const auto& [spelling, name] : flags)
      if (args[i] == spelling)
        flag = &name;
    if (flag) {
      p.flags.push_back(*flag);
    } else if (isOption) {
      if (i + 1 >= args.size())
        return std::nullopt;
      p.options[args[i]] = args[i + 1];
      ++i;
    } else if (args[i].starts_with("-")) {
      return std::nullopt;
    } else {
      p.rest.push_back(args[i]);
    }
  }
  return p;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr const char* kUsageText =
    "usage: platform-codesign sign [-f] [--identifier ID] [--key KEY --cert LEAF [--chain PEM]] "
    "FILE\n"
    "       platform-codesign verify [-v] [-R REQUIREMENT] FILE\n"
    "       platform-codesign display FILE\n"
    "       platform-codesign pki DIR --team TEAMID\n"
    "       platform-codesign pki-root DIR --team TEAMID\n"
    "       platform-codesign -h | --help\n";

int usage() {
  std::fputs(kUsageText, stderr);
  return kUsage;
}

codesign::Validation check(const std::string& file) {
  platform::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    codesign::Validation v;
    v.problem = std::string("cannot open: ") + std::strerror(errno);
    return v;
  }
  return codesign::validate(fd.get());
}

int signCommand(const Args& args) {
  auto p = parse(args, {"--identifier", "--key", "--cert", "--chain"},
                 {{"-f", "force"}, {"--force", "force"}});
  if (!p || p->rest.size() != 1 || p->options.count("--key") != p->options.count("--cert") ||
      (p->options.count("--chain") && !p->options.count("--key")))
    return usage();
  const std::string& file = p->rest[0];
  std::optional<codesign::SigningFiles> identity;
  if (p->options.count("--key")) {
    identity = codesign::SigningFiles{p->options["--key"], p->options["--cert"], std::nullopt};
    if (p->options.count("--chain"))
      identity->chain = p->options["--chain"];
  }
  std::string identifier =
      p->options.count("--identifier") ? p->options["--identifier"] : baseName(file);
  std::vector<uint8_t> bytes = fs::readFile(file);
  if (!p->has("force") && codesign::findSignature(bytes)) {
    std::fprintf(stderr, "%s: is already signed (-f replaces the signature)\n", file.c_str());
    return kFailed;
  }
  std::vector<uint8_t> signedBytes = codesign::sign(bytes, identifier, identity);
  fs::writeFileAtomically(file, signedBytes, fs::kModeOfReplacedFile);
  return 0;
}

// The requirement is compiled before the file is looked at: a requirement that does not compile
// is a usage error, whatever the file.
int verifyCommand(const Args& args) {
  auto p = parse(args, {"-R"}, {{"-v", "verbose"}, {"--verbose", "verbose"}});
  if (!p || p->rest.size() != 1)
    return usage();
  const std::string& file = p->rest[0];
  std::optional<codesign::Requirement> requirement;
  if (p->options.count("-R")) {
    requirement = codesign::Requirement::compile(p->options["-R"]);
    if (!requirement) {
      std::fprintf(stderr, "platform-codesign: the requirement does not compile\n");
      return kUsage;
    }
  }
  codesign::Validation v = check(file);
  if (!v.valid) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), v.problem.c_str());
    return kFailed;
  }
  if (p->has("verbose"))
    std::fprintf(stderr, "%s: valid on disk\n", file.c_str());
  if (requirement && !requirement->satisfiedBy(v.identity)) {
    std::fprintf(stderr, "%s: does not satisfy the requirement\n", file.c_str());
    return kRequirementUnmet;
  }
  if (requirement && p->has("verbose"))
    std::fprintf(stderr, "%s: explicit requirement satisfied\n", file.c_str());
  return 0;
}

int displayCommand(const Args& args) {
  if (args.size() != 1)
    return usage();
  codesign::Validation v = check(args[0]);
  if (!v.valid) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), v.problem.c_str());
    return kFailed;
  }
  std::printf("Identifier=%s\nTeamIdentifier=%s\nCDHash=%s\ndesignated => %s\n",
              v.directory.identifier.c_str(),
              v.directory.team.empty() ? "not set" : v.directory.team.c_str(),
              v.identity.cdhash.c_str(), codesign::designatedRequirement(v).c_str());
  return 0;
}

int pkiCommand(const Args& args, bool newRoot) {
  auto p = parse(args, {"--team"});
  if (!p || p->rest.size() != 1 || !p->options.count("--team") || p->options["--team"].size() != 10)
    return usage();
  if (newRoot) {
    codesign::makeDevelopmentPki(p->rest[0], p->options["--team"]);
    return 0;
  }
  std::string anchors = codesign::platformAnchorsPath();
  std::string devDir = anchors.substr(0, anchors.rfind('/'));
  codesign::makeTeamIdentity(p->rest[0], p->options["--team"], devDir + "/intermediate.crt",
                             devDir + "/intermediate.key");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty())
    return usage();
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "-h" || command == "--help") {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  try {
    if (command == "sign")
      return signCommand(args);
    if (command == "verify")
      return verifyCommand(args);
    if (command == "display")
      return displayCommand(args);
    if (command == "pki")
      return pkiCommand(args, false);
    if (command == "pki-root")
      return pkiCommand(args, true);
  } catch (const platform::Error& e) {
    std::fprintf(stderr, "platform-codesign: %s\n", e.description().c_str());
    return kFailed;
  }
  return usage();
}
