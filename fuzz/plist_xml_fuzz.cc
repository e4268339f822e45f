// Fuzzes the reader and writers of XML property lists.
#include <cstring>

#include "fuzz/plist_round_trip.h"

using namespace tavlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!(size >= 6 && std::memcmp(data, "bplist", 6) == 0))
    fuzz::plistRoundTrip({data, size});
  return 0;
}
