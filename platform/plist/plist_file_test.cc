/*
 * Drives the plist_file functions through real files on disk. A fixture gives each test its own
 * temporary path, which the test rewrites with one input after another. Each handle that a read
 * returns is queried and then freed before the next input is written.
 */
#include "platform/plist/plist_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "platform/plist/codec.h"

using namespace tavlen;

namespace {

class PlistFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plist-file-test-XXXXXX";
    // mkstemp replaces the X's in place, so the template must be a writable array. Only the name
    // is needed afterwards, hence the immediate close.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  void write(const std::vector<uint8_t>& b) {
    // The temporary stream truncates the old contents and closes at the end of the statement, so
    // the next read finds the whole input.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::string path_;
};

TEST_F(PlistFile, ReadsEveryFormat) {
  plist::Dictionary d;
  d.set("CFBundleIdentifier", "com.tavlen.chatgpt");
  d.set("Count", 3);
  std::vector<std::vector<uint8_t>> inputs = {
      plist::serialize(d, plist::Format::Xml),
      plist::serialize(d, plist::Format::Binary),
  };
  std::string text = "{ CFBundleIdentifier = com.tavlen.chatgpt; Count = 3; }";
  inputs.emplace_back(text.begin(), text.end());
  for (const auto& in : inputs) {
    write(in);
    plist_file* f = plist_file_read(path_.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plist_file_top_kind(f), PLIST_FILE_DICTIONARY);
    char buf[64];
    EXPECT_EQ(plist_file_copy_string(f, "CFBundleIdentifier", buf, sizeof buf), PLIST_FILE_COPIED);
    EXPECT_STREQ(buf, "com.tavlen.chatgpt");
    EXPECT_EQ(plist_file_copy_string(f, "Missing", buf, sizeof buf), PLIST_FILE_NO_VALUE);
    // The identifier has 18 characters and its terminating NUL needs one more, so 18 is one byte
    // short and 19 fits exactly.
    EXPECT_EQ(plist_file_copy_string(f, "CFBundleIdentifier", buf, 18), PLIST_FILE_TOO_LONG);
    EXPECT_EQ(plist_file_copy_string(f, "CFBundleIdentifier", buf, 19), PLIST_FILE_COPIED);
    plist_file_free(f);
  }
}

TEST_F(PlistFile, OtherTopKindsAndFailures) {
  write({'(', 'a', ')'});
  plist_file* f = plist_file_read(path_.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plist_file_top_kind(f), PLIST_FILE_ARRAY);
  char buf[8];
  EXPECT_EQ(plist_file_copy_string(f, "a", buf, sizeof buf), PLIST_FILE_NOT_A_DICTIONARY);
  plist_file_free(f);

  write({'{', 'a'});
  EXPECT_EQ(plist_file_read(path_.c_str()), nullptr);
  EXPECT_EQ(plist_file_read("/nonexistent/Info.plist"), nullptr);
  EXPECT_EQ(plist_file_read(nullptr), nullptr);
}

}  // namespace
