#include "platform/plist/codec.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/error.h"
#include "platform/plist/internal.h"

namespace plist {

namespace internal {

void corrupt(const std::string& why) {
  throw platform::Error(kCocoaErrorDomain, kPropertyListReadCorruptError,
                        "The data couldn't be read because it isn't in the correct format. (" +
                            why + ")");
}

}  // namespace internal

const char* formatName(Format format) {
  switch (format) {
    case Format::Xml: return "xml";
    case Format::Binary: return "binary";
    case Format::OpenStep: return "openstep";
  }
  return "unknown";
}

namespace {

bool startsWith(std::span<const uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// XML is recognised by its markup; anything else that is not binary goes to the text reader,
// which also owns top-level "<hex data>".
bool looksLikeXml(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && isSpace(b[i]))
    ++i;
  auto rest = b.subspan(i);
  return startsWith(rest, "<?xml") || startsWith(rest, "<!DOCTYPE") || startsWith(rest, "<!--") ||
         startsWith(rest, "<plist");
}

}  // namespace

Document parse(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxInputBytes)
    internal::corrupt("the data is too large");
  if (bytes.empty())
    internal::corrupt("the data is empty");
  if (startsWith(bytes, "bplist"))
    return {internal::readBinary(bytes), Format::Binary};
  // libplist refuses XML behind a byte-order mark that the platform accepts.
  if (startsWith(bytes, "\xEF\xBB\xBF"))
    bytes = bytes.subspan(3);
  if (looksLikeXml(bytes)) {
    internal::checkXmlDepth(bytes);
    return {internal::readXml(bytes), Format::Xml};
  }
  return {internal::readOpenStep(bytes), Format::OpenStep};
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  auto fail = [&](long code, const char* what) -> platform::Error {
    return platform::Error(kCocoaErrorDomain, code,
                           "The file \"" + path + "\" couldn't be opened: " + what);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR)
      throw fail(kFileNoSuchFileError, "no such file");
    if (e == EACCES || e == EPERM)
      throw fail(kFileReadNoPermissionError, "permission denied");
    throw fail(kFileReadUnknownError, std::strerror(e));
  }
  std::vector<uint8_t> out;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw fail(kFileReadUnknownError, "not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxInputBytes) {
    ::close(fd);
    throw fail(kFileReadTooLargeError, "the file is too large");
  }
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw fail(kFileReadUnknownError, std::strerror(e));
    }
    if (n == 0)
      break;
    if (out.size() + static_cast<size_t>(n) > kMaxInputBytes) {
      ::close(fd);
      throw fail(kFileReadTooLargeError, "the file is too large");
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Document readFile(const std::string& path) { return parse(readFileBytes(path)); }

std::vector<uint8_t> serialize(const Value& root, Format format) {
  if (format == Format::OpenStep)
    throw platform::Error(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                          "The data couldn't be written because the old-style text property "
                          "list format cannot be written.");
  return format == Format::Binary ? internal::writeBinary(root) : internal::writeXml(root);
}

}  // namespace plist
