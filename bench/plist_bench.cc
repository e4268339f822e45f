// Reading and writing a 10,000-tile XML Dock file with our codec, against plistutil (libplist)
// doing the same, in one interleaved run: every round starts one process of each, in turn, the
// order swapping from round to round, each converting the same file.
//   reading XML: XML to binary        writing XML: binary to XML
// Our side is this program itself, run as "bench-plist convert IN OUT FORMAT". Then, for what the
// process times hold, our parse and serialize alone, in this process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/pairing.h"
#include "platform/fs/files.h"
#include "tests/generated_dock.h"

using namespace tavlen;

namespace {

constexpr int kTiles = 10000;
constexpr int kRounds = 15;

int convert(const char* in, const char* out, const char* format) {
  plist::Document doc = plist::parse(fs::readFile(in));
  auto bytes = plist::serialize(
      doc.root, std::strcmp(format, "xml") == 0 ? plist::Format::Xml : plist::Format::Binary);
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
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
           {"plistutil", "-i", in, "-o", theirsOut, "-f",
            std::strcmp(format, "xml") == 0 ? "xml" : "bin"},
           {},
           ""},
          oursOut,
          theirsOut};
}

void succeed(const e2e::Run& run) {
  if (e2e::run(run).status != 0) {
    std::fprintf(stderr, "%s failed\n", run.program.c_str());
    std::exit(1);
  }
}

void compare(const std::string& what, const Pair& p) {
  bench::run({what, [&] { succeed(p.ours); }, [&] { succeed(p.theirs); }, 1.0, kRounds});
  // Both made the same tree, or the times mean nothing.
  if (!(plist::readFile(p.oursOut).root == plist::readFile(p.theirsOut).root)) {
    std::fprintf(stderr, "%s: the two outputs differ\n", what.c_str());
    std::exit(1);
  }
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
  e2e::writeGeneratedDock(xml, kTiles, plist::Format::Xml);
  e2e::writeGeneratedDock(binary, kTiles, plist::Format::Binary);
  std::vector<uint8_t> xmlBytes = fs::readFile(xml);
  std::printf("%d-tile Dock file: XML %.1f MB, binary %.1f MB\n", kTiles, xmlBytes.size() / 1e6,
              fs::readFile(binary).size() / 1e6);
  compare("XML Dock file read (XML to binary) vs plistutil", conversion(dir, xml, "binary"));
  compare("XML Dock file written (binary to XML) vs plistutil", conversion(dir, binary, "xml"));

  plist::Value root = plist::parse(xmlBytes).root;
  std::vector<uint8_t> binaryBytes = fs::readFile(binary);
  size_t sink = 0;
  std::printf(
      "  ours in process: parse XML %.2f ms, serialize XML %.2f ms, parse binary %.2f ms, "
      "serialize binary %.2f ms\n",
      inProcessMs([&] { sink += plist::parse(xmlBytes).root.dictionary()->size(); }),
      inProcessMs([&] { sink += plist::serialize(root, plist::Format::Xml).size(); }),
      inProcessMs([&] { sink += plist::parse(binaryBytes).root.dictionary()->size(); }),
      inProcessMs([&] { sink += plist::serialize(root, plist::Format::Binary).size(); }));
  if (sink == 0)
    std::printf("  (nothing was read)\n");
  return 0;
}
