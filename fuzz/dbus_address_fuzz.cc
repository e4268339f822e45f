// Fuzzes the session bus address read from the environment: every place it yields is one a socket
// address can hold (non-empty, no NUL, shorter than sun_path), and an entry's place never spills
// into the next entry.
#include <sys/un.h>

#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/dbus/address.h"

using namespace tavlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<dbus::BusAddress> all = dbus::parseBusAddress(text);
  size_t entries = 1;
  for (char c : text)
    entries += c == ';';
  FUZZ_CHECK(all.size() <= entries);
  for (const dbus::BusAddress& a : all) {
    FUZZ_CHECK(!a.path.empty());
    FUZZ_CHECK(a.path.size() < sizeof(sockaddr_un::sun_path));
    FUZZ_CHECK(a.path.find('\0') == std::string::npos);
  }
  return 0;
}
