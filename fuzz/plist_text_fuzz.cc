// Fuzzes the reader and writers of old-style text property lists.
#include <cstring>

#include "fuzz/plist_round_trip.h"

using namespace tavlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1 && data[0] != '<' && data[0] != 0xEF &&
      !(size >= 6 && std::memcmp(data, "bplist", 6) == 0))
    fuzz::plistRoundTrip({data, size});
  return 0;
}
