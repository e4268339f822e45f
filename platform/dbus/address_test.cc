/*
 * Runs parseBusAddress over a table of address strings and compares the kind and path of what
 * comes back, in order. The environment lookup in sessionBusAddress is not exercised here.
 */
#include "platform/dbus/address.h"

#include <gtest/gtest.h>

namespace tavlen::dbus {
namespace {

using List = std::vector<BusAddress>;

// Every unix entry, in order: a client tries them in turn (the connection's own tests show that
// it does); other transports and malformed entries are left out.
TEST(BusAddress, Forms) {
  // The long case is "/" plus 107 letters, 108 bytes: as long as sun_path on Linux, which leaves
  // no room for the NUL. "/a%00b" is well-formed escaping but decodes to an embedded NUL, and is
  // refused for that.
  struct Case {
    std::string address;
    List expected;
  } cases[] = {
      {"unix:path=/run/user/1000/bus", {{false, "/run/user/1000/bus"}}},
      {"unix:abstract=/tmp/dbus-XYZ,guid=0123456789abcdef0123456789abcdef",
       {{true, "/tmp/dbus-XYZ"}}},
      {"unix:guid=00,path=/tmp/a%20b%2c", {{false, "/tmp/a b,"}}},
      {"unix:path=/%e2%82%ac%3b%3D", {{false, "/\xe2\x82\xac;="}}},
      {"tcp:host=localhost,port=1;unix:tmpdir=/tmp;unix:path=/s", {{false, "/s"}}},
      {"unix:path=/first;unix:path=/second", {{false, "/first"}, {false, "/second"}}},
      {"unix:path=/a%zz;unix:abstract=b,guid=1;tcp:host=x,port=2;unix:path=/c",
       {{true, "b"}, {false, "/c"}}},
      {"", {}},
      {";;", {}},
      {"unix:", {}},
      {"unix:path=", {}},
      {"unix:path", {}},
      {"unix:=x", {}},
      {"unix:path=/a%2", {}},
      {"unix:path=/a%zz", {}},
      {"unix:path=/a%00b", {}},
      {"unix:path=/a,abstract=/b", {}},
      {"unix:path=/" + std::string(107, 'x'), {}},
      {"tcp:host=localhost,port=1", {}},
      {"unixpath=/x", {}},
  };
  for (const Case& c : cases) {
    List got = parseBusAddress(c.address);
    // This has to be an ASSERT: the loop below indexes `expected` by the size of `got`, and would
    // run past its end on a longer result.
    ASSERT_EQ(got.size(), c.expected.size()) << c.address;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].abstract, c.expected[i].abstract) << c.address;
      EXPECT_EQ(got[i].path, c.expected[i].path) << c.address;
    }
  }
}

}  // namespace
}  // namespace tavlen::dbus
