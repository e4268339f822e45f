/*
 * Checks the request and reply dictionaries without any connection: which keys a request carries,
 * and which replies give bytes or an error.
 */
#include "credentials/agent_messages.h"

#include <gtest/gtest.h>

#include "platform/foundation/error.h"

namespace tavlen::credentials {
namespace {

using secure::SecretBytes;

TEST(AgentMessages, Request) {
  EXPECT_EQ(agentRequest("get", "alice", std::nullopt),
            (xpc::Dictionary{{"action", std::string("get")}, {"key", std::string("alice")}}));
  EXPECT_EQ(agentRequest("set", "alice", SecretBytes(std::string_view("v"))),
            (xpc::Dictionary{{"action", std::string("set")},
                             {"key", std::string("alice")},
                             {"value", SecretBytes(std::string_view("v"))}}));
  // Empty bytes must still arrive as a "value" key; at() throws if it was left out.
  EXPECT_EQ(agentRequest("set", "alice", SecretBytes()).at("value"), xpc::Value(SecretBytes()));
}

TEST(AgentMessages, Reply) {
  // The value "a\0b" is built with its length, 3, so a conversion that stops at the zero byte
  // would be noticed.
  struct Case {
    std::string name;
    std::optional<xpc::Dictionary> reply;
    std::optional<long> code;  // nullopt: success
    std::string value;
  } cases[] = {
      {"no reply", std::nullopt, 7, ""},
      {"no status", xpc::Dictionary{{"value", SecretBytes(std::string_view("x"))}}, 7, ""},
      {"status as text", xpc::Dictionary{{"status", std::string("0")}}, 7, ""},
      {"refused by the agent's keychain", xpc::Dictionary{{"status", int64_t{-25308}}}, -25308, ""},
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
      // Reached only when nothing was thrown, so a case that expects a code fails here.
      EXPECT_FALSE(c.code.has_value()) << c.name;
      EXPECT_EQ(out, SecretBytes(c.value)) << c.name;
    } catch (const platform::Error& e) {
      // Stops the test before an empty code is dereferenced below.
      ASSERT_TRUE(c.code.has_value()) << c.name;
      EXPECT_EQ(e.code(), *c.code) << c.name;
      // Compared with the literal text, so a changed domain constant fails here.
      EXPECT_EQ(e.domain(), "tavlen.account");
    }
  }
}

}  // namespace
}  // namespace tavlen::credentials
