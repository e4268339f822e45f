/*
 * Holds the identity rules, the provider's argument vector and the plist string copy to accepted
 * and refused inputs. The rule tests call the predicates directly. The argument test goes through
 * argvFor, which builds a raw argument vector from strings and copies the result back, so that
 * cases compare as plain string vectors. The plist tests share a fixture that writes a property
 * list to a temporary file and loads it with plist_file_read, so parsing and copying are exercised
 * together.
 */
#include "profile_launcher/launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The forbidden "com.tavlen.app" is compared whole, so "com.tavlen.apple" passes. One dot at the
// end is allowed, two in a row are not, and the prefix must match in case and include its last
// dot.
TEST(LauncherRules, BundleIdentifier) {
  struct Case {
    const char* id;
    bool accepted;
  } cases[] = {
      {"com.tavlen.chatgpt", true},
      {"com.tavlen.cursor", true},
      {"com.tavlen.apple", true},
      {"com.tavlen.x.", true},
      {"com.tavlen.x-1", true},
      {"com.tavlen.a.b-c9", true},
      {"com.tavlen.app", false},
      {"com.tavlen.", false},
      {"com.tavlen.Chat", false},
      {"com.tavlen.a_b", false},
      {"com.tavlen..x", false},
      {"com.tavlen.x..y", false},
      {"org.tavlen.x", false},
      {"Com.tavlen.x", false},
      {"com.tavlen", false},
      {"com.tavlen.caf\xc3\xa9", false},
      {"com.tavlen.a/b", false},
      {"com.tavlen.a b", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_safe_bundle_id(c.id), c.accepted) << c.id;
}

// A lone "." passes, since the rule looks only for an empty name, the launcher's own name, a '/'
// and "..".
TEST(LauncherRules, WrappedName) {
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {
      {"ChatGPT", true},       {".", true},
      {"Cursor Helper", true}, {"TavlenManagedProfile", false},
      {"bin/tool", false},     {"a..b", false},
      {"..", false},           {"", false},
      {"/abs", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_safe_wrapped_name(c.name), c.accepted) << c.name;
}

// A suffix as long as the text still matches, and one that is longer by a single byte must not
// read before the text's start.
TEST(LauncherRules, EndsWith) {
  EXPECT_TRUE(ends_with("/a/Contents/MacOS", "/Contents/MacOS"));
  EXPECT_TRUE(ends_with("/Contents/MacOS", "/Contents/MacOS"));
  EXPECT_TRUE(ends_with("abc", ""));
  EXPECT_FALSE(ends_with("Contents/MacOS", "/Contents/MacOS"));
  EXPECT_FALSE(ends_with("/a/Contents/MacOSX", "/Contents/MacOS"));
  EXPECT_FALSE(ends_with("abc", nullptr));
}

// The raw pointers lead into args, so its strings must stay in place until the result has been
// copied. raw gets no terminating null: argc alone bounds it, and an empty args gives argc 0.
std::vector<std::string> argvFor(const char* bundle, std::vector<std::string> args) {
  std::vector<char*> raw;
  for (auto& a : args)
    raw.push_back(a.data());
  char** out = build_provider_argv("/w/Provider", "--user-data-dir=/h/p", bundle,
                                   static_cast<int>(raw.size()), raw.data());
  std::vector<std::string> v;
  for (char** p = out; *p; ++p)
    v.emplace_back(*p);
  free(out);
  return v;
}

// The order matters as much as the content: the profile argument and "--glass" come before the
// user's arguments. With a user directory on the Cursor copy the profile argument drops out and
// "--glass" moves up to the second slot. "--user-data-dirx" is neither the bare flag nor the form
// with '=', so the profile argument stays.
TEST(LauncherArguments, ProviderVector) {
  using V = std::vector<std::string>;
  const std::string P = "--user-data-dir=/h/p";
  struct Case {
    const char* bundle;
    V args;  // including the program name
    V expected;
  } cases[] = {
      {"com.tavlen.x", {"launcher"}, {"/w/Provider", P}},
      {"com.tavlen.x", {"launcher", "a", "b"}, {"/w/Provider", P, "a", "b"}},
      {"com.tavlen.x",
       {"launcher", "--user-data-dir=/tmp/x"},
       {"/w/Provider", "--user-data-dir=/tmp/x"}},
      {"com.tavlen.x",
       {"launcher", "--user-data-dir", "/tmp/x"},
       {"/w/Provider", "--user-data-dir", "/tmp/x"}},
      {"com.tavlen.x", {"launcher", "--user-data-dirx"}, {"/w/Provider", P, "--user-data-dirx"}},
      // Only the arguments after the program name count.
      {"com.tavlen.x", {"--user-data-dir=/n"}, {"/w/Provider", P}},
      {"com.tavlen.cursor", {"launcher"}, {"/w/Provider", P, "--glass"}},
      {"com.tavlen.cursor", {"launcher", "--classic"}, {"/w/Provider", P, "--classic"}},
      {"com.tavlen.cursor", {"launcher", "--glass"}, {"/w/Provider", P, "--glass"}},
      {"com.tavlen.cursor",
       {"launcher", "--user-data-dir=/u", "f"},
       {"/w/Provider", "--glass", "--user-data-dir=/u", "f"}},
      {"com.tavlen.cursorx", {"launcher"}, {"/w/Provider", P}},
      {"com.tavlen.x", {"launcher", "--glass"}, {"/w/Provider", P, "--glass"}},
      {"com.tavlen.chatgpt",
       {"launcher", "--user-data-dir=/u"},
       {"/w/Provider", "--user-data-dir=/u"}},
      // No program name at all.
      {"com.tavlen.cursor", {}, {"/w/Provider", P, "--glass"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(argvFor(c.bundle, c.args), c.expected) << c.bundle << " with " << c.args.size();
}

class CopyPlistString : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/launcher-test-XXXXXX";
    // mkstemp writes the chosen name into tmpl, which therefore has to be a writable array. Only
    // the name is needed, so the descriptor is closed at once.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }

  plist_file* load(const std::string& body) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. The caller frees the result with plist_file_free.
    std::ofstream(path_) << body;
    return plist_file_read(path_.c_str());
  }

  std::string path_;
};

// 255 bytes and the terminator fill the 256-byte buffer exactly; 256 bytes would need 257.
TEST_F(CopyPlistString, AcceptsOnlyNonEmptyStringsThatFit) {
  std::string fits(255, 'a');
  std::string tooLong(256, 'a');
  // The doubled backslash leaves \000 as an escape in the property list itself, so the parsed
  // string has a NUL between its letters and would look like "a" to a C string reader.
  plist_file* f = load("{ ok = \"" + fits + "\"; long = \"" + tooLong +
                       "\"; empty = \"\"; list = (a); nul = \"a\\000b\"; }");
  ASSERT_NE(f, nullptr);
  char buf[LAUNCHER_NAME_MAX];
  EXPECT_TRUE(copy_plist_string(f, "ok", buf));
  EXPECT_EQ(std::string(buf), fits);
  EXPECT_FALSE(copy_plist_string(f, "long", buf));
  EXPECT_FALSE(copy_plist_string(f, "empty", buf));
  EXPECT_FALSE(copy_plist_string(f, "list", buf));
  EXPECT_FALSE(copy_plist_string(f, "missing", buf));
  EXPECT_FALSE(copy_plist_string(f, "nul", buf));
  plist_file_free(f);
}

// Value b is well under the limit when counted in characters, so accepting it would show that the
// wrong unit was measured.
TEST_F(CopyPlistString, MultiByteTextCountsInUtf8Bytes) {
  // 127 two-byte characters need 254 bytes plus the terminator; 128 need 257.
  std::string e(2 * 127, '\0');
  for (size_t i = 0; i < e.size(); i += 2) {
    e[i] = '\xc3';
    e[i + 1] = '\xa9';
  }
  plist_file* f = load("{ a = \"" + e + "\"; b = \"" + e + "\xc3\xa9\"; }");
  ASSERT_NE(f, nullptr);
  char buf[LAUNCHER_NAME_MAX];
  EXPECT_TRUE(copy_plist_string(f, "a", buf));
  EXPECT_FALSE(copy_plist_string(f, "b", buf));
  plist_file_free(f);
}

}  // namespace
