/*
 * Runs CommandLine::main in the test process over three pipes and checks the exit status, both
 * output streams and the calls that reached a fake keychain. The helper run feeds the input and
 * collects the output on threads while main works on the calling thread, then closes the pipe ends
 * in an order that lets every thread finish. Later tests force keychain statuses, and the last one
 * also passes hooks that count their calls, to show which requests go on to the agent and which
 * end here.
 */
#include "credentials/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <new>
#include <thread>

#include "credentials/account_credential_store.h"
#include "platform/testing/fake_keychain.h"

namespace tavlen::credentials {
namespace {

using keychain::errSecInteractionNotAllowed;
using keychain::errSecNotAvailable;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Returns only at end of file or on a read error. End of file comes once the write end is closed,
// so run must close its write ends before it joins the readers.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the command line with the given input on pipes, as the program would see them.
Outcome run(std::vector<std::string> args, const std::string& input, fakes::FakeKeychain& k,
            const AgentHooks& agent = {}) {
  signal(SIGPIPE, SIG_IGN);  // input the command line leaves unread
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  // The input is written from a thread of its own because the largest, 200000 bytes, is more than
  // a pipe normally holds: writing it before main starts reading would block for good.
  std::thread feeder([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t w = write(in[1], input.data() + done, input.size() - done);
      // Once the read end is closed the write fails, as SIGPIPE is ignored, and the rest of the
      // input is dropped.
      if (w <= 0)
        break;
      done += static_cast<size_t>(w);
    }
    // readValue takes only end of file as the end of the value, so without this close a "set"
    // within the limit would never return.
    close(in[1]);
  });
  std::string o, e;
  std::thread outReader([&] { o = drain(out[0]); });
  std::thread errReader([&] { e = drain(err[0]); });
  int status = CommandLine::main(args, in[0], out[1], err[1], k, agent);
  close(out[1]);
  close(err[1]);
  // Unread input must not keep the feeder waiting.
  close(in[0]);
  // The threads hold references to locals of this function, so all three must have ended before it
  // returns.
  feeder.join();
  outReader.join();
  errReader.join();
  close(out[0]);
  close(err[0]);
  return {status, o, e};
}

const std::string kFailure = "Tavlen operating-system credential access is unavailable\n";

TEST(CommandLine, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
    // 0 shows that a request was refused before the keychain was asked. Setting a name that is not
    // stored yet takes two calls.
    size_t keychainCalls;
  } cases[] = {
      {{"--version"}, "", 0, "tavlen.account-credential-store.v1\n", "", 0},
      {{"--version", "x"}, "", 2, "", kFailure, 0},
      {{}, "", 2, "", kFailure, 0},
      {{"get"}, "", 2, "", kFailure, 0},
      {{"get", "alice", "extra"}, "", 2, "", kFailure, 0},
      {{"account-credential-agent", "x"}, "", 2, "", kFailure, 0},
      {{"GET", "alice"}, "", 2, "", kFailure, 0},
      {{"get", "nobody"}, "", 0, "", "", 1},
      {{"get", "stored"}, "", 0, std::string("a\0\xff\n", 4), "", 1},
      {{"set", "alice"}, "", 2, "", kFailure, 0},
      {{"set", "alice"}, "value\n", 0, "", "", 2},
      {{"set", "alice"}, std::string(32768, 'v'), 0, "", "", 2},
      {{"set", "alice"}, std::string(32769, 'v'), 2, "", kFailure, 0},
      {{"set", "alice"}, std::string(200000, 'v'), 2, "", kFailure, 0},
      {{"set", "bad name"}, "value", 2, "", kFailure, 0},
      {{"delete", "nobody"}, "", 0, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " with " + std::to_string(c.input.size()) +
                 " bytes");
    fakes::FakeKeychain k;
    // The length is given because the bytes include a NUL, at which a plain literal would be cut
    // to "a".
    k.items["stored"] = secure::SecretBytes(std::string("a\0\xff\n", 4));
    Outcome o = run(c.args, c.input, k);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(k.calls.size(), c.keychainCalls);
  }
}

TEST(CommandLine, SetStoresTheInputByteForByte) {
  fakes::FakeKeychain k;
  std::string value("line\0\xff\n", 7);
  ASSERT_EQ(run({"set", "alice"}, value, k).status, 0);
  EXPECT_EQ(k.items.at("alice"), secure::SecretBytes(value));
  EXPECT_EQ(run({"get", "alice"}, "", k).out, value);
}

TEST(CommandLine, EveryKeychainFailureLooksTheSame) {
  // These runs have no forward hook, so even the status that would go to the agent ends as the
  // common failure.
  for (keychain::Status s : {errSecInteractionNotAllowed, errSecNotAvailable, -1}) {
    fakes::FakeKeychain k;
    k.forced["copyMatching"] = s;
    Outcome o = run({"get", "alice"}, "", k);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, kFailure);
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace tavlen::credentials

namespace tavlen::credentials {
namespace {

// The agent's part: forwarded requests and the agent mode, over hooks that record their calls.
TEST(CommandLineAgent, FallbackAndAgentMode) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // 0 forces nothing and leaves the fake keychain to answer by itself.
    keychain::Status keychainStatus;  // what the keychain answers to the first call
    enum { kAnswers, kPlatformError, kOtherException } agent;
    int status;
    std::string out;
    int forwarded;
    int agentRuns;
  } cases[] = {
      {"refused get answered by the agent",
       {"get", "alice"},
       errSecInteractionNotAllowed,
       Case::kAnswers,
       0,
       std::string("ag\0ent", 6),
       1,
       0},
      {"refused set answered by the agent",
       {"set", "alice"},
       errSecInteractionNotAllowed,
       Case::kAnswers,
       0,
       "",
       1,
       0},
      {"the agent fails too",
       {"get", "alice"},
       errSecInteractionNotAllowed,
       Case::kPlatformError,
       2,
       "",
       1,
       0},
      {"the road to the agent throws something else",
       {"get", "alice"},
       errSecInteractionNotAllowed,
       Case::kOtherException,
       2,
       "",
       1,
       0},
      {"other keychain failures stay here",
       {"get", "alice"},
       errSecNotAvailable,
       Case::kAnswers,
       2,
       "",
       0,
       0},
      {"agent mode", {"account-credential-agent"}, 0, Case::kAnswers, 2, "", 0, 1},
      {"agent word with another argument",
       {"account-credential-agent", "x"},
       0,
       Case::kAnswers,
       2,
       "",
       0,
       0},
  };
  for (const Case& c : cases) {
    fakes::FakeKeychain k;
    if (c.keychainStatus) {
      // A get meets the refusal in copyMatching and a set in update, so forcing both serves either
      // action.
      k.forced["copyMatching"] = c.keychainStatus;
      k.forced["update"] = c.keychainStatus;
    }
    int forwarded = 0, agentRuns = 0;
    std::string forwardedValue;
    AgentHooks agent{
        [&](const std::string&, const std::string&, const std::optional<secure::SecretBytes>& v) {
          // Counted before the hook can throw, so a failed forward still shows as 1.
          ++forwarded;
          if (v)
            forwardedValue.assign(reinterpret_cast<const char*>(v->data()), v->size());
          // This is the very code that causes forwarding. It is thrown from inside main's handler,
          // which does not catch it again, so the count stays at 1.
          if (c.agent == Case::kPlatformError)
            throw platform::Error(accountErrorDomain, errSecInteractionNotAllowed, "relayed");
          // Not a platform::Error, so it is main's catch-all that has to turn it into the fixed
          // line and status 2.
          if (c.agent == Case::kOtherException)
            throw std::bad_alloc();
          // A get prints these six bytes, NUL included; for a set main drops them, and the
          // expected output is empty.
          return secure::SecretBytes(std::string("ag\0ent", 6));
        },
        [&] {
          // The returned error is thrown by main, so agent mode that could not start ends with
          // status 2.
          ++agentRuns;
          return platform::Error(accountErrorDomain, kDesktopSessionCode, "no session");
        }};
    Outcome o = run(c.args, "the value", k, agent);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, o.status ? kFailure : "") << c.name;
    EXPECT_EQ(forwarded, c.forwarded) << c.name;
    EXPECT_EQ(agentRuns, c.agentRuns) << c.name;
    // Standard input can be read only once, so the value read for the refused keychain call must
    // be the one handed to the agent.
    if (c.args[0] == "set" && forwarded) {
      EXPECT_EQ(forwardedValue, "the value") << c.name;
    }
  }
}

}  // namespace
}  // namespace tavlen::credentials
