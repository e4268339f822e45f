/*
 * Tests how a bundle's main executable is derived from Info.plist, using a Peer.app skeleton in a
 * temporary folder. Each case writes its own property list and then asks bundleMainExecutable for
 * the path; a last test feeds it an oversized binary list and measures memory.
 */
#include "platform/codesign/bundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/plist/test_binary.h"

namespace tavlen::codesign {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-bundle-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The bundle sits one level below the temporary folder, which is why TearDown removes the
    // parent path.
    bundle_ = std::string(tmpl) + "/Peer.app";
    std::filesystem::create_directories(bundle_ + "/Contents/MacOS");
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(bundle_).parent_path());
  }

  void writeInfo(const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(bundle_ + "/Contents/Info.plist", std::ios::binary) << bytes;
  }

  std::string bundle_;
};

TEST_F(BundleTest, MainExecutableComesFromInfoPlist) {
  struct Case {
    std::string name;
    std::string info;
    std::optional<std::string> main;
  } cases[] = {
      {"named", "{ CFBundleExecutable = Peer; }", "/Contents/MacOS/Peer"},
      {"a path", "{ CFBundleExecutable = \"a/b\"; }", std::nullopt},
      {"dot-dot", "{ CFBundleExecutable = \"..\"; }", std::nullopt},
      {"empty", "{ CFBundleExecutable = \"\"; }", std::nullopt},
      {"not a dictionary", "( Peer )", std::nullopt},
      {"unreadable", "<plist><dict>", std::nullopt},
  };
  for (const Case& c : cases) {
    writeInfo(c.info);
    std::optional<std::string> main = bundleMainExecutable(bundle_);
    // No executable is ever created: the path is built from the name alone, without looking for
    // the file.
    EXPECT_EQ(main, c.main ? std::optional(bundle_ + *c.main) : std::nullopt) << c.name;
  }
}

// A peer's Info.plist is outside input: one string used many times is refused, not copied for
// every use (245 MB here).
TEST_F(BundleTest, FanOutInfoPlistIsRefusedWithLittleMemory) {
  std::vector<uint8_t> bytes = plist::testing::stringFanOut(60000, 4096);
  writeInfo(std::string(bytes.begin(), bytes.end()));
  struct rusage before {
  }, after{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(bundleMainExecutable(bundle_), std::nullopt);
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is a peak, so the difference is how far the call raised it. The limit is 64 MiB,
  // against 60000 * 4096 = 245,760,000 bytes if each use were copied.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB
}

}  // namespace
}  // namespace tavlen::codesign
