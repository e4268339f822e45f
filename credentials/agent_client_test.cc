#include "credentials/agent_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace tavlen::credentials {
namespace {

struct RecordingLaunchctl : Launchctl {
  std::vector<std::vector<std::string>> calls;
  int run(const std::vector<std::string>& args) override {
    calls.push_back(args);
    return 0;
  }
};

// Test programs are not signed, so they have no requirement to demand of an agent: nothing may
// be provisioned or sent then, for any request.
TEST(AgentClient, WithoutOwnRequirementNothingIsProvisionedOrSent) {
  struct Case {
    const char* action;
    std::optional<secure::SecretBytes> value;
  } cases[] = {{"get", std::nullopt}, {"set", secure::SecretBytes(std::string_view("v"))}};
  for (const Case& c : cases) {
    RecordingLaunchctl launchctl;
    try {
      requestThroughAgent(launchctl, c.action, "alice", c.value);
      ADD_FAILURE() << c.action << ": an unsigned client reached an agent";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.domain(), "tavlen.account") << c.action;
      EXPECT_EQ(e.code(), 7) << c.action;
    }
    EXPECT_TRUE(launchctl.calls.empty()) << c.action;
  }
}

}  // namespace
}  // namespace tavlen::credentials
