// The platform's error domains and the codes of them that the programs raise or read, named once
// for the real code, the fakes and the tests. Their values are what callers see in an error's
// description ("Error Domain=NSCocoaErrorDomain Code=4 ..."), so they never change.
#pragma once

namespace tavlen::platform {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";  // codes are errno values

// Cocoa codes for files.
inline constexpr long kFileNoSuchFileError = 4;
inline constexpr long kFileReadUnknownError = 256;
inline constexpr long kFileReadNoPermissionError = 257;
inline constexpr long kFileReadTooLargeError = 263;
inline constexpr long kFileWriteUnknownError = 512;
inline constexpr long kFileWriteNoPermissionError = 513;
inline constexpr long kFileWriteOutOfSpaceError = 640;

// Cocoa codes for property lists.
inline constexpr long kPropertyListReadCorruptError = 3840;
inline constexpr long kPropertyListWriteInvalidError = 3852;

}  // namespace tavlen::platform
