/*
 * Runs writeFileAtomically and createFileAtomically against a real folder under /tmp and checks
 * what is left on disk. The fixture gives each case a fresh folder and one target path in it; the
 * cases then compare the target's content, its mode bits and the folder's listing. The listing is
 * what exposes a stray temporary, since temporaries are made beside the target. Refusals, kills
 * and races come from real permission bits, signals and child processes.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "platform/foundation/error.h"
#include "platform/fs/files.h"
#include "platform/testing/racing_children.h"

using namespace tavlen;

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
    // A case that stops early can leave the folder at 0500, where rm could not remove its entries.
    chmod(dir_.c_str(), 0700);
    std::system(("rm -rf " + dir_).c_str());
  }
  // A file that cannot be opened gives the empty string, the same as an empty file.
  std::string content() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Dot files are included, so temporaries show up. Sorting is needed because readdir promises no
  // order.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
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
  fs::writeFileAtomically(path_, bytes("new content"), fs::kModeOfReplacedFile);
  EXPECT_EQ(content(), "new content");
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // The old file still exists while the new one is made, so the two cannot share an inode number.
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
}

// A mode asked for is the file's from the start, whatever the umask and whatever the file
// replaced had.
TEST_F(AtomicWrite, TakesTheModeAskedFor) {
  struct Case {
    const char* what;
    std::optional<mode_t> before;  // the file replaced, if any
    mode_t umask;
    mode_t asked;
  };
  // Each mode asked for differs from what the default would give. With umask 077 a plain open()
  // would cut 0644 down to 0600, and without a mode the last case would keep the old 0600 instead
  // of taking 0755.
  for (const Case& c : std::vector<Case>{{"new, umask 022", std::nullopt, 022, 0600},
                                         {"new, umask 077", std::nullopt, 077, 0644},
                                         {"replacing 0644", 0644, 022, 0600},
                                         {"replacing 0600", 0600, 077, 0755}}) {
    unlink(path_.c_str());
    if (c.before) {
      std::ofstream(path_) << "old";
      chmod(path_.c_str(), *c.before);
    }
    // The umask belongs to the whole process, so it is changed only around the write.
    mode_t saved = umask(c.umask);
    fs::writeFileAtomically(path_, bytes("new"), c.asked);
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.asked) << c.what;
    EXPECT_EQ(content(), "new") << c.what;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
}

TEST_F(AtomicWrite, CreatesAMissingFile) {
  fs::writeFileAtomically(path_, bytes(""), fs::kModeOfReplacedFile);
  EXPECT_EQ(content(), "");
}

TEST_F(AtomicWrite, FailureLeavesTheOldFileAndNoTemporary) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root writes into read-only folders";
  std::ofstream(path_) << "old";
  // 0500 still allows listing and lookup but no new entries, so the write fails with EACCES when
  // it tries to make its temporary.
  chmod(dir_.c_str(), 0500);
  try {
    fs::writeFileAtomically(path_, bytes("new"), fs::kModeOfReplacedFile);
    ADD_FAILURE() << "wrote into a read-only folder";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.code(), platform::kFileWriteNoPermissionError);
    EXPECT_NE(e.description().find(path_), std::string::npos);
  }
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(content(), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
}

// A folder at the target is noticed only by the final rename, when the temporary is complete and
// named, so this covers the removal of a named temporary.
TEST_F(AtomicWrite, TargetThatIsAFolderFails) {
  mkdir(path_.c_str(), 0700);
  EXPECT_THROW(fs::writeFileAtomically(path_, bytes("x"), fs::kModeOfReplacedFile),
               platform::Error);
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
}

// A writer killed at any point, here wherever SIGKILL finds it in a loop of large writes, leaves
// no temporary behind once the next write is done.
TEST_F(AtomicWrite, KilledWriterLeavesNothingAfterTheNextWrite) {
  std::ofstream(path_) << "old";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 32 MiB makes each write long enough for the kill to land inside one. The buffer is filled
    // before the ready byte is sent, so the parent does not kill during setup.
    std::vector<uint8_t> big(32 << 20, 'x');
    if (write(ready[1], "r", 1) == 1) {
      try {
        for (;;)
          fs::writeFileAtomically(path_, big, fs::kModeOfReplacedFile);
      } catch (...) {
      }
    }
    // The child must not return into the test runner; _exit also skips the fixture's TearDown,
    // which would delete the parent's folder.
    _exit(1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  int status;
  // Once the child is reaped its descriptors are closed and its flock is gone, so the next write
  // can lock a leftover and remove it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  close(ready[1]);
  fs::writeFileAtomically(path_, bytes("new"), fs::kModeOfReplacedFile);
  EXPECT_EQ(content(), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
}

// The state such a kill can leave: a named temporary nobody holds. The next write removes it,
// and nothing else: not a temporary a live writer holds, not other names, not a folder.
TEST_F(AtomicWrite, RemovesOnlyAbandonedTemporariesOfTheSameFile) {
  // Only the first name qualifies for removal. Live00 matches but gets locked below, "short" has
  // five characters instead of six, '-' is outside the suffix alphabet, and the last two lack the
  // target's prefix.
  for (const char* name : {".com.apple.dock.plist.AbC123", ".com.apple.dock.plist.Live00",
                           ".com.apple.dock.plist.short", ".com.apple.dock.plist.AbC12-",
                           ".other.plist.AbC123", "com.apple.dock.plist.AbC123"})
    std::ofstream(dir_ + "/" + name) << "partial";
  mkdir((dir_ + "/.com.apple.dock.plist.Dir000").c_str(), 0700);
  int live = open((dir_ + "/.com.apple.dock.plist.Live00").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  // flock belongs to the open file description, so this lock blocks the writer's own attempt even
  // within one process.
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  fs::writeFileAtomically(path_, bytes("new"), fs::kModeOfReplacedFile);
  close(live);
  EXPECT_EQ(content(), "new");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{
                ".com.apple.dock.plist.AbC12-", ".com.apple.dock.plist.Dir000",
                ".com.apple.dock.plist.Live00", ".com.apple.dock.plist.short",
                ".other.plist.AbC123", "com.apple.dock.plist", "com.apple.dock.plist.AbC123"}));
}

// A file that must only be created: made when nothing is there; anything already there (a
// file, a dangling link, a folder) is left exactly as it was, and no temporary stays.
TEST_F(AtomicWrite, CreatesOnlyWhereNothingIs) {
  ASSERT_TRUE(fs::createFileAtomically(path_, bytes("first"), 0600));
  EXPECT_EQ(content(), "first");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::createFileAtomically(path_, bytes("second"), 0600));
  EXPECT_EQ(content(), "first");
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});

  ASSERT_EQ(unlink(path_.c_str()), 0);
  // The rename that refuses to replace looks at the name itself, so a link to nothing still counts
  // as taken.
  ASSERT_EQ(symlink("nowhere", path_.c_str()), 0);
  EXPECT_FALSE(fs::createFileAtomically(path_, bytes("second"), 0600));
  char target[16] = {};
  // readlink adds no terminator; the zeroed last byte supplies it. 7 is the length of "nowhere".
  EXPECT_EQ(readlink(path_.c_str(), target, sizeof target - 1), 7);
  EXPECT_STREQ(target, "nowhere");
  EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
}

// Writers racing to create one file: exactly one succeeds, and the file holds its content whole.
TEST_F(AtomicWrite, OfRacingCreatorsExactlyOneWins) {
  for (int round = 0; round < 5; ++round) {
    unlink(path_.c_str());
    std::vector<int> statuses = tavlen::testing::raceInChildren(6, [&](int w) {
      try {
        // Each writer repeats its own letter, so writer 2 writes 4096 times 'c' and a mix of two
        // writers would show.
        std::string mine(4096, static_cast<char>('a' + w));
        return fs::createFileAtomically(path_, bytes(mine), 0600) ? 0 : 1;
      } catch (...) {
        // A throw counts as neither a win nor a loss, so it breaks the tally of 1 and 5 below.
        return 2;
      }
    });
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 1) << "round " << round;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 1), 5) << "round " << round;
    std::string held = content();
    ASSERT_EQ(held.size(), 4096u);
    EXPECT_EQ(held, std::string(4096, held[0]));
    EXPECT_EQ(entries(), std::vector<std::string>{"com.apple.dock.plist"});
  }
}

}  // namespace
