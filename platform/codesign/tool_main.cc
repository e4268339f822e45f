// platform-codesign: signs, verifies and shows code signatures, and makes signing identities.
//
//   platform-codesign sign [--identifier ID] [--key KEY --cert LEAF [--chain PEM]] FILE
//   platform-codesign verify [-R REQUIREMENT] FILE
//   platform-codesign display FILE
//   platform-codesign pki DIR --team TEAMID      (issued by the development intermediate)
//   platform-codesign pki-root DIR --team TEAMID (a new development root, for the build)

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
#include "platform/foundation/error.h"
#include "platform/fs/files.h"

namespace {

using Args = std::vector<std::string>;

// Options of the form "--name value" (or "-R value"), and what remains.
struct Parsed {
  std::map<std::string, std::string> options;
  Args rest;
};

std::optional<Parsed> parse(const Args& args, const std::vector<std::string>& known) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    bool isOption = false;
    for (const std::string& k : known)
      isOption = isOption || args[i] == k;
    if (isOption) {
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

int usage() {
  std::fprintf(stderr,
               "usage: platform-codesign sign [--identifier ID] [--key KEY --cert LEAF [--chain PEM]] FILE\n"
               "       platform-codesign verify [-R REQUIREMENT] FILE\n"
               "       platform-codesign display FILE\n"
               "       platform-codesign pki DIR --team TEAMID\n");
  return 2;
}

codesign::Validation check(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    codesign::Validation v;
    v.problem = std::string("cannot open: ") + std::strerror(errno);
    return v;
  }
  codesign::Validation v = codesign::validate(fd);
  close(fd);
  return v;
}

int signCommand(const Args& args) {
  auto p = parse(args, {"--identifier", "--key", "--cert", "--chain"});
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
  std::string identifier = p->options.count("--identifier") ? p->options["--identifier"] : baseName(file);
  std::vector<uint8_t> signedBytes = codesign::sign(fs::readFile(file), identifier, identity);
  fs::writeFileAtomically(file, signedBytes);
  return 0;
}

int verifyCommand(const Args& args) {
  auto p = parse(args, {"-R"});
  if (!p || p->rest.size() != 1)
    return usage();
  codesign::Validation v = check(p->rest[0]);
  if (!v.valid) {
    std::fprintf(stderr, "%s: %s\n", p->rest[0].c_str(), v.problem.c_str());
    return 1;
  }
  if (p->options.count("-R")) {
    auto r = codesign::Requirement::compile(p->options["-R"]);
    if (!r) {
      std::fprintf(stderr, "the requirement does not compile\n");
      return 1;
    }
    if (!r->satisfiedBy(v.identity)) {
      std::fprintf(stderr, "%s: does not satisfy the requirement\n", p->rest[0].c_str());
      return 1;
    }
  }
  return 0;
}

int displayCommand(const Args& args) {
  if (args.size() != 1)
    return usage();
  codesign::Validation v = check(args[0]);
  if (!v.valid) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), v.problem.c_str());
    return 1;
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
    return 1;
  }
  return usage();
}
