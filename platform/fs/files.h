// File access the programs rely on, standing in for NSFileManager fileExistsAtPath:,
// NSData initWithContentsOfURL:, NSData writeToURL:options:NSDataWritingAtomic, and for a file
// that must only ever be created, the same write put in place with renamex_np(RENAME_EXCL).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/error_codes.h"  // the codes files fail with

namespace tavlen::fs {

// No file the programs read comes near this; it keeps a hostile one from exhausting memory.
inline constexpr size_t kMaxReadBytes = size_t{256} << 20;

class Files {
 public:
  virtual ~Files() = default;
  // Any entry, following a final symbolic link (a dangling link does not exist).
  virtual bool exists(const std::string& path) = 0;
  // The whole file. Throws platform::Error.
  virtual std::vector<uint8_t> read(const std::string& path) = 0;
  // Replaces the file as a whole, or leaves it as it was. Throws platform::Error.
  virtual void writeAtomically(const std::string& path, std::span<const uint8_t> bytes) = 0;
};

// The machine's own file system.
class LocalFiles : public Files {
 public:
  bool exists(const std::string& path) override;
  std::vector<uint8_t> read(const std::string& path) override;
  void writeAtomically(const std::string& path, std::span<const uint8_t> bytes) override;
};

// The whole regular file at path; anything else (a folder, a FIFO, a device, a socket) is
// refused at once. Throws platform::Error.
std::vector<uint8_t> readFile(const std::string& path);
// The same from a descriptor the caller opened (and keeps); path names it in errors.
std::vector<uint8_t> readOpenFile(int fd, const std::string& path);

// The mode argument of writeFileAtomically that keeps the permission bits of the file replaced,
// or gives a new file what open() would under the umask.
inline constexpr std::optional<mode_t> kModeOfReplacedFile = std::nullopt;

// The atomic write that LocalFiles uses (with kModeOfReplacedFile), for callers that need only
// it. The file appears with exactly the permission bits of mode, never with others first.
void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                         std::optional<mode_t> mode);

// The same write for a file that must not replace anything: false, with nothing written, when
// something (even a dangling link) is at path by the time the file would be put in place.
// Writers racing to create one file thus agree on whichever came first. Throws platform::Error.
bool createFileAtomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode);

}  // namespace tavlen::fs
