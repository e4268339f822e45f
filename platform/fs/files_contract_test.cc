// One suite for every implementation of fs::Files: the machine's own files (in a temporary
// folder) and the in-memory fake the program tests use. A fake that answers differently from
// the real thing (another error code, a folder that reads) fails here, not in a program test
// that quietly tested the fake.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"
#include "platform/fs/files.h"
#include "platform/testing/fake_files.h"

using namespace tavlen;

namespace {

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// What a case needs of an implementation: the files object, names for paths in it, and ways to
// make a plain file, a folder, and a place that refuses writes.
class LocalWorld {
 public:
  LocalWorld() {
    char tmpl[] = "/tmp/files-contract-XXXXXX";
    if (!mkdtemp(tmpl))
      std::abort();
    dir_ = tmpl;
  }
  ~LocalWorld() {
    chmod(dir_.c_str(), 0700);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  fs::Files& files() { return files_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void putFile(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  void putFolder(const std::string& name) { mkdir(path(name).c_str(), 0700); }
  // False where nothing can be refused: root writes into read-only folders.
  bool refuseWrites() { return geteuid() != 0 && chmod(dir_.c_str(), 0500) == 0; }

 private:
  std::string dir_;
  fs::LocalFiles files_;
};

class FakeWorld {
 public:
  fs::Files& files() { return files_; }
  std::string path(const std::string& name) const { return "/contract/" + name; }
  void putFile(const std::string& name, const std::string& content) {
    files_.files[path(name)] = bytes(content);
  }
  void putFolder(const std::string& name) { files_.otherEntries.insert(path(name)); }
  bool refuseWrites() {
    files_.failWrites = true;
    return true;
  }

 private:
  fakes::FakeFiles files_;
};

template <typename World>
class FilesContract : public ::testing::Test {
 protected:
  // The error reading path gives; nullopt when it reads.
  std::optional<platform::Error> readFailure(const std::string& path) {
    try {
      world_.files().read(path);
      return std::nullopt;
    } catch (const platform::Error& e) {
      return e;
    }
  }

  World world_;
};

using Worlds = ::testing::Types<LocalWorld, FakeWorld>;
TYPED_TEST_SUITE(FilesContract, Worlds);

TYPED_TEST(FilesContract, WhatIsWrittenReadsBackWhole) {
  fs::Files& files = this->world_.files();
  std::string path = this->world_.path("com.apple.dock.plist");
  EXPECT_FALSE(files.exists(path));
  const std::string content("bplist00\0\xff\n", 11);
  files.writeAtomically(path, bytes(content));
  EXPECT_TRUE(files.exists(path));
  EXPECT_EQ(files.read(path), bytes(content));
  files.writeAtomically(path, bytes("x"));  // shorter: nothing of the old content is left
  EXPECT_EQ(files.read(path), bytes("x"));
  files.writeAtomically(path, bytes(""));
  EXPECT_EQ(files.read(path), bytes(""));
}

TYPED_TEST(FilesContract, ReadsWhatIsThere) {
  this->world_.putFile("present", std::string("a\0b", 3));
  EXPECT_TRUE(this->world_.files().exists(this->world_.path("present")));
  EXPECT_EQ(this->world_.files().read(this->world_.path("present")), bytes(std::string("a\0b", 3)));
}

TYPED_TEST(FilesContract, ReadFailuresCarryThePlatformsCodeAndThePath) {
  this->world_.putFolder("Folder.app");
  struct Case {
    std::string name;
    bool exists;
    long code;
  } cases[] = {
      {"missing", false, platform::kFileNoSuchFileError},
      {"missing/below", false, platform::kFileNoSuchFileError},
      {"Folder.app", true, platform::kFileReadUnknownError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = this->world_.path(c.name);
    EXPECT_EQ(this->world_.files().exists(path), c.exists);
    std::optional<platform::Error> e = this->readFailure(path);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(e->code(), c.code);
    ASSERT_TRUE(e->message().has_value());
    EXPECT_NE(e->message()->find(path), std::string::npos) << *e->message();
  }
}

TYPED_TEST(FilesContract, RefusedWriteKeepsTheOldContent) {
  this->world_.putFile("kept", "old");
  std::string path = this->world_.path("kept");
  if (!this->world_.refuseWrites())
    GTEST_SKIP() << "root writes into read-only folders";
  try {
    this->world_.files().writeAtomically(path, bytes("new"));
    ADD_FAILURE() << "a refused write went through";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(e.code(), platform::kFileWriteNoPermissionError);
    ASSERT_TRUE(e.message().has_value());
    EXPECT_NE(e.message()->find(path), std::string::npos) << *e.message();
  }
  EXPECT_EQ(this->world_.files().read(path), bytes("old"));
}

}  // namespace
