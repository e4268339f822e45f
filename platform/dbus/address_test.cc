#include "platform/dbus/address.h"

#include <gtest/gtest.h>

namespace tavlen::dbus {
namespace {

TEST(BusAddress, Forms) {
  struct Case {
    std::string address;
    std::optional<BusAddress> expected;
  } cases[] = {
      {"unix:path=/run/user/1000/bus", BusAddress{false, "/run/user/1000/bus"}},
      {"unix:abstract=/tmp/dbus-XYZ,guid=0123456789abcdef0123456789abcdef",
       BusAddress{true, "/tmp/dbus-XYZ"}},
      {"unix:guid=00,path=/tmp/a%20b%2c", BusAddress{false, "/tmp/a b,"}},
      // The first entry we can connect to wins; others are skipped.
      {"tcp:host=localhost,port=1;unix:tmpdir=/tmp;unix:path=/s", BusAddress{false, "/s"}},
      {"unix:path=/first;unix:path=/second", BusAddress{false, "/first"}},
      {"", std::nullopt},
      {"unix:", std::nullopt},
      {"unix:path=", std::nullopt},
      {"unix:path", std::nullopt},
      {"unix:=x", std::nullopt},
      {"unix:path=/a%2", std::nullopt},
      {"unix:path=/a%zz", std::nullopt},
      {"unix:path=/a%00b", std::nullopt},
      {"unix:path=/a,abstract=/b", std::nullopt},
      {"unix:path=/" + std::string(107, 'x'), std::nullopt},
      {"tcp:host=localhost,port=1", std::nullopt},
      {"unixpath=/x", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<BusAddress> got = parseBusAddress(c.address);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.address;
    if (got) {
      EXPECT_EQ(got->abstract, c.expected->abstract) << c.address;
      EXPECT_EQ(got->path, c.expected->path) << c.address;
    }
  }
}

}  // namespace
}  // namespace tavlen::dbus
