/*
 * Exercises the credential agent's request handling, idle rule and start-up inside the test
 * process, with a fake keychain and, except in one test, a clock that the test sets. Requests are
 * built as messages and given straight to handleEvent, which returns a reply or none. An Activity
 * object holds the count of running requests and the time of the last one; handleEvent must leave
 * the count at 0, and the idle tests set both fields by hand before asking idleCheck.
 */
#include "credentials/agent_service.h"

#include <gtest/gtest.h>

#include "credentials/account_credential_store.h"
#include "platform/testing/fake_keychain.h"

namespace tavlen::credentials {
namespace {

using keychain::errSecInteractionNotAllowed;

using secure::SecretBytes;

// Time moves only when a test assigns now, so limits can be hit to the second without waiting.
struct FakeClock : dispatch::Clock {
  double now = 0;
  double uptime() override { return now; }
};

TEST(Agent, HandlesRequests) {
  xpc::Message base{9, 0, true, {}};
  auto message = [&](xpc::Dictionary body, bool expectsReply = true) {
    xpc::Message m = base;
    m.body = std::move(body);
    m.expectsReply = expectsReply;
    return m;
  };
  auto get = xpc::Dictionary{{"action", std::string("get")}, {"key", std::string("alice")}};
  // The value is n bytes long, so the size limit is tried on both sides: 32768 is taken, 32769
  // gets status 4.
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
      {"key not text", message({{"action", std::string("get")}, {"key", int64_t{1}}}), 501, 4,
       std::nullopt},
      {"unknown action", message({{"action", std::string("list")}, {"key", std::string("a")}}), 501,
       4, std::nullopt},
      {"32769 bytes", message(set(32769)), 501, 4, std::nullopt},
      {"32768 bytes", message(set(32768)), 501, 0, ""},
  };
  for (const Case& c : cases) {
    fakes::FakeKeychain k;
    FakeClock clock;
    AccountCredentialAgent::Activity activity(clock.now);
    std::optional<xpc::Message> reply =
        AccountCredentialAgent::handleEvent(c.event, c.peer, 501, k, activity, clock);
    ASSERT_EQ(reply.has_value(), c.status.has_value()) << c.name;
    // Refusals must bring the count back to 0 too: a leftover 1 would keep idleCheck from ending
    // the agent.
    EXPECT_EQ(activity.requests, 0) << c.name;
    if (!reply) {
      EXPECT_TRUE(k.calls.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(reply->replyTo, 9u);
    EXPECT_EQ(reply->body.at("status"), xpc::Value(*c.status)) << c.name;
    // A success carries a value even when it is empty, while a refusal has no such entry at all.
    EXPECT_EQ(reply->body.count("value") == 1, c.value.has_value()) << c.name;
    if (c.value) {
      EXPECT_EQ(reply->body.at("value"), xpc::Value(SecretBytes(*c.value))) << c.name;
    }
  }
}

TEST(Agent, IdleRule) {
  FakeClock clock;
  AccountCredentialAgent::Activity activity(0);
  struct Step {
    double at;
    bool exits;
  } neverServed[] = {{65, true}};
  for (const Step& s : neverServed) {
    clock.now = s.at;
    EXPECT_EQ(AccountCredentialAgent::idleCheck(activity, clock), s.exits) << s.at;
  }
  // A request ended at 10: checks at 65 and 70 keep it, 75 ends it.
  activity.last = 10;
  // The idle times are 55, 60 and 65 seconds, so exactly 60 still keeps the agent.
  for (const Step& s : {Step{65, false}, Step{70, false}, Step{75, true}}) {
    clock.now = s.at;
    EXPECT_EQ(AccountCredentialAgent::idleCheck(activity, clock), s.exits) << s.at;
  }
  // A request in progress keeps the agent however long it takes.
  activity.requests = 1;
  // last is still 10, so 990 seconds have passed and only the running request holds the agent.
  clock.now = 1000;
  EXPECT_FALSE(AccountCredentialAgent::idleCheck(activity, clock));
}

TEST(Agent, IdleRuleOnTheSystemClock) {
  dispatch::SystemClock clock;
  AccountCredentialAgent::Activity activity(clock.uptime());
  EXPECT_FALSE(AccountCredentialAgent::idleCheck(activity, clock)) << "idle at once";
  struct Case {
    double idleFor;
    bool exits;
  } cases[] = {{59, false}, {61, true}};
  for (const Case& c : cases) {
    // Backdating last avoids a real wait. The clock runs on before the check, so 59 leaves a
    // second of slack, while 61 can only grow.
    activity.last = clock.uptime() - c.idleFor;
    EXPECT_EQ(AccountCredentialAgent::idleCheck(activity, clock), c.exits) << c.idleFor;
  }
}

// Test programs are not signed: the agent cannot demand its own requirement of peers, so it
// must not start serving, and says why.
TEST(Agent, DoesNotStartWithoutOwnRequirement) {
  fakes::FakeKeychain k;
  FakeClock clock;
  platform::Error e = AccountCredentialAgent::runAgent(k, clock);
  EXPECT_EQ(e.domain(), "tavlen.account");
  EXPECT_EQ(e.code(), 7);
  EXPECT_TRUE(k.calls.empty());
}

}  // namespace
}  // namespace tavlen::credentials
