// Reading and writing a 10,000-tile XML Dock file with our codec, against plistutil (libplist)
// doing the same, in one interleaved run: every round starts one process of each, in turn, the
// order swapping from round to round, each converting the same file.
//   reading XML: XML to binary        writing XML: binary to XML
// Our side is this program itself, run as "bench-plist convert IN OUT FORMAT". Then, for what the
// process times hold, our parse and serialize alone, in this process.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/fs/files.h"

namespace {

constexpr int kTiles = 10000;
constexpr int kRounds = 15;

int convert(const char* in, const char* out, const char* format) {
  plist::Document doc = plist::parse(fs::readFile(in));
  auto bytes = plist::serialize(doc.root, std::strcmp(format, "xml") == 0 ? plist::Format::Xml
                                                                         : plist::Format::Binary);
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return 0;
}

struct Pair {
  e2e::Run ours, theirs;
  std::string oursOut, theirsOut;
};

std::string selfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

Pair conversion(const e2e::TempDir& dir, const std::string& in, const char* format) {
  std::string oursOut = dir / (std::string("ours.") + format);
  std::string theirsOut = dir / (std::string("theirs.") + format);
  return {{selfPath(), {"bench-plist", "convert", in, oursOut, format}, {}, ""},
          {"/usr/bin/plistutil",
           {"plistutil", "-i", in, "-o", theirsOut, "-f", std::strcmp(format, "xml") == 0 ? "xml" : "bin"},
           {},
           ""},
          oursOut,
          theirsOut};
}

// Wall time, and the processor time the child used (user and system), which the load of
// a shared machine disturbs less.
struct Timing {
  double wallMs, cpuMs;
};

double cpuMsOfChildren() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

Timing timed(const e2e::Run& run) {
  double before = cpuMsOfChildren();
  double wall = bench::runMs(run);
  return {wall, cpuMsOfChildren() - before};
}

void compare(const char* what, const Pair& p) {
  std::vector<double> oursWall, theirsWall, oursCpu, theirsCpu;
  for (int i = 0; i < kRounds; ++i) {
    for (bool oursNow : {i % 2 == 0, i % 2 != 0}) {
      Timing t = timed(oursNow ? p.ours : p.theirs);
      (oursNow ? oursWall : theirsWall).push_back(t.wallMs);
      (oursNow ? oursCpu : theirsCpu).push_back(t.cpuMs);
    }
  }
  // Both made the same tree, or the times mean nothing.
  if (!(plist::readFile(p.oursOut).root == plist::readFile(p.theirsOut).root)) {
    std::fprintf(stderr, "%s: the two outputs differ\n", what);
    std::exit(1);
  }
  double ow = bench::median(oursWall), tw = bench::median(theirsWall);
  double oc = bench::median(oursCpu), tc = bench::median(theirsCpu);
  std::printf("  %-28s wall: ours %7.1f ms, plistutil %7.1f ms (%.2f)   cpu: ours %7.1f ms, "
              "plistutil %7.1f ms (%.2f)\n",
              what, ow, tw, ow / tw, oc, tc, oc / tc);
}

template <typename F>
double inProcessMs(F f) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
    times.push_back(d.count());
  }
  return bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "convert") == 0)
    return convert(argv[2], argv[3], argv[4]);

  e2e::TempDir dir;
  std::string xml = dir / "dock.xml", binary = dir / "dock.bplist";
  bench::writeDock(xml, kTiles, plist::Format::Xml);
  bench::writeDock(binary, kTiles, plist::Format::Binary);
  std::vector<uint8_t> xmlBytes = fs::readFile(xml);
  std::printf("%d-tile Dock file: XML %.1f MB, binary %.1f MB (median of %d interleaved runs)\n",
              kTiles, xmlBytes.size() / 1e6, fs::readFile(binary).size() / 1e6, kRounds);
  compare("reading XML (XML to binary)", conversion(dir, xml, "binary"));
  compare("writing XML (binary to XML)", conversion(dir, binary, "xml"));

  plist::Value root = plist::parse(xmlBytes).root;
  std::vector<uint8_t> binaryBytes = fs::readFile(binary);
  size_t sink = 0;
  std::printf("  ours in process: parse XML %.2f ms, serialize XML %.2f ms, parse binary %.2f ms, "
              "serialize binary %.2f ms\n",
              inProcessMs([&] { sink += plist::parse(xmlBytes).root.dictionary()->size(); }),
              inProcessMs([&] { sink += plist::serialize(root, plist::Format::Xml).size(); }),
              inProcessMs([&] { sink += plist::parse(binaryBytes).root.dictionary()->size(); }),
              inProcessMs([&] { sink += plist::serialize(root, plist::Format::Binary).size(); }));
  if (sink == 0)
    std::printf("  (nothing was read)\n");
  return 0;
}
