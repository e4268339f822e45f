/*
 * Checks fs::readFile against real files in a temporary folder made fresh for each test. One test
 * compares the bytes of a large file, one expects refusal of FIFOs, folders, sockets and devices,
 * and one maps missing and unreadable paths to their error codes. The failing cases go through one
 * helper that turns a thrown platform::Error into a description and a code to compare.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "platform/foundation/error.h"
#include "platform/fs/files.h"

using namespace tavlen;

namespace {

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/read-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The error reading path gives, or "" when it reads.
  static std::string failure(const std::string& path, long* code = nullptr) {
    try {
      fs::readFile(path);
      return "";
    } catch (const platform::Error& e) {
      // Set only when the read throws, so callers start from 0, which then stands for success.
      if (code)
        *code = e.code();
      return e.description();
    }
  }

  std::string dir_;
};

TEST_F(ReadFile, ReadsARegularFileWhole) {
  std::string path = dir_ + "/f";
  std::string content(200000, 'x');
  // A NUL inside the content shows that the length comes from the file and not from a terminator.
  content[123456] = '\0';
  std::ofstream(path, std::ios::binary) << content;
  std::vector<uint8_t> got = fs::readFile(path);
  EXPECT_EQ(std::string(got.begin(), got.end()), content);
}

// Nothing but a regular file is read, and the refusal comes at once: a FIFO without a writer
// would otherwise block the open forever, /dev/zero would never end.
TEST_F(ReadFile, RefusesWhatIsNotARegularFileAtOnce) {
  std::string fifo = dir_ + "/fifo", sock = dir_ + "/sock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    std::string kind;
  } cases[] = {{fifo, "a FIFO"},
               {dir_, "a folder"},
               {sock, "a socket"},
               {"/dev/zero", "a character device"}};
  for (const Case& c : cases) {
    long code = 0;
    std::string why = failure(c.path, &code);
    EXPECT_EQ(code, platform::kFileReadUnknownError) << c.path;
    EXPECT_NE(why.find("\"" + c.path + "\""), std::string::npos) << why;
    EXPECT_NE(why.find("not a regular file but " + c.kind), std::string::npos) << why;
  }
  close(s);
}

TEST_F(ReadFile, NamesTheFailure) {
  std::string locked = dir_ + "/locked";
  std::ofstream(locked) << "x";
  // Root reads a file whatever its mode, so the table below expects success, code 0, when the
  // tests run as root.
  chmod(locked.c_str(), 0);
  struct Case {
    std::string path;
    long code;
  } cases[] = {
      {dir_ + "/missing", platform::kFileNoSuchFileError},
      {dir_ + "/missing/below", platform::kFileNoSuchFileError},
      {locked, geteuid() == 0 ? 0 : platform::kFileReadNoPermissionError},
  };
  for (const Case& c : cases) {
    long code = 0;
    std::string why = failure(c.path, &code);
    EXPECT_EQ(code, c.code) << c.path;
    if (c.code != 0) {
      EXPECT_NE(why.find(c.path), std::string::npos) << why;
    }
  }
}

}  // namespace
