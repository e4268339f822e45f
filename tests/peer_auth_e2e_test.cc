// The built authorizer judging real peers on real sockets: peer programs placed in the Tavlen
// locations of the test user's home and signed at test time, and the authorizer itself signed
// with the development Developer ID identity. Runs as the ordinary user that run-unprivileged
// makes, since the locations lie in that user's home and peers of root are refused.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <functional>

#include "platform/codesign/codesign.h"
#include "platform/codesign/pki.h"
#include "tests/e2e_support.h"
#include "tests/peer_support.h"

namespace {

const std::string kTestUser = "tavlen-test";

class PeerAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    struct passwd* pw = getpwuid(geteuid());
    if (!pw || pw->pw_name != kTestUser || !std::getenv("TAVLEN_TEST_FILES"))
      GTEST_SKIP() << "runs only as " << kTestUser << " under tests/run-unprivileged";
    home_ = pw->pw_dir;
    pki_ = std::string(std::getenv("TAVLEN_TEST_FILES")) + "/codesign";
    cleanHome();
    team_ = e2e::developmentIdentity();
    authorizer_ = dir_ / "app-tools-peer-auth";
    e2e::placeSigned(e2e::binDir() + "/app-tools-peer-auth", authorizer_, "app-tools-peer-auth", team_);
  }
  void TearDown() override {
    if (!home_.empty())
      cleanHome();
  }
  void cleanHome() {
    std::system(("rm -rf '" + home_ + "/Library/Tavlen' '" + home_ + "/Applications'").c_str());
  }

  void placePeer(const std::string& path, const std::string& identifier,
                 const std::optional<codesign::SigningFiles>& identity) {
    e2e::placeSigned(e2e::binDir() + "/peer-client", path, identifier, identity);
  }

  // Starts the peer through launchPath and has the authorizer judge its connection.
  std::string judge(const std::string& launchPath, std::vector<std::string> extra = {}) {
    e2e::PeerConnection peer(launchPath, dir_.path(), std::move(extra));
    return e2e::verdictOf(authorizer_, peer.fd());
  }

  std::string verdictWith(int fd3) { return e2e::verdictOf(authorizer_, fd3); }

  static std::string refused(const std::string& reason) {
    return "{\"authorized\":false,\"reason\":\"" + reason + "\"}\n";
  }

  e2e::TempDir dir_;
  std::string home_, pki_, authorizer_;
  codesign::SigningFiles team_;
};

const std::string kAuthorized = "{\"authorized\":true}\n";

TEST_F(PeerAuth, InstalledLocations) {
  struct Case {
    std::string location;  // under the home folder
    std::string identifier;
  } cases[] = {
      {"/Library/Tavlen/bin/tavlen", "tavlen"},
      {"/Applications/Tavlen.app/Contents/MacOS/Tavlen", "com.tavlen.app"},
      {"/Applications/Tavlen.app/Contents/MacOS/TavlenApp", "TavlenApp"},
      {"/Applications/Tavlen.app/Contents/Resources/tavlen", "tavlen"},
  };
  for (const Case& c : cases) {
    placePeer(home_ + c.location, c.identifier, team_);
    EXPECT_EQ(judge(home_ + c.location), kAuthorized) << c.location;
    cleanHome();
  }
}

TEST_F(PeerAuth, SymlinkedInstallPath) {
  std::string tool = home_ + "/Applications/Tavlen.app/Contents/Resources/tavlen";
  placePeer(tool, "tavlen", team_);
  e2e::makeDirs(home_ + "/Library/Tavlen/bin");
  ASSERT_EQ(symlink(tool.c_str(), (home_ + "/Library/Tavlen/bin/tavlen").c_str()), 0);
  EXPECT_EQ(judge(home_ + "/Library/Tavlen/bin/tavlen"), kAuthorized);
}

TEST_F(PeerAuth, StrangersAreRefused) {
  std::string installed = home_ + "/Library/Tavlen/bin/tavlen";
  codesign::makeTeamIdentity(dir_ / "other", "OTHERTEAM1", pki_ + "/intermediate.crt",
                             pki_ + "/intermediate.key");
  codesign::SigningFiles otherTeam{dir_ / "other/team.key", dir_ / "other/team.crt",
                                   dir_ / "other/chain.crt"};
  struct Case {
    std::string name;
    std::function<std::string()> place;  // returns the path to start
    std::string reason;
    std::vector<std::string> extra = {};
  } cases[] = {
      {"a copy elsewhere",
       [&] {
         std::string p = dir_ / "Copies/Tavlen.app/Contents/MacOS/Tavlen";
         placePeer(p, "com.tavlen.app", team_);
         return p;
       },
       "peer-path-untrusted:Tavlen.app"},
      {"another team", [&] { placePeer(installed, "tavlen", otherTeam); return installed; },
       "peer-team-mismatch"},
      {"no team: ad hoc", [&] { placePeer(installed, "tavlen", std::nullopt); return installed; },
       "peer-code-invalid"},
      {"tampered after signing",
       [&] {
         placePeer(installed, "tavlen", team_);
         std::string bytes = e2e::readFile(installed);
         bytes[bytes.size() / 3] ^= 0x01;
         e2e::writeFile(installed, bytes, 0755);
         return installed;
       },
       "peer-code-invalid"},
      {"identifier in another case", [&] { placePeer(installed, "Tavlen", team_); return installed; },
       "peer-identifier-untrusted"},
      {"runs another program after connecting",
       [&] { placePeer(installed, "tavlen", team_); return installed; }, "peer-code-invalid",
       {"--exec", "/bin/sleep", "30"}},
  };
  for (const Case& c : cases) {
    std::string start = c.place();
    EXPECT_EQ(judge(start, c.extra), refused(c.reason)) << c.name;
    cleanHome();
  }
}

TEST_F(PeerAuth, WhatIsOnDescriptorThree) {
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  int file = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir_ / "l").c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(verdictWith(e2e::kCloseFd3), refused("missing-inherited-socket"));
  EXPECT_EQ(verdictWith(pipefd[0]), refused("missing-inherited-socket"));
  EXPECT_EQ(verdictWith(file), refused("missing-inherited-socket"));
  EXPECT_EQ(verdictWith(listener), refused("peer-uid-unreadable"));
  // The other end is this test program: not signed at all.
  EXPECT_EQ(verdictWith(pair[0]), refused("peer-code-invalid"));
  for (int fd : {pipefd[0], pipefd[1], file, listener, pair[0], pair[1]})
    close(fd);
}

TEST_F(PeerAuth, TheAuthorizerMustBeOurs) {
  placePeer(home_ + "/Library/Tavlen/bin/tavlen", "tavlen", team_);
  struct Case {
    std::string name;
    std::string identifier;
    std::optional<codesign::SigningFiles> identity;
    std::string reason;
  } cases[] = {
      {"ad hoc, as built", "app-tools-peer-auth", std::nullopt, "helper-team-unreadable"},
      {"another identifier", "peer-auth", team_, "helper-identifier-unexpected"},
  };
  for (const Case& c : cases) {
    std::string copy = dir_ / ("auth-" + c.identifier);
    e2e::placeSigned(e2e::binDir() + "/app-tools-peer-auth", copy, c.identifier, c.identity);
    authorizer_ = copy;
    EXPECT_EQ(judge(home_ + "/Library/Tavlen/bin/tavlen"), refused(c.reason)) << c.name;
  }
}

}  // namespace
