// The Dock rebuilder on generated Dock files in the binary form the Dock keeps (a tenth of the
// tiles belong to one of 10 managed copies and need their bookmarks rebuilt), against plistutil
// converting the same file from binary to XML: reading and writing the whole file is the work
// both share. 1,000 and 10,000 tiles.

#include <string>
#include <vector>

#include "bench/pairing.h"
#include "tests/generated_dock.h"

using namespace tavlen;

namespace {

std::vector<std::string> specArguments(const e2e::TempDir& dir) {
  std::vector<std::string> args;
  for (int k = 0; k < e2e::kDockProviders; ++k) {
    std::string name = "Provider" + std::to_string(k);
    std::string managed = dir / ("Applications/Tavlen/" + name + " Copy.app");
    e2e::makeDirs(managed);
    args.push_back("--spec");
    args.push_back(name + "|com.tavlen." + name + "|" + managed + "|" + name + " Copy|" + name +
                   ".app|com.publisher." + name + "|");
  }
  return args;
}

void succeed(const e2e::Run& run) {
  e2e::Result r = e2e::run(run);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s", run.program.c_str(), r.status, r.err.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  e2e::TempDir dir;
  std::vector<std::string> specs = specArguments(dir);
  for (int tiles : {1000, 10000}) {
    std::string original = dir / ("dock-" + std::to_string(tiles) + ".plist");
    std::string work = original + ".work";
    e2e::writeGeneratedDock(original, tiles, plist::Format::Binary);
    std::string content = e2e::readFile(original);

    e2e::Run rebuild{e2e::binDir() + "/rebuild-managed-dock-bookmarks",
                     {"rebuild-managed-dock-bookmarks"},
                     {},
                     ""};
    rebuild.argv.insert(rebuild.argv.end(), specs.begin(), specs.end());
    rebuild.argv.push_back(work);
    e2e::Run convert{"/usr/bin/plistutil",
                     {"plistutil", "-i", original, "-o", original + ".xml", "-f", "xml"},
                     {},
                     ""};

    bench::Pairing p{
        "Dock rebuild, " + std::to_string(tiles) + " tiles, vs plistutil binary to XML",
        [&] { succeed(rebuild); }, [&] { succeed(convert); }, 1.0, tiles >= 10000 ? 20 : 60};
    // Every round rebuilds the same claimed tiles: the file goes back to what it was first.
    p.beforeOurs = [&] { e2e::writeFile(work, content); };
    bench::run(p);
  }
  return 0;
}
