/*
 * Runs the authorizer's checks against a fake platform and a throwaway home folder, so the
 * verdicts do not depend on the machine's sockets or signatures. The Authorize test starts from a
 * platform on which everything passes, changes it case by case and compares the reason that comes
 * back. The PathAllowed test calls the location functions directly on real files and links,
 * because the fake decides whether a path holds the code's file from device and inode. The Verdict
 * tests need no platform: they pin the JSON line and the cutting of path components.
 */
#include "peer_auth/peer_auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

namespace {

// A home folder with a Tavlen installation in it, removed afterwards.
class Home {
 public:
  // The path is made canonical before anything is built on it: where /tmp is itself a link, as on
  // macOS, the unresolved text would differ from what realpath gives for the same files, and the
  // location tests compare text.
  Home() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/peer-auth-home-XXXXXX";
    path_ = realpathOf(mkdtemp(tmpl));
    make(path_ + "/Library/Tavlen/bin");
    // One byte is enough, as the fake compares files by device and inode and their contents play
    // no part.
    std::ofstream(path_ + "/Library/Tavlen/bin/tavlen") << "x";
    make(path_ + "/Applications/Tavlen.app/Contents/MacOS");
    make(path_ + "/Applications/Tavlen.app/Contents/Resources");
    std::ofstream(path_ + "/Applications/Tavlen.app/Contents/MacOS/Tavlen") << "x";
    std::ofstream(path_ + "/Applications/Tavlen.app/Contents/Resources/tavlen") << "x";
    // A bundle with the same name outside the installed locations. Its executable also serves as
    // the other file, with an inode of its own, in the cases where the path text is right but the
    // file is not.
    make(path_ + "/Elsewhere/Tavlen.app/Contents/MacOS");
    std::ofstream(path_ + "/Elsewhere/Tavlen.app/Contents/MacOS/Tavlen") << "x";
  }
  ~Home() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Gives the input back unchanged when it cannot be resolved, for instance because nothing exists
  // there.
  static std::string realpathOf(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : p;
  }
  static void make(const std::string& p) { std::system(("mkdir -p '" + p + "'").c_str()); }

 private:
  std::string path_;
};

// Everything a check can see, set to pass; each case spoils one thing.
struct FakePlatform : PeerAuthPlatform {
  // The defaults describe code that is valid and meets its requirement; the test fills in info and
  // file. With file left empty, stat fails and is_code_file answers false for every path.
  struct FakeCode : Code {
    bool valid = true;
    bool infoReadable = true;
    SigningInfo info;
    bool developerId = true;  // meets the Developer ID requirement of its team
    std::string file;         // the file it was validated from
  };
  struct FakeRequirement : Requirement {
    std::string text;
  };

  bool socket = true;
  bool peerEuidReadable = true;
  // The four agree and are not 0, because the "root peer" case expects a refusal even when all
  // four are 0 together.
  uid_t peerUid = 501, uid = 501, euid = 501, tokenUid = 501;
  int tokenLength = 32;
  std::optional<std::string> home;
  bool selfPresent = true;
  // These are templates: copy_self and copy_guest hand out copies, so a case has to change them
  // before authorize runs.
  FakeCode self, guest;
  bool guestPresent = true;
  bool requirementCompiles = true;
  // The text of the last requirement passed to check_validity, kept so that a test can compare it
  // in full.
  std::string requirementSeen;

  bool is_socket(int) override { return socket; }
  // The uid is written even when the call reports failure. A check that ignored the result would
  // find a matching 501 and pass, so the "no peer credentials" case really tests the result.
  bool peer_euid(int, uid_t* e) override {
    *e = peerUid;
    return peerEuidReadable;
  }
  uid_t real_uid() override { return uid; }
  uid_t effective_uid() override { return euid; }
  // Fills 32 bytes whatever size says, so the caller's buffer must hold that many. The zeros carry
  // no meaning, as token_euid ignores them, and a length of 31 or -1 is told apart by the returned
  // value alone.
  int peer_token(int, uint8_t* t, size_t) override {
    std::memset(t, 0, 32);
    return tokenLength;
  }
  uid_t token_euid(const uint8_t*) override { return tokenUid; }
  std::optional<std::string> home_directory(uid_t) override { return home; }
  std::unique_ptr<Code> copy_self() override {
    return selfPresent ? std::make_unique<FakeCode>(self) : nullptr;
  }
  // Without a requirement the valid flag decides. With one, the code must also count as Developer
  // ID code, share the team of self, and be judged by a text that names that team.
  bool check_validity(Code& code, const Requirement* r) override {
    auto& c = static_cast<FakeCode&>(code);
    if (!r)
      return c.valid;
    requirementSeen = static_cast<const FakeRequirement*>(r)->text;
    // The quotes are part of what is searched for, so a longer team that merely contains this one
    // does not count as a match.
    bool forOwnTeam =
        requirementSeen.find("\"" + self.info.team.value_or("") + "\"") != std::string::npos;
    // A guest without a team fails here too, since an empty optional does not equal "TEAM000001".
    return c.valid && c.developerId && c.info.team == self.info.team && forOwnTeam;
  }
  bool copy_signing_information(Code& code, SigningInfo* info) override {
    auto& c = static_cast<FakeCode&>(code);
    *info = c.info;
    return c.infoReadable;
  }
  // The size is checked as well, so passing on anything but the full 32-byte token finds no guest.
  std::unique_ptr<Code> copy_guest(const uint8_t*, size_t size) override {
    return guestPresent && size == 32 ? std::make_unique<FakeCode>(guest) : nullptr;
  }
  std::unique_ptr<Requirement> create_requirement(const char* text) override {
    if (!requirementCompiles)
      return nullptr;
    auto r = std::make_unique<FakeRequirement>();
    r->text = text;
    return r;
  }
  // Files of the test's home folder stand for the code, compared as the system does.
  bool is_code_file(Code& code, const char* path) override {
    // stat follows links, so a link counts as the file it leads to, and a missing file on either
    // side gives false.
    struct stat a, b;
    return stat(static_cast<FakeCode&>(code).file.c_str(), &a) == 0 && stat(path, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  std::string mainExecutable = "Tavlen";
  // snprintf returns the length without the closing NUL, hence the strict comparison.
  // "/A.app/Contents/MacOS/Tavlen" has 28 characters: it fits a size of 29 but not one of 28.
  bool bundle_executable(const char* bundle, char* path, size_t size) override {
    return snprintf(path, size, "%s/Contents/MacOS/%s", bundle, mainExecutable.c_str()) <
           static_cast<int>(size);
  }
};

// Descriptor 3 need not be open, because the fake ignores the number. The result may point into
// buf, which must therefore hold 80 bytes and outlive the use of the reason.
const char* run(FakePlatform& p, char* buf) {
  return authorize(p, 3, buf, PEER_AUTH_REASON_MAX + 1);
}

TEST(Authorize, EachCheckHasItsReason) {
  Home home;
  // Builds a new platform on each call, so what one case spoils cannot leak into the next. The
  // guest's path text and its file agree here; cases pull them apart.
  auto good = [&] {
    FakePlatform p;
    p.home = home.path();
    p.self.info = {"app-tools-peer-auth", "TEAM000001", "/x/app-tools-peer-auth"};
    p.guest.info = {"tavlen", "TEAM000001", home.path() + "/Library/Tavlen/bin/tavlen"};
    p.guest.file = home.path() + "/Library/Tavlen/bin/tavlen";
    return p;
  };
  // Some cases change several fields to isolate one check: "another user" moves the peer's and the
  // token's uid together, so the two still agree and the refusal must come from comparing with the
  // own uid. For the own team, the ten characters of "TEAM000001" pass while nine and sixteen are
  // refused.
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> spoil;
    std::optional<std::string> reason;  // nullopt: authorized
  } cases[] = {
      {"all good", [](FakePlatform&) {}, std::nullopt},
      {"not a socket", [](FakePlatform& p) { p.socket = false; }, "missing-inherited-socket"},
      {"no peer credentials", [](FakePlatform& p) { p.peerEuidReadable = false; },
       "peer-uid-unreadable"},
      {"another user", [](FakePlatform& p) { p.peerUid = p.tokenUid = 502; }, "peer-uid-mismatch"},
      {"real and effective differ", [](FakePlatform& p) { p.uid = 502; }, "peer-uid-mismatch"},
      {"root peer", [](FakePlatform& p) { p.peerUid = p.uid = p.euid = p.tokenUid = 0; },
       "peer-uid-mismatch"},
      {"short token", [](FakePlatform& p) { p.tokenLength = 31; }, "audit-token-unreadable"},
      {"no token", [](FakePlatform& p) { p.tokenLength = -1; }, "audit-token-unreadable"},
      {"token of another user", [](FakePlatform& p) { p.tokenUid = 503; },
       "audit-token-uid-mismatch"},
      {"no own code", [](FakePlatform& p) { p.selfPresent = false; }, "helper-identity-unreadable"},
      {"own code invalid", [](FakePlatform& p) { p.self.valid = false; },
       "helper-identity-invalid"},
      {"own info unreadable", [](FakePlatform& p) { p.self.infoReadable = false; },
       "helper-team-unreadable"},
      {"own code without team", [](FakePlatform& p) { p.self.info.team.reset(); },
       "helper-team-unreadable"},
      {"own code without identifier", [](FakePlatform& p) { p.self.info.identifier.reset(); },
       "helper-team-unreadable"},
      {"own identifier", [](FakePlatform& p) { p.self.info.identifier = "tavlen"; },
       "helper-identifier-unexpected"},
      {"own team too short", [](FakePlatform& p) { p.self.info.team = "TEAM00001"; },
       "helper-team-invalid"},
      {"own team too long", [](FakePlatform& p) { p.self.info.team = std::string(16, 'T'); },
       "helper-team-invalid"},
      {"no guest", [](FakePlatform& p) { p.guestPresent = false; }, "peer-code-unreadable"},
      {"guest invalid", [](FakePlatform& p) { p.guest.valid = false; }, "peer-code-invalid"},
      {"guest info unreadable", [](FakePlatform& p) { p.guest.infoReadable = false; },
       "peer-signing-info-unreadable"},
      {"guest without path", [](FakePlatform& p) { p.guest.info.path.reset(); },
       "peer-signing-info-unreadable"},
      {"guest of another team", [](FakePlatform& p) { p.guest.info.team = "TEAM000002"; },
       "peer-team-mismatch"},
      {"guest team too long", [](FakePlatform& p) { p.guest.info.team = std::string(20, 'T'); },
       "peer-team-mismatch"},
      {"guest without team", [](FakePlatform& p) { p.guest.info.team.reset(); },
       "peer-code-invalid"},
      {"identifier in another case", [](FakePlatform& p) { p.guest.info.identifier = "Tavlen"; },
       "peer-identifier-untrusted"},
      {"path gone", [&](FakePlatform& p) { p.guest.info.path = home.path() + "/missing"; },
       "peer-path-unreadable"},
      {"path elsewhere",
       [&](FakePlatform& p) { p.guest.info.path = home.path() + "/Elsewhere/Tavlen.app"; },
       "peer-path-untrusted:Tavlen.app"},
      {"no home", [&](FakePlatform& p) { p.home.reset(); }, "peer-path-untrusted:tavlen"},
      {"the installed path holds another file",
       [&](FakePlatform& p) {
         // The signing information still gives the installed path, so its text passes; the refusal
         // comes from the inode of the file behind the code.
         p.guest.file = home.path() + "/Elsewhere/Tavlen.app/Contents/MacOS/Tavlen";
       },
       "peer-path-untrusted:tavlen"},
      {"requirement not met", [](FakePlatform& p) { p.guest.developerId = false; },
       "peer-code-invalid"},
      {"requirement not made", [](FakePlatform& p) { p.requirementCompiles = false; },
       "peer-code-invalid"},
  };
  for (const Case& c : cases) {
    FakePlatform p = good();
    c.spoil(p);
    char buf[PEER_AUTH_REASON_MAX + 1];
    const char* reason = run(p, buf);
    // A null reason becomes nullopt before the comparison, so "authorized" can be told from any
    // text, and texts are compared by content and not by pointer.
    EXPECT_EQ(reason ? std::optional<std::string>(reason) : std::nullopt, c.reason) << c.name;
  }
  FakePlatform p = good();
  char buf[PEER_AUTH_REASON_MAX + 1];
  run(p, buf);
  // Compared in full because the fake looks just for the quoted team: it would still accept a text
  // that had lost its anchor or certificate clauses.
  EXPECT_EQ(p.requirementSeen,
            "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
            "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
            "leaf[subject.OU] = \"TEAM000001\"");
}

TEST(PathAllowed, HomeLocations) {
  Home home;
  const std::string h = home.path();
  const std::string app = h + "/Applications/Tavlen.app";
  std::string link = h + "/link-to-resources";
  // The link lies outside the bundle and leads to the tool inside it, which lets the checks
  // further down tell a path's text from the place it resolves to.
  ASSERT_EQ(symlink((app + "/Contents/Resources/tavlen").c_str(), link.c_str()), 0);
  // The cases vary the path text, the file behind the code and the home folder separately. A
  // missing home, "/" and a relative one are all refused, even when the peer's file is the
  // installed one.
  struct Case {
    std::string peer;
    std::string file;  // the file the peer's code was validated from; empty: the peer path
    std::optional<std::string> home;
    bool allowed;
  } cases[] = {
      {h + "/Library/Tavlen/bin/tavlen", "", h, true},
      {app, app + "/Contents/MacOS/Tavlen", h, true},
      {app + "/Contents/MacOS/Tavlen", "", h, true},
      {app + "/Contents/Resources/tavlen", "", h, true},
      {h + "/Elsewhere/Tavlen.app", h + "/Elsewhere/Tavlen.app/Contents/MacOS/Tavlen", h, false},
      {h + "/Library/Tavlen/bin/tavlen", "", std::nullopt, false},
      {h + "/Library/Tavlen/bin/tavlen", "", "/", false},
      {h + "/Library/Tavlen/bin/tavlen", "", "relative", false},
      {"relative/tavlen", "", h, false},
      // The right text, but the location holds another file than the one judged: a copy
      // whose folder was swapped for a link to the installation.
      {h + "/Library/Tavlen/bin/tavlen", h + "/Elsewhere/Tavlen.app/Contents/MacOS/Tavlen", h,
       false},
      {app + "/Contents/MacOS/Tavlen", h + "/Elsewhere/Tavlen.app/Contents/MacOS/Tavlen", h, false},
      {app, h + "/Elsewhere/Tavlen.app/Contents/MacOS/Tavlen", h, false},
      // The bundle stands for its main executable only.
      {app, app + "/Contents/Resources/tavlen", h, false},
  };
  for (const Case& c : cases) {
    FakePlatform p;
    // An empty file means that the code was validated from the peer path itself. Cases whose peer
    // is a bundle folder name the executable instead, as the folder has a different inode.
    p.guest.file = c.file.empty() ? c.peer : c.file;
    EXPECT_EQ(path_allowed(p, p.guest, c.peer.c_str(), c.home ? c.home->c_str() : nullptr),
              c.allowed)
        << c.peer << " holding " << p.guest.file;
  }
  // An installed link to the application's tool names the tool.
  FakePlatform p;
  p.guest.file = app + "/Contents/Resources/tavlen";
  // The candidate is resolved first: the link turns into the path of the tool, which equals the
  // peer path, and the file there is the guest's.
  EXPECT_TRUE(installed_binary_matches(p, p.guest, p.guest.file.c_str(), link.c_str()));
  // The peer path is compared as given, so callers must resolve it beforehand. Here the link's own
  // text is held against the resolved tool path and does not match.
  EXPECT_FALSE(
      installed_binary_matches(p, p.guest, link.c_str(), link.c_str()));  // compared after realpath
  EXPECT_FALSE(installed_binary_matches(p, p.guest, h.c_str(), "relative"));
  // A bundle whose Info.plist names another main executable does not stand for this one.
  p.guest.file = app + "/Contents/MacOS/Tavlen";
  // The fake now gives Contents/MacOS/TavlenApp as the bundle's executable. No such file exists in
  // the home folder, so it cannot be the guest's file, although the bundle path is right.
  p.mainExecutable = "TavlenApp";
  EXPECT_FALSE(path_is_allowed_app(p, p.guest, app.c_str(), app.c_str()));
}

TEST(Verdict, IsOneValidJsonLine) {
  EXPECT_EQ(verdict_line(nullptr), "{\"authorized\":true}\n");
  EXPECT_EQ(verdict_line("peer-uid-mismatch"),
            "{\"authorized\":false,\"reason\":\"peer-uid-mismatch\"}\n");
  EXPECT_EQ(
      verdict_line("peer-path-untrusted:a\"b\\c\nd\x01"),
      "{\"authorized\":false,\"reason\":\"peer-path-untrusted:a\\\"b\\\\c\\u000ad\\u0001\"}\n");
}

// The prefix "peer-path-untrusted:" takes 20 of the 79 bytes and leaves 59 for the component, so
// 100 n's are cut to 59. A path ending in a slash has an empty last component and is reported
// whole. Malformed bytes are replaced one by one, so the three bytes of an encoded surrogate give
// three U+FFFD.
TEST(Verdict, PathReasonIsCutAtACharacter) {
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/a/b/Copy.app", "peer-path-untrusted:Copy.app"},
      {"/a/b/", "peer-path-untrusted:/a/b/"},
      {"noslash", "peer-path-untrusted:noslash"},
      {"/x/" + std::string(100, 'n'), "peer-path-untrusted:" + std::string(59, 'n')},
      // 58 bytes of 'n' leave one byte: a two-byte character does not fit and is left out.
      {"/x/" + std::string(58, 'n') + "\xC3\xA9", "peer-path-untrusted:" + std::string(58, 'n')},
      {"/x/bad\xFF\xFE", "peer-path-untrusted:bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/x/\xED\xA0\x80", "peer-path-untrusted:\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // One byte more than the longest reason, for the closing NUL.
    char buf[PEER_AUTH_REASON_MAX + 1];
    untrusted_path_reason(c.path.c_str(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf), c.reason) << c.path;
    EXPECT_LE(std::strlen(buf), 79u);
  }
}

}  // namespace
