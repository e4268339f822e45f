#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/foundation/error.h"
#include "platform/fs/files.h"

namespace {

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic-write-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/com.apple.dock.plist";
  }
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string content() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        out.push_back(e->d_name);
    closedir(d);
    return out;
  }
  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

  std::string dir_, path_;
};

TEST_F(AtomicWrite, ReplacesKeepingPermissionBits) {
  std::ofstream(path_) << "old";
  chmod(path_.c_str(), 0640);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  fs::writeFileAtomically(path_, bytes("new content"));
  EXPECT_EQ(content(), "new content");
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
}

TEST_F(AtomicWrite, CreatesAMissingFile) {
  fs::writeFileAtomically(path_, bytes(""));
  EXPECT_EQ(content(), "");
}

TEST_F(AtomicWrite, FailureLeavesTheOldFileAndNoTemporary) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root writes into read-only folders";
  std::ofstream(path_) << "old";
  chmod(dir_.c_str(), 0500);
  try {
    fs::writeFileAtomically(path_, bytes("new"));
    ADD_FAILURE() << "wrote into a read-only folder";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.code(), 513);
    EXPECT_NE(e.description().find(path_), std::string::npos);
  }
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(content(), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
}

TEST_F(AtomicWrite, TargetThatIsAFolderFails) {
  mkdir(path_.c_str(), 0700);
  EXPECT_THROW(fs::writeFileAtomically(path_, bytes("x")), platform::Error);
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
}

}  // namespace
