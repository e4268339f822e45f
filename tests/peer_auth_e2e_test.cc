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

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/codesign/codesign.h"
#include "platform/codesign/pki.h"
#include "tests/e2e_support.h"
#include "tests/peer_support.h"

using namespace tavlen;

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
    e2e::placeSigned(e2e::binDir() + "/app-tools-peer-auth", authorizer_, "app-tools-peer-auth",
                     team_);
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

  // An application bundle whose Info.plist names mainName as its main executable.
  static void writeInfoPlist(const std::string& app, const std::string& mainName) {
    e2e::makeDirs(app + "/Contents");
    e2e::writeFile(
        app + "/Contents/Info.plist",
        "{ CFBundleIdentifier = com.tavlen.app; CFBundleExecutable = \"" + mainName + "\"; }");
  }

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
    writeInfoPlist(home_ + "/Applications/Tavlen.app", "Tavlen");
    EXPECT_EQ(judge(home_ + c.location), kAuthorized) << c.location;
    cleanHome();
  }
}

// Only the executable a bundle's Info.plist names stands for the bundle; any other executable
// in it is judged by its own path.
TEST_F(PeerAuth, OnlyTheMainExecutableStandsForTheBundle) {
  const std::string app = home_ + "/Applications/Tavlen.app";
  struct Case {
    std::optional<std::string> mainName;  // nullopt: no Info.plist
    std::string runs;                     // in Contents/MacOS
    std::string verdict;
  } cases[] = {
      {"Tavlen", "Tavlen", kAuthorized},
      {"Tavlen", "AnyHelper", refused("peer-path-untrusted:AnyHelper")},
      {"Other", "AnyHelper", refused("peer-path-untrusted:AnyHelper")},
      {std::nullopt, "AnyHelper", refused("peer-path-untrusted:AnyHelper")},
      {"AnyHelper", "AnyHelper", kAuthorized},
  };
  for (const Case& c : cases) {
    placePeer(app + "/Contents/MacOS/Tavlen", "com.tavlen.app", team_);
    placePeer(app + "/Contents/MacOS/Other", "com.tavlen.app", team_);
    placePeer(app + "/Contents/MacOS/AnyHelper", "com.tavlen.app", team_);
    if (c.mainName)
      writeInfoPlist(app, *c.mainName);
    EXPECT_EQ(judge(app + "/Contents/MacOS/" + c.runs), c.verdict)
        << c.runs << " with main executable " << c.mainName.value_or("(none)");
    cleanHome();
  }
}

// A genuine signed copy runs from a folder of ours while the folder is swapped, again and again,
// with a link to the installed location (renameat2 RENAME_EXCHANGE): whatever moment the
// authorizer looks, the copy's path never lends it the installation's trust. A genuine
// installed program started through such a folder stays authorized.
TEST_F(PeerAuth, SwappedFoldersLendNoTrust) {
  struct Race {
    std::string name;
    std::string installed;  // the genuine file, under the home folder
    std::string swapped;    // the folder swapped, under ours
    std::string target;     // what the link points to, under the home folder
    std::string runs;       // the copy, below the swapped folder
  } races[] = {
      {"installed tool", "/Library/Tavlen/bin/tavlen", "x/d", "/Library/Tavlen/bin", "tavlen"},
      {"application bundle", "/Applications/Tavlen.app/Contents/MacOS/Tavlen", "y/Tavlen.app",
       "/Applications/Tavlen.app", "Contents/MacOS/Tavlen"},
  };
  const int kAttempts = 150;
  for (const Race& r : races) {
    const std::string identifier = r.installed.ends_with("/tavlen") ? "tavlen" : "com.tavlen.app";
    placePeer(home_ + r.installed, identifier, team_);
    writeInfoPlist(home_ + "/Applications/Tavlen.app", "Tavlen");
    const std::string folder = dir_ / r.swapped;
    const std::string parent = folder.substr(0, folder.rfind('/'));
    placePeer(folder + "/" + r.runs, identifier, team_);
    writeInfoPlist(dir_ / "y/Tavlen.app", "Tavlen");
    const std::string link = parent + "/link";
    ASSERT_EQ(symlink((home_ + r.target).c_str(), link.c_str()), 0);

    for (bool genuine : {false, true}) {
      // The genuine case starts the installed program through the link while it is swapped.
      e2e::PeerConnection peer(genuine ? link + "/" + r.runs : folder + "/" + r.runs, dir_.path());
      std::atomic<bool> stop{false};
      std::atomic<long> swaps{0};
      std::thread swapper([&] {
        while (!stop) {
          if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
            ++swaps;
        }
      });
      // A few hundred attempts, or as many as fit in a few seconds where each verdict is slow
      // (the sanitizer build): the bound is on the work, nothing here is timed.
      int authorized = 0, attempts = 0;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(genuine ? 5 : 20);
      for (; attempts < (genuine ? kAttempts / 5 : kAttempts) &&
             (attempts < 10 || std::chrono::steady_clock::now() < until);
           ++attempts)
        authorized += verdictWith(peer.fd()) == kAuthorized;
      stop = true;
      swapper.join();
      // Leave the folder where it was.
      if (swaps % 2) {
        ASSERT_EQ(renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
      }
      EXPECT_GT(swaps, 0) << r.name;
      if (genuine)
        EXPECT_EQ(authorized, attempts) << r.name << ": the installed program itself";
      else
        EXPECT_EQ(authorized, 0) << r.name << ": a copy was authorized through a swapped folder";
    }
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
         writeInfoPlist(dir_ / "Copies/Tavlen.app", "Tavlen");
         return p;
       },
       "peer-path-untrusted:Tavlen.app"},
      {"another team",
       [&] {
         placePeer(installed, "tavlen", otherTeam);
         return installed;
       },
       "peer-team-mismatch"},
      {"no team: ad hoc",
       [&] {
         placePeer(installed, "tavlen", std::nullopt);
         return installed;
       },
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
      {"identifier in another case",
       [&] {
         placePeer(installed, "Tavlen", team_);
         return installed;
       },
       "peer-identifier-untrusted"},
      {"runs another program after connecting",
       [&] {
         placePeer(installed, "tavlen", team_);
         return installed;
       },
       "peer-code-invalid",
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
  int datagrams[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
  // Connected TCP and UDP sockets on the loopback: no peer as the platform knows one.
  auto loopback = [](int type, int* other) {
    int server = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(server, 1), 0);
    }
    int client = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    *other = server;
    if (type == SOCK_STREAM) {
      *other = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      close(server);
    }
    return client;
  };
  int tcpServer, udpServer;
  int tcp = loopback(SOCK_STREAM, &tcpServer);
  int udp = loopback(SOCK_DGRAM, &udpServer);
  EXPECT_EQ(verdictWith(tcp), refused("peer-uid-unreadable")) << "TCP";
  EXPECT_EQ(verdictWith(tcpServer), refused("peer-uid-unreadable")) << "TCP, accepted end";
  EXPECT_EQ(verdictWith(udp), refused("peer-uid-unreadable")) << "UDP";
  EXPECT_EQ(verdictWith(datagrams[0]), refused("peer-uid-unreadable")) << "UNIX datagrams";
  for (int fd : {datagrams[0], datagrams[1], tcp, tcpServer, udp, udpServer})
    close(fd);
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

TEST(PeerAuthProgram, CarriesItsMarker) {
  std::string image = e2e::readFile(e2e::binDir() + "/app-tools-peer-auth");
  EXPECT_NE(image.find("TAVLEN_CODEX_APP_TOOLS_PEER_AUTH_V1"), std::string::npos);
}

}  // namespace
