// The Dock rebuilder on generated Dock files: 1,000 tiles of which a tenth belong to one of 10
// managed copies, in binary and XML, against plistutil converting the same file; then how the
// time grows from 100 to 10,000 tiles.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

struct Setup {
  e2e::TempDir dir;
  std::vector<std::string> specArgs;
};

void makeSpecs(Setup& s) {
  for (int k = 0; k < bench::kDockProviders; ++k) {
    std::string name = "Provider" + std::to_string(k);
    std::string managed = s.dir / ("Applications/Tavlen/" + name + " Copy.app");
    e2e::makeDirs(managed);
    s.specArgs.push_back("--spec");
    s.specArgs.push_back(name + "|com.tavlen." + name + "|" + managed + "|" + name + " Copy|" + name +
                         ".app|com.publisher." + name + "|");
  }
}

std::string makeDock(const Setup& s, int tiles, plist::Format format) {
  std::string path = s.dir / ("dock-" + std::to_string(tiles) + "." + plist::formatName(format));
  bench::writeDock(path, tiles, format);
  return path;
}

// Median wall time of a command over rounds, with the file restored before each round.
double medianMs(const e2e::Run& run, const std::string& restoreTo, const std::string& original,
                int rounds) {
  std::vector<double> times;
  std::string content = e2e::readFile(original);
  for (int i = 0; i < rounds; ++i) {
    e2e::writeFile(restoreTo, content);
    times.push_back(bench::runMs(run));
  }
  return bench::median(times);
}

double rebuildMs(const Setup& s, const std::string& original, int rounds) {
  std::string work = original + ".work";
  e2e::Run r{e2e::binDir() + "/rebuild-managed-dock-bookmarks", {"rebuild-managed-dock-bookmarks"}, {}, ""};
  r.argv.insert(r.argv.end(), s.specArgs.begin(), s.specArgs.end());
  r.argv.push_back(work);
  return medianMs(r, work, original, rounds);
}

double plistutilMs(const std::string& original, plist::Format to, int rounds) {
  std::string out = original + ".converted";
  e2e::Run r{"/usr/bin/plistutil",
             {"plistutil", "-i", original, "-o", out, "-f", to == plist::Format::Xml ? "xml" : "bin"},
             {},
             ""};
  return medianMs(r, out, original, rounds);
}

}  // namespace

int main() {
  Setup s;
  makeSpecs(s);
  const int rounds = 15;
  std::printf("1,000 tiles, 100 claimed, 10 specs (median of %d runs)\n", rounds);
  for (plist::Format f : {plist::Format::Binary, plist::Format::Xml}) {
    std::string dock = makeDock(s, 1000, f);
    double rebuild = rebuildMs(s, dock, rounds);
    double convert = plistutilMs(dock, f == plist::Format::Xml ? plist::Format::Binary : plist::Format::Xml, rounds);
    std::printf("  %-6s rebuild %7.2f ms   plistutil %7.2f ms   ratio %5.2f\n", plist::formatName(f),
                rebuild, convert, rebuild / convert);
  }
  std::printf("growth, binary\n");
  for (int tiles : {100, 1000, 10000}) {
    std::string dock = makeDock(s, tiles, plist::Format::Binary);
    double ms = rebuildMs(s, dock, tiles >= 10000 ? 5 : rounds);
    std::printf("  %6d tiles %8.2f ms   %6.2f us/tile\n", tiles, ms, 1000.0 * ms / tiles);
  }
  return 0;
}
