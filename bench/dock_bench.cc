// The Dock rebuilder on generated Dock files: 1,000 tiles of which a tenth belong to one of 10
// managed copies, in binary and XML, against plistutil converting the same file; then how the
// time grows from 100 to 10,000 tiles.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/plist/codec.h"
#include "tests/e2e_support.h"

namespace {

constexpr int kSpecs = 10;

struct Setup {
  e2e::TempDir dir;
  std::vector<std::string> specArgs;
};

void makeSpecs(Setup& s) {
  for (int k = 0; k < kSpecs; ++k) {
    std::string name = "Provider" + std::to_string(k);
    std::string managed = s.dir / ("Applications/Tavlen/" + name + " Copy.app");
    e2e::makeDirs(managed);
    s.specArgs.push_back("--spec");
    s.specArgs.push_back(name + "|com.tavlen." + name + "|" + managed + "|" + name + " Copy|" + name +
                         ".app|com.publisher." + name + "|");
  }
}

std::string makeDock(const Setup& s, int tiles, plist::Format format) {
  plist::Array apps;
  for (int i = 0; i < tiles; ++i) {
    bool claimed = i % 10 == 0;
    std::string name = claimed ? "Provider" + std::to_string((i / 10) % kSpecs) : "Other" + std::to_string(i);
    plist::Dictionary fileData;
    fileData.set("_CFURLString", "file:///Applications/" + name + ".app/");
    fileData.set("_CFURLStringType", 15);
    plist::Dictionary data;
    data.set("bundle-identifier", (claimed ? "com.publisher." : "com.example.") + name);
    data.set("file-label", name);
    data.set("file-data", fileData);
    data.set("file-type", 41);
    plist::Bytes book(600, 0x42);  // bookmarks differ from tile to tile
    for (int b = 0; b < 4; ++b)
      book[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
    data.set("book", book);
    data.set("parent-mod-date", int64_t{250000000000000});
    plist::Dictionary tile;
    tile.set("GUID", int64_t{3000000000} + i);
    tile.set("tile-type", "file-tile");
    tile.set("tile-data", data);
    apps.append(tile);
  }
  plist::Dictionary root;
  root.set("version", 1);
  root.set("persistent-apps", apps);
  std::string path = s.dir / ("dock-" + std::to_string(tiles) + "." + plist::formatName(format));
  auto bytes = plist::serialize(root, format);
  e2e::writeFile(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// Median wall time of a command over rounds, with the file restored before each round.
double medianMs(const e2e::Run& run, const std::string& restoreTo, const std::string& original,
                int rounds) {
  std::vector<double> times;
  std::string content = e2e::readFile(original);
  for (int i = 0; i < rounds; ++i) {
    e2e::writeFile(restoreTo, content);
    auto start = std::chrono::steady_clock::now();
    e2e::Result r = e2e::run(run);
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
    if (r.status != 0) {
      std::fprintf(stderr, "%s failed: %s\n", run.program.c_str(), r.err.c_str());
      std::exit(1);
    }
    times.push_back(d.count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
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
