/*
 * Exercises the agent's messages, its handling of single events and its idle rule without launchd
 * or a real connection. Events go straight into handleEvent with chosen user ids, a fake keychain
 * and a clock that the test sets by hand. Activity is the state shared between requests and the
 * idle check, so the tests read and write its fields directly.
 */
#include "credentials/agent_protocol.h"

#include <gtest/gtest.h>

#include "credentials/account_credential_store.h"
#include "platform/testing/fake_keychain.h"

namespace credentials {
namespace {

using keychain::errSecInteractionNotAllowed;

using secure::SecretBytes;
using A = AccountCredentialAgent;

TEST(AgentMessages, Request) {
  EXPECT_EQ(agentRequest("get", "alice", std::nullopt),
            (xpc::Dictionary{{"action", std::string("get")}, {"key", std::string("alice")}}));
  EXPECT_EQ(agentRequest("set", "alice", SecretBytes(std::string_view("v"))),
            (xpc::Dictionary{{"action", std::string("set")},
                             {"key", std::string("alice")},
                             {"value", SecretBytes(std::string_view("v"))}}));
  EXPECT_EQ(agentRequest("set", "alice", SecretBytes()).at("value"), xpc::Value(SecretBytes()));
}

TEST(AgentMessages, Reply) {
  // A wrong type is treated differently by key: a status that is not an int64 is an error with
  // code 7, while a mistyped value beside status 0 is a success with no bytes.
  struct Case {
    std::string name;
    std::optional<xpc::Dictionary> reply;
    std::optional<long> code;  // nullopt: success
    std::string value;
  } cases[] = {
      {"no reply", std::nullopt, 7, ""},
      {"no status", xpc::Dictionary{{"value", SecretBytes(std::string_view("x"))}}, 7, ""},
      {"status as text", xpc::Dictionary{{"status", std::string("0")}}, 7, ""},
      {"refused by the agent's keychain", xpc::Dictionary{{"status", int64_t{errSecInteractionNotAllowed}}}, errSecInteractionNotAllowed, ""},
      {"invalid", xpc::Dictionary{{"status", int64_t{4}}}, 4, ""},
      {"ok without value", xpc::Dictionary{{"status", int64_t{0}}}, std::nullopt, ""},
      {"ok with value",
       xpc::Dictionary{{"status", int64_t{0}}, {"value", SecretBytes(std::string("a\0b", 3))}},
       std::nullopt, std::string("a\0b", 3)},
      {"ok with a mistyped value", xpc::Dictionary{{"status", int64_t{0}}, {"value", int64_t{3}}},
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    try {
      SecretBytes out = interpretAgentReply(c.reply);
      EXPECT_FALSE(c.code.has_value()) << c.name;
      EXPECT_EQ(out, SecretBytes(c.value)) << c.name;
    } catch (const platform::Error& e) {
      // Ends the test if a case meant to succeed has thrown, before its empty code is
      // dereferenced.
      ASSERT_TRUE(c.code.has_value()) << c.name;
      EXPECT_EQ(e.code(), *c.code) << c.name;
      EXPECT_EQ(e.domain(), accountErrorDomain);
    }
  }
}

// Time stands still until a test sets now, so idle times come out exact.
struct FakeClock : dispatch::Clock {
  double now = 0;
  double uptime() override { return now; }
};

TEST(Agent, HandlesRequests) {
  // The 9 identifies the request; the reply must carry it back in replyTo, as checked below.
  xpc::Message base{9, 0, true, {}};
  auto message = [&](xpc::Dictionary body, bool expectsReply = true) {
    xpc::Message m = base;
    m.body = std::move(body);
    m.expectsReply = expectsReply;
    return m;
  };
  auto get = xpc::Dictionary{{"action", std::string("get")}, {"key", std::string("alice")}};
  // Builds a set request with n bytes of value. The size limit is inclusive: 32768 bytes are
  // stored with status 0, 32769 are refused with status 4.
  auto set = [](size_t n) {
    return xpc::Dictionary{{"action", std::string("set")},
                           {"key", std::string("alice")},
                           {"value", SecretBytes(std::string(n, 'v'))}};
  };
  struct Case {
    std::string name;
    std::optional<xpc::Message> event;
    uid_t peer;
    std::optional<int64_t> status;  // nullopt: no reply, the connection is cancelled
    std::optional<std::string> value;
  } cases[] = {
      {"an error event", std::nullopt, 501, std::nullopt, std::nullopt},
      {"another user", message(get), 502, std::nullopt, std::nullopt},
      {"no reply expected", message(get, false), 501, std::nullopt, std::nullopt},
      {"get of nothing", message(get), 501, 0, ""},
      {"no key", message({{"action", std::string("get")}}), 501, 4, std::nullopt},
      {"key not text", message({{"action", std::string("get")}, {"key", int64_t{1}}}), 501, 4, std::nullopt},
      {"unknown action", message({{"action", std::string("list")}, {"key", std::string("a")}}), 501, 4,
       std::nullopt},
      {"32769 bytes", message(set(32769)), 501, 4, std::nullopt},
      {"32768 bytes", message(set(32768)), 501, 0, ""},
  };
  for (const Case& c : cases) {
    // A new keychain for each case, so that "get of nothing" cannot find what another case has
    // set.
    fakes::FakeKeychain k;
    FakeClock clock;
    A::Activity activity(clock.now);
    // The agent's own user is 501 throughout, so the peer 502 is the one that is turned away.
    std::optional<xpc::Message> reply = A::handleEvent(c.event, c.peer, 501, k, activity, clock);
    ASSERT_EQ(reply.has_value(), c.status.has_value()) << c.name;
    // The count must be back at 0 on every path, also after a refused request: one left over would
    // make idleCheck return false for good.
    EXPECT_EQ(activity.requests, 0) << c.name;
    if (!reply) {
      // An event that gets no reply must be dropped before the keychain is touched.
      EXPECT_TRUE(k.calls.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(reply->replyTo, 9u);
    EXPECT_EQ(reply->body.at("status"), xpc::Value(*c.status)) << c.name;
    // A failed request answers with its status alone; a successful one has a value even when that
    // is empty.
    EXPECT_EQ(reply->body.count("value") == 1, c.value.has_value()) << c.name;
    if (c.value) {
      EXPECT_EQ(reply->body.at("value"), xpc::Value(SecretBytes(*c.value))) << c.name;
    }
  }
}

// Follows the timer's schedule: a first check at 65, then one every 10. An agent that was never
// served counts from its start at 0, and 65 is over the limit of 60, so the first check ends it.
TEST(Agent, IdleRule) {
  FakeClock clock;
  A::Activity activity(0);
  struct Step {
    double at;
    bool exits;
  } neverServed[] = {{65, true}};
  for (const Step& s : neverServed) {
    clock.now = s.at;
    EXPECT_EQ(A::idleCheck(activity, clock), s.exits) << s.at;
  }
  // A request ended at 10: checks at 65 and 70 keep it, 75 ends it.
  activity.last = 10;
  // With last at 10 the idle times are 55, 60 and 65. Exactly 60 does not end the agent, because
  // the comparison is strict.
  for (const Step& s : {Step{65, false}, Step{70, false}, Step{75, true}}) {
    clock.now = s.at;
    EXPECT_EQ(A::idleCheck(activity, clock), s.exits) << s.at;
  }
  // A request in progress keeps the agent however long it takes.
  activity.requests = 1;
  // The idle time would be 990 here, but a request count other than 0 decides before the time is
  // looked at.
  clock.now = 1000;
  EXPECT_FALSE(A::idleCheck(activity, clock));
}

TEST(Agent, IdleRuleOnTheSystemClock) {
  dispatch::SystemClock clock;
  A::Activity activity(clock.uptime());
  EXPECT_FALSE(A::idleCheck(activity, clock)) << "idle at once";
  // The clock runs on between setting last and the check, so the cases stay one second away from
  // the limit of 60 on either side.
  struct Case {
    double idleFor;
    bool exits;
  } cases[] = {{59, false}, {61, true}};
  for (const Case& c : cases) {
    activity.last = clock.uptime() - c.idleFor;
    EXPECT_EQ(A::idleCheck(activity, clock), c.exits) << c.idleFor;
  }
}

}  // namespace
}  // namespace credentials
