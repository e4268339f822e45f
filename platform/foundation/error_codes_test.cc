// The values behind the names: callers read them in our error descriptions, so a change to one
// is a change of what the programs tell the outside world.
#include "platform/foundation/error_codes.h"

#include <gtest/gtest.h>

#include <string>

using namespace tavlen;

namespace {

TEST(ErrorCodes, KeepThePlatformsValues) {
  EXPECT_EQ(std::string(platform::kCocoaErrorDomain), "NSCocoaErrorDomain");
  EXPECT_EQ(std::string(platform::kPosixErrorDomain), "NSPOSIXErrorDomain");
  struct Case {
    const char* name;
    long code;
    long value;
  } cases[] = {
      {"NSFileNoSuchFileError", platform::kFileNoSuchFileError, 4},
      {"NSFileReadUnknownError", platform::kFileReadUnknownError, 256},
      {"NSFileReadNoPermissionError", platform::kFileReadNoPermissionError, 257},
      {"NSFileReadTooLargeError", platform::kFileReadTooLargeError, 263},
      {"NSFileWriteUnknownError", platform::kFileWriteUnknownError, 512},
      {"NSFileWriteNoPermissionError", platform::kFileWriteNoPermissionError, 513},
      {"NSFileWriteOutOfSpaceError", platform::kFileWriteOutOfSpaceError, 640},
      {"NSPropertyListReadCorruptError", platform::kPropertyListReadCorruptError, 3840},
      {"NSPropertyListWriteInvalidError", platform::kPropertyListWriteInvalidError, 3852},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.code, c.value) << c.name;
}

}  // namespace
