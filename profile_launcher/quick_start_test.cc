/*
 * Runs launcher_quick_plan against a small managed copy built in a temporary folder, without ever
 * executing the provider. The fixture lays out the bundle and a home folder, and plan() turns
 * strings into the raw vectors the function takes. The tests then compare the paths, arguments and
 * environment left in the quick_launch with those of build_provider_argv or with expected lists.
 * Others break one condition at a time and expect a refusal, or probe the bounds of the
 * environment table.
 */
#include "profile_launcher/quick_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "profile_launcher/launcher.h"

namespace {

namespace fs = std::filesystem;

// Expects a null-terminated vector and copies its strings, so the result outlives it.
std::vector<std::string> strings(char* const* v) {
  std::vector<std::string> out;
  for (; *v != nullptr; ++v)
    out.emplace_back(*v);
  return out;
}

// The pointers lead into v's own strings: v must outlive them and must not be changed meanwhile.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// umask can be read only by setting it, so the mask is 0 for a moment and then put back.
mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// Each test gets its own tree. The defaults form a copy that can be planned, and a test changes
// only what it is about.
class QuickStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quick-start-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // launcher_quick_plan wants a canonical path, so a symlink in the temporary folder's path is
    // resolved here.
    root_ = fs::canonical(tmpl);
    macos_ = root_ + "/Copy.app/Contents/MacOS";
    home_ = root_ + "/home";
    fs::create_directories(macos_);
    fs::create_directories(home_ + "/Library/Application Support");
    write(launcher(), "launcher", 0755);
    write(macos_ + "/Provider", "provider", 0755);
    writeInfo("com.tavlen.x");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    // A file made by the stream has no execute bits, and its mode depends on the umask, so the
    // mode is set explicitly.
    chmod(path.c_str(), mode);
  }
  std::string info() const { return root_ + "/Copy.app/Contents/Info.plist"; }
  void writeInfo(const std::string& id) {
    write(info(), "{ CFBundleIdentifier = \"" + id + "\"; TavlenWrappedExecutable = Provider; }",
          0644);
  }
  std::string launcher() const { return macos_ + "/L"; }
  std::string profile(const std::string& id) const {
    return home_ + "/Library/Application Support/" + id;
  }

  // Plans a start of the launcher at exe with these arguments (the program name first) and this
  // environment.
  bool plan(std::vector<std::string> args, std::vector<std::string> env,
            const std::string& exe = "") {
    // The strings and pointer tables are kept in members because q_->argv and q_->env point into
    // them after this returns. The next call replaces them, so results must be checked before
    // planning again.
    args_ = std::move(args);
    env_ = std::move(env);
    argp_ = pointers(args_);
    envp_ = pointers(env_);
    // The temporary string from launcher() lives until the end of this whole expression, and so
    // through the call.
    return launcher_quick_plan(exe.empty() ? launcher().c_str() : exe.c_str(),
                               static_cast<int>(args_.size()), argp_.data(), envp_.data(),
                               q_.get());
  }

  std::string root_, macos_, home_;
  std::vector<std::string> args_, env_;
  std::vector<char*> argp_, envp_;
  // On the heap because of its size: the Info.plist buffer alone takes 64 KiB. It is not cleared
  // between plans.
  std::unique_ptr<quick_launch> q_ = std::make_unique<quick_launch>();
};

TEST_F(QuickStart, PlansWhatTheFullSequenceWould) {
  struct Case {
    const char* id;
    std::vector<std::string> args;
  } cases[] = {
      {"com.tavlen.x", {"launcher"}},
      {"com.tavlen.x", {"launcher", "--user-data-dir=/u", "file"}},
      {"com.tavlen.cursor", {"launcher"}},
      {"com.tavlen.cursor", {"launcher", "--classic"}},
      {"com.tavlen.cursor", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " with " + std::to_string(c.args.size()) + " arguments");
    writeInfo(c.id);
    ASSERT_TRUE(plan(c.args, {"HOME=" + home_, "A=1"}));
    std::string wrapped = macos_ + "/Provider";
    EXPECT_EQ(q_->wrapped_path, wrapped);
    std::string profileArg = "--user-data-dir=" + profile(c.id);
    // The full sequence's own builder gives the expected vector, so the two ways of starting
    // cannot drift apart unnoticed.
    char** expected = build_provider_argv(wrapped.c_str(), profileArg.c_str(), c.id,
                                          static_cast<int>(args_.size()), argp_.data());
    EXPECT_EQ(strings(q_->argv), strings(expected));
    free(expected);
    // Compares the pointers, not the strings: a copy that takes no profile variable passes on the
    // caller's table itself.
    EXPECT_EQ(q_->env, envp_.data());
    struct stat st;
    ASSERT_EQ(stat(profile(c.id).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

// As setenv sets it: the first entry replaced, or the variable added at the end.
TEST_F(QuickStart, TheChatGPTCopyGetsItsProfileVariable) {
  writeInfo("com.tavlen.chatgpt");
  std::string home = "HOME=" + home_;
  std::string variable = "CODEX_ELECTRON_USER_DATA_PATH=" + profile("com.tavlen.chatgpt");
  // With two entries of the variable, only the first is replaced; the second keeps /b.
  ASSERT_TRUE(plan({"launcher"}, {home, "CODEX_ELECTRON_USER_DATA_PATH=/a", "B=1",
                                  "CODEX_ELECTRON_USER_DATA_PATH=/b"}));
  EXPECT_EQ(strings(q_->env),
            (std::vector<std::string>{home, variable, "B=1", "CODEX_ELECTRON_USER_DATA_PATH=/b"}));
  ASSERT_TRUE(plan({"launcher"}, {"A=1", home}));
  EXPECT_EQ(strings(q_->env), (std::vector<std::string>{"A=1", home, variable}));
}

// Every case must make the plan return false. In the last, 512 arguments need 3 + 511 + 1 = 515
// slots, more than the 512 there are.
TEST_F(QuickStart, LeavesTheRestToTheFullSequence) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> env = {};  // HOME by default
    std::vector<std::string> args = {"launcher"};
    std::string exe = "";
  } cases[] = {
      {"a binary Info.plist", [&] { write(info(), "bplist00", 0644); }},
      {"an Info.plist that is a FIFO",
       [&] {
         // Opening a FIFO for reading would normally wait for a writer. The reader opens with
         // O_NONBLOCK, and its check for a regular file then turns the FIFO down.
         fs::remove(info());
         mkfifo(info().c_str(), 0644);
       }},
      {"no Info.plist", [&] { fs::remove(info()); }},
      {"an identity refused", [&] { writeInfo("com.tavlen.app"); }},
      {"no provider", [&] { fs::remove(macos_ + "/Provider"); }},
      {"a provider that is a symlink",
       [&] {
         // The target is executable, but lstat looks at the link itself, which is not a regular
         // file.
         fs::remove(macos_ + "/Provider");
         fs::create_symlink("/bin/true", macos_ + "/Provider");
       }},
      {"a provider that cannot run", [&] { chmod((macos_ + "/Provider").c_str(), 0644); }},
      {"the launcher as its own provider",
       [&] {
         // A hard link has the launcher's device and inode numbers under another name, which is
         // how isLauncher knows it.
         fs::remove(macos_ + "/Provider");
         fs::create_hard_link(launcher(), macos_ + "/Provider");
       }},
      {"no HOME", [] {}, {"A=1"}},
      {"a relative HOME", [] {}, {"HOME=home"}},
      {"a file where a folder above the profile belongs",
       [&] {
         // mkdir on the file itself reports EEXIST, which counts as made; the failure comes one
         // level down, where the parent is not a directory.
         fs::remove_all(home_ + "/Library");
         write(home_ + "/Library", "", 0644);
       }},
      {"a Tavlen-owned profile root",
       [&] { fs::create_directories(home_ + "/Library/Application Support/Tavlen/h"); },
       {"HOME=" + home_ + "/Library/Application Support/Tavlen/h"}},
      {"not inside a bundle", [] {}, {}, {"launcher"}, "/tmp/L"},
      {"more arguments than the table holds",
       [] {},
       {},
       std::vector<std::string>(QUICK_ARGS_MAX, "a")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the tree, so that damage done by one case cannot cause the refusal expected of the
    // next. The framework's own TearDown removes the last tree.
    TearDown();
    SetUp();
    c.arrange();
    if (c.env.empty())
      c.env = {"HOME=" + home_};
    EXPECT_FALSE(plan(c.args, c.env, c.exe));
  }
}

// The folders above the profile are made as the full sequence makes them, mode 0700.
TEST_F(QuickStart, MakesTheFoldersAboveTheProfile) {
  fs::remove_all(home_ + "/Library");
  ASSERT_TRUE(plan({"launcher"}, {"HOME=" + home_}));
  struct stat st;
  ASSERT_EQ(stat((home_ + "/Library/Application Support").c_str(), &st), 0);
  // mkdir applies the umask to the 0700 it is given, so the expected mode has to be masked too.
  EXPECT_EQ(st.st_mode & 0777, 0700 & ~currentUmask());
  EXPECT_TRUE(fs::is_directory(profile("com.tavlen.x")));
}

// The environment table holds every variable, the profile variable and the terminating null, or
// the start is left to the full sequence.
TEST_F(QuickStart, EnvironmentTableBounds) {
  writeInfo("com.tavlen.chatgpt");
  const std::string variable = "CODEX_ELECTRON_USER_DATA_PATH=" + profile("com.tavlen.chatgpt");
  constexpr size_t kMax = QUICK_ENV_MAX;
  // With 1024 slots, an environment that already has the variable fits up to 1023 entries, as one
  // is replaced and the null follows. Without it the limit is 1022, since the added entry takes a
  // slot as well.
  for (size_t size : {kMax - 3, kMax - 2, kMax - 1, kMax}) {
    for (bool present : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (present ? " with" : " without") + " the variable");
      std::vector<std::string> env(size, "A=1");
      env[0] = "HOME=" + home_;
      if (present)
        env[1] = "CODEX_ELECTRON_USER_DATA_PATH=/old";
      std::vector<std::string> expected = env;
      if (present)
        expected[1] = variable;
      else
        expected.push_back(variable);
      // The extra one is the terminating null.
      bool fits = expected.size() + 1 <= kMax;
      ASSERT_EQ(plan({"launcher"}, env), fits);
      if (fits) {
        EXPECT_EQ(strings(q_->env), expected);
        EXPECT_EQ(q_->env[expected.size()], nullptr);
      }
    }
  }
}

}  // namespace
