// Fuzzes the launcher's quick Info.plist reader against the full property-list reader: whatever
// the quick one finds, the full one reads the same bytes as a dictionary holding the same two
// strings, so that an early start never launches what the full sequence would not.
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/plist/codec.h"
#include "profile_launcher/info_scan.h"
#include "profile_launcher/rules.h"

using namespace tavlen;

namespace {

bool holds(const plist::Dictionary& d, const char* key, const char* expected) {
  const plist::Value* v = d.find(key);
  return v != nullptr && v->string() != nullptr && *v->string() == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char id[LAUNCHER_NAME_MAX], wrapped[LAUNCHER_NAME_MAX];
  if (!info_scan(data, size, id, wrapped))
    return 0;
  FUZZ_CHECK(std::strlen(id) > 0 && std::strlen(wrapped) > 0);
  plist::Value root;
  try {
    root = plist::parse({data, size}).root;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the full reader refuses it: %s\n", e.what());
    FUZZ_CHECK(!"the full reader reads what the quick one found");
  }
  FUZZ_CHECK(root.dictionary() != nullptr);
  FUZZ_CHECK(holds(*root.dictionary(), "CFBundleIdentifier", id));
  FUZZ_CHECK(holds(*root.dictionary(), "TavlenWrappedExecutable", wrapped));
  return 0;
}
