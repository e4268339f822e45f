// Peers of other users, which only a test started as root can make: the authorizer runs as the
// ordinary test user, its peer as root or as another user.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "tests/e2e_support.h"
#include "tests/peer_support.h"

using namespace tavlen;

namespace {

// Signs the authorizer and its peer with the same team files, then has the authorizer judge peers
// whose user differs from its own. For each case a PeerConnection starts the peer and holds the
// accepted socket, which the authorizer, started through setpriv as tavlen-test, gets as
// descriptor 3. A refusal is a normal answer: JSON on standard output, nothing on standard error
// and status 0.
TEST(PeerUsers, OnlyTheSameUserPasses) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to start peers of other users";
  ASSERT_EQ(std::system((std::string(TAVLEN_TESTS_DIR) + "/ensure-test-user").c_str()), 0);
  // getpwnam answers in one static record: keep the ids, not the records.
  struct Ids {
    uid_t uid;
    gid_t gid;
  };
  auto idsOf = [](const char* name) {
    struct passwd* pw = getpwnam(name);
    return pw ? std::optional<Ids>(Ids{pw->pw_uid, pw->pw_gid}) : std::nullopt;
  };
  std::optional<Ids> tester = idsOf("tavlen-test");
  std::optional<Ids> nobody = idsOf("nobody");
  ASSERT_TRUE(tester && nobody);
  e2e::TempDir dir;
  // The other users must be able to enter this folder to run the programs and reach the socket.
  chmod(dir.path().c_str(), 0755);
  std::string authorizer = dir / "app-tools-peer-auth";
  std::string peer = dir / "tavlen";
  std::string pki = std::string(TAVLEN_CODESIGN_DIR);
  codesign::SigningFiles team{pki + "/team.key", pki + "/team.crt", pki + "/chain.crt"};
  e2e::placeSigned(e2e::binDir() + "/app-tools-peer-auth", authorizer, "app-tools-peer-auth", team);
  e2e::placeSigned(e2e::binDir() + "/peer-client", peer, "tavlen", team);

  auto as = [](const Ids& who) {
    // setpriv also drops root's supplementary groups, then replaces itself with the command, so
    // the spawned process id becomes the peer's own.
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(who.uid),
                                    "--regid=" + std::to_string(who.gid), "--clear-groups", "--"};
  };
  struct Case {
    std::string name;
    std::vector<std::string> peerCommand;
  } cases[] = {
      {"a peer running as root", {peer}},
      {"a peer of another user",
       [&] {
         auto c = as(*nobody);
         c.push_back(peer);
         return c;
       }()},
  };
  for (const Case& c : cases) {
    // The destructor ends this peer after each round, before the next one binds the same socket
    // path.
    e2e::PeerConnection connection(c.peerCommand, dir.path(), {});
    e2e::Run judge{"/usr/bin/setpriv", as(*tester), {}, ""};
    judge.argv.push_back(authorizer);
    judge.fd3 = connection.fd();
    e2e::Result r = e2e::run(judge);
    EXPECT_EQ(r.out, "{\"authorized\":false,\"reason\":\"peer-uid-mismatch\"}\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

}  // namespace
