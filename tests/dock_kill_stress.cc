// The Dock rebuilder killed (SIGKILL) at random moments while it rewrites a Dock file:
//
//   dock-kill-stress [--kills N] [--tiles N] [--seed N]
//
// Each round puts the original file back and starts a rebuild that has every claimed tile to
// rewrite, killing it after a random time between nothing and a little more than a whole run
// takes. After every round the file must be whole: byte for byte either the original or what an
// uninterrupted rebuild writes. A killed run may leave its temporary (".<name>.XXXXXX") beside the
// file; it must be ours by name, and the next run that writes the file must remove it. Prints
// what it saw; exit status 0 when nothing was wrong, 1 otherwise.

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e_support.h"
#include "tests/generated_dock.h"

using namespace tavlen;

namespace {

const char kDockName[] = "com.apple.dock.plist";

struct Options {
  int kills = 300;
  int tiles = 1000;
  unsigned seed = 1;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--kills") == 0)
      o.kills = value;
    else if (std::strcmp(argv[i], "--tiles") == 0)
      o.tiles = value;
    else if (std::strcmp(argv[i], "--seed") == 0)
      o.seed = static_cast<unsigned>(value);
  }
  return o;
}

// Every entry of the folder but the Dock file and the spec folders.
std::vector<std::string> strayEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != kDockName && n != "Applications")
        names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// A temporary of ours: "." + the file's name + "." + six letters or digits.
bool oursByName(const std::string& name) {
  std::string prefix = std::string(".") + kDockName + ".";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  e2e::TempDir dir;
  std::string dock = dir / kDockName;
  e2e::Run rebuild{e2e::binDir() + "/rebuild-managed-dock-bookmarks",
                   {"rebuild-managed-dock-bookmarks"},
                   {},
                   ""};
  for (int k = 0; k < e2e::kDockProviders; ++k) {
    std::string name = "Provider" + std::to_string(k);
    std::string managed = dir / ("Applications/" + name + " Copy.app");
    e2e::makeDirs(managed);
    rebuild.argv.push_back("--spec");
    rebuild.argv.push_back(name + "|com.tavlen." + name + "|" + managed + "|" + name + " Copy|" +
                           name + ".app|com.publisher." + name + "|");
  }
  rebuild.argv.push_back(dock);

  e2e::writeGeneratedDock(dock, opt.tiles, plist::Format::Binary);
  const std::string original = e2e::readFile(dock);
  auto start = std::chrono::steady_clock::now();
  e2e::Result whole = e2e::run(rebuild);
  double wholeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string rebuilt = e2e::readFile(dock);
  if (whole.status != 0 || rebuilt == original) {
    std::fprintf(stderr, "an uninterrupted rebuild failed or changed nothing (%d): %s",
                 whole.status, whole.err.c_str());
    return 1;
  }

  std::mt19937 random(opt.seed);
  std::uniform_real_distribution<double> when(0.0, 1.2 * wholeSeconds);
  int killed = 0, finished = 0, leftOver = 0, problems = 0;
  std::vector<std::string> pending;  // temporaries a killed run left, for the next run to remove
  for (int round = 0; round < opt.kills; ++round) {
    e2e::writeFile(dock, original);
    e2e::Run r = rebuild;
    r.timeoutSeconds = std::max(when(random), 1e-4);
    e2e::Result result = e2e::run(r);
    (result.status == 0 ? finished : killed)++;
    std::string now = e2e::readFile(dock);
    if (now != original && now != rebuilt) {
      std::fprintf(stderr, "round %d: the Dock file is neither the old nor the new one\n", round);
      ++problems;
    }
    std::vector<std::string> stray = strayEntries(dir.path());
    for (const std::string& name : stray) {
      if (!oursByName(name)) {
        std::fprintf(stderr, "round %d: a stray entry not ours by name: %s\n", round, name.c_str());
        ++problems;
      }
      // The run just made wrote the file, so it must have removed what an earlier one left.
      for (const std::string& before : pending)
        if (name == before && result.status == 0) {
          std::fprintf(stderr, "round %d: %s outlived a run that wrote the file\n", round,
                       name.c_str());
          ++problems;
        }
    }
    if (result.status == 0 && !stray.empty()) {
      std::fprintf(stderr, "round %d: a finished run left temporaries behind\n", round);
      ++problems;
    }
    leftOver += result.status != 0 && !stray.empty();
    pending = stray;
  }
  // One last uninterrupted run clears whatever the last kill left.
  e2e::writeFile(dock, original);
  if (e2e::run(rebuild).status != 0 || e2e::readFile(dock) != rebuilt ||
      !strayEntries(dir.path()).empty()) {
    std::fprintf(stderr, "the last run did not leave the rebuilt file alone in its folder\n");
    ++problems;
  }
  std::printf(
      "%d runs: %d killed, %d finished; %d kills left a temporary, each removed by the next "
      "write; %d problems (a whole run takes %.0f ms)\n",
      opt.kills, killed, finished, leftOver, problems, wholeSeconds * 1e3);
  return problems == 0 ? 0 : 1;
}
